// Reset on the real road: drain, close, reopen and report, and how it meets
// sends, pause and halt.
#include "driver/frame/spinlock.h"
#include "driver/tx/tx.h"
#include "tests/unit/lifecycle/road.h"

namespace tavlife {
namespace {

using ResetTest = RoadTest;

TEST_F(ResetTest, IdleOpenAdapterClosesOnTheFirstPollAndReopens) {
  Road road;
  road.ndis.keywords.SetInteger("TAVOUSB_DebugLevel", 0x8);
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  const uint64_t start = tavmodel::NowMs();
  BOOLEAN addressing = TRUE;
  ASSERT_EQ(road.Reset(&addressing), NDIS_STATUS_PENDING);
  // Written only when the reset does not start.
  EXPECT_FALSE(addressing);
  EXPECT_TRUE(road.adapter->inReset);
  EXPECT_EQ(road.adapter->DriverLockCount, 2u);  // receive timer and reset

  tavmodel::AdvanceMs(49);
  EXPECT_EQ(road.device->CallCount("WdmClose"), 0u);
  tavmodel::AdvanceMs(1);
  EXPECT_EQ(road.device->CallCount("WdmClose"), 1u);
  EXPECT_EQ(tavmodel::NowMs() - start, 50u);
  EXPECT_EQ(LogCount(" TAVOMP_Reset_BufferPendingTimer: All buffers returned. "
                     "Calling WdmClose."),
            1u);

  tavmodel::AdvanceMs(10);
  const auto done = road.ResetCompletions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].first, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(done[0].second, TRUE);
  EXPECT_EQ(road.device->CallCount("WdmOpen"), 2u);
  EXPECT_TRUE(road.adapter->isOpen);
  EXPECT_FALSE(road.adapter->inReset);
  EXPECT_EQ(road.adapter->DriverLockCount, 1u);
  EXPECT_EQ(LogCount(" TAVOMP_Reset_StartDeviceDone. Starting queues."), 1u);
  EXPECT_EQ(road.device->PostedReads(), TAVOMP_NUM_RX_BUFFERS);

  // And the adapter works: a frame from the wire reaches NDIS.
  road.device->ReceiveFromWire(Frame(7));
  tavmodel::AdvanceMs(5);
  EXPECT_EQ(road.Receives(), 1u);
  EXPECT_TRUE(road.HaltClean());
}

TEST_F(ResetTest, ClosedAdapterGoesStraightToTheReopen) {
  Road road;
  road.ndis.keywords.SetInteger("TAVOUSB_DebugLevel", 0x8);
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  road.device->open.status = STATUS_UNSUCCESSFUL;
  BOOLEAN addressing;
  ASSERT_EQ(road.Reset(&addressing), NDIS_STATUS_PENDING);
  tavmodel::AdvanceMs(100);
  ASSERT_EQ(road.ResetCompletions().size(), 1u);
  EXPECT_EQ(road.ResetCompletions()[0].first, NDIS_STATUS_HARD_ERRORS);
  ASSERT_FALSE(road.adapter->isOpen);
  // No queues were restarted for the failed reopen.
  EXPECT_EQ(road.device->PostedReads(), 0u);

  road.device->open.status = STATUS_SUCCESS;
  const size_t closes = road.device->CallCount("WdmClose");
  ASSERT_EQ(road.Reset(&addressing), NDIS_STATUS_PENDING);
  EXPECT_EQ(LogCount(" TAVOMP_ResetEx: adapter isn't open, try to reopen."),
            1u);
  tavmodel::AdvanceMs(60);  // the reopen starts from the first poll
  ASSERT_EQ(road.ResetCompletions().size(), 2u);
  EXPECT_EQ(road.ResetCompletions()[1].first, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(road.ResetCompletions()[1].second, TRUE);
  EXPECT_EQ(road.device->CallCount("WdmClose"), closes);
  EXPECT_TRUE(road.adapter->isOpen);
  EXPECT_EQ(road.device->PostedReads(), TAVOMP_NUM_RX_BUFFERS);
  EXPECT_TRUE(road.HaltClean());
}

// The reopen of a closed adapter that fails at once still reports from the
// reset's poll, after the handler answered NDIS_STATUS_PENDING, never from
// inside the handler.
TEST_F(ResetTest, ReopenFailingAtOnceReportsAfterThePend) {
  Road road;
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  road.device->open.status = STATUS_UNSUCCESSFUL;
  BOOLEAN addressing;
  ASSERT_EQ(road.Reset(&addressing), NDIS_STATUS_PENDING);
  tavmodel::AdvanceMs(100);
  ASSERT_EQ(road.ResetCompletions().size(), 1u);
  ASSERT_FALSE(road.adapter->isOpen);

  tavmodel::AllocFaults faults;
  faults.failSize = sizeof(START_DEVICE_REQUEST);
  tavmodel::SetAllocFaults(faults);
  ASSERT_EQ(road.Reset(&addressing), NDIS_STATUS_PENDING);
  EXPECT_EQ(road.ResetCompletions().size(), 1u);
  tavmodel::AdvanceMs(100);
  tavmodel::SetAllocFaults({});
  ASSERT_EQ(road.ResetCompletions().size(), 2u);
  EXPECT_EQ(road.ResetCompletions()[1].first, NDIS_STATUS_HARD_ERRORS);
  EXPECT_TRUE(road.HaltClean());
}

TEST_F(ResetTest, SecondResetDuringAResetIsRefused) {
  Road road;
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  BOOLEAN first;
  ASSERT_EQ(road.Reset(&first), NDIS_STATUS_PENDING);
  BOOLEAN second = FALSE;
  EXPECT_EQ(road.Reset(&second), NDIS_STATUS_RESET_IN_PROGRESS);
  EXPECT_TRUE(second);
  EXPECT_EQ(road.adapter->DriverLockCount, 2u);
  tavmodel::AdvanceMs(100);
  ASSERT_EQ(road.ResetCompletions().size(), 1u);
  EXPECT_EQ(road.ResetCompletions()[0].first, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(road.HaltClean());
}

TEST_F(ResetTest, RefusedWhilePausingAllowedWhenPaused) {
  Road road;
  road.ndis.keywords.SetInteger("TAVOUSB_DebugLevel", 0x800);
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  // A receive completion under way keeps the pause waiting until it ends,
  // 200 ms in.
  road.adapter->bInRxProcessing = 1;
  NDIS_STATUS during = NDIS_STATUS_SUCCESS;
  BOOLEAN addressing = FALSE;
  ULONG lockCount = 0;
  tavmodel::ScheduleAfterUs(100000, [&] {
    during = road.Reset(&addressing);
    lockCount = road.adapter->DriverLockCount;
  });
  tavmodel::ScheduleAfterUs(200000, [&] {
    TAVO_ADAPTER_LOCK(road.adapter);
    road.adapter->bInRxProcessing = 0;
  });
  ASSERT_EQ(road.Pause(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(during, NDIS_STATUS_RESET_IN_PROGRESS);
  EXPECT_TRUE(addressing);
  EXPECT_EQ(lockCount, 1u);
  EXPECT_EQ(LogCount("-TAVOMP_ResetEx: Can't increment driver lock. Quit, "
                     "status 0xc001000d."),
            1u);
  EXPECT_TRUE(road.ResetCompletions().empty());

  ASSERT_TRUE(road.adapter->inPause);
  ASSERT_EQ(road.Reset(&addressing), NDIS_STATUS_PENDING);
  tavmodel::AdvanceMs(100);
  ASSERT_EQ(road.ResetCompletions().size(), 1u);
  EXPECT_EQ(road.ResetCompletions()[0].first, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(road.Restart(), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(road.HaltClean());
}

TEST_F(ResetTest, FailingCloseEndsInHardErrors) {
  Road road;
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  road.device->close.status = STATUS_UNSUCCESSFUL;
  BOOLEAN addressing;
  ASSERT_EQ(road.Reset(&addressing), NDIS_STATUS_PENDING);
  tavmodel::AdvanceMs(100);
  const auto done = road.ResetCompletions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].first, NDIS_STATUS_HARD_ERRORS);
  EXPECT_EQ(done[0].second, TRUE);
  EXPECT_FALSE(road.adapter->inReset);
  EXPECT_FALSE(road.adapter->isOpen);
  EXPECT_EQ(road.device->CallCount("WdmOpen"), 1u);  // no reopen
  EXPECT_EQ(road.adapter->DriverLockCount, 1u);
  EXPECT_TRUE(road.HaltClean());
}

TEST_F(ResetTest, QueuedSendsAbortedOutstandingOnesCompleteNormally) {
  Road road;
  auto lists = road.StartWithTwoWritesOutTwoQueued();
  ASSERT_FALSE(HasFailure());

  BOOLEAN addressing;
  ASSERT_EQ(road.Reset(&addressing), NDIS_STATUS_PENDING);
  auto done = road.SendCompletions();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].nbl, lists[2]);
  EXPECT_EQ(done[0].status, NDIS_STATUS_REQUEST_ABORTED);
  EXPECT_EQ(done[1].nbl, lists[3]);
  EXPECT_EQ(done[1].status, NDIS_STATUS_REQUEST_ABORTED);

  tavmodel::AdvanceMs(200);
  done = road.SendCompletions();
  ASSERT_EQ(done.size(), 4u);
  // The two out in the device come back through the send completion, with
  // the device's own status, and before the close.
  EXPECT_EQ(done[2].nbl, lists[0]);
  EXPECT_EQ(done[3].nbl, lists[1]);
  EXPECT_NE(done[2].status, NDIS_STATUS_REQUEST_ABORTED);
  ASSERT_EQ(road.ResetCompletions().size(), 1u);
  EXPECT_EQ(road.ResetCompletions()[0].first, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(road.HaltClean());
}

// A send pass that began before the reset can still hold a list it took off
// the queue and has not counted yet: the reset must not close and complete
// until that pass is over and the list is back with NDIS.
TEST_F(ResetTest, WaitsForASendPassUnderWayAndGivesBackWhatItPutBack) {
  Road road;
  auto lists = road.StartWithTwoWritesOutTwoQueued();
  ASSERT_FALSE(HasFailure());

  // The pass, on another processor, has taken the third list and is held
  // before it reserves its buffers.
  PADAPTER adapter = road.adapter;
  {
    TavoLockGuard engine(&adapter->SendLock, &adapter->SendLockIrql);
    WriteUCharRelease(&adapter->bSendInProgress, 1);
  }
  PNET_BUFFER_LIST taken;
  {
    TavoLockGuard queue(&adapter->SendQueueLock, &adapter->SendQueueIrql);
    taken = TavoTakeQueueHeadLocked(adapter, TRUE);
  }
  ASSERT_EQ(taken, lists[2]);

  BOOLEAN addressing;
  ASSERT_EQ(road.Reset(&addressing), NDIS_STATUS_PENDING);
  tavmodel::AdvanceMs(200);
  // The writes out came back, but the pass still holds its list.
  EXPECT_EQ(road.SendCompletions().size(), 3u);
  EXPECT_EQ(road.device->CallCount("WdmClose"), 0u);
  EXPECT_TRUE(road.ResetCompletions().empty());

  // The pass finds the adapter in reset with no buffers to spare: the list
  // goes back first in the queue and the pass ends.
  TAVOMP_PutFirstInNetBuffListQueue(adapter, taken);
  {
    TavoLockGuard engine(&adapter->SendLock, &adapter->SendLockIrql);
    WriteUCharRelease(&adapter->bSendInProgress, 0);
  }
  tavmodel::AdvanceMs(200);
  const auto done = road.SendCompletions();
  ASSERT_EQ(done.size(), 4u);
  EXPECT_EQ(done[3].nbl, lists[2]);
  EXPECT_EQ(done[3].status, NDIS_STATUS_REQUEST_ABORTED);
  ASSERT_EQ(road.ResetCompletions().size(), 1u);
  EXPECT_EQ(road.ResetCompletions()[0].first, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(road.HaltClean());
}

TEST_F(ResetTest, HaltDuringAResetWaitsForItAndEndsIt) {
  Road road;
  road.ndis.keywords.SetInteger("TAVOUSB_DebugLevel", 0x8);
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  HeldOid oid(road);
  ASSERT_EQ(oid.status, NDIS_STATUS_PENDING);
  BOOLEAN addressing;
  ASSERT_EQ(road.Reset(&addressing), NDIS_STATUS_PENDING);
  tavmodel::AdvanceMs(200);
  // Still draining: the OID operation is out.
  EXPECT_GE(LogCount(" TAVOMP_Reset_OidsPendingTimer: 0x1 operations "
                     "pending."),
            3u);
  EXPECT_TRUE(road.ResetCompletions().empty());

  // NDIS halts with no OID request out: the answer comes, the reset's next
  // poll closes the device, and the halt (after its pause) arrives while
  // the device holds that close.
  road.device->close.mode = velkcr::Completion::Held;
  road.device->ReleaseHeld();
  tavmodel::AdvanceMs(100);
  ASSERT_EQ(road.adapter->OidsPending, 0u);
  ASSERT_FALSE(road.adapter->isOpen);
  EXPECT_TRUE(road.ResetCompletions().empty());
  tavmodel::ScheduleAfterUs(300000, [&] { road.device->ReleaseHeld(); });
  const size_t aborts = road.device->CallCount("WdmAbortPendingIo");
  road.Halt();
  // The reset's close was the only one: halt neither aborts nor closes a
  // device that is closed.
  EXPECT_EQ(road.device->CallCount("WdmAbortPendingIo"), aborts);
  EXPECT_EQ(road.device->CallCount("WdmClose"), 1u);
  const auto done = road.ResetCompletions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].first, NDIS_STATUS_HARD_ERRORS);
  EXPECT_EQ(done[0].second, TRUE);
  // No reopen once halt has begun.
  EXPECT_EQ(road.device->CallCount("WdmOpen"), 1u);
  EXPECT_GE(LogCount(": waiting for driver state lock."), 1u);
  EXPECT_TRUE(road.Clean("halt"));
}

}  // namespace
}  // namespace tavlife
