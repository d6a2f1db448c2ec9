// Timer objects on the real clock: expiries on the timer (DPC) thread at
// DISPATCH_LEVEL, never early; cancel against an expiry that is running;
// switching back to virtual time with a timer still waiting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "platform/model.h"
#include "platform/ndis.h"
#include "test_timer_fixture.h"

namespace {

class RealTimerTest : public tavtest::TimerTest {
 protected:
  void SetUp() override {
    tavmodel::SetClockMode(tavmodel::ClockMode::Real);
    NdisInitializeEvent(&fired_);
  }
  void TearDown() override {
    TimerTest::TearDown();
    tavmodel::SetClockMode(tavmodel::ClockMode::Virtual);
  }

  // Makes the probe's callback signal fired_, hold until released and then
  // set *finished, if given, as its last step.
  void HoldInCallback(Probe& p, std::atomic<bool>* finished = nullptr) {
    p.onFire = [this, finished](Probe&) {
      NdisSetEvent(&fired_);
      while (!release_.load()) std::this_thread::yield();
      if (finished != nullptr) *finished = true;
    };
  }

  NDIS_EVENT fired_;
  std::atomic<bool> release_{false};
};

TEST_F(RealTimerTest, ExpiryRunsOnTheTimerThreadAtDispatchNotBeforeDue) {
  Probe& p = NewTimer("p");
  p.onFire = [this](Probe&) { NdisSetEvent(&fired_); };
  uint64_t armedAt = tavmodel::Now100ns();
  EXPECT_FALSE(NdisSetTimerObject(p.timer, RelativeMs(20), 0, nullptr));
  ASSERT_TRUE(NdisWaitEvent(&fired_, 5000));
  tavmodel::Drain(2000);
  std::vector<tavtest::Expiry> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_GE(log[0].at100ns - armedAt, 200000u);
  EXPECT_EQ(log[0].irql, DISPATCH_LEVEL);
  EXPECT_NE(log[0].thread, std::this_thread::get_id());
  EXPECT_EQ(adapter_.armedTimers.load(), 0);
}

TEST_F(RealTimerTest, ExpiriesOfDifferentTimersComeInDueOrder) {
  Probe& late = NewTimer("late");
  Probe& early = NewTimer("early");
  late.onFire = [this](Probe&) { NdisSetEvent(&fired_); };
  NdisSetTimerObject(late.timer, RelativeMs(40), 0, nullptr);
  NdisSetTimerObject(early.timer, RelativeMs(10), 0, nullptr);
  ASSERT_TRUE(NdisWaitEvent(&fired_, 5000));
  tavmodel::Drain(2000);
  EXPECT_THAT(Names(), ::testing::ElementsAre("early", "late"));
}

TEST_F(RealTimerTest, CancellingAWaitingTimerStopsIt) {
  Probe& p = NewTimer("p");
  NdisSetTimerObject(p.timer, RelativeMs(30), 0, nullptr);
  EXPECT_TRUE(NdisCancelTimerObject(p.timer));
  EXPECT_EQ(adapter_.armedTimers.load(), 0);
  // Past its due time nothing has run.
  EXPECT_FALSE(NdisWaitEvent(&fired_, 60));
  EXPECT_TRUE(Log().empty());
}

TEST_F(RealTimerTest, CancelWhileTheOneShotExpiryRunsReportsNotWaiting) {
  Probe& p = NewTimer("p");
  HoldInCallback(p);
  NdisSetTimerObject(p.timer, RelativeMs(1), 0, nullptr);
  ASSERT_TRUE(NdisWaitEvent(&fired_, 5000));
  // The function is running now and has not re-armed the timer.
  EXPECT_FALSE(NdisCancelTimerObject(p.timer));
  EXPECT_EQ(adapter_.armedTimers.load(), 0);
  release_ = true;
  tavmodel::Drain(2000);
  EXPECT_EQ(Log().size(), 1u);
}

TEST_F(RealTimerTest, CancelWhileAPeriodicExpiryRunsStopsTheNextOnes) {
  Probe& p = NewTimer("p");
  HoldInCallback(p);
  NdisSetTimerObject(p.timer, RelativeMs(1), 1, nullptr);
  ASSERT_TRUE(NdisWaitEvent(&fired_, 5000));
  // Already waiting for its next period while the function runs.
  EXPECT_TRUE(NdisCancelTimerObject(p.timer));
  EXPECT_EQ(adapter_.armedTimers.load(), 0);
  release_ = true;
  // Several periods later, only the expiry that was running has run.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  tavmodel::Drain(2000);
  EXPECT_EQ(Log().size(), 1u);
}

TEST_F(RealTimerTest, ReArmFromAnotherThreadWhileTheExpiryRunsFiresAgain) {
  Probe& p = NewTimer("p");
  HoldInCallback(p);
  NdisSetTimerObject(p.timer, RelativeMs(1), 0, nullptr);
  ASSERT_TRUE(NdisWaitEvent(&fired_, 5000));
  NdisResetEvent(&fired_);
  EXPECT_FALSE(NdisSetTimerObject(p.timer, RelativeMs(1), 0, nullptr));
  EXPECT_EQ(adapter_.armedTimers.load(), 1);
  release_ = true;
  ASSERT_TRUE(NdisWaitEvent(&fired_, 5000));
  tavmodel::Drain(2000);
  EXPECT_EQ(Log().size(), 2u);
  EXPECT_EQ(adapter_.armedTimers.load(), 0);
}

TEST_F(RealTimerTest, FreeWhileTheExpiryRunsIsABreachYetTheCallbackFinishes) {
  Probe& p = NewTimer("p");
  std::atomic<bool> finished{false};
  HoldInCallback(p, &finished);
  NdisSetTimerObject(p.timer, RelativeMs(1), 0, nullptr);
  ASSERT_TRUE(NdisWaitEvent(&fired_, 5000));
  {
    // Not armed any more, but its function is still at work.
    tavmodel::ExpectBreach expect("timer.freed_running");
    Free(p);
    EXPECT_EQ(1, expect.count());
  }
  EXPECT_EQ(adapter_.timers.load(), 0);
  release_ = true;
  tavmodel::Drain(2000);
  EXPECT_TRUE(finished.load());
  EXPECT_EQ(Log().size(), 1u);
}

TEST_F(RealTimerTest, FlushingTheDpcsFirstWaitsForTheRunningFunction) {
  Probe& p = NewTimer("p");
  std::atomic<bool> finished{false};
  // Returns only once released just before the flush: the flush must wait.
  HoldInCallback(p, &finished);
  NdisSetTimerObject(p.timer, RelativeMs(1), 0, nullptr);
  ASSERT_TRUE(NdisWaitEvent(&fired_, 5000));
  EXPECT_FALSE(NdisCancelTimerObject(p.timer));
  release_ = true;
  KeFlushQueuedDpcs();
  EXPECT_TRUE(finished.load());
  Free(p);  // clean: nothing of the timer runs any more
  EXPECT_EQ(adapter_.timers.load(), 0);
}

TEST_F(RealTimerTest, ArmingATimerWhileItIsBeingFreedIsABreach) {
  Probe& p = NewTimer("p");
  // The set lands between the two steps of the free: from the free's own
  // wait point, on the thread that frees.
  static NDIS_HANDLE s_timer;
  s_timer = p.timer;
  static std::atomic<bool> s_armed;
  s_armed = false;
  tavmodel::EntryHook old = tavmodel::SetEntryHook([](tavmodel::Point point) {
    if (point != tavmodel::Point::TimerExpiry || s_armed.exchange(true)) return;
    NdisSetTimerObject(s_timer, RelativeMs(1), 0, nullptr);
  });
  {
    tavmodel::ExpectBreach expect("timer.armed_while_freed");
    Free(p);
    EXPECT_EQ(1, expect.count());
  }
  tavmodel::SetEntryHook(old);
  EXPECT_EQ(adapter_.armedTimers.load(), 0);
}

TEST_F(RealTimerTest, AnItemThatDrainsDoesNotWaitForItself) {
  std::atomic<bool> drained{false};
  tavmodel::RunOnWorker([&] {
    tavmodel::Drain(60000);
    drained = true;
    NdisSetEvent(&fired_);
  });
  ASSERT_TRUE(NdisWaitEvent(&fired_, 10000));
  EXPECT_TRUE(drained.load());
}

TEST_F(RealTimerTest, BackToVirtualTimeKeepsTimeAndWaitingTimers) {
  Probe& p = NewTimer("p");
  NdisSetTimerObject(p.timer, RelativeMs(10000), 0, nullptr);
  uint64_t before = tavmodel::Now100ns();
  tavmodel::SetClockMode(tavmodel::ClockMode::Virtual);
  EXPECT_GE(tavmodel::Now100ns(), before);
  EXPECT_EQ(adapter_.armedTimers.load(), 1);
  tavmodel::AdvanceMs(10000);
  EXPECT_EQ(Log().size(), 1u);
  EXPECT_EQ(Log()[0].thread, std::this_thread::get_id());
}

}  // namespace
