// Timers on a clock with a tick: the system time moves once a tick, a
// relative due time counts from the last tick and the expiry falls on the
// first tick at or after it, so a timer that re-arms itself keeps the tick's
// period exactly however late its callback runs within the tick.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/model.h"
#include "platform/ndis.h"
#include "test_timer_fixture.h"

namespace {

using ::testing::ElementsAre;

class TickedTimerTest : public tavtest::TimerTest {
 protected:
  // Expiries in microseconds since the test's start (a tick boundary).
  std::vector<uint64_t> TimesUs() {
    std::vector<uint64_t> out;
    for (const tavtest::Expiry& e : Log()) out.push_back((e.at100ns - start_) / 10);
    return out;
  }
};

TEST_F(TickedTimerTest, ExpiryIsTheFirstTickAtOrAfterTheDueTime) {
  struct Case {
    const char* what;
    uint64_t tickUs;
    uint64_t armAtUs;  // since the start, when NdisSetTimerObject is called
    int64_t relativeUs;
    uint64_t expectUs;
  };
  const Case cases[] = {
      {"no tick: exact", 0, 300, 1000, 1300},
      {"1 ms tick, armed mid-tick: from the last tick", 1000, 300, 1000, 1000},
      {"1 ms tick, due between ticks: the next one", 1000, 300, 1500, 2000},
      {"15.625 ms tick, 1 ms due: the next tick", 15625, 300, 1000, 15625},
      {"15.625 ms tick, armed on a tick", 15625, 15625, 1000, 31250},
      {"15.625 ms tick, due 0: the current tick", 15625, 300, 0, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    tavmodel::SetTimerTickUs(k.tickUs);
    log_.clear();
    Probe& p = NewTimer(k.what);
    tavmodel::AdvanceUs(k.armAtUs);
    LARGE_INTEGER due;
    due.QuadPart = -k.relativeUs * 10;
    NdisSetTimerObject(p.timer, due, 0, nullptr);
    tavmodel::Drain();
    ASSERT_EQ(Log().size(), 1u);
    EXPECT_EQ(TimesUs()[0], k.expectUs);
    Free(p);
    // The next case starts on a tick boundary far from this one.
    tavmodel::SetTimerTickUs(0);
    tavmodel::AdvanceUs(1000000 - (tavmodel::Now100ns() - start_) / 10 % 1000000);
    start_ = tavmodel::Now100ns();
  }
}

TEST_F(TickedTimerTest, SelfReArmingTimerKeepsTheTickPeriodHoweverLateItRuns) {
  tavmodel::SetTimerTickUs(1000);
  Probe& p = NewTimer("p");
  int left = 5;
  p.onFire = [&](Probe& self) {
    // The callback takes 400 us before it re-arms for 1 ms.
    tavmodel::AdvanceUs(400);
    if (--left > 0) NdisSetTimerObject(self.timer, RelativeMs(1), 0, nullptr);
  };
  NdisSetTimerObject(p.timer, RelativeMs(1), 0, nullptr);
  tavmodel::Drain();
  EXPECT_THAT(TimesUs(), ElementsAre(1000, 2000, 3000, 4000, 5000));
}

TEST_F(TickedTimerTest, SystemTimeMovesOnceATick) {
  tavmodel::SetTimerTickUs(15625);
  tavmodel::AdvanceUs(15000);
  EXPECT_EQ(tavmodel::Now100ns(), start_);
  tavmodel::AdvanceUs(700);
  EXPECT_EQ(tavmodel::Now100ns(), start_ + 156250);
}

}  // namespace
