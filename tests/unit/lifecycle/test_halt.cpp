// Halt and teardown on the real road.
#include <atomic>
#include <thread>

#include "driver/frame/spinlock.h"
#include "driver/rx/rx.h"
#include "tests/unit/lifecycle/road.h"

namespace tavlife {
namespace {

using HaltTest = RoadTest;

size_t LineIndex(const std::string& text) {
  const auto lines = tavmodel::DebugLines();
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(text) != std::string::npos) return i;
  }
  return SIZE_MAX;
}

TEST_F(HaltTest, WaitsForSendsReadsAndOidsBeforeClosing) {
  Road road;
  road.ndis.keywords.SetInteger("TAVOUSB_DebugLevel", 0x8);
  // Two transmit buffers, and writes the device holds: two sends go out,
  // the other two stay queued.
  road.ndis.keywords.SetInteger("NumTxTransportBuffers", 2);
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  road.device->write.mode = velkcr::Completion::Held;
  road.device->getAllStatistics.mode = velkcr::Completion::Held;
  auto lists = road.Send({1, 2, 3, 4});
  tavmodel::AdvanceMs(20);  // deferred passes hand out what buffers allow
  ASSERT_EQ(road.device->WritesOutstanding(), 2u);
  ASSERT_EQ(road.adapter->QueuedTxPackets, 2u);

  NDIS_STATISTICS_INFO info{};
  NDIS_OID_REQUEST request{};
  request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
  request.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
  request.Header.Size = sizeof(request);
  request.RequestType = NdisRequestQueryInformation;
  request.DATA.QUERY_INFORMATION.Oid = OID_GEN_STATISTICS;
  request.DATA.QUERY_INFORMATION.InformationBuffer = &info;
  request.DATA.QUERY_INFORMATION.InformationBufferLength = sizeof(info);
  size_t oidDoneLine = SIZE_MAX;
  NDIS_STATUS oidStatus = NDIS_STATUS_PENDING;
  road.ndis.onOidComplete = [&](PNDIS_OID_REQUEST, NDIS_STATUS s) {
    oidStatus = s;
    oidDoneLine = tavmodel::DebugLines().size();
  };
  ASSERT_EQ(road.OidRequest(&request),
            NDIS_STATUS_PENDING);
  ASSERT_EQ(road.adapter->OidsPending, 1u);

  // The device gives back what it holds a second into the halt. NDIS would
  // have paused first and never halts with a send or an OID request out;
  // halt's own waits are what is tested here.
  tavmodel::ScheduleAfterUs(1000000, [&] { road.device->ReleaseHeld(); });
  const size_t abortsBefore = road.device->CallCount("WdmAbortPendingIo");
  {
    tavmodel::ExpectBreach sends("state.send_complete");
    tavmodel::ExpectBreach oid("state.oid_complete");
    road.HaltUnpaused();
    EXPECT_EQ(sends.count(), 4);
    EXPECT_EQ(oid.count(), 1);
  }

  const auto done = road.SendCompletions();
  ASSERT_EQ(done.size(), 4u);
  // The queued ones are given back first, the written ones come back
  // through their normal completion.
  EXPECT_EQ(done[0].nbl, lists[2]);
  EXPECT_EQ(done[0].status, NDIS_STATUS_RESET_IN_PROGRESS);
  EXPECT_EQ(done[1].nbl, lists[3]);
  EXPECT_EQ(done[1].status, NDIS_STATUS_RESET_IN_PROGRESS);
  // The abort makes the device cancel what it held; those lists come back
  // with the device's status through the send-complete notification.
  EXPECT_EQ(done[2].nbl, lists[0]);
  EXPECT_EQ(done[2].status, STATUS_CANCELLED);
  EXPECT_EQ(done[3].nbl, lists[1]);
  EXPECT_EQ(done[3].status, STATUS_CANCELLED);
  EXPECT_EQ(road.device->CallCount("WdmAbortPendingIo"), abortsBefore + 1);
  EXPECT_LT(LineIndex(" TAVOMP_HaltEx: Completing queued send packets"),
            LineIndex(" TAVOMP_HaltEx: Waiting for buffersPending"));

  EXPECT_EQ(oidStatus, NDIS_STATUS_SUCCESS);
  ASSERT_NE(oidDoneLine, SIZE_MAX);
  // The close waits for the OID operation to come back.
  EXPECT_GE(LineIndex(" TAVOMP_HaltEx: Close adapter. Calling WdmClose."),
            oidDoneLine);
  EXPECT_LT(LineIndex(" TAVOMP_HaltEx: Waiting for OidsPending"), oidDoneLine);
  EXPECT_EQ(road.device->PostedReads(), 0u);
  EXPECT_FALSE(road.device->IsOpen());
  EXPECT_EQ(road.device->CallCount("crwdm_callex(IOCTL_DISCONNECT)"), 1u);
  EXPECT_EQ(road.device->CallCount("crwdm_callex(IOCTL_DEREGISTER)"), 1u);
  EXPECT_EQ(road.device->CallCount("crwdm_CloseCrInterfaceHandle"), 1u);
  EXPECT_EQ(LogCount("TAVONDIS: -TAVOMP_TeardownAdapter: Adapter(0x"), 1u);
  EXPECT_TRUE(road.Clean("halt"));
}

TEST_F(HaltTest, AdapterThatIsNotOpenGoesStraightToTeardown) {
  Road road;
  road.ndis.keywords.SetInteger("TAVOUSB_DebugLevel", 0x8);
  road.cfg.info.NumberMCFilters = 32;
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  // A reset whose reopen fails leaves the device closed.
  road.device->open.status = STATUS_UNSUCCESSFUL;
  BOOLEAN addressing;
  ASSERT_EQ(road.Reset(&addressing), NDIS_STATUS_PENDING);
  tavmodel::AdvanceMs(200);
  ASSERT_EQ(road.ResetCompletions().size(), 1u);
  ASSERT_FALSE(road.adapter->isOpen);

  const size_t aborts = road.device->CallCount("WdmAbortPendingIo");
  const size_t closes = road.device->CallCount("WdmClose");
  road.Halt();
  EXPECT_EQ(LogCount(" TAVOMP_HaltEx: already closed"), 1u);
  EXPECT_EQ(LogCount(" TAVOMP_HaltEx: Completing queued send packets"), 0u);
  EXPECT_EQ(LogCount(" TAVOMP_HaltEx: Waiting for buffersPending"), 0u);
  EXPECT_EQ(road.device->CallCount("WdmAbortPendingIo"), aborts);
  EXPECT_EQ(road.device->CallCount("WdmClose"), closes);
  EXPECT_EQ(road.device->CallCount("crwdm_callex(IOCTL_DEREGISTER)"), 1u);
  EXPECT_EQ(road.device->CallCount("crwdm_CloseCrInterfaceHandle"), 1u);
  EXPECT_TRUE(road.Clean("halt"));
}

TEST_F(HaltTest, TeardownAfterRemovalSendsNoDisconnect) {
  Road road;
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  road.device->CallDeviceRemoved();
  EXPECT_EQ(road.adapter->WdmConnectionHandle, nullptr);
  road.Halt();
  EXPECT_EQ(road.device->CallCount("crwdm_callex(IOCTL_DISCONNECT)"), 0u);
  EXPECT_EQ(road.device->CallCount("crwdm_callex(IOCTL_DEREGISTER)"), 1u);
  EXPECT_TRUE(road.Clean("halt"));
}

TEST_F(HaltTest, ExitTraceComesAfterTheRecordIsGone) {
  Road road;
  road.ndis.keywords.SetInteger("TAVOUSB_DebugLevel", 0x800);
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  road.Halt();
  EXPECT_EQ(LogCount("TAVONDIS: TAVONDIS: -TAVOMP_HaltEx"), 1u);
  EXPECT_GT(LineIndex("TAVONDIS: TAVONDIS: -TAVOMP_HaltEx"),
            LineIndex("-TAVOMP_TeardownAdapter: Adapter("));
  EXPECT_TRUE(road.Clean("halt"));
}

// The receive timer's callback gives up the last driver-lock reference
// while halt waits for it on another processor. The callback is held where
// it signals halt's event: if halt can already see the count at 0 there, it
// is let run to the end (teardown frees the adapter) before the callback
// goes on. Halt must not be able to finish while the callback still has
// adapter memory to touch.
TEST_F(HaltTest, TimerReleasingTheLastReferenceIsDoneWithTheAdapterFirst) {
  Road road;
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  PADAPTER adapter = road.adapter;
  ASSERT_EQ(adapter->DriverLockCount, 1u);
  // The timer has expired and its callback is about to run.
  ASSERT_TRUE(NdisCancelTimerObject(adapter->RxPendTimer));

  std::atomic<bool> haltReturned{false};
  bool haltRanAhead = false;
  tavmodel::SetEventSignalHook([&](PNDIS_EVENT event) {
    if (event != &adapter->DriverLockEvent || tavmodel::HeldSpinLocks() != 0)
      return;
    // The count's drop is visible to halt and this thread is still inside
    // the driver, about to touch the adapter.
    while (!haltReturned) std::this_thread::yield();
    haltRanAhead = true;
  });
  std::thread halt([&] {
    road.Halt();
    haltReturned = true;
  });
  for (;;) {
    TAVO_ADAPTER_LOCK(adapter);
    if (adapter->isHalting) break;
  }
  {
    tavmodel::ScopedIrql dispatch(DISPATCH_LEVEL);
    TAVOMP_Receive_RxPendTimer(nullptr, adapter, nullptr, nullptr);
  }
  halt.join();
  tavmodel::SetEventSignalHook(nullptr);
  EXPECT_FALSE(haltRanAhead)
      << "halt freed the adapter while the timer's callback was still "
         "releasing its reference";
  EXPECT_TRUE(road.Clean("halt"));
}

}  // namespace
}  // namespace tavlife
