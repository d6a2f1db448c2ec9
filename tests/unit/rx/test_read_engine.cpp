// The read engine: every free receive DBUF posted, the RxPend timer armed
// once, its ticks, and both ways it stops.
#include <atomic>
#include <chrono>
#include <thread>

#include "tests/unit/rx/rx_fixture.h"

namespace tavtest {
namespace {

using ReadEngineTest = RxTest;

TEST_F(ReadEngineTest, PostsEveryFreeDbufAndArmsTheTimerOnce) {
  SetDebugLevel(TAVO_DBG_INFO);
  TAVOMP_StartReads(adapter);

  ASSERT_EQ(lower.Count("WdmRead"), 64u);
  for (const FakeLower::Call& c : lower.CallsOf("WdmRead")) {
    EXPECT_EQ(c.args[1], adapter->RxBufferDataSize);
    // args[0] is the address handed to the lower driver, which must be aligned to eight bytes.
    EXPECT_EQ(c.args[0] % 8, 0u);
  }
  EXPECT_EQ(lower.postedReads.size(), 64u);
  EXPECT_EQ(adapter->buffersPending, 64u);
  EXPECT_EQ(RxPoolCount(), 0u);
  EXPECT_EQ(adapter->bRxTimerRunning, 1);
  // The one reference belongs to the running timer. It is taken when the timer is armed and
  // released by whoever stops it.
  EXPECT_EQ(adapter->DriverLockCount, 1u);
  EXPECT_EQ(ndis.armedTimers.load(), 1);
  EXPECT_EQ(LogCount(" TAVOMP_StartReads: start read timer"), 1u);

  // A completion re-posts its DBUF; the running timer is left alone.
  Receive({Frame(60)});
  EXPECT_EQ(lower.Count("WdmRead"), 65u);
  EXPECT_EQ(adapter->buffersPending, 64u);
  // Posting again must not take a second reference, since only one would be released when the
  // timer stops.
  EXPECT_EQ(adapter->DriverLockCount, 1u);
  EXPECT_EQ(LogCount(" TAVOMP_StartReads: start read timer"), 1u);
}

TEST_F(ReadEngineTest, InResetNothingIsPostedAndTheTimerStaysOff) {
  SetDebugLevel(TAVO_DBG_INFO);
  adapter->inReset = 1;
  TAVOMP_StartReads(adapter);
  EXPECT_EQ(lower.Count("WdmRead"), 0u);
  // The DBUFs stay in the pool, so a later call can still post them.
  EXPECT_EQ(RxPoolCount(), 64u);
  EXPECT_EQ(adapter->buffersPending, 0u);
  EXPECT_EQ(adapter->bRxTimerRunning, 0);
  EXPECT_EQ(LogCount(" TAVOMP_StartReads: NOT OPEN OR IN RESET"), 1u);
  adapter->inReset = 0;
}

TEST_F(ReadEngineTest, WhilePausingReadsArePostedButTheTimerIsNotArmed) {
  // isPausing holds back only the timer, whereas inReset above stops the posting as well.
  adapter->isPausing = 1;
  TAVOMP_StartReads(adapter);
  EXPECT_EQ(lower.Count("WdmRead"), 64u);
  EXPECT_EQ(adapter->bRxTimerRunning, 0);
  EXPECT_EQ(adapter->DriverLockCount, 0u);
  EXPECT_EQ(ndis.armedTimers.load(), 0);
}

TEST_F(ReadEngineTest, RefusedDriverLockLeavesTheTimerOff) {
  SetDebugLevel(TAVO_DBG_INFO);
  // A halting adapter refuses new driver lock references. The reference is needed before the timer
  // may run, so none is armed.
  adapter->isHalting = 1;
  TAVOMP_StartReads(adapter);
  EXPECT_EQ(adapter->bRxTimerRunning, 0);
  EXPECT_EQ(adapter->DriverLockCount, 0u);
  EXPECT_EQ(ndis.armedTimers.load(), 0);
  EXPECT_EQ(LogCount(" TAVOMP_StartReads: can't start read timer (inc driver "
                     "lock failed $c001000d)"),
            1u);

  // A later call, once allowed, arms it.
  adapter->isHalting = 0;
  // This works only because the refused attempt left bRxTimerRunning clear; had it been set, the
  // timer would be taken as running and never armed.
  TAVOMP_StartReads(adapter);
  EXPECT_EQ(adapter->bRxTimerRunning, 1);
  EXPECT_EQ(adapter->DriverLockCount, 1u);
}

TEST_F(ReadEngineTest, FirstTickAfterTenMillisecondsThenEveryMillisecond) {
  TAVOMP_StartReads(adapter);
  AdvanceMs(9);
  EXPECT_EQ(adapter->RxPendCounter, 0u);
  AdvanceMs(1);
  EXPECT_EQ(adapter->RxPendCounter, 1u);
  AdvanceMs(1);
  EXPECT_EQ(adapter->RxPendCounter, 2u);
  AdvanceMs(25);
  // 36 ms have passed: the first tick came at 10 ms and one followed for each of the next 26,
  // which makes 27.
  EXPECT_EQ(adapter->RxPendCounter, 27u);
  EXPECT_EQ(ndis.armedTimers.load(), 1);
  EXPECT_EQ(adapter->DriverLockCount, 1u);
}

TEST_F(ReadEngineTest, EveryTickRunsADeferredWorkPass) {
  TAVOMP_StartReads(adapter);
  AdvanceMs(10);
  // A completed transmit DBUF is recycled by the next tick's pass.
  PDBUF dbuf = TAVOMP_TakeTxDbuf(adapter);
  // Counted by hand because the DBUF was taken directly and the pass will count it down: 64
  // becomes 65 here and 64 again after the tick.
  TAVO_INTERLOCKED_INC(adapter, &adapter->buffersPending);
  TAVOMP_PutQeToChain(adapter, (PVOID*)&adapter->pTxDoneChain, dbuf);
  AdvanceMs(1);
  EXPECT_EQ(adapter->pTxDoneChain, nullptr);
  EXPECT_EQ(adapter->buffersPending, 64u);
}

TEST_F(ReadEngineTest, HaltingAloneStopsTheTimerAtItsNextTick) {
  SetDebugLevel(TAVO_DBG_INFO);
  TAVOMP_StartReads(adapter);
  AdvanceMs(10);
  adapter->isHalting = 1;
  AdvanceMs(1);
  // The tick at 11 ms still counts itself before it sees isHalting, so the counter ends at 2. That
  // tick clears the running mark and drops the reference without a call to
  // TAVOMP_Receive_StopTimer.
  EXPECT_EQ(adapter->RxPendCounter, 2u);
  EXPECT_EQ(adapter->bRxTimerRunning, 0);
  EXPECT_EQ(adapter->bRxTimerStop, 1);
  EXPECT_EQ(adapter->DriverLockCount, 0u);
  EXPECT_EQ(ndis.armedTimers.load(), 0);
  EXPECT_EQ(LogCount(" TAVOMP_Receive_RxPendTimer:  stopping."), 1u);
  AdvanceMs(5);
  EXPECT_EQ(adapter->RxPendCounter, 2u);
  adapter->isHalting = 0;
}

TEST_F(ReadEngineTest, StoppingAWaitingTimerCancelsItAndDropsTheReference) {
  SetDebugLevel(TAVO_DBG_INFO);
  TAVOMP_StartReads(adapter);
  AdvanceMs(12);
  TAVOMP_Receive_StopTimer(adapter);
  EXPECT_EQ(adapter->bRxTimerRunning, 0);
  EXPECT_EQ(adapter->DriverLockCount, 0u);
  EXPECT_EQ(ndis.armedTimers.load(), 0);
  EXPECT_EQ(LogCount(" TAVOMP_Receive_StopTimer:  now stopped."), 1u);
  AdvanceMs(5);
  // Ticks came at 10, 11 and 12 ms, and the cancelled timer adds none.
  EXPECT_EQ(adapter->RxPendCounter, 3u);

  // Stopping a stopped timer changes nothing.
  TAVOMP_Receive_StopTimer(adapter);
  // The count is unsigned, so releasing a second time would wrap it to a huge value instead of
  // failing quietly.
  EXPECT_EQ(adapter->DriverLockCount, 0u);
}

// Real time: the stop request arrives while the expiry is inside its
// deferred-work pass, so the cancel finds nothing waiting.
class StopDuringExpiryTest : public RxTest {
 protected:
  // Set in the constructor because it runs before SetUp, and put back in the destructor, after
  // TearDown, so the other tests keep the virtual clock that AdvanceMs moves.
  StopDuringExpiryTest() { tavmodel::SetClockMode(tavmodel::ClockMode::Real); }
  ~StopDuringExpiryTest() override {
    tavmodel::SetClockMode(tavmodel::ClockMode::Virtual);
  }

  // Runs in the deferred-work pass of a tick and holds it there until the test has asked for the
  // stop. The limit of 5000 sleeps, roughly five seconds, lets the pass end even if the test gives
  // up.
  static VOID Blocker(PADAPTER, PWORK_ITEM, PVOID context) {
    auto* self = static_cast<StopDuringExpiryTest*>(context);
    self->inside.store(true);
    for (int i = 0; i < 5000 && !self->stopped.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  template <typename F>
  static bool WaitFor(F done, int ms = 5000) {
    for (int i = 0; i < ms; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // One last look after the final sleep, so a condition met during that sleep is not reported as
    // a timeout.
    return done();
  }

  // A member, because the queue works with its address and the item must outlive the call that
  // queues it.
  WORK_ITEM item{};
  // Both flags are shared by the test's thread and the one running the expiry, hence the atomics.
  std::atomic<bool> inside{false};
  std::atomic<bool> stopped{false};
};

TEST_F(StopDuringExpiryTest, RunningExpiryDoesNotRearmAndReleasesOnce) {
  TAVOMP_StartReads(adapter);
  ASSERT_EQ(adapter->DriverLockCount, 1u);
  TAVONDIS_QueueWorkItem(adapter, &item, &Blocker, this);

  ASSERT_TRUE(WaitFor([&] { return inside.load(); }));
  TAVOMP_Receive_StopTimer(adapter);
  // The expiry still holds the reference; it lets it go itself.
  EXPECT_EQ(adapter->DriverLockCount, 1u);
  // Set only after the reference was checked; otherwise the expiry could finish first and the
  // count of 1 would depend on timing.
  stopped.store(true);

  ASSERT_TRUE(WaitFor([&] {
    // The expiry changes the count on another thread, so it is read under the adapter lock.
    TavoLockGuard guard(&adapter->Lock, &adapter->LockIrql);
    return adapter->DriverLockCount == 0;
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Two samples 20 ms apart, after 20 ms to settle. At one tick per millisecond a timer that had
  // been armed again would move the counter.
  ULONG ticks = adapter->RxPendCounter;
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(adapter->RxPendCounter, ticks);
  EXPECT_EQ(adapter->DriverLockCount, 0u);
  EXPECT_EQ(adapter->bRxTimerRunning, 0);
  EXPECT_EQ(adapter->bRxTimerStop, 1);
  EXPECT_EQ(ndis.armedTimers.load(), 0);
}

}  // namespace
}  // namespace tavtest
