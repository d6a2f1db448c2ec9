// Write completion: the release paths of a transmit DBUF, the done chain
// and its recycling once per pass, and the record freed with its own size.
#include "tests/unit/tx/tx_fixture.h"

namespace tavtest {
namespace {

using WriteCompleteTest = TxTest;

TEST_F(WriteCompleteTest, RequeueFlagReturnsTheDbufAtOnce) {
  adapter->DeviceInfo.bRequeueTxOnWriteComplete = 1;
  size_t pool = TxPoolCount();
  Send(Nbl({60, 60}));
  ASSERT_EQ(adapter->buffersPending, 2u);

  lower.CompleteWrite(lower.writes[0]);
  EXPECT_EQ(adapter->buffersPending, 1u);
  EXPECT_EQ(TxPoolCount(), pool - 1);
  lower.CompleteWrite(lower.writes[1], STATUS_CANCELLED);  // failed alike
  EXPECT_EQ(adapter->buffersPending, 0u);
  EXPECT_EQ(TxPoolCount(), pool);
  EXPECT_EQ(adapter->pTxDoneChain, nullptr);
}

TEST_F(WriteCompleteTest, DoneChainIsRecycledByThePassWithOneRestart) {
  SetDebugLevel(TAVO_DBG_ENTRY | TAVO_DBG_INFO);
  Send(Nbl({60}));
  Send(Nbl({60}));
  Send(Nbl({60}));
  ASSERT_EQ(lower.writes.size(), 3u);
  PDBUF dbufs[3];
  for (int i = 0; i < 3; ++i)
    dbufs[i] = DBUF_FROM_DATA(lower.writes[i]->pTxBuff);
  size_t pool = TxPoolCount();

  // Completed out of order: the pool gets them in completion order.
  lower.CompleteWrite(lower.writes[2]);
  lower.CompleteWrite(lower.writes[0]);
  lower.CompleteWrite(lower.writes[1]);
  EXPECT_EQ(adapter->buffersPending, 3u);
  EXPECT_NE(adapter->pTxDoneChain, nullptr);
  EXPECT_EQ(TxPoolCount(), pool);

  ClearLog();
  Pass();

  EXPECT_EQ(adapter->buffersPending, 0u);
  EXPECT_EQ(adapter->pTxDoneChain, nullptr);
  EXPECT_EQ(TxPoolCount(), pool + 3);
  PDBUF last = adapter->TxFreeList->Blink;
  EXPECT_EQ(last, dbufs[1]);
  EXPECT_EQ(last->Blink, dbufs[0]);
  EXPECT_EQ(last->Blink->Blink, dbufs[2]);
  EXPECT_EQ(LogCount(" TAVOMP_ProcessTxDoneQueue: Calling TAVOMP_DoNextSend."),
            1u);
  EXPECT_EQ(LogCount("+TAVOMP_DoNextSend: CalledFromDispatch(0)"), 1u);

  // Nothing completed since: the next pass recycles nothing and does not
  // restart the engine.
  ClearLog();
  TAVOMP_ProcessTxDoneQueue(adapter);
  EXPECT_EQ(LogCount("TAVOMP_DoNextSend"), 0u);
}

TEST_F(WriteCompleteTest, HandlesAsManyLinkedRecordsAsItIsTold) {
  for (int i = 0; i < 3; ++i) Send(Nbl({60}));
  ASSERT_EQ(lower.writes.size(), 3u);
  std::vector<PPACKET_INFO> pi = lower.writes;
  lower.openWrites.clear();  // completed by hand below
  for (PPACKET_INFO p : pi)
    lower.Notify(MPORT_NOTIFY_PACKET_SEND_COMPLETE, 1, 0, p);
  EXPECT_EQ(sendCompletions.size(), 3u);
  pi[0]->pNext = pi[1];
  pi[1]->pNext = pi[2];

  TAVOMP_MportWriteComplete(adapter, pi[0], 2, STATUS_SUCCESS);

  tavmodel::BlockInfo block;
  EXPECT_FALSE(tavmodel::FindBlock(pi[0], &block));
  EXPECT_FALSE(tavmodel::FindBlock(pi[1], &block));
  EXPECT_TRUE(tavmodel::FindBlock(pi[2], &block));
  Pass();
  EXPECT_EQ(adapter->buffersPending, 1u);

  TAVOMP_MportWriteComplete(adapter, pi[2], 3,
                            STATUS_SUCCESS);  // pNext ends it
  EXPECT_FALSE(tavmodel::FindBlock(pi[2], &block));
  Pass();
  EXPECT_EQ(adapter->buffersPending, 0u);
}

TEST_F(WriteCompleteTest, ExtraBlockOfTheLowerDriverIsFreed) {
  Send(Nbl({60}));
  PPACKET_INFO pi = lower.writes[0];
  pi->pExtra =
      TAVONDIS_AllocateMemory(nullptr, ndis.Handle(), 40, TAVOMP_MEMORY_TAG);
  pi->ExtraSize = 40;
  void* extra = pi->pExtra;
  lower.CompleteWrite(pi);
  tavmodel::BlockInfo block;
  EXPECT_FALSE(tavmodel::FindBlock(extra, &block));
}

// Frames large enough to span pages in one MDL: the record has room for
// every page but uses one fragment.
class LargeFrameTest : public TxTest {
 protected:
  LargeFrameTest() { lower.info.TxBufferDataSize = 16384; }
};

TEST_F(LargeFrameTest, RecordIsFreedWithTheSizeItWasAllocatedWith) {
  SetDebugLevel(TAVO_DBG_INFO);
  PNET_BUFFER_LIST nbl = Nbl({9000});
  ULONG pages = NdisQueryNetBufferPhysicalCount(nbl->FirstNetBuffer);
  ASSERT_GE(pages, 3u);

  Send(nbl);

  ASSERT_EQ(lower.writes.size(), 1u);
  PPACKET_INFO pi = lower.writes[0];
  EXPECT_EQ(pi->nBuffer, 1u);
  tavmodel::BlockInfo block;
  ASSERT_TRUE(tavmodel::FindBlock(pi, &block));
  EXPECT_EQ(block.size, PACKET_INFO_SIZE(pages));
  EXPECT_EQ(TAVO_TxDbufPacketInfoSize(DBUF_FROM_DATA(pi->pTxBuff)),
            PACKET_INFO_SIZE(pages));

  // The model's memory.free_size rule fails the test on a wrong size.
  lower.CompleteWrite(pi);

  EXPECT_FALSE(tavmodel::FindBlock(pi, &block));
  char message[160];
  std::snprintf(message, sizeof message, "with %u bytes.",
                static_cast<unsigned>(PACKET_INFO_SIZE(pages)));
  EXPECT_EQ(LogCount(" TAVOMP_MportWriteComplete: Freeing pPacketInfo("), 1u);
  EXPECT_EQ(LogCount(message), 1u);
}

// Halt frees the transmit pool once buffersPending is 0: each time it drops,
// the DBUF it stopped counting must be back in the pool.
struct TxCountBackCase {
  const char* name;
  bool requeue;
  size_t frameSize;  // 0: a NET_BUFFER without data
};
void PrintTo(const TxCountBackCase& c, std::ostream* os) { *os << c.name; }

class TxCountBackTest : public TxTest,
                        public ::testing::WithParamInterface<TxCountBackCase> {
};

TEST_P(TxCountBackTest, DbufIsInThePoolWhenItStopsBeingCounted) {
  const TxCountBackCase& c = GetParam();
  adapter->DeviceInfo.bRequeueTxOnWriteComplete = c.requeue;
  const size_t pool = TxPoolCount();
  std::vector<std::string> shortfalls;
  lower.onInterlocked = [&](const char* op, PULONG counter, ULONG value) {
    if (counter == &adapter->buffersPending &&
        std::string(op) == "WdmInterlockedDecrement" &&
        TxPoolCount() != pool - value) {
      shortfalls.push_back("count " + std::to_string(value) + ", pool " +
                           std::to_string(TxPoolCount()));
    }
  };
  Send(Nbl({c.frameSize, c.frameSize, c.frameSize}));
  lower.CompleteAllWrites();
  Pass();
  lower.onInterlocked = nullptr;
  EXPECT_EQ(adapter->buffersPending, 0u);
  EXPECT_EQ(TxPoolCount(), pool);
  EXPECT_TRUE(shortfalls.empty()) << shortfalls.front();
}

INSTANTIATE_TEST_SUITE_P(
    Writes, TxCountBackTest,
    ::testing::Values(TxCountBackCase{"requeued", true, 60},
                      TxCountBackCase{"done_chain", false, 60},
                      TxCountBackCase{"no_data", false, 0}));

}  // namespace
}  // namespace tavtest
