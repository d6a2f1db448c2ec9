// The transmit engine: reservation all or none, the size limit, one NBL per
// pass, the re-entry guard, the selective-suspend hold and the bookkeeping
// that completion relies on.
#include "driver/tx/transmit_list.h"
#include "tests/unit/tx/tx_fixture.h"

namespace tavtest {
namespace {

using TransmitEngineTest = TxTest;

TEST_F(TransmitEngineTest, ThreeNetBuffersAreThreeWritesAndOneCompletion) {
  PNET_BUFFER_LIST nbl = Nbl({60, 70, 80});
  // Counts are compared with this baseline, so the test does not depend on the configured pool
  // size.
  size_t poolBefore = TxPoolCount();

  Send(nbl);

  ASSERT_EQ(lower.writes.size(), 3u);
  EXPECT_EQ(lower.Count("WdmWrite"), 3u);
  // The writes must come in the order of the list's NET_BUFFERs, so both are walked in step and
  // their links checked in both directions.
  PNET_BUFFER nb = nbl->FirstNetBuffer;
  for (size_t i = 0; i < 3; ++i, nb = nb->Next) {
    PPACKET_INFO pi = lower.writes[i];
    EXPECT_EQ(lower.CallsOf("WdmWrite")[i].args[1], 1u);  // one record each
    EXPECT_EQ(pi->pNext, nullptr);
    EXPECT_EQ(pi->pNdisPacket, nb);
    EXPECT_EQ(TAVO_NB_OWNER(nb), nbl);
    EXPECT_EQ(TAVO_NB_PACKET_INFO(nb), pi);
    EXPECT_EQ(DBUF_DATA(TAVO_NB_DBUF(nb)), pi->pTxBuff);
    EXPECT_EQ(pi->nPacket, nb->DataLength);
    EXPECT_EQ(pi->TotalBytes, nb->DataLength);
    EXPECT_EQ(Gather(pi), host.FramesOf(nbl)->at(i));
  }
  // Three counters with different units: the list counts its unfinished NET_BUFFERs (3),
  // buffersPending counts DBUFs (3) and SendNblsOutstanding counts lists (1).
  EXPECT_EQ(TAVO_NBL_OUTSTANDING(nbl), 3);
  EXPECT_EQ(adapter->buffersPending, 3u);
  EXPECT_EQ(adapter->SendNblsOutstanding, 1u);
  EXPECT_EQ(TxPoolCount(), poolBefore - 3);
  EXPECT_EQ(adapter->pCurrentSendNbl, nullptr);

  // Two completions take the list's count from 3 to 1, so NDIS hears nothing yet; the third takes
  // it to 0 and hands the list back.
  lower.CompleteWrite(lower.writes[0]);
  lower.CompleteWrite(lower.writes[1]);
  EXPECT_EQ(Completions(nbl), 0);
  lower.CompleteWrite(lower.writes[2], STATUS_DEVICE_NOT_CONNECTED);
  NDIS_STATUS status = 0;
  EXPECT_EQ(Completions(nbl, &status), 1);
  EXPECT_EQ(status, STATUS_DEVICE_NOT_CONNECTED);  // the last one's status
  EXPECT_EQ(adapter->SendNblsOutstanding, 0u);

  // The DBUFs wait on the done chain for the next pass.
  EXPECT_EQ(adapter->buffersPending, 3u);
  // The deferred pass recycles the done chain. Only then do buffersPending and the pool return to
  // their starting values.
  Pass();
  EXPECT_EQ(adapter->buffersPending, 0u);
  EXPECT_EQ(TxPoolCount(), poolBefore);
}

TEST_F(TransmitEngineTest, RunningOutOfDbufsUndoesTheWholeReservation) {
  SetDebugLevel(TAVO_DBG_ERROR);
  // Two DBUFs are left for a list that needs three, so the reservation fails at the third
  // NET_BUFFER with two already taken.
  DrainTxPool(2);
  size_t blocks = tavmodel::LiveBlockCount(ndis.Handle());
  PNET_BUFFER_LIST nbl = Nbl({60, 60, 60}, reinterpret_cast<PVOID>(5));

  Send(nbl);

  EXPECT_TRUE(lower.writes.empty());
  EXPECT_TRUE(sendCompletions.empty());
  EXPECT_EQ(adapter->buffersPending, 0u);
  EXPECT_EQ(adapter->SendNblsOutstanding, 0u);
  EXPECT_EQ(TxPoolCount(), 2u);
  // No record allocated for the NET_BUFFERs may outlive the failed reservation, otherwise each
  // retry would leak some.
  EXPECT_EQ(tavmodel::LiveBlockCount(ndis.Handle()), blocks);
  EXPECT_EQ(TAVO_NBL_OUTSTANDING(nbl), 0);
  // The per-buffer links must be cleared too, because the same list goes through the reservation
  // again later and stale pointers would name buffers it no longer holds.
  for (PNET_BUFFER nb = nbl->FirstNetBuffer; nb != nullptr; nb = nb->Next) {
    EXPECT_EQ(TAVO_NB_DBUF(nb), nullptr);
    EXPECT_EQ(TAVO_NB_PACKET_INFO(nb), nullptr);
    EXPECT_EQ(TavoNbPacketInfoSize(nb), 0u);
  }
  EXPECT_EQ(QueuedNbls(), std::vector<PNET_BUFFER_LIST>{nbl});
  // Counts lists, not NET_BUFFERs: this list of three adds one.
  EXPECT_EQ(adapter->QueuedTxPackets, 1u);
  EXPECT_EQ(LogCount(" TAVOMP_AllocTxBuffsForEachNetBuff: Failed to "
                     "allocating a Dbuf."),
            1u);
  EXPECT_EQ(LogCount(" TAVOMP_SendNetBufferLists: Cannot allocated buffers, "
                     "status (0xc000009a)."),
            1u);

  // Still first in line, still safe from cancel, and sent once the
  // buffers are back.
  TAVOMP_CancelSend(adapter, reinterpret_cast<PVOID>(5));
  // The cancel id matches the list's own, yet the list is not completed, as it is already the one
  // being sent.
  EXPECT_TRUE(sendCompletions.empty());
  GiveBackTxDbufs();
  // No new send is made here: the deferred pass itself has to notice the returned DBUFs and
  // restart the list.
  Pass();
  EXPECT_EQ(lower.writes.size(), 3u);
  EXPECT_EQ(adapter->buffersPending, 3u);
}

TEST_F(TransmitEngineTest, RecycledDbufsRestartAWaitingNbl) {
  // With a single DBUF the first list uses up the pool and the second has to wait.
  DrainTxPool(1);
  PNET_BUFFER_LIST first = Nbl({60});
  PNET_BUFFER_LIST second = Nbl({60});
  Send(first);
  Send(second);
  ASSERT_EQ(lower.writes.size(), 1u);
  ASSERT_EQ(QueuedNbls(), std::vector<PNET_BUFFER_LIST>{second});

  // Completing the write only puts the DBUF on the done chain; the pass after it recycles the DBUF
  // and, in the same run, sends the second list.
  lower.CompleteWrite(lower.writes[0]);
  Pass();

  ASSERT_EQ(lower.writes.size(), 2u);
  EXPECT_EQ(lower.writes[1]->pNdisPacket, second->FirstNetBuffer);
  EXPECT_EQ(adapter->QueuedTxPackets, 0u);
}

TEST_F(TransmitEngineTest, NoMemoryForARecordPutsTheNblBack) {
  SetDebugLevel(TAVO_DBG_ERROR);
  PNET_BUFFER_LIST nbl = Nbl({60, 60});
  size_t pool = TxPoolCount();
  tavmodel::AllocFaults faults;
  faults.failNth = 2;  // the second NET_BUFFER's record
  tavmodel::SetAllocFaults(faults);

  Send(nbl);

  EXPECT_TRUE(lower.writes.empty());
  // The first NET_BUFFER already had its DBUF and record when the allocation failed, so an equal
  // count shows that finished steps are undone too.
  EXPECT_EQ(TxPoolCount(), pool);
  EXPECT_EQ(adapter->buffersPending, 0u);
  EXPECT_EQ(QueuedNbls(), std::vector<PNET_BUFFER_LIST>{nbl});
  EXPECT_EQ(LogCount(" TAVOMP_AllocTxBuffsForEachNetBuff: Failed to allocate "
                     "memory for packet list."),
            1u);

  // The fault is lifted before the retry, which needs no new call from NDIS, only a deferred pass.
  tavmodel::ResetFaults();
  Pass();
  EXPECT_EQ(lower.writes.size(), 2u);
}

struct SizeCase {
  const char* name;
  int overLimit;  // bytes beyond TxBufferDataSize - TxHeaderReserve
  bool sent;
};
// Lets gtest print the case by name instead of dumping its bytes.
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class SizeLimitTest : public TxTest,
                      public ::testing::WithParamInterface<SizeCase> {};

TEST_P(SizeLimitTest, FrameMustFitAfterTheHeaderReserve) {
  SetDebugLevel(TAVO_DBG_ERROR);
  // With the two sizes that the expected log message prints, 0x800 and 0x1c, the limit is 2048 -
  // 28 = 2020 bytes: 2020 is sent, 2021 is refused.
  const ULONG limit = adapter->DeviceInfo.TxBufferDataSize -
                      adapter->DeviceInfo.TxHeaderReserve;
  ULONG size = limit + GetParam().overLimit;
  // A fitting NET_BUFFER ahead of it: its reservation is undone too.
  PNET_BUFFER_LIST nbl = Nbl({60, size});
  PNET_BUFFER_LIST next = Nbl({60});
  size_t pool = TxPoolCount();
  // Holds both lists in the queue while they are sent, so that the one call below meets them in a
  // single pass.
  adapter->bSSKeepWritesQueued = 1;
  Send(nbl);
  Send(next);
  adapter->bSSKeepWritesQueued = 0;

  TAVOMP_DoNextSend(adapter, FALSE);

  if (GetParam().sent) {
    // Two writes from the first list and one from the next; index 1 is the frame that just fits.
    ASSERT_EQ(lower.writes.size(), 3u);
    EXPECT_EQ(lower.writes[1]->nPacket, size);
    EXPECT_EQ(Gather(lower.writes[1]), host.FramesOf(nbl)->at(1));
    EXPECT_EQ(Completions(nbl), 0);
    return;
  }
  NDIS_STATUS status = 0;
  EXPECT_EQ(Completions(nbl, &status), 1);
  EXPECT_EQ(status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(adapter->pCurrentSendNbl, nullptr);
  // Its reservation is undone; only the next list holds a DBUF.
  EXPECT_EQ(TxPoolCount(), pool - 1);
  // The pending DBUF belongs to the next list. The 60-byte NET_BUFFER reserved ahead of the
  // refused one has given its own back.
  EXPECT_EQ(adapter->buffersPending, 1u);
  EXPECT_EQ(adapter->SendNblsOutstanding, 1u);
  char message[200];
  std::snprintf(message, sizeof message,
                "NetBuff len (0x%x), Header Reserve bytes (0x1c), Tx desired "
                "buffer size (0x800).",
                size);
  // The line contains a NET_BUFFER address that varies, so the text before it and the text after
  // it are looked up separately.
  EXPECT_EQ(LogCount(" TAVOMP_AllocTxBuffsForEachNetBuff: Over size packet, "
                     "NetBuff(0x"),
            1u);
  EXPECT_EQ(LogCount(message), 1u);

  // The refusal does not end the pass: the next NBL goes out in it.
  EXPECT_TRUE(QueuedNbls().empty());
  ASSERT_EQ(lower.writes.size(), 1u);
  EXPECT_EQ(lower.writes[0]->pNdisPacket, next->FirstNetBuffer);
}

INSTANTIATE_TEST_SUITE_P(Limit, SizeLimitTest,
                         ::testing::Values(SizeCase{"Equal", 0, true},
                                           SizeCase{"OneMore", 1, false},
                                           SizeCase{"FarMore", 3000, false}),
                         [](const ::testing::TestParamInfo<SizeCase>& info) {
                           // gtest builds the test's name from this, so the names must be unique
                           // and free of spaces.
                           return std::string(info.param.name);
                         });

// A list with more NET_BUFFERs than the pool has DBUFs would wait at the
// head of the queue forever.
class SmallPoolTest : public TxTest {
 protected:
  // Sets the pool to three DBUFs, which the pool count in the test below confirms.
  void Configure(ADAPTER* a) override { a->NumTxTransportBuffers = 3; }
};

TEST_F(SmallPoolTest, ListThatCanNeverBeReservedIsFailed) {
  SetDebugLevel(TAVO_DBG_ERROR);
  // Four NET_BUFFERs against three DBUFs: no number of returned buffers could ever satisfy the
  // list, so it is completed during Send instead of being queued.
  PNET_BUFFER_LIST tooMany = Nbl({60, 60, 60, 60});
  PNET_BUFFER_LIST fits = Nbl({60, 60, 60});
  Send(tooMany);
  NDIS_STATUS status = 0;
  EXPECT_EQ(Completions(tooMany, &status), 1);
  EXPECT_EQ(status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_TRUE(lower.writes.empty());
  EXPECT_EQ(TxPoolCount(), 3u);
  EXPECT_EQ(adapter->QueuedTxPackets, 0u);
  EXPECT_EQ(LogCount("has 4 net buffers, more than the 3 transmit buffers."),
            1u);

  // A list that needs exactly the whole pool is still allowed, and the failed one does not block
  // the queue for it.
  Send(fits);
  EXPECT_EQ(lower.writes.size(), 3u);
}

TEST_F(TransmitEngineTest, LoneEmptyNetBufferCompletesDuringThePass) {
  SetDebugLevel(TAVO_DBG_INFO);
  size_t pool = TxPoolCount();
  size_t blocks = tavmodel::LiveBlockCount(ndis.Handle());
  PNET_BUFFER_LIST nbl = Nbl({0});

  Send(nbl);

  EXPECT_TRUE(lower.writes.empty());
  // Starts at a value other than success, so that the check below passes only if a completion
  // really supplied the status.
  NDIS_STATUS status = -1;
  // No write exists whose completion could end the list, so the pass itself must bring the count
  // to 0 and complete it.
  EXPECT_EQ(Completions(nbl, &status), 1);
  EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(TxPoolCount(), pool);
  EXPECT_EQ(adapter->buffersPending, 0u);
  EXPECT_EQ(adapter->SendNblsOutstanding, 0u);
  EXPECT_EQ(tavmodel::LiveBlockCount(ndis.Handle()), blocks);
  EXPECT_EQ(LogCount(" TAVOMP_SendANetBuffer: NDATA: NDIS pNetBuff("), 1u);
}

TEST_F(TransmitEngineTest, EmptyNetBufferAmongOthersOnlyLowersTheCount) {
  PNET_BUFFER_LIST nbl = Nbl({60, 0, 70});
  Send(nbl);
  ASSERT_EQ(lower.writes.size(), 2u);
  // Of three NET_BUFFERs the empty one is finished at once, which leaves 2; it holds no DBUF
  // either, so buffersPending agrees.
  EXPECT_EQ(TAVO_NBL_OUTSTANDING(nbl), 2);
  EXPECT_EQ(adapter->buffersPending, 2u);
  EXPECT_EQ(Completions(nbl), 0);
  lower.CompleteAllWrites();
  EXPECT_EQ(Completions(nbl), 1);
}

// A chain of as many lists as there are transmit DBUFs, and one more: the
// send handler's one pass writes every list the DBUFs allow, and the last
// waits first in line for a DBUF to come back. Also reported: how many
// deferred-work passes it takes until all of them are written.
TEST_F(TransmitEngineTest, OnePassSendsWhileDbufsLast) {
  const size_t pool = TxPoolCount();
  std::vector<PNET_BUFFER_LIST> lists;
  // The <= is meant: it makes one list more than there are DBUFs.
  for (size_t i = 0; i <= pool; ++i) lists.push_back(Nbl({60}));
  for (size_t i = 0; i + 1 < lists.size(); ++i) lists[i]->Next = lists[i + 1];

  Send(lists[0]);
  EXPECT_EQ(lower.writes.size(), pool);
  EXPECT_EQ(QueuedNbls(), std::vector<PNET_BUFFER_LIST>{lists.back()});
  // The waiting list is already the current send, which keeps its place ahead of lists that arrive
  // later.
  EXPECT_EQ(adapter->pCurrentSendNbl, lists.back());

  lower.CompleteWrite(lower.writes[0]);
  size_t passes = 0;
  // The bound on passes turns an engine that has stalled into a failed check instead of an endless
  // loop.
  while (lower.writes.size() < lists.size() && passes < lists.size()) {
    Pass();
    ++passes;
  }
  EXPECT_EQ(lower.writes.size(), lists.size());
  EXPECT_EQ(passes, 1u);
  // Goes into gtest's XML or JSON report as a property of this test.
  RecordProperty("deferred_passes_after_the_send", static_cast<int>(passes));
  EXPECT_EQ(adapter->QueuedTxPackets, 0u);
}

TEST_F(TransmitEngineTest, CallerDuringAPassLeavesAndTheLoopMakesOneMore) {
  SetDebugLevel(TAVO_DBG_INFO);
  // Both lists must be queued before any pass runs, otherwise the first would be sent alone and
  // there would be no second one to pick up.
  adapter->bSSKeepWritesQueued = 1;
  PNET_BUFFER_LIST a = Nbl({60}), b = Nbl({60});
  a->Next = b;
  Send(a);
  adapter->bSSKeepWritesQueued = 0;

  // The lower driver completes the write inside WdmWrite, and NDIS's
  // completion handler asks for another send from within the pass.
  lower.writeMode = FakeLower::WriteMode::Inline;
  // The fixture's own handler is kept and called first, since Completions relies on what it
  // records.
  auto capture = ndis.onSendComplete;
  bool reentered = false;
  ndis.onSendComplete = [&](PNET_BUFFER_LIST nbl, ULONG flags) {
    capture(nbl, flags);
    // Only the first completion asks for another send. That call comes while list a is still
    // inside its write, so it finds a pass running, leaves its request and returns; the outer loop
    // then sends list b.
    if (!reentered) {
      reentered = true;
      TAVOMP_DoNextSend(adapter, TRUE);
      EXPECT_EQ(lower.writes.size(), 1u);  // it did not run a pass itself
    }
  };

  TAVOMP_DoNextSend(adapter, FALSE);

  EXPECT_EQ(lower.writes.size(), 2u);
  EXPECT_EQ(Completions(a), 1);
  EXPECT_EQ(Completions(b), 1);
  EXPECT_EQ(LogCount(" TAVOMP_DoNextSend: reentered! just leave; "
                     "buffersPending="),
            1u);
  // Both flags must be clear at the end: a leftover in-progress mark would turn later callers away
  // as re-entrant.
  EXPECT_EQ(adapter->bSendInProgress, 0);
  EXPECT_EQ(adapter->bSendRequested, 0);
}

TEST_F(TransmitEngineTest, SelectiveSuspendLetsOneWriteWakeTheDevice) {
  SetDebugLevel(TAVO_DBG_INFO | TAVO_DBG_EXIT);
  // Stands for a suspend notice that arrived before the send. The first write uses it up: the
  // notice is cleared, the wake-up is marked as running and further writes are held.
  adapter->bSSReceivedSSNotification = 1;
  PNET_BUFFER_LIST first = Nbl({60});
  PNET_BUFFER_LIST second = Nbl({60});

  Send(first);
  EXPECT_EQ(lower.writes.size(), 1u);
  EXPECT_EQ(adapter->bSSKeepWritesQueued, 1);
  EXPECT_EQ(adapter->bSSWakeupFromWritesInProcess, 1);
  EXPECT_EQ(adapter->bSSReceivedSSNotification, 0);
  EXPECT_EQ(LogCount(" TAVOMP_DoNextSend: Adapter is in selective suspend.  "
                     "Need to wake it up."),
            1u);

  // Neither the send nor a direct call may get past the hold while the wake-up is running; the
  // second list stays queued.
  Send(second);
  TAVOMP_DoNextSend(adapter, FALSE);
  EXPECT_EQ(lower.writes.size(), 1u);
  EXPECT_EQ(QueuedNbls(), std::vector<PNET_BUFFER_LIST>{second});
  // The pending buffer in the message is the first list's DBUF, whose write has not completed.
  EXPECT_EQ(LogCount("-TAVOMP_DoNextSend: Adapter is queuing writes, "
                     "buffersPending=1"),
            1u);
}

TEST_F(TransmitEngineTest, NoPassWhileNotOpenOrInReset) {
  SetDebugLevel(TAVO_DBG_EXIT);
  // The hold only serves to get a list into the queue unsent. It is lifted again so that nothing
  // but the reset or the closed state can stop the passes below.
  adapter->bSSKeepWritesQueued = 1;
  Send(Nbl({60}));
  adapter->bSSKeepWritesQueued = 0;
  adapter->inReset = 1;
  TAVOMP_DoNextSend(adapter, FALSE);
  // Cleared before isOpen is, so that each call is stopped by one condition alone.
  adapter->inReset = 0;
  adapter->isOpen = 0;
  TAVOMP_DoNextSend(adapter, FALSE);
  EXPECT_TRUE(lower.writes.empty());
  EXPECT_EQ(adapter->QueuedTxPackets, 1u);
  // One line for each of the two calls: both conditions share the message.
  EXPECT_EQ(LogCount("-TAVOMP_DoNextSend: Adapter isn't open or is reset, "
                     "buffersPending=0"),
            2u);
  // Opened again before the fixture tears the adapter down.
  adapter->isOpen = 1;
}

TEST_F(TransmitEngineTest, SendingNothingIsAnInvalidParameter) {
  // With no list there is nothing to complete, so the error comes back as the return value.
  EXPECT_EQ(TAVOMP_SendNetBufferLists(adapter, nullptr),
            STATUS_INVALID_PARAMETER);
  // Matched only up to the parenthesis, because the pointer printed after it varies.
  EXPECT_EQ(LogCount("-TAVOMP_SendNetBufferLists: Invalid ParameterpAdapter "
                     "("),
            1u);
}

// Whatever order its NET_BUFFERs come back in, a list that lost one of them
// is not reported sent: it carries the first failure.
struct MixedOutcome {
  const char* name;
  std::vector<size_t> sizes;  // 0: a NET_BUFFER without data
  bool inlineWrites;          // completed inside WdmWrite with inlineStatus
  NTSTATUS inlineStatus;
  // The index counts writes, not NET_BUFFERs. An empty NET_BUFFER makes no write, so sizes {60, 0,
  // 60} have only the indices 0 and 1.
  std::vector<std::pair<size_t, NTSTATUS>> completions;  // write, status
  NDIS_STATUS expected;
};
void PrintTo(const MixedOutcome& c, std::ostream* os) { *os << c.name; }

class MixedOutcomeTest : public TxTest,
                         public ::testing::WithParamInterface<MixedOutcome> {};

TEST_P(MixedOutcomeTest, ListCarriesItsFirstFailure) {
  const MixedOutcome& c = GetParam();
  // Must be set before the send, because in this mode the writes are already completed when Send
  // returns.
  if (c.inlineWrites) {
    lower.writeMode = FakeLower::WriteMode::Inline;
    lower.autoWriteStatus = c.inlineStatus;
  }
  PNET_BUFFER_LIST nbl = Nbl(c.sizes);
  Send(nbl);
  const std::vector<PPACKET_INFO> written = lower.writes;
  for (const auto& [index, status] : c.completions) {
    ASSERT_LT(index, written.size());
    lower.CompleteWrite(written[index], status);
  }
  NDIS_STATUS status = 0;
  // Exactly one completion, whatever the order: the status is read from the only report NDIS gets.
  ASSERT_EQ(Completions(nbl, &status), 1);
  EXPECT_EQ(status, c.expected);
}

// First means first in time, not in the list. With two failures, write 2 comes back removed before
// write 0 comes back cancelled, so the list reports removed. In the inline case the empty
// NET_BUFFER finishes last, and its success must not replace the failure already stored.
INSTANTIATE_TEST_SUITE_P(
    Lists, MixedOutcomeTest,
    ::testing::Values(
        MixedOutcome{"FirstFailsSecondSucceeds",
                     {60, 60},
                     false,
                     0,
                     {{0, STATUS_DEVICE_REMOVED}, {1, STATUS_SUCCESS}},
                     STATUS_DEVICE_REMOVED},
        MixedOutcome{"SecondFailsFirstSucceedsLater",
                     {60, 60},
                     false,
                     0,
                     {{1, STATUS_DEVICE_REMOVED}, {0, STATUS_SUCCESS}},
                     STATUS_DEVICE_REMOVED},
        MixedOutcome{"FirstFailsInsideTheWriteSecondIsEmpty",
                     {60, 0},
                     true,
                     STATUS_DEVICE_REMOVED,
                     {},
                     STATUS_DEVICE_REMOVED},
        MixedOutcome{"TwoFailuresTheFirstIsKept",
                     {60, 60, 60},
                     false,
                     0,
                     {{2, STATUS_DEVICE_REMOVED},
                      {0, STATUS_CANCELLED},
                      {1, STATUS_SUCCESS}},
                     STATUS_DEVICE_REMOVED},
        MixedOutcome{"AllSucceed",
                     {60, 0, 60},
                     false,
                     0,
                     {{1, STATUS_SUCCESS}, {0, STATUS_SUCCESS}},
                     STATUS_SUCCESS}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavtest
