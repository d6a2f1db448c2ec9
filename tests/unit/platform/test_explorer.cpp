// The interleaving explorer: on the virtual clock the second context runs
// due items between the owner's steps at points its seed chooses, and a seed
// replays exactly; on the real clock each thread's choices are its own
// stream, so a seed replays them whatever the other threads do.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/model.h"

namespace {

struct Trace {
  KSPIN_LOCK lock;
  std::string steps;
  std::thread::id owner;
  int offOwner = 0;  // timer passes that ran on another thread
};

Trace* g_trace = nullptr;

VOID OnTimer(PVOID, PVOID, PVOID, PVOID) {
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&g_trace->lock);
  g_trace->steps += 't';
  if (std::this_thread::get_id() != g_trace->owner) ++g_trace->offOwner;
  KeReleaseSpinLock(&g_trace->lock, old);
}

// The owner takes 300 steps under the lock while a 1 ms periodic timer is
// armed; the owner never moves time itself, so every pass of the timer is
// one the second context ran between two of its steps.
Trace RunWithSeed(uint64_t seed) {
  tavmodel::ResetModel();
  Trace trace;
  g_trace = &trace;
  trace.owner = std::this_thread::get_id();
  KeInitializeSpinLock(&trace.lock);
  tavmodel::Adapter adapter;
  NDIS_TIMER_CHARACTERISTICS c{};
  c.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
  c.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
  c.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
  c.AllocationTag = 0x74736554;
  c.TimerFunction = OnTimer;
  NDIS_HANDLE timer = nullptr;
  EXPECT_EQ(NdisAllocateTimerObject(adapter.Handle(), &c, &timer),
            NDIS_STATUS_SUCCESS);
  {
    tavmodel::ExplorerSeedScope scope(seed);
    LARGE_INTEGER due;
    due.QuadPart = -10000;
    NdisSetTimerObject(timer, due, 1, nullptr);
    for (int i = 0; i < 300; ++i) {
      KIRQL old = KeAcquireSpinLockRaiseToDpc(&trace.lock);
      trace.steps += 'o';
      KeReleaseSpinLock(&trace.lock, old);
    }
    NdisCancelTimerObject(timer);
  }
  NdisFreeTimerObject(timer);
  g_trace = nullptr;
  return trace;
}

TEST(SecondContext, RunsTimerPassesBetweenTheOwnersStepsOnItsOwnThread) {
  const Trace t = RunWithSeed(7);
  EXPECT_EQ(std::count(t.steps.begin(), t.steps.end(), 'o'), 300);
  const size_t firstTimer = t.steps.find('t');
  ASSERT_NE(firstTimer, std::string::npos) << "no pass ran";
  EXPECT_LT(firstTimer, t.steps.rfind('o')) << "passes only after the steps";
  EXPECT_EQ(t.offOwner, std::count(t.steps.begin(), t.steps.end(), 't'));
}

TEST(SecondContext, TheSameSeedReplaysTheSameInterleaving) {
  for (uint64_t seed : {1ull, 7ull, 0xC0FFEEull}) {
    SCOPED_TRACE(seed);
    const Trace first = RunWithSeed(seed);
    const Trace again = RunWithSeed(seed);
    EXPECT_EQ(first.steps, again.steps);
  }
}

TEST(SecondContext, SeedsChooseDifferentInterleavings) {
  std::set<std::string> seen;
  for (uint64_t seed = 1; seed <= 8; ++seed)
    seen.insert(RunWithSeed(seed).steps);
  EXPECT_GT(seen.size(), 1u);
}

TEST(SecondContext, OffByDefault) {
  const Trace t = RunWithSeed(0);
  EXPECT_EQ(t.steps, std::string(300, 'o'));
}

// Real clock: one thread's perturbations follow from the seed and the thread
// id alone.
uint64_t PerturbationsOfOneThread(uint64_t seed, uint32_t stream) {
  uint64_t n = 0;
  std::thread t([&] {
    tavmodel::NameExplorerThread(stream);
    tavmodel::ExplorerSeedScope scope(seed);
    for (int i = 0; i < 2000; ++i) {
      tavmodel::ExplorePoint(tavmodel::Point::Completion);
    }
    n = tavmodel::ExplorerPerturbations();
  });
  t.join();
  return n;
}

TEST(RealClockExplorer, ASeedReplaysEachThreadsChoices) {
  tavmodel::SetClockMode(tavmodel::ClockMode::Real);
  const uint64_t a = PerturbationsOfOneThread(0x5EED0001, 300);
  EXPECT_GT(a, 0u);
  EXPECT_EQ(PerturbationsOfOneThread(0x5EED0001, 300), a);
  EXPECT_EQ(PerturbationsOfOneThread(0, 300), 0u);
  tavmodel::SetClockMode(tavmodel::ClockMode::Virtual);
}

// A callback that signals an event with no lock held while a halt runs (the
// shape of a last release followed by one more touch of the adapter): under
// a seed that leans on this halt it is held until the halt is over, so the
// signal lands after it; seeds that do not lean let it through at once.
TEST(RealClockExplorer, HaltWindowHoldsASignalUntilTheHaltIsOver) {
  tavmodel::SetClockMode(tavmodel::ClockMode::Real);
  int held = 0;
  for (uint64_t seed = 0x5EED0001; seed <= 0x5EED0008; ++seed) {
    tavmodel::ExplorerSeedScope scope(seed);
    NDIS_EVENT event;
    NdisInitializeEvent(&event);
    std::atomic<bool> haltOver{false};
    std::atomic<bool> signalled{false};
    bool signalAfterHalt = false;
    auto halt = std::make_unique<tavmodel::HaltScope>();
    const uint64_t before = tavmodel::ExplorerPerturbations();
    std::thread callback([&] {
      tavmodel::detail::CallbackMark inCallback;
      NdisSetEvent(&event);
      signalAfterHalt = haltOver.load();
      signalled = true;
    });
    while (!signalled.load() && tavmodel::ExplorerPerturbations() == before) {
      std::this_thread::yield();
    }
    const bool wasHeld = !signalled.load();
    haltOver = true;
    halt.reset();
    callback.join();
    if (wasHeld) {
      ++held;
      EXPECT_TRUE(signalAfterHalt) << "seed " << seed;
    }
  }
  EXPECT_GT(held, 0);
  tavmodel::SetClockMode(tavmodel::ClockMode::Virtual);
}

// Halt waits, with a timeout, on the very event a callback signals: the
// signal is held past that wait only when the callback let a lock go first
// and holds none (the release may be what halt waits for, and halt may then
// free the event under the signal). It lands after the halt unless halt
// waits on the event again, which says halt needs it.
struct PastWaitCase {
  const char* name;
  bool releaseFirst;    // the callback takes and lets go a spin lock first
  bool underLock;       // it signals with that lock still held
  bool bounded;         // halt's wait has a timeout
  bool haltWaitsAgain;  // halt's wait ended and it waits on the event again
  bool held;
};

class HaltWaitsOnTheSignal : public ::testing::TestWithParam<PastWaitCase> {};

TEST_P(HaltWaitsOnTheSignal, HeldPastTheWaitOnlyAfterARelease) {
  const PastWaitCase& c = GetParam();
  tavmodel::SetClockMode(tavmodel::ClockMode::Real);
  int held = 0;
  for (uint64_t seed = 0x5EED0001; seed <= 0x5EED0008; ++seed) {
    SCOPED_TRACE(testing::Message() << "seed " << seed);
    tavmodel::ExplorerSeedScope scope(seed);
    NDIS_EVENT event;
    NdisInitializeEvent(&event);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    std::atomic<bool> haltOver{false};
    std::atomic<bool> signalled{false};
    bool signalAfterHalt = false;
    auto halt = std::make_unique<tavmodel::HaltScope>();
    tavmodel::detail::NoteHaltWait(&event, c.bounded);
    std::thread callback([&] {
      tavmodel::detail::CallbackMark inCallback;
      if (c.releaseFirst || c.underLock) {
        const KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
        if (c.underLock) {
          NdisSetEvent(&event);
          signalAfterHalt = haltOver.load();
          signalled = true;
        }
        KeReleaseSpinLock(&lock, old);
      }
      if (!c.underLock) {
        NdisSetEvent(&event);
        signalAfterHalt = haltOver.load();
        signalled = true;
      }
    });
    while (!signalled.load() && tavmodel::detail::HeldSignals() == 0) {
      std::this_thread::yield();
    }
    const bool wasHeld = !signalled.load();
    // Halt's wait is over, without the signal.
    tavmodel::detail::NoteHaltWait(nullptr);
    if (wasHeld && c.haltWaitsAgain) {
      tavmodel::detail::NoteHaltWait(&event, c.bounded);
      while (!signalled.load()) std::this_thread::yield();
      EXPECT_FALSE(signalAfterHalt);
    }
    haltOver = true;
    halt.reset();
    callback.join();
    if (wasHeld) {
      ++held;
      if (!c.haltWaitsAgain) {
        EXPECT_TRUE(signalAfterHalt);
      }
    }
  }
  if (c.held) {
    EXPECT_GT(held, 0);
  } else {
    EXPECT_EQ(held, 0);
  }
  tavmodel::SetClockMode(tavmodel::ClockMode::Virtual);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HaltWaitsOnTheSignal,
    ::testing::Values(
        PastWaitCase{"AfterARelease", true, false, true, false, true},
        PastWaitCase{"UntilHaltWaitsAgain", true, false, true, true, true},
        PastWaitCase{"NoReleaseFirst", false, false, true, false, false},
        PastWaitCase{"UnderTheLock", false, true, true, false, false},
        PastWaitCase{"HaltWaitsWithoutTimeout", true, false, false, false,
                     false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RealClockExplorer, SeedAndSeedCountComeFromTheEnvironment) {
  setenv("TAVMODEL_SEED", "0x2a", 1);
  setenv("TAVMODEL_SEEDS", "3", 1);
  EXPECT_EQ(tavmodel::SeedFromEnvironment(5), 42u);
  EXPECT_EQ(tavmodel::SeedCountFromEnvironment(6), 3);
  unsetenv("TAVMODEL_SEED");
  unsetenv("TAVMODEL_SEEDS");
  EXPECT_EQ(tavmodel::SeedFromEnvironment(5), 5u);
  EXPECT_EQ(tavmodel::SeedCountFromEnvironment(6), 6);
}

// A callback entry hook runs at an entry point only on a thread inside a
// callback mark, on that thread alone.
std::atomic<int> g_callbackPoints{0};

TEST(EntryHooks, TheCallbackHookRunsOnlyInsideACallback) {
  g_callbackPoints = 0;
  tavmodel::EntryHook old = tavmodel::SetCallbackEntryHook(
      [](tavmodel::Point) { ++g_callbackPoints; });
  tavmodel::ExplorePoint(tavmodel::Point::Indication);
  EXPECT_EQ(g_callbackPoints.load(), 0);
  EXPECT_TRUE(tavmodel::EntryPointsQuiet());
  {
    tavmodel::detail::CallbackMark inCallback;
    EXPECT_FALSE(tavmodel::EntryPointsQuiet());
    tavmodel::ExplorePoint(tavmodel::Point::Indication);
    EXPECT_EQ(g_callbackPoints.load(), 1);
    std::thread([] {
      tavmodel::ExplorePoint(tavmodel::Point::Indication);
    }).join();
    EXPECT_EQ(g_callbackPoints.load(), 1);
  }
  tavmodel::ExplorePoint(tavmodel::Point::Indication);
  EXPECT_EQ(g_callbackPoints.load(), 1);
  tavmodel::SetCallbackEntryHook(old);
}

// A spin-lock pair made inside a callback, with no other hook or seed set,
// still reaches the callback hook at its acquire and at its release (the
// short path runs it), and the pair's bookkeeping is whole.
std::vector<tavmodel::Point> g_lockPoints;

TEST(EntryHooks, ALockPairInsideACallbackRunsTheCallbackHookAtBothEnds) {
  g_lockPoints.clear();
  tavmodel::EntryHook old = tavmodel::SetCallbackEntryHook(
      [](tavmodel::Point p) { g_lockPoints.push_back(p); });
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  {
    tavmodel::detail::CallbackMark inCallback;
    const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
    EXPECT_EQ(tavmodel::HeldSpinLocks(), 1);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLock(&lock, irql);
    EXPECT_EQ(KeGetCurrentIrql(), irql);
  }
  EXPECT_EQ(tavmodel::HeldSpinLocks(), 0);
  EXPECT_EQ(g_lockPoints,
            (std::vector<tavmodel::Point>{tavmodel::Point::LockAcquire,
                                          tavmodel::Point::LockRelease}));
  // Outside the mark the hook is not reached.
  const KIRQL irql = KeAcquireSpinLockRaiseToDpc(&lock);
  KeReleaseSpinLock(&lock, irql);
  EXPECT_EQ(g_lockPoints.size(), 2u);
  tavmodel::SetCallbackEntryHook(old);
}

}  // namespace
