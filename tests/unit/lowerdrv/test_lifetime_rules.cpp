// The lower driver's lifetime rules: a device is closed and aborted only
// while open, deregistered only when closed, and a callback into the
// miniport counts as outstanding until it has returned, so a close or a
// deregistration that overtakes it is caught at its next call.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "tests/unit/lowerdrv/fake_client.h"

namespace {

using lowertest::FakeClient;

// ---------------------------------------------------------------------------
// Calls on a device in the wrong open state.

struct StateCase {
  const char* name;
  bool open;   // ConnectAndOpen, else Connect only
  bool close;  // close it once before the call under test
  void (*call)(FakeClient&);
  const char* rule;
};

void Close(FakeClient& c) {
  c.sw->WdmClose(c.wdm, 0, &FakeClient::OnRoutine, nullptr);
}
void Abort(FakeClient& c) { c.sw->WdmAbortPendingIo(c.wdm); }
void Deregister(FakeClient& c) {
  c.Disconnect();
  c.Deregister();
}

const StateCase kStateCases[] = {
    {"close_twice", true, true, Close, "lower.close_not_open"},
    {"close_never_opened", false, false, Close, "lower.close_not_open"},
    {"abort_after_close", true, true, Abort, "lower.abort_not_open"},
    {"abort_never_opened", false, false, Abort, "lower.abort_not_open"},
    {"deregister_while_open", true, false, Deregister, "lower.deregister_open"},
};

class StateRule : public ::testing::TestWithParam<StateCase> {};

TEST_P(StateRule, IsABreachUnderItsName) {
  const StateCase& k = GetParam();
  FakeClient c;
  if (k.open) {
    c.ConnectAndOpen();
  } else {
    c.Connect();
  }
  if (k.close) Close(c);
  {
    tavmodel::ExpectBreach expect(k.rule);
    k.call(c);
    EXPECT_EQ(1, expect.count()) << k.rule;
  }
  EXPECT_FALSE(c.dev->IsOpen());
}

INSTANTIATE_TEST_SUITE_P(Table, StateRule, ::testing::ValuesIn(kStateCases),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

TEST(LowerLifetime, OpenCloseAbortInTheirOrderAreClean) {
  FakeClient c;
  c.ConnectAndOpen();
  Abort(c);
  Close(c);
  c.sw->WdmOpen(c.wdm, 0, &FakeClient::OnRoutine, nullptr);
  Abort(c);
  c.Teardown();
  EXPECT_FALSE(c.dev->IsOpen());
}

// ---------------------------------------------------------------------------
// A callback overtaken by a close or a deregistration on another thread. The
// callback runs on a thread of the test (a held completion released there),
// waits inside the miniport until the main thread has made the call, then
// either returns (sound: its last release was before) or makes one more
// call into the model (the fault).

struct OvertakeCase {
  const char* name;
  bool viaRead;  // a read-complete callback, else a completion routine
  void (*overtake)(FakeClient&);
  bool callsAfter;
  const char* rule;  // nullptr: no breach
};

void CloseOpen(FakeClient& c) { Close(c); }
void DeregisterClosed(FakeClient& c) { Deregister(c); }

const OvertakeCase kOvertakeCases[] = {
    {"read_touches_after_close", true, CloseOpen, true,
     "lower.callback_after_close"},
    {"read_returns_after_close", true, CloseOpen, false, nullptr},
    {"routine_touches_after_deregister", false, DeregisterClosed, true,
     "lower.callback_after_deregister"},
    {"routine_returns_after_deregister", false, DeregisterClosed, false,
     nullptr},
};

class Overtaken : public ::testing::TestWithParam<OvertakeCase> {};

TEST_P(Overtaken, CallbackThatTouchesAfterwardsIsCaught) {
  const OvertakeCase& k = GetParam();
  FakeClient c;
  std::atomic<bool> inside{false};
  std::atomic<bool> overtaken{false};
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  WDM_DEVICE_INFO info{};  // written by the held completion
  auto body = [&] {
    inside = true;
    while (!overtaken.load()) std::this_thread::yield();
    if (k.callsAfter) {
      KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
      KeReleaseSpinLock(&lock, old);
    }
  };
  if (k.viaRead) {
    c.ConnectAndOpen();
    c.dev->read.mode = velkcr::Completion::Held;
    c.onRead = [&](const lowertest::ReadCall&) { body(); };
    ASSERT_EQ(STATUS_PENDING, c.Read(c.RxDbuf()));
    c.dev->ReceiveFromWire(lowertest::Frame(lowertest::kDeviceMac, 100));
  } else {
    // Never opened, so the deregistration is the one that overtakes.
    c.Connect();
    c.dev->getDeviceInfo.mode = velkcr::Completion::Held;
    c.onRoutine = body;
    ASSERT_EQ(
        STATUS_PENDING,
        c.sw->WdmGetDeviceInfo(c.wdm, &info, &FakeClient::OnRoutine, nullptr));
  }
  ASSERT_EQ(1u, c.dev->HeldCount());

  std::unique_ptr<tavmodel::ExpectBreach> expect;
  if (k.rule != nullptr) {
    expect = std::make_unique<tavmodel::ExpectBreach>(k.rule);
  }
  std::thread completer([&] { c.dev->ReleaseHeld(); });
  while (!inside.load()) std::this_thread::yield();
  k.overtake(c);
  overtaken = true;
  completer.join();
  if (expect) {
    EXPECT_EQ(1, expect->count());
    expect.reset();
  }
  c.onRead = nullptr;
  c.onRoutine = nullptr;
  if (k.viaRead) c.Teardown();
}

INSTANTIATE_TEST_SUITE_P(Table, Overtaken, ::testing::ValuesIn(kOvertakeCases),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

// More callbacks in progress at once than the device keeps slots for: the
// ones beyond the slots are listed apart, and a deregistration overtakes
// every one of them alike.
TEST(LowerLifetime, EveryOneOfManyCallbacksInProgressIsOvertaken) {
  constexpr int kCallbacks = 24;
  for (bool callsAfter : {false, true}) {
    SCOPED_TRACE(callsAfter ? "touching after" : "returning");
    FakeClient c;
    c.Connect();
    c.dev->getDeviceInfo.mode = velkcr::Completion::Held;
    std::atomic<int> inside{0};
    std::atomic<bool> overtaken{false};
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    c.onRoutine = [&] {
      ++inside;
      while (!overtaken.load()) std::this_thread::yield();
      if (callsAfter) {
        KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
        KeReleaseSpinLock(&lock, old);
      }
    };
    WDM_DEVICE_INFO info[kCallbacks] = {};
    for (WDM_DEVICE_INFO& i : info) {
      ASSERT_EQ(
          STATUS_PENDING,
          c.sw->WdmGetDeviceInfo(c.wdm, &i, &FakeClient::OnRoutine, nullptr));
    }
    ASSERT_EQ(static_cast<size_t>(kCallbacks), c.dev->HeldCount());

    std::unique_ptr<tavmodel::ExpectBreach> expect;
    if (callsAfter) {
      expect = std::make_unique<tavmodel::ExpectBreach>(
          "lower.callback_after_deregister");
    }
    std::vector<std::thread> completers;
    for (int i = 0; i < kCallbacks; ++i) {
      completers.emplace_back([&] { c.dev->ReleaseHeld(1); });
    }
    while (inside.load() != kCallbacks) std::this_thread::yield();
    Deregister(c);
    overtaken = true;
    for (std::thread& t : completers) t.join();
    if (expect) {
      EXPECT_EQ(kCallbacks, expect->count());
      expect.reset();
    }
    c.onRoutine = nullptr;
  }
}

}  // namespace
