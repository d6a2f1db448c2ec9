// The device's hand-over, the withdrawal of the connection, and the open
// with its completion carried into the deferred-work loop.
#include "tests/support/driver_fixture.h"
#include "tests/unit/lifecycle/road.h"

namespace tavlife {
namespace {

// Records every call of the caller's completion routine.
struct DoneLog {
  // One completion as the driver reported it. fIsDeferred is FALSE when the routine ran inside
  // TAVOMP_StartDevice and TRUE when a later pass of the loop ran it.
  struct Call {
    ULONG status;
    UCHAR fIsDeferred;
  };
  std::vector<Call> calls;
  // Static, so that it can be handed over as a plain function pointer; the log travels as the
  // context, which is why the tests pass &done along with it.
  static VOID Routine(PADAPTER, PVOID context, ULONG status,
                      UCHAR fIsDeferred) {
    static_cast<DoneLog*>(context)->calls.push_back({status, fIsDeferred});
  }
};

class DeviceConnectTest : public tavtest::DriverFixture {
 protected:
  // Each test starts from a closed adapter. With isOpen set, TAVOMP_StartDevice would report
  // success at once and never reach WdmOpen.
  void Configure(ADAPTER* a) override {
    a->isOpen = 0;
    a->DebugLevel = TAVO_DBG_ERROR | TAVO_DBG_INFO;
  }

  // A record as the lower driver builds it, for this adapter.
  NEW_DEVICE Announce(PWDM_SWITCH table) {
    NEW_DEVICE nd{};
    // The two handles differ, so storing one in the other's field would fail the comparisons in
    // the accepting case.
    nd.WdmHandle = reinterpret_cast<HANDLE>(uintptr_t{0x5151});
    nd.WdmSwitch = table;
    nd.ConnectHandle = reinterpret_cast<HANDLE>(uintptr_t{0x6161});
    nd.ClientContext = adapter;
    // A value that neither outcome produces, so a later check on Result proves that
    // TAVOMP_NewDevice wrote it.
    nd.Result = 0xDEAD;
    return nd;
  }

  DoneLog done;
};

TEST_F(DeviceConnectTest, AcceptsOnlyAWellSignedTable) {
  struct Case {
    const char* name;
    size_t offset;  // u32 to change
    ULONG value;
  };
  // Each case spoils one word and leaves the rest intact, so no check can hide behind another. The
  // sizes lie on both sides of 192, which catches a comparison that tests in one direction only.
  const Case cases[] = {
      {"size 191", 4, 191},
      {"size 193", 4, 193},
      {"first word", 0, 0x97103104},
      {"word at 184", 184, 0x2130178},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case keeps the changes from adding up and leaves the fake lower
    // driver's own table intact.
    WDM_SWITCH table = *lower.Switch();
    std::memcpy(reinterpret_cast<uint8_t*>(&table) + c.offset, &c.value, 4);
    // Emptied first, so that a refusal which still stored something shows up as a non-null field.
    adapter->WdmSwitch = nullptr;
    adapter->WdmHandle = nullptr;
    adapter->WdmConnectionHandle = nullptr;
    ClearLog();
    NEW_DEVICE nd = Announce(&table);
    EXPECT_EQ(TAVOMP_NewDevice(&nd), NEW_DEVICE_REFUSED) << c.name;
    EXPECT_EQ(nd.Result, NEW_DEVICE_REFUSED) << c.name;
    EXPECT_EQ(adapter->WdmSwitch, nullptr) << c.name;
    EXPECT_EQ(adapter->WdmHandle, nullptr) << c.name;
    EXPECT_EQ(adapter->WdmConnectionHandle, nullptr) << c.name;
    EXPECT_EQ(LogCount(" TAVOMP_NewDevice: WdmSwitch validation failed"), 1u)
        << c.name;
  }

  // A null table must be refused before any of its words is read.
  NEW_DEVICE none = Announce(nullptr);
  EXPECT_EQ(TAVOMP_NewDevice(&none), NEW_DEVICE_REFUSED);

  WDM_SWITCH good = *lower.Switch();
  NEW_DEVICE nd = Announce(&good);
  EXPECT_EQ(TAVOMP_NewDevice(&nd), 0u);
  EXPECT_EQ(nd.Result, 0u);
  // The adapter keeps the caller's pointer and not a copy, so the table must live as long as the
  // connection.
  EXPECT_EQ(adapter->WdmSwitch, &good);
  EXPECT_EQ(adapter->WdmHandle, nd.WdmHandle);
  EXPECT_EQ(adapter->WdmConnectionHandle, nd.ConnectHandle);
  // The table accepted above is a local of this test. The fixture's own table and handle go back
  // before it leaves scope, or teardown would find a dangling pointer.
  adapter->WdmSwitch = lower.Switch();
  adapter->WdmHandle = lower.Handle();
}

TEST_F(DeviceConnectTest, RefusesARecordWithoutClientContext) {
  NEW_DEVICE nd = Announce(lower.Switch());
  // The context is the record's only link to an adapter; the table is good here, so the refusal
  // can only come from the missing context.
  nd.ClientContext = nullptr;
  EXPECT_EQ(TAVOMP_NewDevice(&nd), NEW_DEVICE_REFUSED);
  EXPECT_EQ(nd.Result, NEW_DEVICE_REFUSED);
}

TEST_F(DeviceConnectTest, DeviceRemovedWithdrawsOnlyTheConnection) {
  // The routine takes the address of an adapter pointer, so the null case is a valid address that
  // holds null.
  PADAPTER none = nullptr;
  EXPECT_EQ(TAVOMP_DeviceRemoved(&none), 0u);
  EXPECT_EQ(LogCount("???: TAVOMP_DeviceRemoved: null hifp (must be old "
                     "TAVOCR)"),
            1u);
  EXPECT_NE(adapter->WdmConnectionHandle, nullptr);

  PADAPTER self = adapter;
  EXPECT_EQ(TAVOMP_DeviceRemoved(&self), 0u);
  EXPECT_EQ(adapter->WdmConnectionHandle, nullptr);
  // Table and handle outlive the connection because teardown still calls the lower driver: after a
  // removal, halt sends its deregister but no disconnect.
  EXPECT_EQ(adapter->WdmSwitch, lower.Switch());
  EXPECT_EQ(adapter->WdmHandle, lower.Handle());
}

TEST_F(DeviceConnectTest, StartAfterRemovalFailsAtOnce) {
  PADAPTER self = adapter;
  TAVOMP_DeviceRemoved(&self);
  EXPECT_EQ(TAVOMP_StartDevice(adapter, 0, DoneLog::Routine, &done),
            NDIS_STATUS_FAILURE);
  // The failure is reported twice, as the return value and through the routine. A caller that acts
  // on both would handle it twice.
  ASSERT_EQ(done.calls.size(), 1u);
  EXPECT_EQ(done.calls[0].status, (ULONG)NDIS_STATUS_FAILURE);
  EXPECT_EQ(done.calls[0].fIsDeferred, FALSE);
  EXPECT_EQ(lower.Count("WdmOpen"), 0u);
  EXPECT_EQ(LogCount(" TAVOMP_StartDevice: no connection to lower driver"), 1u);
}

TEST_F(DeviceConnectTest, StartOnAnOpenAdapterSucceedsAtOnce) {
  adapter->isOpen = 1;
  EXPECT_EQ(TAVOMP_StartDevice(adapter, 0, DoneLog::Routine, &done), 0);
  ASSERT_EQ(done.calls.size(), 1u);
  EXPECT_EQ(done.calls[0].status, 0u);
  EXPECT_EQ(done.calls[0].fIsDeferred, FALSE);
  EXPECT_EQ(lower.Count("WdmOpen"), 0u);
}

TEST_F(DeviceConnectTest, OpenCompletingInsideWdmOpenReportsFromTheLoop) {
  lower.open.mode = tavtest::FakeLower::Behaviour::Inline;
  TAVOMP_StartDevice(adapter, 1, DoneLog::Routine, &done);
  ASSERT_EQ(lower.Count("WdmOpen"), 1u);
  EXPECT_EQ(lower.Last("WdmOpen").args[0], 1u);  // the open option
  // Completed inside WdmOpen, yet nothing reported until a pass runs.
  EXPECT_TRUE(done.calls.empty());
  // The open flag waits for the pass as well, so nobody sees an open adapter before the caller has
  // been told.
  EXPECT_FALSE(adapter->isOpen);
  Pass();
  ASSERT_EQ(done.calls.size(), 1u);
  EXPECT_EQ(done.calls[0].status, 0u);
  EXPECT_EQ(done.calls[0].fIsDeferred, TRUE);
  EXPECT_TRUE(adapter->isOpen);
}

TEST_F(DeviceConnectTest, FailedOpenLeavesTheAdapterClosed) {
  lower.open.mode = tavtest::FakeLower::Behaviour::Held;
  TAVOMP_StartDevice(adapter, 0, DoneLog::Routine, &done);
  // The first pass runs while the device still holds the open and must report nothing. The
  // completion alone reports nothing either; only the pass after it does.
  Pass();
  EXPECT_TRUE(done.calls.empty());
  ASSERT_TRUE(lower.CompleteHeld("WdmOpen", STATUS_DEVICE_NOT_CONNECTED));
  EXPECT_TRUE(done.calls.empty());
  Pass();
  ASSERT_EQ(done.calls.size(), 1u);
  EXPECT_EQ(done.calls[0].status, (ULONG)STATUS_DEVICE_NOT_CONNECTED);
  EXPECT_EQ(done.calls[0].fIsDeferred, TRUE);
  EXPECT_FALSE(adapter->isOpen);
  // The request is freed: the fixture's teardown finds no leak.
}

TEST_F(DeviceConnectTest, NoMemoryForTheRequestFailsAtOnce) {
  tavmodel::SetAllocFaults(tavmodel::AllocFaults{1, -1, nullptr});
  EXPECT_EQ(TAVOMP_StartDevice(adapter, 0, DoneLog::Routine, &done),
            NDIS_STATUS_FAILURE);
  // Lifted before the assertion below, which can end the test early and would otherwise carry the
  // fault into teardown.
  tavmodel::ResetFaults();
  ASSERT_EQ(done.calls.size(), 1u);
  EXPECT_EQ(done.calls[0].status, (ULONG)NDIS_STATUS_FAILURE);
  EXPECT_EQ(done.calls[0].fIsDeferred, FALSE);
  // The request is allocated before the lower driver is called, so this failure leaves no open to
  // undo.
  EXPECT_EQ(lower.Count("WdmOpen"), 0u);
}

}  // namespace
}  // namespace tavlife
