// The virtual clock and timeline: system time, advancing, sleeps that run
// what falls due, scheduled items and their IRQL, re-entrant items, Drain.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/model.h"
#include "platform/ndis.h"
#include "test_timer_fixture.h"

namespace {

using tavtest::TimerTest;
using ::testing::ElementsAre;

// Log of scheduled items: name, ms since the test's start, IRQL.
struct Trace {
  // Taken when the object is built, so create the trace before the clock moves or items are
  // scheduled.
  uint64_t start = tavmodel::Now100ns();
  std::vector<std::string> lines;
  // The returned function keeps a pointer to this trace, which must therefore outlive every item
  // still scheduled with it. The name is copied.
  std::function<void()> Note(const std::string& name) {
    return [this, name] { lines.push_back(Line(name)); };
  }
  std::string Line(const std::string& name) const {
    // There are 10000 units of 100 ns in a millisecond, and the division drops any remainder.
    // "b@1/0" means b ran 1 ms after the start at IRQL 0, PASSIVE_LEVEL; a 2 at the end is
    // DISPATCH_LEVEL.
    return name + "@" + std::to_string((tavmodel::Now100ns() - start) / 10000) +
           "/" + std::to_string(KeGetCurrentIrql());
  }
};

TEST(VirtualClock, StartsAtAFixedNonZeroEpochAndMovesOnlyWhenAdvanced) {
  LARGE_INTEGER t0;
  KeQuerySystemTime(&t0);
  // 2026-01-01 in 100 ns units since 1601.
  EXPECT_EQ(t0.QuadPart, 134116992000000000ll);
  EXPECT_EQ(tavmodel::Now100ns(), static_cast<uint64_t>(t0.QuadPart));
  EXPECT_EQ(tavmodel::NowMs(), tavmodel::Now100ns() / 10000);

  LARGE_INTEGER same;
  KeQuerySystemTime(&same);
  EXPECT_EQ(same.QuadPart, t0.QuadPart);

  tavmodel::AdvanceUs(1234);
  LARGE_INTEGER t1;
  KeQuerySystemTime(&t1);
  // 1234 us are 12340 units of 100 ns; the 5 ms below add another 50000.
  EXPECT_EQ(t1.QuadPart - t0.QuadPart, 12340);
  tavmodel::AdvanceMs(5);
  KeQuerySystemTime(&t1);
  EXPECT_EQ(t1.QuadPart - t0.QuadPart, 12340 + 50000);
  EXPECT_EQ(tavmodel::GetClockMode(), tavmodel::ClockMode::Virtual);
}

// Items run by due time, not by the order of the calls: c is scheduled first and runs last. At the
// same due time, a and b keep their scheduling order. An item given no IRQL runs at
// DISPATCH_LEVEL.
TEST(VirtualClock, ItemsRunAtTheirDueTimeAndIrqlInOrder) {
  Trace trace;
  tavmodel::ScheduleAfterUs(3000, trace.Note("c"), PASSIVE_LEVEL);
  tavmodel::ScheduleAfterUs(1000, trace.Note("a"));
  tavmodel::ScheduleAfterUs(1000, trace.Note("b"), PASSIVE_LEVEL);
  // Worker items are queued as well: this one counts as pending and runs only at RunDue, without
  // the clock moving.
  tavmodel::RunOnWorker(trace.Note("now"));
  EXPECT_EQ(tavmodel::PendingScheduled(), 4u);

  tavmodel::RunDue();
  EXPECT_THAT(trace.lines, ElementsAre("now@0/2"));
  // Stops 1 us short of c's due time, so the next single microsecond shows that an item runs
  // exactly when due.
  tavmodel::AdvanceUs(2999);
  EXPECT_THAT(trace.lines, ElementsAre("now@0/2", "a@1/2", "b@1/0"));
  EXPECT_EQ(tavmodel::PendingScheduled(), 1u);
  tavmodel::AdvanceUs(1);
  EXPECT_THAT(trace.lines, ElementsAre("now@0/2", "a@1/2", "b@1/0", "c@3/0"));
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// The first item needs a lower IRQL than its caller has, the second the same one. Both must see
// their own level, and the caller must be back at DISPATCH_LEVEL afterwards.
TEST(VirtualClock, TheCallersIrqlIsRestoredAfterEachItem) {
  std::vector<KIRQL> seen;
  tavmodel::ScheduleAfterUs(
      0, [&] { seen.push_back(KeGetCurrentIrql()); }, PASSIVE_LEVEL);
  tavmodel::ScheduleAfterUs(0, [&] { seen.push_back(KeGetCurrentIrql()); });
  {
    tavmodel::ScopedIrql atDispatch(DISPATCH_LEVEL);
    tavmodel::RunDue();
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  }
  EXPECT_THAT(seen, ElementsAre(PASSIVE_LEVEL, DISPATCH_LEVEL));
}

TEST(VirtualClock, ItemsMayScheduleMoreAndSleepInsideTheirRun) {
  Trace trace;
  // "outer" sleeps 10 ms at PASSIVE_LEVEL: the items due meanwhile, one of
  // them scheduled by another item, run inside that sleep, in order.
  tavmodel::ScheduleAfterUs(
      1000,
      [&] {
        trace.lines.push_back(trace.Line("outer-start"));
        NdisMSleep(10000);
        trace.lines.push_back(trace.Line("outer-end"));
      },
      PASSIVE_LEVEL);
  // Due at 2 ms, it adds an item for 5 ms. Both fall inside the outer sleep, which lasts from 1 ms
  // to 11 ms.
  tavmodel::ScheduleAfterUs(2000, [&] {
    trace.lines.push_back(trace.Line("b"));
    tavmodel::ScheduleAfterUs(3000, trace.Note("scheduled-by-b"));
  });
  tavmodel::ScheduleAfterUs(20000, trace.Note("late"));
  // On its own this would stop at 5 ms, but the item that starts at 1 ms sleeps until 11 ms before
  // the call can return.
  tavmodel::AdvanceMs(5);
  EXPECT_THAT(trace.lines, ElementsAre("outer-start@1/0", "b@2/2",
                                       "scheduled-by-b@5/2", "outer-end@11/0"));
  // The nested sleep moved the clock past the advance's own end.
  EXPECT_EQ((tavmodel::Now100ns() - trace.start) / 10000, 11u);
  tavmodel::Drain();
  EXPECT_EQ(trace.lines.back(), "late@20/2");
}

TEST(VirtualClock, DrainRunsUntilNothingIsLeftBeforeItsLimit) {
  Trace trace;
  tavmodel::ScheduleAfterUs(50000, trace.Note("a"));
  tavmodel::ScheduleAfterUs(5000000, trace.Note("far"));
  // The limit is in milliseconds: a at 50 ms is within it, far at 5000 ms is not and stays
  // pending.
  tavmodel::Drain(1000);
  EXPECT_THAT(trace.lines, ElementsAre("a@50/2"));
  // Drain does not move the clock beyond the last item it ran.
  EXPECT_EQ((tavmodel::Now100ns() - trace.start) / 10000, 50u);
  EXPECT_EQ(tavmodel::PendingScheduled(), 1u);
  tavmodel::Drain();
  EXPECT_THAT(trace.lines, ElementsAre("a@50/2", "far@5000/2"));
  EXPECT_EQ(tavmodel::PendingScheduled(), 0u);
}

TEST(VirtualClock, ResetGoesBackToTheEpochWithNothingScheduled) {
  uint64_t epoch = tavmodel::Now100ns();
  bool ran = false;
  tavmodel::ScheduleAfterUs(10, [&] { ran = true; });
  tavmodel::AdvanceMs(3);
  tavmodel::ScheduleAfterUs(10, [&] { ran = true; });
  tavmodel::ResetModel();
  EXPECT_EQ(tavmodel::Now100ns(), epoch);
  EXPECT_EQ(tavmodel::PendingScheduled(), 0u);
  // The first item already ran during the 3 ms advance and set the flag. Clearing it here means
  // that only the second item, if it survived the reset, could set it again.
  ran = false;
  tavmodel::Drain();
  EXPECT_FALSE(ran);
}

using SleepTest = TimerTest;

// Each sleep is framed by two timers: one due 4 ms in, which must fire during the sleep, and one
// due 1 ms after the wake-up, which must not. That shows both that the sleep runs what falls due
// and that it ends on time.
TEST_F(SleepTest, SleepsAdvanceByTheirIntervalAndRunDueExpiriesAtDispatch) {
  struct Case {
    const char* what;
    std::function<void(uint64_t now)> sleep;
    uint64_t expectMs;  // wake-up, ms after the sleep started
  };
  const Case cases[] = {
      {"NdisMSleep 10 ms", [](uint64_t) { NdisMSleep(10000); }, 10},
      {"KeDelayExecutionThread relative 10 ms",
       [](uint64_t) {
         LARGE_INTEGER i;
         // A negative interval is relative, in units of 100 ns: 100000 of them are 10 ms.
         i.QuadPart = -100000;
         EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &i),
                   STATUS_SUCCESS);
       },
       10},
      {"KeDelayExecutionThread absolute now+12 ms",
       [](uint64_t now) {
         LARGE_INTEGER i;
         // A positive value is an absolute system time, here 120000 units or 12 ms after the
         // start.
         i.QuadPart = static_cast<LONGLONG>(now + 120000);
         EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &i),
                   STATUS_SUCCESS);
       },
       12},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    log_.clear();
    // The clock runs on from case to case, so the start is taken again and the expiry at 4 ms is
    // measured from this sleep.
    start_ = tavmodel::Now100ns();
    Probe& p = NewTimer(k.what);
    Probe& after = NewTimer("after");
    NdisSetTimerObject(p.timer, RelativeMs(4), 0, nullptr);
    NdisSetTimerObject(after.timer, RelativeMs(k.expectMs + 1), 0, nullptr);
    k.sleep(start_);
    EXPECT_EQ((tavmodel::Now100ns() - start_) / 10000, k.expectMs);
    ASSERT_EQ(Log().size(), 1u);
    EXPECT_EQ(TimesMs()[0], 4u);
    EXPECT_EQ(Log()[0].irql, DISPATCH_LEVEL);
    EXPECT_EQ(Log()[0].thread, std::this_thread::get_id());
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    // Left alone, this timer would expire 1 ms into the next case's sleep and add a second log
    // entry.
    NdisCancelTimerObject(after.timer);
  }
}

// Both ways of sleeping must report, so the one watcher counts 2.
TEST(Sleep, SleepingAbovePassiveIsCaught) {
  tavmodel::ScopedIrql atDispatch(DISPATCH_LEVEL);
  tavmodel::ExpectBreach passive("irql.passive_only");
  NdisMSleep(1000);
  LARGE_INTEGER i;
  i.QuadPart = -10000;
  KeDelayExecutionThread(KernelMode, FALSE, &i);
  EXPECT_EQ(passive.count(), 2);
}

}  // namespace
