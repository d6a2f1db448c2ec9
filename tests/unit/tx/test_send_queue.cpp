// The send queue: order through append, take and put back; cancellation by
// ID; the flush.
#include "tests/unit/tx/tx_fixture.h"

namespace tavtest {
namespace {

// Calls the queue functions directly and checks that the head, the tail, QueuedTxPackets and the
// order of the NBLs agree after each kind of change. Most tests start from a chain of five
// appended in one call, then take, put back, cancel or flush. Two tests go through the send
// handler with an empty DBUF pool instead, which leaves an NBL both queued and marked in
// pCurrentSendNbl. Cancel must pass over that NBL, while the flush completes it and clears the
// mark.
class SendQueueTest : public TxTest {
 protected:
  // Five single NBLs queued as one chain; the second and fourth carry
  // cancel ID `kCancelMe`.
  std::vector<PNET_BUFFER_LIST> QueueFive(PVOID tailId = nullptr) {
    std::vector<PNET_BUFFER_LIST> v;
    for (int i = 0; i < 5; ++i) {
      PVOID id = (i == 1 || i == 3) ? kCancelMe : nullptr;
      // Overrides the ID of the fifth NBL alone; the second and fourth keep kCancelMe, so a cancel
      // by tail ID must pass over them.
      if (i == 4 && tailId != nullptr) id = tailId;
      v.push_back(Nbl({60}, id));
      // Links the chain through Next before it is queued, since the append below gets just its
      // first NBL.
      if (i > 0) v[i - 1]->Next = v[i];
    }
    TAVOMP_QueueNetBuffList(adapter, v[0]);
    return v;
  }
  // Arbitrary IDs that differ from each other and from null, which the untagged NBLs carry. They
  // are const and not constexpr because reinterpret_cast is not allowed in a constant expression.
  static inline PVOID const kCancelMe = reinterpret_cast<PVOID>(0x77);
  static inline PVOID const kTailId = reinterpret_cast<PVOID>(0x99);
};

TEST_F(SendQueueTest, AppendTakePutBackKeepOrderAndCount) {
  std::vector<PNET_BUFFER_LIST> v = QueueFive();
  EXPECT_EQ(adapter->QueuedTxPackets, 5u);
  EXPECT_EQ(QueuedNbls(), v);
  // The append cuts the caller's Next links, and the order must survive that.
  for (PNET_BUFFER_LIST n : v) EXPECT_EQ(n->Next, nullptr);

  PNET_BUFFER_LIST head = TAVOMP_GetQueuedNetBuffList(adapter);
  EXPECT_EQ(head, v[0]);
  // A taken NBL must not keep a link into the queue, or it would still lead to v[1].
  EXPECT_EQ(TAVO_NBL_QUEUE_LINK(head), nullptr);
  EXPECT_EQ(adapter->QueuedTxPackets, 4u);

  TAVOMP_PutFirstInNetBuffListQueue(adapter, head);
  EXPECT_EQ(QueuedNbls(), v);
  EXPECT_EQ(adapter->QueuedTxPackets, 5u);

  // A second chain goes behind the first.
  PNET_BUFFER_LIST later = Nbl({60});
  TAVOMP_QueueNetBuffList(adapter, later);
  for (PNET_BUFFER_LIST n : v)
    EXPECT_EQ(TAVOMP_GetQueuedNetBuffList(adapter), n);
  EXPECT_EQ(TAVOMP_GetQueuedNetBuffList(adapter), later);
  // Taking from an empty queue gives null and must leave the count at 0 rather than wrap the
  // unsigned value.
  EXPECT_EQ(TAVOMP_GetQueuedNetBuffList(adapter), nullptr);
  EXPECT_EQ(adapter->QueuedTxPackets, 0u);
  EXPECT_EQ(adapter->pSendQueueHead, nullptr);
  // The tail must be cleared with the head; a stale one would let a later append link behind an
  // NBL that is no longer queued.
  EXPECT_EQ(adapter->pSendQueueTail, nullptr);

  // Put back into an empty queue: head and tail at once.
  TAVOMP_PutFirstInNetBuffListQueue(adapter, later);
  EXPECT_EQ(adapter->pSendQueueHead, later);
  EXPECT_EQ(adapter->pSendQueueTail, later);
}

TEST_F(SendQueueTest, CancelTakesTheSecondAndFourthOfFive) {
  std::vector<PNET_BUFFER_LIST> v = QueueFive();
  // Saved because v[4] does not match the ID, so removing its neighbour v[3] must leave the tail
  // where it was.
  PNET_BUFFER_LIST tail = adapter->pSendQueueTail;

  TAVOMP_CancelSend(adapter, kCancelMe);

  ASSERT_EQ(sendCompletions.size(), 2u);
  EXPECT_EQ(completeCalls, 2);  // one call each, in queue order
  EXPECT_EQ(sendCompletions[0].nbl, v[1]);
  EXPECT_EQ(sendCompletions[1].nbl, v[3]);
  EXPECT_EQ(sendCompletions[0].status, NDIS_STATUS_SEND_ABORTED);
  EXPECT_EQ(sendCompletions[1].status, NDIS_STATUS_SEND_ABORTED);
  EXPECT_EQ(v[1]->Next, nullptr);
  // Two separate gaps have to be closed: v[0] now leads to v[2], and v[2] to v[4], which leaves 5
  // - 2 = 3 queued.
  EXPECT_EQ(QueuedNbls(), (std::vector<PNET_BUFFER_LIST>{v[0], v[2], v[4]}));
  EXPECT_EQ(adapter->QueuedTxPackets, 3u);
  EXPECT_EQ(adapter->pSendQueueTail, tail);
}

TEST_F(SendQueueTest, CancellingTheTailMovesItToThePredecessor) {
  std::vector<PNET_BUFFER_LIST> v = QueueFive(kTailId);
  TAVOMP_CancelSend(adapter, kTailId);
  ASSERT_EQ(sendCompletions.size(), 1u);
  EXPECT_EQ(sendCompletions[0].nbl, v[4]);
  EXPECT_EQ(adapter->pSendQueueTail, v[3]);

  // Appending after the cancel proves the moved tail works. If it still pointed at v[4], this NBL
  // would hang behind a completed one and be missing from the queue.
  PNET_BUFFER_LIST later = Nbl({60});
  TAVOMP_QueueNetBuffList(adapter, later);
  EXPECT_EQ(QueuedNbls(),
            (std::vector<PNET_BUFFER_LIST>{v[0], v[1], v[2], v[3], later}));
}

TEST_F(SendQueueTest, CancellingEverythingEmptiesTheQueue) {
  // Both NBLs match, so the removal also covers the head, which has no predecessor to relink, and
  // then the last one left.
  PNET_BUFFER_LIST a = Nbl({60}, kCancelMe), b = Nbl({60}, kCancelMe);
  a->Next = b;
  TAVOMP_QueueNetBuffList(adapter, a);
  TAVOMP_CancelSend(adapter, kCancelMe);
  EXPECT_EQ(sendCompletions.size(), 2u);
  EXPECT_EQ(adapter->pSendQueueHead, nullptr);
  EXPECT_EQ(adapter->pSendQueueTail, nullptr);
  EXPECT_EQ(adapter->QueuedTxPackets, 0u);
}

TEST_F(SendQueueTest, TheNblInProgressIsNeverCancelled) {
  // Out of DBUFs, the engine puts its NBL back first in the queue and keeps
  // it marked as in progress.
  DrainTxPool(0);
  PNET_BUFFER_LIST inProgress = Nbl({60}, kCancelMe);
  PNET_BUFFER_LIST waiting = Nbl({60}, kCancelMe);
  // The handler's own pass takes this NBL, finds no DBUF and puts it back, which is how it comes
  // to be queued and marked at once.
  Send(inProgress);
  Send(waiting);
  ASSERT_EQ(QueuedNbls(), (std::vector<PNET_BUFFER_LIST>{inProgress, waiting}));
  ASSERT_EQ(adapter->pCurrentSendNbl, inProgress);

  TAVOMP_CancelSend(adapter, kCancelMe);

  // Both NBLs carry the same ID, so the mark is the one reason the first is spared.
  ASSERT_EQ(sendCompletions.size(), 1u);
  EXPECT_EQ(sendCompletions[0].nbl, waiting);
  EXPECT_EQ(QueuedNbls(), std::vector<PNET_BUFFER_LIST>{inProgress});

  // Buffers back: it goes out and is no longer marked.
  GiveBackTxDbufs();
  Pass();
  ASSERT_EQ(lower.writes.size(), 1u);
  EXPECT_EQ(lower.writes[0]->pNdisPacket, inProgress->FirstNetBuffer);
  EXPECT_EQ(adapter->pCurrentSendNbl, nullptr);
}

TEST_F(SendQueueTest, FlushingAPutBackNblClearsTheInProgressMark) {
  DrainTxPool(0);
  PNET_BUFFER_LIST nbl = Nbl({60});
  Send(nbl);
  ASSERT_EQ(adapter->pCurrentSendNbl, nbl);
  // Unlike a cancel, the flush also completes the marked NBL. The mark must go with it, or the
  // adapter would keep pointing at an NBL it has already given back.
  TAVOMP_EmptyPacketQueue(adapter, NDIS_STATUS_RESET_IN_PROGRESS);
  EXPECT_EQ(Completions(nbl), 1);
  EXPECT_EQ(adapter->pCurrentSendNbl, nullptr);
}

TEST_F(SendQueueTest, FlushCompletesEachInQueueOrderWithTheStatus) {
  SetDebugLevel(TAVO_DBG_ENTRY);
  // Flushing an empty queue completes nothing but still writes its entry trace, which is why two
  // traces are expected below after two flushes.
  TAVOMP_EmptyPacketQueue(adapter, NDIS_STATUS_REQUEST_ABORTED);
  EXPECT_EQ(completeCalls, 0);

  std::vector<PNET_BUFFER_LIST> v = QueueFive();
  TAVOMP_EmptyPacketQueue(adapter, NDIS_STATUS_REQUEST_ABORTED);
  EXPECT_EQ(completeCalls, 5);
  ASSERT_EQ(sendCompletions.size(), 5u);
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(sendCompletions[i].nbl, v[i]);
    EXPECT_EQ(sendCompletions[i].status, NDIS_STATUS_REQUEST_ABORTED);
  }
  EXPECT_EQ(adapter->QueuedTxPackets, 0u);
  EXPECT_EQ(LogCount("+TAVOMP_EmptyPacketQueue: pAdapter ("), 2u);
  size_t flushLines = 0;
  for (const std::string& line : LogLines()) {
    // Prefix and status must occur in the same line, which two separate counts would not prove.
    // The bool adds 1 for a match and 0 otherwise.
    flushLines += line.find("+TAVOMP_EmptyPacketQueue: pAdapter (") !=
                      std::string::npos &&
                  line.find("), Status (0xc001000c)") != std::string::npos;
  }
  EXPECT_EQ(flushLines, 2u);
}

TEST_F(SendQueueTest, CancelWithoutAdapterOnlyLogs) {
  // The null adapter must be caught before the queue is touched, and the message has to appear
  // without this test raising the debug level.
  TAVOMP_CancelSend(nullptr, kCancelMe);
  EXPECT_EQ(LogCount("-TAVOMP_CancelSend: Invalid ParameterpAdapter ("), 1u);
}

}  // namespace
}  // namespace tavtest
