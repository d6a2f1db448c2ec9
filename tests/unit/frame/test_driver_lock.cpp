// The driver lock (activities halt waits for) and the driver-wide
// initialization lock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "driver/frame/frame.h"
#include "platform/model.h"
#include "tests/support/driver_fixture.h"

namespace {

using tavtest::DriverFixture;

// Each row sets the count and both flags afresh, so no row depends on the one before. A refused
// increment must leave the count at 0, because a caller that was turned away has nothing to give
// back through TAVOMP_DecrementDriverLock.
TEST_F(DriverFixture, IncrementIsRefusedOnceHaltOrPauseHasBegun) {
  struct Case {
    UCHAR halting, pausing;
    NDIS_STATUS status;
    ULONG count;
  };
  const Case cases[] = {
      {0, 0, NDIS_STATUS_SUCCESS, 1},
      {1, 0, NDIS_STATUS_RESET_IN_PROGRESS, 0},
      {0, 1, NDIS_STATUS_RESET_IN_PROGRESS, 0},
      {1, 1, NDIS_STATUS_RESET_IN_PROGRESS, 0},
  };
  SetDebugLevel(TAVO_DBG_ENTRY | TAVO_DBG_EXIT);
  for (const Case& c : cases) {
    adapter->DriverLockCount = 0;
    adapter->isHalting = c.halting;
    adapter->isPausing = c.pausing;
    ClearLog();
    EXPECT_EQ(TAVOMP_IncrementDriverLock(adapter), c.status);
    EXPECT_EQ(adapter->DriverLockCount, c.count);
    // The trace spells the name in its own way, so the match has to use the trace's text and not
    // the function's identifier.
    EXPECT_TRUE(LogContains("TAVONDIS: +TAVOMP_IncremementDriverLock"));
    char exit[64];
    // The exit trace carries the status in hex, so the expected text is built from the row's
    // status.
    std::snprintf(exit, sizeof(exit),
                  "-TAVOMP_IncremementDriverLock: status $%x",
                  static_cast<unsigned>(c.status));
    EXPECT_TRUE(LogContains(exit)) << exit;
  }
}

TEST_F(DriverFixture, DecrementSetsTheEventAtZeroOrBelowOnly) {
  struct Case {
    ULONG before;
    bool signalled;
    const char* trace;
  };
  const Case cases[] = {
      {2, false, "+TAVOMP_DecrementDriverLock (count now 1)"},
      {1, true, "+TAVOMP_DecrementDriverLock (count now 0)"},
      {0, true, "+TAVOMP_DecrementDriverLock (count now -1)"},
  };
  SetDebugLevel(TAVO_DBG_ENTRY);
  for (const Case& c : cases) {
    adapter->DriverLockCount = c.before;
    NdisResetEvent(&adapter->DriverLockEvent);
    ClearLog();
    TAVOMP_DecrementDriverLock(adapter);
    EXPECT_EQ(adapter->DriverLockCount, c.before - 1);
    EXPECT_EQ(adapter->DriverLockEvent.Event.Header.SignalState != 0, c.signalled) << c.before;
    EXPECT_TRUE(LogContains(c.trace)) << c.trace;
  }
}

TEST_F(DriverFixture, DriverLockTracesFollowTheDebugLevel) {
  SetDebugLevel(0);
  // With level 0 the pair still does its work, but neither the entry nor the exit text may reach
  // the log.
  ASSERT_EQ(TAVOMP_IncrementDriverLock(adapter), NDIS_STATUS_SUCCESS);
  TAVOMP_DecrementDriverLock(adapter);
  EXPECT_TRUE(LogLines().empty());
}

TEST(InitLock, FreeLockIsTakenAtOnceAndCanBeTakenAgainAfterRelease) {
  INIT_LOCK lock;
  TAVONDIS_InitializeInitLock(&lock);
  EXPECT_EQ(lock.Busy, 0u);
  // The time is read before the first acquire and compared after the second, so a wait in either
  // of them would show.
  const uint64_t t0 = tavmodel::NowMs();
  TAVONDIS_AcquireInitLock(&lock);
  EXPECT_EQ(lock.Busy, 1u);
  TAVONDIS_ReleaseInitLock(&lock);
  EXPECT_EQ(lock.Busy, 0u);
  TAVONDIS_AcquireInitLock(&lock);
  TAVONDIS_ReleaseInitLock(&lock);
  EXPECT_EQ(tavmodel::NowMs(), t0);  // no waiting on a free lock
}

TEST(InitLock, WaiterInVirtualTimeRetriesInStepsOfAtMost100Ms) {
  INIT_LOCK lock;
  TAVONDIS_InitializeInitLock(&lock);
  // The test takes the lock itself first, so the second acquire below finds Busy set and has to
  // wait.
  TAVONDIS_AcquireInitLock(&lock);
  // The holder releases 250 ms from now, from the timeline.
  tavmodel::ScheduleAfterUs(
      250000, [&lock] { TAVONDIS_ReleaseInitLock(&lock); }, PASSIVE_LEVEL);
  const uint64_t t0 = tavmodel::NowMs();
  TAVONDIS_AcquireInitLock(&lock);
  const uint64_t waited = tavmodel::NowMs() - t0;
  // Steps of 100 ms put retries near 100 and 200 ms. The release at 250 ms falls in the third
  // step, so the wait ends between 250 ms and that step's end at 300 ms.
  EXPECT_GE(waited, 250u);
  EXPECT_LE(waited, 300u);  // retried as soon as the release set the event
  EXPECT_EQ(lock.Busy, 1u);
  TAVONDIS_ReleaseInitLock(&lock);
}

TEST(InitLock, ReleaseThatMissesTheWaitIsSeenWithin100Ms) {
  INIT_LOCK lock;
  TAVONDIS_InitializeInitLock(&lock);
  TAVONDIS_AcquireInitLock(&lock);
  // A release that lands between the waiter's check and its wait: the flag
  // clears but the event the waiter is about to wait on is never set.
  tavmodel::ScheduleAfterUs(
      250000, [&lock] { lock.Busy = 0; }, PASSIVE_LEVEL);
  const uint64_t t0 = tavmodel::NowMs();
  TAVONDIS_AcquireInitLock(&lock);
  const uint64_t waited = tavmodel::NowMs() - t0;
  // No event wakes the waiter here, so the flag cleared at 250 ms is noticed when the current 100
  // ms step runs out, at about 300 ms. The limit of 350 ms is the release time plus one full step.
  EXPECT_GE(waited, 250u);
  EXPECT_LE(waited, 350u);
  TAVONDIS_ReleaseInitLock(&lock);
}

TEST(InitLock, TwoInitializationsOnRealThreadsRunOneAfterTheOther) {
  // The threads below sleep in wall-clock time, so the model's clock has to run in real time as
  // well.
  tavmodel::SetClockMode(tavmodel::ClockMode::Real);
  INIT_LOCK lock;
  TAVONDIS_InitializeInitLock(&lock);
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  std::atomic<bool> firstIn{false};
  std::atomic<bool> secondDone{false};
  std::atomic<bool> secondEnteredEarly{false};

  std::thread first([&] {
    TAVONDIS_AcquireInitLock(&lock);
    // Set only after the lock is held. The second thread spins on this flag, so it cannot win the
    // lock first.
    firstIn = true;
    int n = ++inside;
    maxInside = std::max(maxInside.load(), n);
    // Hold it long enough that the second one has to wait on the event.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    // The second thread sets secondDone while it holds the lock, so seeing it here, before the
    // release, would mean both were inside.
    if (secondDone) secondEnteredEarly = true;
    --inside;
    TAVONDIS_ReleaseInitLock(&lock);
  });
  std::thread second([&] {
    while (!firstIn) std::this_thread::yield();
    TAVONDIS_AcquireInitLock(&lock);
    int n = ++inside;
    maxInside = std::max(maxInside.load(), n);
    --inside;
    secondDone = true;
    TAVONDIS_ReleaseInitLock(&lock);
  });
  // Both threads use the lock and the atomics by reference, so they must end before these locals
  // are read for the last time and go away.
  first.join();
  second.join();
  // The clock mode is not tied to this test's objects, so it is put back for the tests that count
  // on virtual time.
  tavmodel::SetClockMode(tavmodel::ClockMode::Virtual);
  EXPECT_EQ(maxInside.load(), 1);
  EXPECT_FALSE(secondEnteredEarly.load());
  EXPECT_TRUE(secondDone.load());
  EXPECT_EQ(lock.Busy, 0u);
}

}  // namespace
