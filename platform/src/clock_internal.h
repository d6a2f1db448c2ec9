// Timeline internals shared by clock.cpp, timers.cpp, events.cpp and
// sleep.cpp.
#pragma once

#include <functional>
#include <mutex>

#include "internal.h"

namespace tavmodel::detail {

// The clock in use, between ticks too, in nanoseconds of system time (the
// trace's clock).
uint64_t PreciseNowNs();

// The time lock guards the timeline, the timer objects and event waits.
std::mutex& TimeMutex();

// Where a scheduled item runs in real mode: the timer (DPC) thread or the
// worker pool. Virtual mode merges both lanes into one timeline.
enum class Lane { Dpc = 0, Worker = 1 };

// With the time lock held: puts fn on the timeline at due100ns (system
// time) and returns its sequence number, unique for the process's life.
uint64_t ScheduleLocked(Lane lane, uint64_t due100ns, KIRQL irql,
                        std::function<void()> fn);
// With the time lock held: removes the item if it has not been taken yet.
// Its closure is destroyed under the lock, so it must capture only plain
// values.
bool UnscheduleLocked(Lane lane, uint64_t due100ns, uint64_t seq);

// Virtual mode: runs the items due up to deadline100ns on this thread, in
// order, stopping early once done() (checked under the time lock) is true.
// moveClock leaves the clock at the deadline when it is reached. Returns
// done() (false when done is empty).
bool RunVirtualUntil(uint64_t deadline100ns, const std::function<bool()>& done,
                     bool moveClock);

// Blocks until done() (checked under the time lock). Real mode: bounded by
// timeoutMs unless it is 0. Virtual mode: returns as soon as nothing runs on
// another thread or something is scheduled, since only then can the caller
// make progress by itself. Returns done().
bool WaitForState(const std::function<bool()>& done, uint64_t timeoutMs);

// Where a timer armed now with a kernel due time (negative: relative, in
// 100 ns units; otherwise absolute system time) expires. On a clock with a
// tick (SetTimerTickUs) the system time moves once a tick, so a relative
// time counts from the last tick, and the expiry falls on the first tick at
// or after the due time: a timer re-armed from its own expiry keeps the
// tick's period exactly, whatever its callback and wake-up cost.
uint64_t TimerExpiry(int64_t dueTime);

// With the time lock held: items taken off the timeline and still running,
// and items on the timeline.
int RunningItemsLocked();
size_t ScheduledItemsLocked();
// With the time lock held: wakes WaitForState callers after a change to
// what their done() reads.
void NotifyStateLocked();

// The second context (explorer.cpp) takes items off the timeline and runs
// them on its own thread. TakeDueItem takes the earliest item due within
// jump100ns of now, moving virtual time to it, and counts it as running;
// FinishTakenItem ends that count.
bool TakeDueItem(uint64_t jump100ns, KIRQL* irql, std::function<void()>* fn);
void FinishTakenItem();
// Runs fn at irql on this thread and puts the thread's IRQL back.
void RunAtIrql(KIRQL irql, const std::function<void()>& fn);
// The calling thread is one of the model's own (no mode switch from it).
void MarkModelThread();
// On the owner of the second context: lets a paused item run to its end
// (before the owner blocks or moves time itself).
void FinishSecondContext();
// Stops the second context's thread after its item has finished.
void StopSecondContext();
// After a mode switch: the second context runs again on the virtual clock.
void ClockModeChanged();
// Spin-lock wait hook: the holder may be the other context.
void ExploreSpin();
// Seed off, second context stopped (ResetModel).
void ResetExplorer();

}  // namespace tavmodel::detail
