// Timer objects on the virtual clock: due times, order, re-arming, periods,
// cancel semantics, the adapter's counts and the breaches the model catches.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/model.h"
#include "platform/ndis.h"
#include "platform/src/internal.h"
#include "test_timer_fixture.h"

namespace {

using tavtest::TimerTest;
using ::testing::ElementsAre;

TEST_F(TimerTest, ExpiriesRunInDueOrderAndFifoForEqualTimesAtDispatch) {
  Probe& a = NewTimer("a");
  Probe& b = NewTimer("b");
  Probe& c = NewTimer("c");
  Probe& d = NewTimer("d");
  EXPECT_FALSE(NdisSetTimerObject(a.timer, RelativeMs(30), 0, nullptr));
  EXPECT_FALSE(NdisSetTimerObject(b.timer, RelativeMs(10), 0, nullptr));
  EXPECT_FALSE(NdisSetTimerObject(c.timer, RelativeMs(10), 0, nullptr));
  EXPECT_FALSE(NdisSetTimerObject(d.timer, RelativeMs(20), 0, nullptr));
  EXPECT_EQ(adapter_.armedTimers.load(), 4);

  // One millisecond short of the earliest due time nothing may run. The next one brings 10 ms,
  // where b precedes c only because it was armed first.
  tavmodel::AdvanceMs(9);
  EXPECT_TRUE(Log().empty());
  tavmodel::AdvanceMs(1);
  EXPECT_THAT(Names(), ElementsAre("b", "c"));
  EXPECT_EQ(adapter_.armedTimers.load(), 2);

  tavmodel::AdvanceMs(100);
  EXPECT_THAT(Names(), ElementsAre("b", "c", "d", "a"));
  EXPECT_THAT(TimesMs(), ElementsAre(10, 10, 20, 30));
  for (const tavtest::Expiry& e : Log()) EXPECT_EQ(e.irql, DISPATCH_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(adapter_.armedTimers.load(), 0);
  // The clock moves the full 9 + 1 + 100 ms, although the last expiry was at 30 ms. Time is in
  // units of 100 ns, so 10000 make a millisecond.
  EXPECT_EQ((tavmodel::Now100ns() - start_) / 10000, 110u);
}

TEST_F(TimerTest, DueTimeFormsGiveTheExpiryTime) {
  struct Case {
    const char* what;
    // In units of 100 ns: -250000 is 25 ms from now, 400000 is 40 ms after start.
    int64_t dueTime;  // as given; positive values are offsets from start
    bool absolute;
    uint64_t expectMs;
  };
  const Case cases[] = {
      {"relative 25 ms", -250000, false, 25},
      {"relative 0 is due now", 0, false, 0},
      {"absolute start+40 ms", 400000, true, 40},
      {"absolute in the past is due now", -1, true, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    log_.clear();
    // Drain leaves the clock at the last expiry, so each case needs its own origin. With the first
    // case's start kept, the second would read 25 ms instead of 0.
    start_ = tavmodel::Now100ns();
    Probe& p = NewTimer(k.what);
    LARGE_INTEGER due;
    if (k.absolute) {
      // The table's -1 only marks a time in the past. Passed on as it is, it would be a relative
      // due time of 100 ns, so the absolute time 1 is used instead.
      due.QuadPart =
          k.dueTime < 0 ? 1 : static_cast<LONGLONG>(start_) + k.dueTime;
    } else {
      due.QuadPart = k.dueTime;
    }
    NdisSetTimerObject(p.timer, due, 0, nullptr);
    tavmodel::Drain();
    ASSERT_EQ(Log().size(), 1u);
    EXPECT_EQ(TimesMs()[0], k.expectMs);
    Free(p);
  }
}

TEST_F(TimerTest, ReArmingAWaitingTimerMovesItsOnlyExpiry) {
  Probe& p = NewTimer("p");
  EXPECT_FALSE(NdisSetTimerObject(p.timer, RelativeMs(10), 0, nullptr));
  tavmodel::AdvanceMs(5);
  // Counted from now, 5 + 20 gives 25 ms. Had the first arming survived, the log would also show
  // an expiry at 10.
  EXPECT_TRUE(NdisSetTimerObject(p.timer, RelativeMs(20), 0, nullptr));
  EXPECT_EQ(adapter_.armedTimers.load(), 1);
  tavmodel::AdvanceMs(100);
  EXPECT_THAT(TimesMs(), ElementsAre(25));
  EXPECT_EQ(adapter_.armedTimers.load(), 0);
  // Expired: arming again reports it was not waiting.
  EXPECT_FALSE(NdisSetTimerObject(p.timer, RelativeMs(1), 0, nullptr));
  // The clock stood at 5 + 100 = 105 ms when the timer was armed again, hence 106.
  tavmodel::AdvanceMs(1);
  EXPECT_THAT(TimesMs(), ElementsAre(25, 106));
}

TEST_F(TimerTest, PeriodicTimerFiresEveryPeriodUntilCancelled) {
  Probe& p = NewTimer("p");
  // The first expiry comes after the due time, the later ones every 5 ms. The one at exactly 30 ms
  // still belongs to the advance that ends there.
  NdisSetTimerObject(p.timer, RelativeMs(10), 5, nullptr);
  tavmodel::AdvanceMs(30);
  EXPECT_THAT(TimesMs(), ElementsAre(10, 15, 20, 25, 30));
  // Between expiries a periodic timer is waiting.
  EXPECT_EQ(adapter_.armedTimers.load(), 1);
  EXPECT_TRUE(NdisCancelTimerObject(p.timer));
  EXPECT_EQ(adapter_.armedTimers.load(), 0);
  tavmodel::AdvanceMs(100);
  EXPECT_EQ(Log().size(), 5u);
}

TEST_F(TimerTest, CallbackMayReArmItsOwnOneShotTimer) {
  Probe& p = NewTimer("p");
  // Three expiries in all: the first two leave 2 and 1 and re-arm, the third leaves 0 and stops,
  // which lets Drain finish. The callback refers to this local, so no expiry may run after the
  // test body ends.
  int left = 3;
  p.onFire = [&](Probe& self) {
    if (--left > 0) {
      // The timer is a one-shot whose expiry is running, so it no longer counts as waiting and the
      // set returns FALSE.
      EXPECT_FALSE(NdisSetTimerObject(self.timer, RelativeMs(7), 0, nullptr));
    }
  };
  NdisSetTimerObject(p.timer, RelativeMs(1), 0, nullptr);
  tavmodel::Drain();
  EXPECT_THAT(TimesMs(), ElementsAre(1, 8, 15));
  EXPECT_EQ(adapter_.armedTimers.load(), 0);
}

TEST_F(TimerTest, FunctionContextIsReplacedOnlyWhenGiven) {
  Probe& p = NewTimer("p");
  // This probe owns no timer and is not in probes_; it serves only as a context. OnTimer locks and
  // logs through its test pointer, so that must be set, and the probe must outlive both expiries.
  Probe other;
  other.test = this;
  other.name = "other";
  NdisSetTimerObject(p.timer, RelativeMs(1), 0, &other);
  tavmodel::AdvanceMs(1);
  // A null context keeps the one from the last set, not the one given at allocation, so "other" is
  // logged again.
  NdisSetTimerObject(p.timer, RelativeMs(1), 0, nullptr);
  tavmodel::AdvanceMs(1);
  EXPECT_THAT(Names(), ElementsAre("other", "other"));
}

TEST_F(TimerTest, CancelReportsWhetherAWaitingTimerWasStopped) {
  struct Case {
    const char* what;
    // Brings the timer into the state to cancel in; returns nothing.
    std::function<void(TimerTest*, Probe&)> setup;
    bool expectCancelled;
    size_t expectExpiries;
  };
  const Case cases[] = {
      {"waiting",
       [](TimerTest*, Probe& p) {
         NdisSetTimerObject(p.timer, RelativeMs(10), 0, nullptr);
         tavmodel::AdvanceMs(5);
       },
       true, 0},
      {"never armed", [](TimerTest*, Probe&) {}, false, 0},
      {"expired",
       [](TimerTest*, Probe& p) {
         NdisSetTimerObject(p.timer, RelativeMs(10), 0, nullptr);
         tavmodel::AdvanceMs(10);
       },
       false, 1},
      {"already cancelled",
       [](TimerTest*, Probe& p) {
         NdisSetTimerObject(p.timer, RelativeMs(10), 0, nullptr);
         NdisCancelTimerObject(p.timer);
       },
       false, 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    log_.clear();
    Probe& p = NewTimer(k.what);
    k.setup(this, p);
    EXPECT_EQ(NdisCancelTimerObject(p.timer), k.expectCancelled ? TRUE : FALSE);
    EXPECT_EQ(adapter_.armedTimers.load(), 0);
    // Runs well past the 10 ms due time, so a timer that the cancel failed to stop would show up
    // in the log. The single expiry of the "expired" case comes from its setup.
    tavmodel::AdvanceMs(100);
    EXPECT_EQ(Log().size(), k.expectExpiries);
    Free(p);
  }
}

TEST_F(TimerTest, CancelFromInsideItsOwnCallback) {
  // A running one-shot is no longer waiting; a periodic one already is.
  Probe& once = NewTimer("once");
  Probe& periodic = NewTimer("periodic");
  std::vector<BOOLEAN> results;
  auto cancelSelf = [&](Probe& self) {
    results.push_back(NdisCancelTimerObject(self.timer));
  };
  once.onFire = cancelSelf;
  periodic.onFire = cancelSelf;
  NdisSetTimerObject(once.timer, RelativeMs(1), 0, nullptr);
  NdisSetTimerObject(periodic.timer, RelativeMs(2), 3, nullptr);
  // Without the cancel the periodic timer would go on at 5, 8, 11 ms and so on. The results follow
  // the due times: the one-shot at 1 ms, then the periodic one at 2 ms.
  tavmodel::AdvanceMs(50);
  EXPECT_THAT(results, ElementsAre(FALSE, TRUE));
  EXPECT_THAT(Names(), ElementsAre("once", "periodic"));
  EXPECT_EQ(adapter_.armedTimers.load(), 0);
}

TEST_F(TimerTest, TimerCountFollowsAllocateAndFree) {
  Probe& a = NewTimer("a");
  Probe& b = NewTimer("b");
  EXPECT_EQ(adapter_.timers.load(), 2);
  Free(a);
  EXPECT_EQ(adapter_.timers.load(), 1);
  Free(b);
  EXPECT_EQ(adapter_.timers.load(), 0);
}

TEST_F(TimerTest, FreeingAnArmedTimerIsCaughtAndCancelsIt) {
  Probe& p = NewTimer("p");
  NdisSetTimerObject(p.timer, RelativeMs(10), 0, nullptr);
  {
    tavmodel::ExpectBreach freed("timer.freed_armed");
    // The free reports the breach but still completes: the timer leaves both counts and its
    // scheduled expiry is removed.
    Free(p);
    EXPECT_EQ(freed.count(), 1);
  }
  EXPECT_EQ(adapter_.armedTimers.load(), 0);
  EXPECT_EQ(adapter_.timers.load(), 0);
  tavmodel::AdvanceMs(100);
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(tavmodel::PendingScheduled(), 0u);
}

TEST_F(TimerTest, CallsOnAFreedOrForeignHandleAreCaught) {
  Probe& p = NewTimer("p");
  // Free() sets p.timer to null, so the old handle has to be copied first.
  NDIS_HANDLE stale = p.timer;
  Free(p);
  int notATimer = 0;
  const NDIS_HANDLE handles[] = {stale, &notATimer, nullptr};
  for (NDIS_HANDLE h : handles) {
    SCOPED_TRACE(h == nullptr ? "null" : h == stale ? "freed" : "foreign");
    // A new scope for each handle, so the count of 3 is one breach each from set, cancel and free.
    tavmodel::ExpectBreach unknown("timer.unknown");
    EXPECT_FALSE(NdisSetTimerObject(h, RelativeMs(1), 0, nullptr));
    EXPECT_FALSE(NdisCancelTimerObject(h));
    NdisFreeTimerObject(h);
    EXPECT_EQ(unknown.count(), 3);
  }
  tavmodel::AdvanceMs(10);
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(adapter_.armedTimers.load(), 0);
}

TEST_F(TimerTest, BadCharacteristicsAreRefused) {
  struct Case {
    const char* what;
    // Changes one field of an otherwise valid structure, so a refusal can only come from that
    // field.
    void (*spoil)(NDIS_TIMER_CHARACTERISTICS*);
  };
  const Case cases[] = {
      {"type", [](NDIS_TIMER_CHARACTERISTICS* c) { c->Header.Type = 0x80; }},
      {"revision",
       [](NDIS_TIMER_CHARACTERISTICS* c) { c->Header.Revision = 2; }},
      {"size", [](NDIS_TIMER_CHARACTERISTICS* c) { c->Header.Size = 16; }},
      {"tag", [](NDIS_TIMER_CHARACTERISTICS* c) { c->AllocationTag = 0; }},
      {"function",
       [](NDIS_TIMER_CHARACTERISTICS* c) { c->TimerFunction = nullptr; }},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    NDIS_TIMER_CHARACTERISTICS c = Characteristics(nullptr);
    k.spoil(&c);
    // Starts out non-null to show that a refused allocation itself writes null to the handle.
    NDIS_HANDLE timer = reinterpret_cast<NDIS_HANDLE>(0x1);
    tavmodel::ExpectBreach bad("timer.characteristics");
    EXPECT_EQ(NdisAllocateTimerObject(adapter_.Handle(), &c, &timer),
              NDIS_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(bad.count(), 1);
    EXPECT_EQ(timer, nullptr);
    EXPECT_EQ(adapter_.timers.load(), 0);
  }
  // A null structure has no field to spoil, so it is tried apart from the table.
  tavmodel::ExpectBreach bad("timer.characteristics");
  NDIS_HANDLE timer = nullptr;
  EXPECT_EQ(NdisAllocateTimerObject(adapter_.Handle(), nullptr, &timer),
            NDIS_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(bad.count(), 1);
}

TEST_F(TimerTest, AllocationNeedsAKnownAdapter) {
  NDIS_TIMER_CHARACTERISTICS c = Characteristics(nullptr);
  int notAnAdapter = 0;
  NDIS_HANDLE timer = nullptr;
  tavmodel::ExpectBreach unknown("adapter.unknown_handle");
  EXPECT_EQ(NdisAllocateTimerObject(&notAnAdapter, &c, &timer),
            NDIS_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(timer, nullptr);
  // At least one breach is required; how often the handle is reported is left open.
  EXPECT_GE(unknown.count(), 1);
}

TEST_F(TimerTest, ArmingAfterHaltIsACallAfterHalt) {
  Probe& p = NewTimer("p");
  adapter_.state = tavmodel::Adapter::State::Halted;
  {
    tavmodel::ExpectBreach late("state.call_after_halt");
    NdisSetTimerObject(p.timer, RelativeMs(1), 0, nullptr);
    EXPECT_EQ(late.count(), 1);
  }
  // The set may have armed the timer in spite of the breach. Cancelling leaves nothing waiting,
  // and restoring the state lets TearDown free the timer on an adapter that is not halted.
  NdisCancelTimerObject(p.timer);
  adapter_.state = tavmodel::Adapter::State::Created;
}

TEST_F(TimerTest, ResetForgetsTimersAndTheirExpiries) {
  Probe& p = NewTimer("p");
  // With a period of 1 ms, an expiry that survived the resets would be logged during the 10 ms
  // advance below.
  NdisSetTimerObject(p.timer, RelativeMs(1), 1, nullptr);
  tavmodel::detail::ResetTimers();
  tavmodel::detail::ResetClock();
  tavmodel::AdvanceMs(10);
  EXPECT_TRUE(Log().empty());
  EXPECT_EQ(tavmodel::PendingScheduled(), 0u);
  {
    tavmodel::ExpectBreach unknown("timer.unknown");
    // The handle is unknown after the reset, so the free is a breach. Free() also clears p.timer,
    // which keeps TearDown from using the handle again outside this scope.
    Free(p);
    EXPECT_EQ(unknown.count(), 1);
  }
  // Forgetting is not freeing: the counts are left for the adapter's own
  // reset; clear them so the fixture's leak check holds.
  adapter_.timers = 0;
  adapter_.armedTimers = 0;
}

}  // namespace
