// The deferred-work pass: one pass at a time with rerun coalescing, held
// sends and the 1000-pass limit, sends that are free to go.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "driver/notify/notify.h"
#include "driver/tx/tx.h"
#include "host/nbl_builder.h"
#include "platform/model.h"
#include "tests/support/driver_fixture.h"

namespace {

using tavtest::DriverFixture;

class DeferredWorkTest : public DriverFixture {
 protected:
  void Configure(ADAPTER* a) override {
    a->DebugLevel = TAVO_DBG_INFO | TAVO_DBG_ERROR;
  }
  void TearDown() override {
    TAVOMP_EmptyPacketQueue(adapter, NDIS_STATUS_REQUEST_ABORTED);
    DriverFixture::TearDown();
  }

  // Sends held for a selective-suspend wake-up: each pass counts one stall
  // through the lower driver's interlocked increment, which makes passes
  // countable from outside.
  void HoldSends(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      held.emplace_back(new NET_BUFFER_LIST{});
      TAVOMP_QueueNetBuffList(adapter, held.back().get());
    }
    adapter->bSSKeepWritesQueued = 1;
  }
  size_t PassesSeen() const { return lower.Count("WdmInterlockedIncrement"); }

  std::vector<std::unique_ptr<NET_BUFFER_LIST>> held;
};

struct Reentry {
  DeferredWorkTest* test;
  PADAPTER adapter;
  int callers;
  int returned = 0;
  WORK_ITEM wi{};
};

VOID ArriveDuringPass(PADAPTER adapter, PWORK_ITEM, PVOID context) {
  Reentry* r = static_cast<Reentry*>(context);
  for (int i = 0; i < r->callers; ++i) {
    TAVOMP_ProcessDeferredWork(adapter);  // must return at once
    ++r->returned;
    EXPECT_EQ(adapter->DeferredWorkRunning, 1);
    EXPECT_EQ(adapter->DeferredWorkRerun, 1);
  }
}

TEST_F(DeferredWorkTest, CallersDuringAPassCostExactlyOneMorePass) {
  for (int callers : {1, 5}) {
    lower.ClearCalls();
    HoldSends(1);
    adapter->QueuedTxStallCount = 0;
    Reentry r{this, adapter, callers};
    TAVONDIS_QueueWorkItem(adapter, &r.wi, &ArriveDuringPass, &r);
    Pass();
    EXPECT_EQ(r.returned, callers);
    EXPECT_EQ(PassesSeen(), 2u) << callers;
    EXPECT_EQ(adapter->QueuedTxStallCount, 2u);
    EXPECT_EQ(adapter->DeferredWorkRunning, 0);
    EXPECT_EQ(adapter->DeferredWorkRerun, 0);
  }
}

TEST_F(DeferredWorkTest, PassWithoutArrivalsRunsOnce) {
  HoldSends(1);
  Pass();
  EXPECT_EQ(PassesSeen(), 1u);
  Pass();
  EXPECT_EQ(PassesSeen(), 2u);
}

TEST_F(DeferredWorkTest, HeldSendsAreGivenUpOnTheThousandthPass) {
  HoldSends(3);
  adapter->bSSReceivedSSNotification = 0;
  adapter->bSSWakeupFromWritesInProcess = 1;
  for (int i = 0; i < 999; ++i) Pass();
  EXPECT_TRUE(sendCompletions.empty());
  EXPECT_EQ(adapter->QueuedTxStallCount, 999u);
  EXPECT_EQ(adapter->QueuedTxPackets, 3u);
  EXPECT_FALSE(LogContains("Possible surprise removal pending"));

  Pass();
  ASSERT_EQ(sendCompletions.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sendCompletions[i].nbl, held[i].get());  // in queue order
    EXPECT_EQ(sendCompletions[i].status, NDIS_STATUS_REQUEST_ABORTED);
  }
  EXPECT_EQ(adapter->QueuedTxStallCount, 0u);
  EXPECT_EQ(adapter->QueuedTxPackets, 0u);
  // The selective-suspend state is left as it was.
  EXPECT_EQ(adapter->bSSKeepWritesQueued, 1);
  EXPECT_EQ(adapter->bSSWakeupFromWritesInProcess, 1);
  EXPECT_TRUE(LogContains(
      "TAVONDIS:  TAVOMP_ProcessDeferredWork: inSurpriseRemoval(False), "
      "bSSReceivedSSNotification(False), bSSWakeupFromWritesInProcess(True)."));
  EXPECT_TRUE(LogContains(
      "TAVONDIS:  TAVOMP_ProcessDeferredWork: Possible surprise removal "
      "pending. Completing 3 queued packets."));

  // The count starts again with the next held send.
  HoldSends(1);
  Pass();
  EXPECT_EQ(adapter->QueuedTxStallCount, 1u);
}

TEST_F(DeferredWorkTest, GiveUpMessagesPrintUnderEitherFailureBit) {
  for (ULONG level : {TAVO_DBG_INFO, TAVO_DBG_ERROR, 0u}) {
    ClearLog();
    SetDebugLevel(level);
    HoldSends(1);
    adapter->QueuedTxStallCount = 999;
    Pass();
    EXPECT_EQ(LogContains("Possible surprise removal pending"), level != 0)
        << level;
    EXPECT_EQ(adapter->QueuedTxStallCount, 0u);
  }
}

TEST_F(DeferredWorkTest, EmptyQueueOrFreeSendsResetTheStallCount) {
  adapter->QueuedTxStallCount = 500;
  Pass();
  EXPECT_EQ(adapter->QueuedTxStallCount, 0u);

  // A send free to go is handed to the transmit engine on the pass.
  tavhost::NblBuilder builder;
  PNET_BUFFER_LIST nbl =
      builder.Build(tavhost::SimpleNbl({tavhost::Bytes(60, 0x5A)}));
  TAVOMP_QueueNetBuffList(adapter, nbl);
  adapter->QueuedTxStallCount = 500;
  adapter->bSSKeepWritesQueued = 0;
  Pass();
  EXPECT_EQ(adapter->QueuedTxStallCount, 0u);
  EXPECT_EQ(adapter->QueuedTxPackets, 0u);
  ASSERT_EQ(lower.writes.size(), 1u);
  // The lower driver reports the send, then completes the write; the list
  // goes back to NDIS with the status of the report.
  lower.CompleteWrite(lower.writes[0], STATUS_SUCCESS);
  ASSERT_EQ(sendCompletions.size(), 1u);
  EXPECT_EQ(sendCompletions[0].nbl, nbl);
  EXPECT_EQ(sendCompletions[0].status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(adapter->SendNblsOutstanding, 0u);
  Pass();  // recycles the transmit DBUF
  EXPECT_EQ(TxPoolCount(), 64u);
  EXPECT_EQ(adapter->buffersPending, 0u);
}

}  // namespace
