// NDIS events: set/reset, waits on the virtual clock (timeout, early wake,
// unbounded waits and the deadlock they would be), the IRQL and lock rules,
// and real-time waits between threads.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "platform/model.h"
#include "platform/ndis.h"

namespace {

// The clock counts 100 ns units, 10000 to a millisecond. The division rounds down, so 250.5 ms
// reads as 250.
uint64_t MsSince(uint64_t start100ns) {
  return (tavmodel::Now100ns() - start100ns) / 10000;
}

class EventTest : public ::testing::Test {
 protected:
  void SetUp() override { NdisInitializeEvent(&event_); }
  NDIS_EVENT event_;
  // This is read when the fixture is constructed, before SetUp() runs. In RealEventTest that is
  // before the switch to the real clock, so the tests there take their own starting times.
  uint64_t start_ = tavmodel::Now100ns();
};

TEST_F(EventTest, SetAndResetAreSeenByAZeroLengthLook) {
  // A timeout of 0 means wait without bound, so 1 ms is the shortest look that can come back
  // FALSE.
  EXPECT_FALSE(NdisWaitEvent(&event_, 1));
  NdisSetEvent(&event_);
  EXPECT_TRUE(NdisWaitEvent(&event_, 1));
  // A set event stays set for every waiter until reset.
  EXPECT_TRUE(NdisWaitEvent(&event_, 1));
  NdisResetEvent(&event_);
  EXPECT_FALSE(NdisWaitEvent(&event_, 1));
}

TEST_F(EventTest, ASetEventReturnsAtOnceWithoutMovingTime) {
  bool ran = false;
  // The item is due immediately, so a wait that touched the timeline at all would run it. That ran
  // stays false shows the event is looked at first, for the bounded and the unbounded wait alike.
  tavmodel::ScheduleAfterUs(0, [&] { ran = true; });
  NdisSetEvent(&event_);
  EXPECT_TRUE(NdisWaitEvent(&event_, 100));
  EXPECT_TRUE(NdisWaitEvent(&event_, 0));
  EXPECT_EQ(MsSince(start_), 0u);
  EXPECT_FALSE(ran);
}

TEST_F(EventTest, TimedWaitRunsDueItemsAndEndsAtTheDeadline) {
  std::vector<uint64_t> ranAt;
  tavmodel::ScheduleAfterUs(30000, [&] { ranAt.push_back(MsSince(start_)); });
  tavmodel::ScheduleAfterUs(60000, [&] { ranAt.push_back(MsSince(start_)); });
  // The deadline falls between the two items: the one at 30 ms runs, the one at 60 ms stays
  // pending, and the clock stops at exactly 50 ms.
  EXPECT_FALSE(NdisWaitEvent(&event_, 50));
  EXPECT_EQ(MsSince(start_), 50u);
  EXPECT_THAT(ranAt, ::testing::ElementsAre(30));
  EXPECT_EQ(tavmodel::PendingScheduled(), 1u);
}

TEST_F(EventTest, AnItemThatSetsTheEventEndsTheWaitAtItsTime) {
  bool laterRan = false;
  tavmodel::ScheduleAfterUs(3000, [&] { NdisSetEvent(&event_); });
  // This shares its due time with the item above but is scheduled after it, so it is next in line
  // when the event becomes set.
  tavmodel::ScheduleAfterUs(3000, [&] { laterRan = true; });
  EXPECT_TRUE(NdisWaitEvent(&event_, 10));
  EXPECT_EQ(MsSince(start_), 3u);
  // The wait returns right after the item that set it, before the next one.
  EXPECT_FALSE(laterRan);
}

TEST_F(EventTest, UnboundedWaitRunsTheTimelineUntilSet) {
  // A 1 ms tick that never ends must not keep the wait from seeing the set.
  int ticks = 0;
  std::function<void()> tick = [&] {
    ++ticks;
    tavmodel::ScheduleAfterUs(1000, tick);
  };
  tavmodel::ScheduleAfterUs(1000, tick);
  // 250.5 ms lies between the 250th and 251st tick, so the expected count does not depend on how
  // items with equal due times are ordered.
  tavmodel::ScheduleAfterUs(250500, [&] { NdisSetEvent(&event_); });
  EXPECT_TRUE(NdisWaitEvent(&event_, 0));
  EXPECT_EQ(MsSince(start_), 250u);
  EXPECT_EQ(ticks, 250);
}

TEST_F(EventTest, UnboundedWaitWithNothingScheduledIsADeadlock) {
  // The item does not set the event. The wait runs it, moving time to 1 ms, then finds nothing
  // left that could end the wait, reports the breach and returns FALSE.
  tavmodel::ScheduleAfterUs(1000, [] {});
  tavmodel::ExpectBreach deadlock("wait.deadlock");
  EXPECT_FALSE(NdisWaitEvent(&event_, 0));
  EXPECT_EQ(deadlock.count(), 1);
  EXPECT_EQ(MsSince(start_), 1u);
}

TEST_F(EventTest, AnItemRunningOnAnotherThreadIsNoDeadlock) {
  // Virtual time, but the item that will set the event is already running
  // on another thread when the unbounded wait finds the timeline empty.
  std::atomic<bool> started{false};
  tavmodel::ScheduleAfterUs(1000, [&] {
    // The flag goes up before the sleep, so the main thread enters its wait while this item has
    // left the timeline but has not yet set the event.
    started = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    NdisSetEvent(&event_);
  });
  std::thread runner([] { tavmodel::AdvanceMs(1); });
  while (!started.load()) std::this_thread::yield();
  EXPECT_TRUE(NdisWaitEvent(&event_, 0));
  // The join comes before the locals and the event that the item uses go away.
  runner.join();
}

TEST_F(EventTest, SetAndResetAreAllowedAtDispatch) {
  {
    tavmodel::ScopedIrql atDispatch(DISPATCH_LEVEL);
    NdisSetEvent(&event_);
    NdisResetEvent(&event_);
    NdisSetEvent(&event_);
  }
  EXPECT_TRUE(NdisWaitEvent(&event_, 1));
}

// Only the set may be made with a spin lock held (the driver lock's last
// release signals halt under the adapter's Lock).
TEST_F(EventTest, OnlyTheSetIsAllowedWithALockHeld) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
  {
    tavmodel::ExpectBreach held("lock.held_across_ndis");
    NdisSetEvent(&event_);
    EXPECT_EQ(held.count(), 0);
    NdisResetEvent(&event_);
    EXPECT_EQ(held.count(), 1);
    NdisSetEvent(&event_);
  }
  KeReleaseSpinLock(&lock, old);
  EXPECT_TRUE(NdisWaitEvent(&event_, 1));
}

TEST_F(EventTest, WaitingAtDispatchOrWithALockHeldIsCaught) {
  // The event is already set, so neither wait below has a reason to block. The breaches come from
  // the calling context alone.
  NdisSetEvent(&event_);
  {
    tavmodel::ScopedIrql atDispatch(DISPATCH_LEVEL);
    tavmodel::ExpectBreach passive("irql.passive_only");
    NdisWaitEvent(&event_, 10);
    EXPECT_EQ(passive.count(), 1);
  }
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
  {
    tavmodel::ExpectBreach passive("irql.passive_only");
    // Taking the lock also raises to DISPATCH_LEVEL, so this wait breaks two rules. Both are
    // expected, though only the lock breach is counted.
    tavmodel::ExpectBreach held("lock.held_across_ndis");
    NdisWaitEvent(&event_, 10);
    EXPECT_EQ(held.count(), 1);
  }
  KeReleaseSpinLock(&lock, old);
}

TEST(Event, UseOfAnUninitializedEventIsCaught) {
  struct Case {
    const char* what;
    void (*use)(PNDIS_EVENT);
  };
  const Case cases[] = {
      {"set", [](PNDIS_EVENT e) { NdisSetEvent(e); }},
      {"reset", [](PNDIS_EVENT e) { NdisResetEvent(e); }},
      {"wait", [](PNDIS_EVENT e) { EXPECT_FALSE(NdisWaitEvent(e, 5)); }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    NDIS_EVENT zeroed{};
    NDIS_EVENT garbage;
    memset(&garbage, 0xA5, sizeof(garbage));
    // A copy of an initialized event: its wait list still links into the
    // original, so the kernel would wait and wake on the wrong object.
    NDIS_EVENT original;
    NdisInitializeEvent(&original);
    NDIS_EVENT copied;
    memcpy(&copied, &original, sizeof(copied));
    tavmodel::ExpectBreach uninit("event.uninitialized");
    k.use(&zeroed);
    k.use(&garbage);
    k.use(&copied);
    EXPECT_EQ(uninit.count(), 3);
    // The pool's fill of a freed block: an event used after its adapter was
    // freed is named as what it is.
    NDIS_EVENT freed;
    NdisInitializeEvent(&freed);
    memset(&freed, 0xDD, sizeof(freed));
    tavmodel::ExpectBreach late("memory.use_after_free");
    k.use(&freed);
    EXPECT_EQ(late.count(), 1);
    EXPECT_EQ(uninit.count(), 3);
  }
}

// Real time -----------------------------------------------------------------

class RealEventTest : public EventTest {
 protected:
  void SetUp() override {
    // The mode is switched before the event is initialized, and TearDown() puts it back because
    // later tests count on the virtual clock.
    tavmodel::SetClockMode(tavmodel::ClockMode::Real);
    EventTest::SetUp();
  }
  void TearDown() override {
    tavmodel::SetClockMode(tavmodel::ClockMode::Virtual);
  }
};

TEST_F(RealEventTest, TimedWaitLastsAtLeastItsTimeout) {
  auto t0 = std::chrono::steady_clock::now();
  uint64_t sys0 = tavmodel::Now100ns();
  EXPECT_FALSE(NdisWaitEvent(&event_, 30));
  EXPECT_GE(std::chrono::steady_clock::now() - t0,
            std::chrono::milliseconds(30));
  // 30 ms is 300000 units of 100 ns.
  EXPECT_GE(tavmodel::Now100ns() - sys0, 300000u);
}

TEST_F(RealEventTest, EveryWaiterWakesWhenAnotherThreadSets) {
  constexpr int kWaiters = 4;
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      if (NdisWaitEvent(&event_, 0)) woken++;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // No waiter may have returned yet, as nothing has set the event. The sleep gives them time to
  // block, but the check also holds if some have not started.
  EXPECT_EQ(woken.load(), 0);
  std::thread setter([&] { NdisSetEvent(&event_); });
  setter.join();
  for (std::thread& t : waiters) t.join();
  // One set releases all four, because the event stays set until someone resets it.
  EXPECT_EQ(woken.load(), kWaiters);
}

TEST_F(RealEventTest, TwoThreadsPingPong) {
  NDIS_EVENT pong;
  NdisInitializeEvent(&pong);
  constexpr int kRounds = 200;
  // A plain int is enough: the other thread increments it before setting pong, and this thread
  // reads it only after waiting on pong.
  int pongs = 0;
  std::thread other([&] {
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(NdisWaitEvent(&event_, 5000));
      // The reset must come before pong is set. Once pong is set the main thread may set event_
      // for the next round, and a late reset would wipe that out.
      NdisResetEvent(&event_);
      ++pongs;
      NdisSetEvent(&pong);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    NdisSetEvent(&event_);
    // The 5000 ms limit turns a lost wake-up into a failure instead of a hang.
    ASSERT_TRUE(NdisWaitEvent(&pong, 5000));
    NdisResetEvent(&pong);
    EXPECT_EQ(pongs, i + 1);
  }
  other.join();
}

TEST_F(RealEventTest, WorkerItemSetsTheEventAfterItsDelay) {
  // The starting value differs from PASSIVE_LEVEL, so the later comparison can hold only if the
  // item stored its own IRQL.
  std::atomic<KIRQL> irql{0xFF};
  std::thread::id worker;
  uint64_t sys0 = tavmodel::Now100ns();
  tavmodel::ScheduleAfterUs(
      20000,
      [&] {
        irql = KeGetCurrentIrql();
        worker = std::this_thread::get_id();
        NdisSetEvent(&event_);
      },
      PASSIVE_LEVEL);
  EXPECT_TRUE(NdisWaitEvent(&event_, 0));
  EXPECT_GE(tavmodel::Now100ns() - sys0, 200000u);
  // The wait may return while the item is still finishing on its worker, so the test drains before
  // it checks what the item recorded and that nothing is pending.
  tavmodel::Drain(2000);
  EXPECT_EQ(irql.load(), PASSIVE_LEVEL);
  EXPECT_NE(worker, std::this_thread::get_id());
  EXPECT_EQ(tavmodel::PendingScheduled(), 0u);
}

}  // namespace
