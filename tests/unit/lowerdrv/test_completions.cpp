// The WdmSwitch operations that complete through a routine: each mode calls
// the routine exactly once with the right fIsDeferred, context, status and
// IRQL; faults answer at once or fail only the Nth call; results land in
// the caller's buffers.
#include <gtest/gtest.h>

#include "tests/unit/lowerdrv/fake_client.h"

namespace {

using lowertest::FakeClient;
using velkcr::Completion;
using velkcr::OpControl;

// Buffers an operation writes into; they outlive a held completion.
struct Outputs {
  WDM_DEVICE_INFO info{};
  ULONG oids[64] = {};
  // In bytes, not entries: 64 entries make 256. The operation reads it as the capacity and writes
  // the answered length back.
  ULONG oidLength = sizeof(oids);
  ULONG driverOids[3] = {0x00010101, 0x00010102, 0x00020101};
  ULONG statistic = 0;
  WDM_STATISTICS all{};
  UCHAR address[6] = {0x02, 0, 0, 0, 0, 0x42};
  // Two six-byte addresses back to back, matching the count of 2 that the WdmSetMulticastList
  // entry passes.
  UCHAR groups[12] = {0x01, 0, 0x5E, 0, 0, 1, 0x01, 0, 0x5E, 0, 0, 2};
};

// Ties an operation to the member of velkcr::Device that steers it. name is also the key for
// CallCount, so it must match the model's spelling. call is a plain function pointer, which works
// because the lambdas capture nothing.
struct OpCase {
  const char* name;
  OpControl velkcr::Device::*control;
  NTSTATUS (*call)(FakeClient&, Outputs&, PVOID context);
};

// A new row is picked up by both parameterized tests in all four modes. Each lambda must hand x on
// as the context, since the test compares it with what the routine received.
const OpCase kOps[] = {
    {"WdmOpen", &velkcr::Device::open,
     [](FakeClient& c, Outputs&, PVOID x) {
       return c.sw->WdmOpen(c.wdm, 0, &FakeClient::OnRoutine, x);
     }},
    {"WdmClose", &velkcr::Device::close,
     [](FakeClient& c, Outputs&, PVOID x) {
       return c.sw->WdmClose(c.wdm, 0, &FakeClient::OnRoutine, x);
     }},
    {"WdmGetDeviceInfo", &velkcr::Device::getDeviceInfo,
     [](FakeClient& c, Outputs& o, PVOID x) {
       return c.sw->WdmGetDeviceInfo(c.wdm, &o.info, &FakeClient::OnRoutine, x);
     }},
    {"WdmGetSupportedOids", &velkcr::Device::getSupportedOids,
     [](FakeClient& c, Outputs& o, PVOID x) {
       return c.sw->WdmGetSupportedOids(
           c.wdm, o.driverOids, sizeof(o.driverOids), o.oids, &o.oidLength, 0,
           &FakeClient::OnRoutine, x);
     }},
    {"WdmSetNetworkAddress", &velkcr::Device::setNetworkAddress,
     [](FakeClient& c, Outputs& o, PVOID x) {
       return c.sw->WdmSetNetworkAddress(c.wdm, o.address,
                                         &FakeClient::OnRoutine, x);
     }},
    {"WdmSetPacketFilter", &velkcr::Device::setPacketFilter,
     [](FakeClient& c, Outputs&, PVOID x) {
       return c.sw->WdmSetPacketFilter(c.wdm, 0x0C, &FakeClient::OnRoutine, x);
     }},
    {"WdmSetMulticastList", &velkcr::Device::setMulticastList,
     [](FakeClient& c, Outputs& o, PVOID x) {
       return c.sw->WdmSetMulticastList(c.wdm, 2, o.groups,
                                        &FakeClient::OnRoutine, x);
     }},
    {"WdmGetStatistic", &velkcr::Device::getStatistic,
     [](FakeClient& c, Outputs& o, PVOID x) {
       return c.sw->WdmGetStatistic(c.wdm, velkcr::kStatisticXmitOk,
                                    &o.statistic, &FakeClient::OnRoutine, x);
     }},
    {"WdmGetAllStatistics", &velkcr::Device::getAllStatistics,
     [](FakeClient& c, Outputs& o, PVOID x) {
       return c.sw->WdmGetAllStatistics(c.wdm, &o.all, &FakeClient::OnRoutine,
                                        x);
     }},
};

// Points into kOps, which lives as long as the program, so copies of a case stay valid.
struct ModeCase {
  const OpCase* op;
  Completion mode;
};

// Nine operations in four modes give 36 cases, and each runs through both TEST_P bodies.
std::vector<ModeCase> AllModes() {
  std::vector<ModeCase> v;
  for (const OpCase& op : kOps) {
    for (Completion m : {Completion::Inline, Completion::Later,
                         Completion::Worker, Completion::Held}) {
      v.push_back({&op, m});
    }
  }
  return v;
}

class CompletionMode : public ::testing::TestWithParam<ModeCase> {
 protected:
  void SetUp() override {
    c.Connect();
    // Open first, inline, unless the open itself is under test.
    if (GetParam().op->control != &velkcr::Device::open) {
      c.sw->WdmOpen(c.wdm, 0, &FakeClient::OnRoutine, nullptr);
      // The open above has already recorded its routine; left in place, it would make the later
      // count of one come out as two.
      c.routines.clear();
    }
  }
  FakeClient c;
  Outputs out;
};

TEST_P(CompletionMode, RoutineRunsExactlyOnceWithTheModesDeferredFlag) {
  const ModeCase& m = GetParam();
  OpControl& ctl = c.dev->*(m.op->control);
  ctl.mode = m.mode;
  ctl.delayUs = 3000;
  // A failing status, so the value checked in the routine can only come from this setting and not
  // from a default success.
  ctl.status = STATUS_DEVICE_NOT_CONNECTED;
  // Only its address is used, as a context unique to this call.
  int token;

  // The answer is pending in every mode, even inline, where the routine has already run by the
  // time the call returns.
  EXPECT_EQ(STATUS_PENDING, m.op->call(c, out, &token));
  const bool inlineMode = m.mode == Completion::Inline;
  EXPECT_EQ(inlineMode ? 1u : 0u, c.routines.size());
  if (m.mode == Completion::Later) {
    // Checks the delay at its edge: nothing after 2999 us, then one more microsecond completes the
    // 3000 set above.
    tavmodel::AdvanceUs(2999);
    EXPECT_TRUE(c.routines.empty());
    tavmodel::AdvanceUs(1);
  }
  if (m.mode == Completion::Held) {
    // Running all scheduled work must not let a held completion go; only ReleaseHeld does.
    tavmodel::Drain();
    EXPECT_TRUE(c.routines.empty());
    EXPECT_EQ(1u, c.dev->HeldCount());
    c.dev->ReleaseHeld();
    EXPECT_EQ(0u, c.dev->HeldCount());
  }
  // Gives a worker completion time to arrive. For the other modes, which are done by now, it would
  // bring out an unwanted second call.
  tavmodel::Drain();
  ASSERT_EQ(1u, c.routines.size());
  const lowertest::RoutineCall& r = c.routines[0];
  EXPECT_EQ(c.Ctx(), r.adapter);
  EXPECT_EQ(&token, r.context);
  EXPECT_EQ(static_cast<ULONG>(STATUS_DEVICE_NOT_CONNECTED), r.status);
  EXPECT_EQ(inlineMode ? FALSE : TRUE, r.deferred);
  // An inline routine runs at the caller's own level; the other modes deliver it at
  // DISPATCH_LEVEL, where a real client may not block.
  EXPECT_EQ(inlineMode ? PASSIVE_LEVEL : DISPATCH_LEVEL, r.irql);
  // Holds for WdmOpen as well because SetUp leaves its own open out in that case.
  EXPECT_EQ(1u, c.dev->CallCount(m.op->name));
}

TEST_P(CompletionMode, ImmediateAnswerNeverCallsTheRoutine) {
  const ModeCase& m = GetParam();
  OpControl& ctl = c.dev->*(m.op->control);
  // The mode is set all the same, to show that an immediate answer overrides it. The status
  // becomes the return value instead of reaching the routine.
  ctl.mode = m.mode;
  ctl.returnImmediate = true;
  ctl.status = STATUS_NOT_IMPLEMENTED;
  EXPECT_EQ(STATUS_NOT_IMPLEMENTED, m.op->call(c, out, nullptr));
  // Draining and then releasing would bring out a routine queued by the Later, Worker or Held
  // mode, so the empty list covers all of them.
  tavmodel::Drain();
  c.dev->ReleaseHeld();
  EXPECT_TRUE(c.routines.empty());
}

// kNames is indexed by the enum's value, so its order must follow Completion: Inline, Later,
// Worker, Held. A result such as "WdmOpen_Held" keeps to the letters, digits and underscores that
// gtest accepts.
std::string ModeName(const ::testing::TestParamInfo<ModeCase>& info) {
  static const char* const kNames[] = {"Inline", "Later", "Worker", "Held"};
  return std::string(info.param.op->name) + "_" +
         kNames[static_cast<int>(info.param.mode)];
}

INSTANTIATE_TEST_SUITE_P(Table, CompletionMode, ::testing::ValuesIn(AllModes()),
                         ModeName);

TEST(LowerCompletions, FailNthFailsOnlyThatCall) {
  FakeClient c;
  c.ConnectAndOpen();
  c.dev->setPacketFilter.status = STATUS_UNSUCCESSFUL;
  // Limits the failing status to the second call; the first and third still report 0.
  c.dev->setPacketFilter.failNth = 2;
  for (USHORT f : {0x04, 0x08, 0x10}) {
    c.sw->WdmSetPacketFilter(c.wdm, f, &FakeClient::OnRoutine, nullptr);
  }
  // No mode is set, so each call completes inline and the routines stand in call order.
  ASSERT_EQ(3u, c.routines.size());
  EXPECT_EQ(0u, c.routines[0].status);
  EXPECT_EQ(static_cast<ULONG>(STATUS_UNSUCCESSFUL), c.routines[1].status);
  EXPECT_EQ(0u, c.routines[2].status);
  // The failed filter was not applied; the one after it was.
  EXPECT_EQ(0x10, c.dev->DevicePacketFilter());
}

TEST(LowerCompletions, HeldCompletionsLeaveInOrderAndOneByOne) {
  FakeClient c;
  c.ConnectAndOpen();
  // The three calls stay out together, so their result slots must live until the last release. The
  // separate ctx addresses tell the completions apart.
  c.dev->getStatistic.mode = Completion::Held;
  ULONG results[3];
  int ctx[3];
  for (int i = 0; i < 3; ++i) {
    c.sw->WdmGetStatistic(c.wdm, velkcr::kStatisticRcvOk, &results[i],
                          &FakeClient::OnRoutine, &ctx[i]);
  }
  EXPECT_EQ(3u, c.dev->HeldCount());
  // With a count only the oldest leaves; without one, as below, all that remain go in the order
  // they were issued.
  c.dev->ReleaseHeld(1);
  ASSERT_EQ(1u, c.routines.size());
  EXPECT_EQ(&ctx[0], c.routines[0].context);
  c.dev->ReleaseHeld();
  ASSERT_EQ(3u, c.routines.size());
  EXPECT_EQ(&ctx[1], c.routines[1].context);
  EXPECT_EQ(&ctx[2], c.routines[2].context);
}

TEST(LowerCompletions, RemovedDeviceDropsWhatIsStillScheduled) {
  FakeClient c;
  c.ConnectAndOpen();
  c.dev->close.mode = Completion::Later;
  c.sw->WdmClose(c.wdm, 0, &FakeClient::OnRoutine, nullptr);
  // The removal comes while the close is still waiting for its time. The drain then runs past that
  // time, and the routine must stay silent.
  velkcr::Remove(c.dev);
  tavmodel::Drain();
  EXPECT_TRUE(c.routines.empty());
}

TEST(LowerCompletions, OpenStateFollowsTheOpensOutcome) {
  FakeClient c;
  c.Connect();
  // A held open is neither open nor closed: IsOpen stays false until the completion is released,
  // not merely until the call returns.
  c.dev->open.mode = Completion::Held;
  c.sw->WdmOpen(c.wdm, 0, &FakeClient::OnRoutine, nullptr);
  EXPECT_FALSE(c.dev->IsOpen());
  {
    // A second open while the first is still out.
    tavmodel::ExpectBreach expect("lower.contract");
    c.sw->WdmOpen(c.wdm, 0, &FakeClient::OnRoutine, nullptr);
    // The expectation covers this block only, so a breach after it would not be absorbed.
    EXPECT_EQ(1, expect.count());
  }
  c.dev->ReleaseHeld();
  EXPECT_TRUE(c.dev->IsOpen());
  c.sw->WdmClose(c.wdm, 1, &FakeClient::OnRoutine, nullptr);
  EXPECT_FALSE(c.dev->IsOpen());

  // Inline again, so IsOpen can be read straight after each call. A failed open leaves the device
  // closed, and a later one can still succeed.
  c.dev->open.mode = Completion::Inline;
  c.dev->open.status = STATUS_UNSUCCESSFUL;
  c.sw->WdmOpen(c.wdm, 1, &FakeClient::OnRoutine, nullptr);
  EXPECT_FALSE(c.dev->IsOpen());
  c.dev->open.status = STATUS_SUCCESS;
  c.sw->WdmOpen(c.wdm, 1, &FakeClient::OnRoutine, nullptr);
  EXPECT_TRUE(c.dev->IsOpen());
}

TEST(LowerCompletions, DeviceInfoIsWrittenOnlyOnSuccess) {
  velkcr::DeviceConfig cfg;
  cfg.info.TxBufferDataSize = 4096;
  cfg.info.DeviceFlags = 0x77;
  FakeClient c(cfg);
  c.Connect();
  WDM_DEVICE_INFO info;
  // A known pattern makes any write visible. After the failed first call DeviceFlags must still
  // read 0xCCCCCCCC.
  std::memset(&info, 0xCC, sizeof(info));
  c.dev->getDeviceInfo.status = STATUS_UNSUCCESSFUL;
  c.dev->getDeviceInfo.failNth = 1;
  c.sw->WdmGetDeviceInfo(c.wdm, &info, &FakeClient::OnRoutine, nullptr);
  EXPECT_EQ(0xCCCCCCCCu, info.DeviceFlags);
  c.sw->WdmGetDeviceInfo(c.wdm, &info, &FakeClient::OnRoutine, nullptr);
  // The second call succeeds because failNth was 1, and the whole structure must match, including
  // the 4096 and 0x77 set above.
  EXPECT_EQ(0, std::memcmp(&cfg.info, &info, sizeof(info)));

  // Pins the defaults, since FakeClient sizes its buffers from them: a changed value shows here
  // first and not as an odd failure elsewhere.
  const velkcr::DeviceConfig defaults;
  EXPECT_EQ(1514, defaults.info.MaxFrameSize);
  EXPECT_EQ(32, defaults.info.NumberMCFilters);
  EXPECT_EQ(28, defaults.info.TxHeaderReserve);
  EXPECT_EQ(16384u, defaults.info.RxBufferDataSize);
  EXPECT_EQ(2048u, defaults.info.TxBufferDataSize);
  EXPECT_EQ(0, std::memcmp(lowertest::kDeviceMac.data(),
                           defaults.info.PermanentAddress, 6));
}

// driverOids counts entries, while capacity and expectLength are in bytes. extra holds what the
// device adds behind the driver's own list.
struct OidCase {
  const char* name;
  size_t driverOids;
  std::vector<ULONG> extra;
  ULONG capacity;  // bytes
  bool fullOnce;
  ULONG expectLength;
};

class SupportedOids : public ::testing::TestWithParam<OidCase> {};

TEST_P(SupportedOids, AnswersTheListOrTheWholeCapacity) {
  const OidCase& k = GetParam();
  velkcr::DeviceConfig cfg;
  cfg.extraOids = k.extra;
  cfg.answerFullLengthOnce = k.fullOnce;
  FakeClient c(cfg);
  c.Connect();
  std::vector<ULONG> driver(k.driverOids);
  for (size_t i = 0; i < driver.size(); ++i) driver[i] = 0x00010100 + i;
  // One entry more than the capacity holds, all filled with ones. The last is a guard: for 20
  // bytes there are six entries, and buf[5] must come back unchanged.
  std::vector<ULONG> buf(k.capacity / 4 + 1, 0xFFFFFFFF);
  ULONG len = k.capacity;
  c.sw->WdmGetSupportedOids(c.wdm, driver.data(),
                            static_cast<ULONG>(driver.size() * 4), buf.data(),
                            &len, 0, &FakeClient::OnRoutine, nullptr);
  ASSERT_EQ(1u, c.routines.size());
  EXPECT_EQ(0u, c.routines[0].status);
  EXPECT_EQ(k.expectLength, len) << k.name;
  std::vector<ULONG> all = driver;
  all.insert(all.end(), k.extra.begin(), k.extra.end());
  // Compares only what could be written. In "extras overflow" eight entries meet room for 20 / 4 =
  // 5, so the first five are checked.
  const size_t fits = std::min<size_t>(all.size(), k.capacity / 4);
  for (size_t i = 0; i < fits; ++i) EXPECT_EQ(all[i], buf[i]) << i;
  EXPECT_EQ(0xFFFFFFFFu, buf[k.capacity / 4]) << "wrote past the capacity";

  if (k.fullOnce) {
    // The second, larger ask gets the real length.
    std::vector<ULONG> big(all.size() * 2);
    // Ten entries, 40 bytes, are offered and 20 must come back, so the full-length answer is given
    // only once.
    ULONG blen = static_cast<ULONG>(big.size() * 4);
    c.sw->WdmGetSupportedOids(c.wdm, driver.data(),
                              static_cast<ULONG>(driver.size() * 4), big.data(),
                              &blen, 0, &FakeClient::OnRoutine, nullptr);
    EXPECT_EQ(all.size() * 4, blen);
  }
}

// "exactly full" and "extras overflow" both answer 20: a length equal to the capacity doesn't tell
// whether anything was cut off. "full once" goes further and reports 40 bytes for a list of 20.
INSTANTIATE_TEST_SUITE_P(
    Table, SupportedOids,
    ::testing::Values(OidCase{"fits", 5, {}, 40, false, 20},
                      OidCase{
                          "fits with extras", 5, {0xFF000001}, 40, false, 24},
                      OidCase{"exactly full", 5, {}, 20, false, 20},
                      OidCase{"extras overflow", 5, {1, 2, 3}, 20, false, 20},
                      OidCase{"full once", 5, {}, 40, true, 40}),
    [](const auto& info) {
      // The case names contain spaces, which gtest doesn't accept in a test name.
      std::string n = info.param.name;
      for (char& ch : n) {
        if (ch == ' ') ch = '_';
      }
      return n;
    });

TEST(LowerCompletions, SupportedOidsWantsTheDescribedDeviceFlags) {
  FakeClient c;
  c.Connect();
  ULONG list[1] = {1};
  ULONG out[4];
  ULONG len = sizeof(out);
  // Set up before the call so it catches the breach. The flags argument must agree with the
  // device's described flags; 0x5 does not, while the other calls pass 0.
  tavmodel::ExpectBreach expect("lower.contract");
  c.sw->WdmGetSupportedOids(c.wdm, list, 4, out, &len, 0x5,
                            &FakeClient::OnRoutine, nullptr);
  EXPECT_EQ(1, expect.count());
}

TEST(LowerCompletions, ControlIsRecordedAndAnsweredDirectly) {
  FakeClient c;
  c.Connect();
  uint8_t in[3] = {1, 2, 3};
  int a1, a2;
  // No routine is handed over: the status is the return value itself, so nothing is left to drain.
  EXPECT_EQ(STATUS_SUCCESS,
            c.sw->WdmControl(c.wdm, WDM_CONTROL_INITIALIZED, nullptr, 0,
                             nullptr, 0, nullptr, nullptr));
  c.dev->control.status = STATUS_NOT_SUPPORTED;
  EXPECT_EQ(STATUS_NOT_SUPPORTED,
            c.sw->WdmControl(c.wdm, WDM_CONTROL_LINK_DOWN, in, 3, nullptr, 0,
                             &a1, &a2));
  // The refused call is recorded like the successful one. Input bytes are compared by value, while
  // the two arguments are checked as bare pointers, which is why a1 and a2 need no contents.
  auto calls = c.dev->Controls();
  ASSERT_EQ(2u, calls.size());
  EXPECT_EQ(WDM_CONTROL_INITIALIZED, calls[0].code);
  EXPECT_EQ(WDM_CONTROL_LINK_DOWN, calls[1].code);
  EXPECT_EQ((std::vector<uint8_t>{1, 2, 3}), calls[1].in);
  EXPECT_EQ(&a1, calls[1].arg1);
  EXPECT_EQ(&a2, calls[1].arg2);
  // Nothing was opened here, so any routine in the list could only have come from the control
  // calls.
  EXPECT_TRUE(c.routines.empty());
}

TEST(LowerCompletions, UnknownStatisticIdentifierIsABreach) {
  FakeClient c;
  c.ConnectAndOpen();
  ULONG v = 0;
  tavmodel::ExpectBreach expect("lower.contract");
  // The same number stands in Outputs::driverOids as an OID. WdmGetStatistic takes identifiers
  // such as kStatisticXmitOk instead, so passing an OID straight through counts as a breach.
  c.sw->WdmGetStatistic(c.wdm, 0x00020101, &v, &FakeClient::OnRoutine, nullptr);
  EXPECT_EQ(1, expect.count());
}

}  // namespace
