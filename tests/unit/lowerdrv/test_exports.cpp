// The crwdm_ exports, the layouts of their requests, the hand-over of the
// WdmSwitch and the rules about calls after teardown.
#include <gtest/gtest.h>

#include <thread>

#include "tests/unit/lowerdrv/fake_client.h"

namespace {

using lowertest::FakeClient;

// Walks one whole session by hand: find and open, Register, QueryPending, teardown. The switch
// table reaches the client through the new-device callback, which runs inside the QueryPending
// call and not inside Register.
TEST(LowerExports, ConnectAnnouncesTheDeviceBeforeQueryPendingReturns) {
  FakeClient c;
  c.FindAndOpen();
  ASSERT_EQ(c.dev->SysHandle(), c.sys);
  CRWDM_REGISTER_REQUEST out;
  ASSERT_EQ(0u, c.Register(&out));
  EXPECT_EQ(0u, out.Status);
  // A successful registration alone delivers no table. This check has to sit before QueryPending,
  // or it could not tell which of the two calls made the announcement.
  EXPECT_EQ(nullptr, c.sw);
  ASSERT_EQ(0u, c.QueryPending());

  // The announcement came inside the request.
  ASSERT_NE(nullptr, c.sw);
  EXPECT_EQ(c.dev->WdmHandle(), c.lastNewDevice.WdmHandle);
  EXPECT_EQ(c.Ctx(), c.lastNewDevice.ClientContext);
  EXPECT_NE(nullptr, c.lastNewDevice.ConnectHandle);
  EXPECT_EQ(WDM_SWITCH_SIGNATURE, c.sw->Signature);
  EXPECT_EQ(WDM_SWITCH_SIZE, c.sw->Size);
  EXPECT_EQ(WDM_SWITCH_TAIL_SIGNATURE, c.sw->TailSignature);
  EXPECT_EQ(c.Ctx(), c.dev->ClientContext());

  // Callbacks get the QUERYPENDING context first.
  c.dev->LinkDown();
  ASSERT_EQ(1u, c.notifies.size());
  EXPECT_EQ(c.Ctx(), c.notifies[0].adapter);

  c.Teardown();
  // The whole call log is compared, so a changed order, a repeated call or an extra one fails
  // here. The last three entries are what Teardown adds.
  EXPECT_EQ(
      (std::vector<std::string>{
          "crwdm_FindSysHandleByNdisMiniportHandle",
          "crwdm_OpenCrInterfaceHandle", "crwdm_callex(IOCTL_REGISTER)",
          "crwdm_callex(QUERYPENDING)", "crwdm_callex(IOCTL_DISCONNECT)",
          "crwdm_callex(IOCTL_DEREGISTER)", "crwdm_CloseCrInterfaceHandle"}),
      c.dev->Calls());
}

TEST(LowerExports, NoDevicePluggedInForTheAdapterIsNotConnected) {
  tavmodel::Adapter other;
  // Starts as a non-null value so that the nullptr check below proves the failing lookup cleared
  // the output, not merely left it alone.
  HANDLE sys = reinterpret_cast<HANDLE>(1);
  EXPECT_EQ(STATUS_DEVICE_NOT_CONNECTED,
            crwdm_FindSysHandleByNdisMiniportHandle(other.Handle(), &sys));
  EXPECT_EQ(nullptr, sys);
}

TEST(LowerExports, EachAdapterFindsItsOwnDevice) {
  FakeClient c;
  tavmodel::Adapter second;
  // The test plugs in this second device itself, beside the one FakeClient holds, and so removes
  // it itself at the end.
  velkcr::Device* d2 = velkcr::PlugIn(second.Handle());
  HANDLE s1 = nullptr, s2 = nullptr;
  ASSERT_EQ(STATUS_SUCCESS,
            crwdm_FindSysHandleByNdisMiniportHandle(c.adapter.Handle(), &s1));
  ASSERT_EQ(STATUS_SUCCESS,
            crwdm_FindSysHandleByNdisMiniportHandle(second.Handle(), &s2));
  EXPECT_EQ(c.dev->SysHandle(), s1);
  EXPECT_EQ(d2->SysHandle(), s2);
  EXPECT_NE(s1, s2);
  EXPECT_EQ(d2, velkcr::FindByAdapter(second.Handle()));
  velkcr::Remove(d2);
  EXPECT_EQ(nullptr, velkcr::FindByAdapter(second.Handle()));
}

// One request code with a length that must be refused for it.
struct SizeCase {
  ULONG code;
  ULONG size;
};

class RequestSize : public ::testing::TestWithParam<SizeCase> {};

TEST_P(RequestSize, WrongSizeIsABreachAndFails) {
  FakeClient c;
  c.FindAndOpen();
  // Larger than the longest length in the table (65), so a call that did read as many bytes as it
  // was told would stay inside the buffer.
  std::vector<uint8_t> buf(128, 0);
  tavmodel::ExpectBreach expect("lower.contract");
  EXPECT_NE(0u,
            crwdm_callex(c.cr, GetParam().code, buf.data(), GetParam().size));
  // One bad request counts as exactly one breach, and the call must also return non-zero; neither
  // sign alone is enough.
  EXPECT_EQ(1, expect.count());
  EXPECT_EQ(nullptr, c.sw);
}

// Each named code has two lengths. For REGISTER they are 63 and 65, one byte either side of 64, so
// a check for only a minimum or only a maximum would let one of them through.
INSTANTIATE_TEST_SUITE_P(Table, RequestSize,
                         ::testing::Values(SizeCase{CRWDM_IOCTL_REGISTER, 63},
                                           SizeCase{CRWDM_IOCTL_REGISTER, 65},
                                           SizeCase{CRWDM_QUERYPENDING, 16},
                                           SizeCase{CRWDM_QUERYPENDING, 32},
                                           SizeCase{CRWDM_IOCTL_DEREGISTER, 16},
                                           SizeCase{CRWDM_IOCTL_DEREGISTER, 64},
                                           SizeCase{CRWDM_IOCTL_DISCONNECT, 8},
                                           SizeCase{CRWDM_IOCTL_DISCONNECT, 24},
                                           SizeCase{0x222800, 24}));

// Register requests broken one field at a time.
struct RegisterCase {
  const char* name;
  // A plain function pointer: the rows are lambdas without captures, which convert to it. A row
  // that captured something would not compile.
  void (*breakIt)(CRWDM_REGISTER_REQUEST&, MPORT_CALLBACKS&);
};

class RegisterLayout : public ::testing::TestWithParam<RegisterCase> {};

TEST_P(RegisterLayout, IsRefusedAsABreach) {
  FakeClient c;
  c.FindAndOpen();
  CRWDM_REGISTER_REQUEST r = c.RegisterRequest();
  // A private copy of the callback table, so a row can damage a field without touching the table
  // that RegisterRequest points to.
  MPORT_CALLBACKS cb = *r.pCallbacks;
  // Must come before breakIt: the request then sees damage done to cb, and the row that sets
  // pCallbacks to nullptr is not overwritten.
  r.pCallbacks = &cb;
  GetParam().breakIt(r, cb);
  tavmodel::ExpectBreach expect("lower.contract");
  const ULONG rc = crwdm_callex(c.cr, CRWDM_IOCTL_REGISTER, &r, sizeof(r));
  // The refusal may arrive as the return value or in Status, and either is accepted. The breach
  // count below is the strict part.
  EXPECT_TRUE(rc != 0 || r.Status != 0) << GetParam().name;
  EXPECT_EQ(1, expect.count()) << GetParam().name;
  // Nothing was registered, so nothing is announced.
  EXPECT_EQ(0u, c.QueryPending());
  EXPECT_EQ(nullptr, c.sw);
}

// At namespace scope because the row that uses it stores its address from a lambda that captures
// nothing.
const GUID kOtherGuid = {0x6B1C3F0A,
                         0x52D4,
                         0x4E8E,
                         {0x9A, 0x1F, 0x3C, 0x77, 0x20, 0xB5, 0x4D, 0x18}};

INSTANTIATE_TEST_SUITE_P(
    Table, RegisterLayout,
    ::testing::Values(
        RegisterCase{"other GUID",
                     [](auto& r, auto&) { r.pClientGuid = &kOtherGuid; }},
        RegisterCase{"no GUID",
                     [](auto& r, auto&) { r.pClientGuid = nullptr; }},
        RegisterCase{"other SysHandle",
                     [](auto& r, auto&) {
                       r.SysHandle = reinterpret_cast<HANDLE>(0x1234);
                     }},
        RegisterCase{"RegisterType 1",
                     [](auto& r, auto&) { r.RegisterType = 1; }},
        RegisterCase{"no callbacks",
                     [](auto& r, auto&) { r.pCallbacks = nullptr; }},
        RegisterCase{"callbacks signature",
                     [](auto&, auto& cb) { cb.Signature ^= 1; }},
        RegisterCase{"callbacks size", [](auto&, auto& cb) { cb.Size = 56; }},
        RegisterCase{"callbacks tail",
                     [](auto&, auto& cb) { cb.TailSignature = 0; }},
        RegisterCase{"NULL notify",
                     [](auto&, auto& cb) { cb.Notify = nullptr; }},
        RegisterCase{"no pfnNewDevice",
                     [](auto& r, auto&) { r.pfnNewDevice = nullptr; }},
        RegisterCase{"no pfnDeviceRemoved",
                     [](auto& r, auto&) { r.pfnDeviceRemoved = nullptr; }}),
    [](const auto& info) {
      // Test names are built from the row names, and gtest takes only letters, digits and
      // underscores there: "RegisterType 1" becomes "RegisterType_1". Two rows must not end up
      // with the same name.
      std::string n = info.param.name;
      for (char& ch : n) {
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // can hold.
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

// Here the refusal shows twice, in the return value and in Status. What follows must still
// succeed, so that a refused client can leave in an orderly way.
TEST(LowerExports, RejectedRegistrationAnswersInStatusAndAnnouncesNothing) {
  velkcr::DeviceConfig cfg;
  cfg.rejectRegistration = true;
  FakeClient c(cfg);
  c.FindAndOpen();
  CRWDM_REGISTER_REQUEST out;
  EXPECT_NE(0u, c.Register(&out));
  EXPECT_NE(0u, out.Status);
  // The miniport then asks with SysHandle 0 and tears down with it.
  CRWDM_QUERYPENDING_REQUEST q{};
  // Only the context is filled in; the other fields stay zero. The call returns 0 although no
  // registration stands, and the null switch shows that nothing was announced.
  q.ClientContext = c.Ctx();
  EXPECT_EQ(0u, crwdm_callex(c.cr, CRWDM_QUERYPENDING, &q, sizeof(q)));
  EXPECT_EQ(nullptr, c.sw);
  CRWDM_DEREGISTER_REQUEST d{};
  d.pClientGuid = &velkcr::kMiniportClientGuid;
  EXPECT_EQ(0u, crwdm_callex(c.cr, CRWDM_IOCTL_DEREGISTER, &d, sizeof(d)));
  EXPECT_EQ(STATUS_SUCCESS, crwdm_CloseCrInterfaceHandle(c.cr));
}

// The registration succeeds and the failure comes one step later, so a client has to check both
// results before it uses the switch.
TEST(LowerExports, QueryPendingFaultFailsWithoutAnnouncing) {
  velkcr::DeviceConfig cfg;
  cfg.queryPendingFails = true;
  FakeClient c(cfg);
  c.FindAndOpen();
  ASSERT_EQ(0u, c.Register());
  EXPECT_NE(0u, c.QueryPending());
  EXPECT_EQ(nullptr, c.sw);
}

TEST(LowerExports, AnnouncementWithoutClientContextFault) {
  velkcr::DeviceConfig cfg;
  cfg.noClientContextInNewDevice = true;
  FakeClient c(cfg);
  c.Connect();
  // Only the context is missing from the announcement; the switch is still handed over, as the
  // next line checks.
  EXPECT_EQ(nullptr, c.lastNewDevice.ClientContext);
  EXPECT_NE(nullptr, c.lastNewDevice.WdmSwitch);
}

TEST(LowerExports, RefusedTableLeavesTheDeviceUnusable) {
  velkcr::DeviceConfig cfg;
  cfg.refuseTable = true;
  FakeClient c(cfg);
  // Set before QueryPending, because the callback that returns this value runs inside that call.
  c.newDeviceResult = NEW_DEVICE_REFUSED;  // as the miniport's validation
  c.FindAndOpen();
  ASSERT_EQ(0u, c.Register());
  // The client's refusal does not show in the result: QueryPending still returns 0.
  ASSERT_EQ(0u, c.QueryPending());
  PWDM_SWITCH t = c.lastNewDevice.WdmSwitch;
  ASSERT_NE(nullptr, t);
  // Only the leading signature is wrong, while size and tail signature are right, so a client that
  // checks just those two would accept this table.
  EXPECT_NE(WDM_SWITCH_SIGNATURE, t->Signature);
  EXPECT_EQ(WDM_SWITCH_SIZE, t->Size);
  EXPECT_EQ(WDM_SWITCH_TAIL_SIGNATURE, t->TailSignature);
  tavmodel::ExpectBreach expect("lower.contract");
  // The slot can still be called after the refusal. It counts one breach and runs no completion
  // routine.
  t->WdmOpen(c.lastNewDevice.WdmHandle, 0, &FakeClient::OnRoutine, nullptr);
  EXPECT_EQ(1, expect.count());
  EXPECT_TRUE(c.routines.empty());
}

TEST(LowerExports, DisconnectNeedsTheConnectionHandle) {
  FakeClient c;
  c.Connect();
  CRWDM_DISCONNECT_REQUEST r{};
  r.ConnectionHandle = c.wdm;  // not the connection handle
  {
    // The expectation lives in its own block so that it has ended before the proper disconnect
    // below, which must work: the refused attempt left the connection standing.
    tavmodel::ExpectBreach expect("lower.contract");
    EXPECT_NE(0u, crwdm_callex(c.cr, CRWDM_IOCTL_DISCONNECT, &r, sizeof(r)));
    EXPECT_EQ(1, expect.count());
  }
  EXPECT_EQ(0u, c.Disconnect());
}

TEST(LowerExports, AfterDisconnectOnlyTheAtomicServicesRemain) {
  FakeClient c;
  c.ConnectAndOpen();
  ASSERT_EQ(0u, c.Disconnect());
  ULONG v = 5;
  // The services return the new value, not the old one: 5 goes up to 6 here and back down to 5 on
  // the next line.
  EXPECT_EQ(6u, c.sw->WdmInterlockedIncrement(c.wdm, &v));
  EXPECT_EQ(5u, c.sw->WdmInterlockedDecrement(c.wdm, &v));
  PVOID head = &v;
  // The exchange returns the old head, &v, and stores nullptr in its place.
  EXPECT_EQ(&v, c.sw->WdmExchangeChainHead(c.wdm, &head, nullptr));
  {
    tavmodel::ExpectBreach expect("lower.contract");
    c.sw->WdmClose(c.wdm, 0, &FakeClient::OnRoutine, nullptr);
    c.sw->WdmAbortPendingIo(c.wdm);
    // One breach for the close and one for the abort; the close's routine is not run either.
    EXPECT_EQ(2, expect.count());
  }
  EXPECT_TRUE(c.routines.empty());
}

TEST(LowerExports, AfterDeregisterEveryCallIsABreach) {
  FakeClient c;
  c.ConnectAndOpen();
  // The device has to be closed first, since deregistering an open one is a breach of its own.
  c.sw->WdmClose(c.wdm, 0, &FakeClient::OnRoutine, nullptr);
  // Drops whatever the close reported, so the final empty check speaks only for the calls made
  // after the deregistration.
  c.routines.clear();
  c.Disconnect();
  ASSERT_EQ(0u, c.Deregister());
  tavmodel::ExpectBreach expect("lower.contract");
  ULONG v = 0;
  c.sw->WdmInterlockedIncrement(c.wdm, &v);
  c.sw->WdmOpen(c.wdm, 0, &FakeClient::OnRoutine, nullptr);
  c.Deregister();
  // The increment, the open and the second deregistration count one breach each. That v is still 0
  // shows the increment was refused, not just reported.
  EXPECT_EQ(3, expect.count());
  EXPECT_EQ(0u, v);
  EXPECT_TRUE(c.routines.empty());
}

// WdmRead and WdmWrite on a thread that has just used the handle: a
// disconnect, a deregistration or the device's removal in between still
// makes the next call a breach that does nothing.
TEST(LowerExports, DataSlotsSeeAStageChangeRightAfterAGoodCall) {
  struct Change {
    const char* name;
    // `kept` holds a copy of the table for a change that frees the
    // device's own.
    void (*apply)(FakeClient& c, WDM_SWITCH& kept);
  };
  const Change changes[] = {
      {"disconnect",
       [](FakeClient& c, WDM_SWITCH&) { ASSERT_EQ(0u, c.Disconnect()); }},
      {"deregister",
       [](FakeClient& c, WDM_SWITCH&) {
         c.sw->WdmClose(c.wdm, 0, &FakeClient::OnRoutine, nullptr);
         c.Disconnect();
         // A failing ASSERT leaves only this lambda; the loop that called it carries on with its
         // own checks.
         ASSERT_EQ(0u, c.Deregister());
       }},
      {"removal",
       [](FakeClient& c, WDM_SWITCH& kept) {
         // The copy has to be taken before Remove, and c.sw pointed at it, or the later call would
         // go through a table that is gone.
         kept = *c.sw;
         c.sw = &kept;
         velkcr::Remove(c.dev);
         c.dev = nullptr;
       }},
  };
  const auto frame = lowertest::Frame(lowertest::kDeviceMac, 60);
  for (const Change& change : changes) {
    for (const bool read : {true, false}) {
      SCOPED_TRACE(std::string(change.name) + (read ? " read" : " write"));
      FakeClient c;
      c.ConnectAndOpen();
      // The same call is made before and after the change, so the different result can come only
      // from the change.
      const auto call = [&] {
        return read ? c.Read(c.RxDbuf())
                    : c.Write(
                          c.Record(lowertest::Frame(lowertest::kOtherMac, 60)));
      };
      ASSERT_EQ(STATUS_PENDING, call());
      // Completes the posted read, because a deregistration with a read still posted would be a
      // breach before the call under test.
      if (read) c.dev->ReceiveFromWire(frame);  // nothing left posted
      const size_t reads = c.reads.size();
      const size_t writes = c.writes.size();
      // Declared out here so that the copied table outlives apply and is still there for the last
      // call.
      WDM_SWITCH kept;
      change.apply(c, kept);
      // Created after the change, so it counts only the call that follows.
      tavmodel::ExpectBreach expect("lower.contract");
      EXPECT_EQ(STATUS_INVALID_PARAMETER, call());
      EXPECT_EQ(1, expect.count());
      EXPECT_EQ(reads, c.reads.size());
      EXPECT_EQ(writes, c.writes.size());
    }
  }
}

TEST(LowerExports, DeregisterWithReadsStillPostedIsABreach) {
  FakeClient c;
  c.ConnectAndOpen();
  c.Read(c.RxDbuf());
  tavmodel::ExpectBreach expect("lower.contract");
  tavmodel::ExpectBreach open("lower.deregister_open");
  // The device is open and has a read posted. This one call is reported under both names, once
  // each, which is why two expectations watch it.
  c.Deregister();
  EXPECT_EQ(1, expect.count());
  EXPECT_EQ(1, open.count());
}

TEST(LowerExports, UnknownAndClosedInterfaceHandles) {
  FakeClient c;
  c.FindAndOpen();
  ASSERT_EQ(STATUS_SUCCESS, crwdm_CloseCrInterfaceHandle(c.cr));
  tavmodel::ExpectBreach expect("lower.contract");
  EXPECT_NE(0u, c.Register());
  EXPECT_NE(STATUS_SUCCESS, crwdm_CloseCrInterfaceHandle(c.cr));
  HANDLE h = nullptr;
  EXPECT_NE(STATUS_SUCCESS,
            crwdm_OpenCrInterfaceHandle(&h, reinterpret_cast<HANDLE>(0x4321)));
  // One breach each for registering on the closed handle, closing it again, and opening an
  // interface with a handle no device gave out.
  EXPECT_EQ(3, expect.count());
}

TEST(LowerExports, ANewRegistrationStartsANewSession) {
  FakeClient c;
  c.ConnectAndOpen();
  c.Teardown();
  // With the old pointer dropped, the open below can work only through a table delivered by the
  // second Connect.
  c.sw = nullptr;
  c.Connect();
  // The first session had opened the device; the new one starts closed and needs its own WdmOpen.
  EXPECT_FALSE(c.dev->IsOpen());
  c.sw->WdmOpen(c.wdm, 0, &FakeClient::OnRoutine, nullptr);
  EXPECT_TRUE(c.dev->IsOpen());
  c.Teardown();
}

TEST(LowerExports, InterlockedServicesAreAtomic) {
  FakeClient c;
  c.Connect();
  ULONG counter = 0;
  std::vector<std::thread> threads;
  // Each pass adds two and takes one away, so it nets one: 4 threads times 5000 passes gives
  // 20000. A single lost update would change the sum.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) {
        c.sw->WdmInterlockedIncrement(c.wdm, &counter);
        c.sw->WdmInterlockedIncrement(c.wdm, &counter);
        c.sw->WdmInterlockedDecrement(c.wdm, &counter);
      }
    });
  }
  // The counter is a plain ULONG and the threads hold references to locals, so all must be joined
  // before it is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(20000u, counter);

  // Each exchange hands back exactly what the previous one stored.
  int slots[4];
  PVOID head = nullptr;
  std::vector<PVOID> seen;
  // Only the addresses of the slots are used; their contents are never set or read.
  for (int& s : slots)
    seen.push_back(c.sw->WdmExchangeChainHead(c.wdm, &head, &s));
  EXPECT_EQ((std::vector<PVOID>{nullptr, &slots[0], &slots[1], &slots[2]}),
            seen);
  EXPECT_EQ(&slots[3], head);
}

}  // namespace
