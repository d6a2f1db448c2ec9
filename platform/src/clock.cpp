// The model's clock: one timeline of scheduled items behind two clocks.
//
// Virtual time (default) moves only when a thread advances it, sleeps or
// waits with a timeout; the items due by then run on that same thread in
// (due time, insertion) order. Real time follows a monotonic clock; a timer
// (DPC) thread runs timer expiries and a small worker pool runs the other
// items when they are due.
//
// Items are always taken off the timeline under the time lock and run
// without it, so an item may schedule, arm timers, set events or sleep.
#include <pthread.h>
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <thread>
#include <utility>
#include <vector>

#include "clock_internal.h"
#include "platform/explorer.h"
#include "platform/trace.h"

namespace tavmodel {
namespace {

// 2026-01-01 00:00:00 UTC in 100 ns units since 1601-01-01.
constexpr uint64_t kEpoch100ns = 134116992000000000ull;
constexpr int kWorkers = 3;
constexpr uint64_t kModeTick = UINT64_MAX;
// A real-mode thread whose next item is due this soon yields the processor
// until then rather than sleeping: Linux wakes a timed sleep tens of
// microseconds late, as long as the wait itself.
constexpr uint64_t kYieldWindowUs = 50;

struct Key {
  uint64_t due;
  uint64_t seq;
  bool operator<(const Key& o) const {
    return due != o.due ? due < o.due : seq < o.seq;
  }
};
struct Item {
  KIRQL irql;
  std::function<void()> fn;
};
using Queue = std::map<Key, Item>;
// Nodes of items that have left the timeline, kept for the next items: a
// timer re-armed every millisecond then costs no heap allocation.
constexpr size_t kSpareNodes = 64;

// The model's time state. Never destroyed: the timer and worker threads of
// a test that ends in real mode may still be running at process exit.
struct TimeState {
  std::mutex mu;
  Queue q[2];  // timeline lanes, indexed by detail::Lane
  std::vector<Queue::node_type> spare;  // empty nodes, at most kSpareNodes
  uint64_t seq = 0;
  int running = 0;  // items taken off the timeline and not finished
  // Real-mode threads of each lane: the lane's earliest item changed. One
  // thread is woken per change, not the pool, so that a hand-off costs one
  // wake-up.
  std::condition_variable laneCv[2];
  std::condition_variable stateCv;    // waiters: an item finished, event set
  int stateWaiters = 0;               // threads waiting on stateCv
  bool yielding[2] = {false, false};  // a lane's thread waits by yielding
  // Threads of each lane waiting for its earliest item's due time (timed
  // or yielding). Every one's deadline is at or before the earliest item's:
  // a new earliest item wakes one, an unscheduled one wakes all.
  int watching[2] = {0, 0};
  std::atomic<ClockMode> mode{ClockMode::Virtual};
  std::atomic<uint64_t> vnow{kEpoch100ns};
  // Real mode: system time = realBase + (steady now - steadyBaseNs).
  std::atomic<uint64_t> realBase{kEpoch100ns};
  std::atomic<int64_t> steadyBaseNs{0};
  std::vector<std::thread> threads;
  bool stop = false;
  // Timer tick in microseconds; kModeTick: 1 ms on the real clock, none
  // (exact expiries) on the virtual one.
  std::atomic<uint64_t> tickUs{kModeTick};
  std::mutex modeMu;  // serializes mode switches and thread start/stop
};
TimeState& S() {
  static TimeState* s = new TimeState;
  return *s;
}

thread_local bool t_modelThread = false;
// How late the host's scheduler woke the DPC thread for the timer expiry
// it is running, in 100 ns units; 0 outside one. The kernel runs a timer's
// DPC right at its tick, so a timer re-armed there counts as if the DPC had
// started on time: from the tick it expired at plus the time the DPC has run,
// not from the tick a late wake-up found, which would stretch every period by
// the delay. A wake-up more than kCatchUpTicks late is not made up, as a
// stalled kernel drops the ticks it missed.
thread_local uint64_t t_dpcLate = 0;
constexpr uint64_t kCatchUpTicks = 16;

int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

uint64_t RealNow() {
  int64_t elapsed = SteadyNs() - S().steadyBaseNs.load();
  return S().realBase.load() +
         static_cast<uint64_t>(std::max<int64_t>(elapsed / 100, 0));
}

std::chrono::steady_clock::time_point ToSteady(uint64_t due100ns) {
  // Clamped to about a day either way: "never" stays far off without
  // overflowing the nanosecond count.
  constexpr int64_t kLimit = int64_t{1} << 40;
  uint64_t base = S().realBase.load();
  int64_t offset100 =
      due100ns >= base
          ? static_cast<int64_t>(std::min<uint64_t>(due100ns - base, kLimit))
          : -static_cast<int64_t>(std::min<uint64_t>(base - due100ns, kLimit));
  return std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(S().steadyBaseNs.load() + offset100 * 100));
}

// The time between ticks too: what the timeline itself runs on.
uint64_t PreciseNow() {
  return S().mode.load() == ClockMode::Virtual ? S().vnow.load() : RealNow();
}

// The clock's tick in 100 ns units, 0 for none.
uint64_t Tick100ns() {
  uint64_t us = S().tickUs.load(std::memory_order_relaxed);
  if (us == kModeTick) us = S().mode.load() == ClockMode::Real ? 1000 : 0;
  return us * 10;
}

// How late an expiry due at `due` starts now, when it is to be made up.
uint64_t DpcLateness(uint64_t due) {
  const uint64_t now = PreciseNow();
  const uint64_t tick = Tick100ns();
  if (tick == 0 || due > now || now - due > kCatchUpTicks * tick) return 0;
  return now - due;
}

uint64_t SaturatingAdd(uint64_t a, uint64_t b) {
  return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

// Runs fn at irql on this thread and puts the thread's IRQL back.
void RunAt(KIRQL irql, const std::function<void()>& fn) {
  KIRQL old = KeGetCurrentIrql();
  if (irql > old) {
    KIRQL ignored;
    KeRaiseIrql(irql, &ignored);
  } else if (irql < old) {
    KeLowerIrql(irql);
  }
  fn();
  KIRQL now = KeGetCurrentIrql();
  if (now < old) {
    KIRQL ignored;
    KeRaiseIrql(old, &ignored);
  } else if (now > old) {
    KeLowerIrql(old);
  }
}

// Takes an item off its lane (with the time lock held), destroying its
// closure unless the caller has moved it out, and keeps the node for reuse.
void RemoveLocked(Queue& q, Queue::iterator it) {
  Queue::node_type node = q.extract(it);
  node.mapped().fn = nullptr;
  if (S().spare.size() < kSpareNodes) S().spare.push_back(std::move(node));
}

// Takes the earliest item due at or before `deadline` off either lane.
bool PopDueLocked(uint64_t deadline, Key* key, Item* item) {
  Queue* best = nullptr;
  for (Queue& q : S().q) {
    if (q.empty() || q.begin()->first.due > deadline) continue;
    if (best == nullptr || q.begin()->first < best->begin()->first) best = &q;
  }
  if (best == nullptr) return false;
  auto it = best->begin();
  *key = it->first;
  *item = std::move(it->second);
  RemoveLocked(*best, it);
  return true;
}

// Wakes the threads waiting on the time state, if any.
void NotifyStateWaitersLocked() {
  if (S().stateWaiters > 0) S().stateCv.notify_all();
}

// Waits on the time state's condition, counted so that a change nobody
// waits for costs no wake-up.
template <typename Wait>
auto WaitStateLocked(Wait wait) {
  ++S().stateWaiters;
  auto r = wait();
  --S().stateWaiters;
  return r;
}

void ThreadLoop(detail::Lane lane, uint32_t streamId) {
  t_modelThread = true;
  NameExplorerThread(streamId);
  const bool dpc = lane == detail::Lane::Dpc;
  trace::NameThread(dpc ? "DPC thread" : "worker thread");
  pthread_setname_np(pthread_self(), dpc ? "tav-dpc" : "tav-worker");
  // Items wait for their due time to the microsecond (a pipe's bus time is
  // tens of them); Linux's default timer slack would add up to 50 us to each.
  prctl(PR_SET_TIMERSLACK, 1000UL);
  Queue& q = S().q[static_cast<int>(lane)];
  std::condition_variable& cv = S().laneCv[static_cast<int>(lane)];
  std::unique_lock<std::mutex> lk(S().mu);
  for (;;) {
    if (!q.empty()) {
      auto it = q.begin();
      const uint64_t now = RealNow();
      if (it->first.due <= now) {
        const uint64_t due = it->first.due;
        Item item = std::move(it->second);
        RemoveLocked(q, it);
        // More is due already, or due later with no other thread watching
        // for it: another thread of the lane takes it while this one runs
        // its item (which may take as long as it likes).
        if (!q.empty() && (q.begin()->first.due <= now ||
                           S().watching[static_cast<int>(lane)] == 0)) {
          cv.notify_one();
        }
        ++S().running;
        lk.unlock();
        if (lane == detail::Lane::Worker) ExplorePoint(Point::Completion);
        if (lane == detail::Lane::Dpc) t_dpcLate = DpcLateness(due);
        RunAt(item.irql, item.fn);
        t_dpcLate = 0;
        item.fn = nullptr;  // the closure's captures die outside the lock
        lk.lock();
        --S().running;
        NotifyStateWaitersLocked();
        continue;
      }
      // What is due when asked to stop has run; later items stay on the
      // timeline for the virtual clock.
      if (S().stop) break;
      bool& yielding = S().yielding[static_cast<int>(lane)];
      if (!yielding && it->first.due - now <= kYieldWindowUs * 10) {
        // Due within microseconds (a pipe's bus time): a timed sleep would
        // wake later than that, so one thread of the lane yields until then
        // instead; the others sleep.
        yielding = true;
        ++S().watching[static_cast<int>(lane)];
        lk.unlock();
        std::this_thread::yield();
        lk.lock();
        --S().watching[static_cast<int>(lane)];
        yielding = false;
        continue;
      }
      ++S().watching[static_cast<int>(lane)];
      cv.wait_until(lk, ToSteady(it->first.due));
      --S().watching[static_cast<int>(lane)];
      continue;
    }
    if (S().stop) break;
    cv.wait(lk);
  }
}

void StartThreadsLocked() {
  {
    std::lock_guard<std::mutex> lk(S().mu);
    S().stop = false;
  }
  // Fixed choice streams for the explorer: the DPC thread is 10, the
  // workers 11 and up.
  S().threads.emplace_back(ThreadLoop, detail::Lane::Dpc, 10u);
  for (int i = 0; i < kWorkers; ++i) {
    S().threads.emplace_back(ThreadLoop, detail::Lane::Worker,
                             static_cast<uint32_t>(11 + i));
  }
}

void StopThreadsLocked() {
  {
    std::lock_guard<std::mutex> lk(S().mu);
    S().stop = true;
  }
  for (std::condition_variable& cv : S().laneCv) cv.notify_all();
  for (std::thread& t : S().threads) t.join();
  S().threads.clear();
}

bool SwitchAllowed(const char* what) {
  if (!t_modelThread) return true;
  ReportBreach("clock.mode_switch",
               "%s called on the model's own timer or worker thread", what);
  return false;
}

}  // namespace

namespace detail {

std::mutex& TimeMutex() { return S().mu; }

uint64_t ScheduleLocked(Lane lane, uint64_t due100ns, KIRQL irql,
                        std::function<void()> fn) {
  uint64_t seq = ++S().seq;
  Queue& q = S().q[static_cast<int>(lane)];
  if (S().spare.empty()) {
    q.emplace(Key{due100ns, seq}, Item{irql, std::move(fn)});
  } else {
    Queue::node_type node = std::move(S().spare.back());
    S().spare.pop_back();
    node.key() = Key{due100ns, seq};
    node.mapped().irql = irql;
    node.mapped().fn = std::move(fn);
    q.insert(std::move(node));
  }
  // Only a new earliest item changes when a waiting thread must wake; the
  // one that takes it wakes another when more is due.
  if (q.begin()->first.seq == seq) {
    S().laneCv[static_cast<int>(lane)].notify_one();
  }
  NotifyStateWaitersLocked();
  return seq;
}

bool UnscheduleLocked(Lane lane, uint64_t due100ns, uint64_t seq) {
  Queue& q = S().q[static_cast<int>(lane)];
  auto it = q.find(Key{due100ns, seq});
  if (it == q.end()) return false;
  RemoveLocked(q, it);
  // Threads recompute their wait; Drain may see the timeline empty now.
  S().laneCv[static_cast<int>(lane)].notify_all();
  NotifyStateWaitersLocked();
  return true;
}

bool TakeDueItem(uint64_t jump100ns, KIRQL* irql, std::function<void()>* fn) {
  std::lock_guard<std::mutex> lk(S().mu);
  Key key;
  Item item;
  if (!PopDueLocked(SaturatingAdd(S().vnow.load(), jump100ns), &key, &item)) {
    return false;
  }
  if (key.due > S().vnow.load()) S().vnow.store(key.due);
  ++S().running;
  *irql = item.irql;
  *fn = std::move(item.fn);
  return true;
}

void FinishTakenItem() {
  std::lock_guard<std::mutex> lk(S().mu);
  --S().running;
  NotifyStateWaitersLocked();
}

void RunAtIrql(KIRQL irql, const std::function<void()>& fn) { RunAt(irql, fn); }

void MarkModelThread() { t_modelThread = true; }

bool RunVirtualUntil(uint64_t deadline100ns, const std::function<bool()>& done,
                     bool moveClock) {
  FinishSecondContext();
  std::unique_lock<std::mutex> lk(S().mu);
  for (;;) {
    if (done && done()) return true;
    Key key;
    Item item;
    if (!PopDueLocked(deadline100ns, &key, &item)) break;
    if (key.due > S().vnow.load()) S().vnow.store(key.due);
    ++S().running;
    lk.unlock();
    RunAt(item.irql, item.fn);
    item.fn = nullptr;
    lk.lock();
    --S().running;
    NotifyStateWaitersLocked();
  }
  if (moveClock && deadline100ns > S().vnow.load())
    S().vnow.store(deadline100ns);
  return done && done();
}

bool WaitForState(const std::function<bool()>& done, uint64_t timeoutMs) {
  if (S().mode.load() == ClockMode::Virtual) FinishSecondContext();
  std::unique_lock<std::mutex> lk(S().mu);
  if (S().mode.load() == ClockMode::Virtual) {
    // Only an item running on another thread can still change anything.
    WaitStateLocked([&] {
      S().stateCv.wait(lk, [&] {
        return done() || S().running == 0 || !S().q[0].empty() ||
               !S().q[1].empty();
      });
      return true;
    });
    return done();
  }
  if (timeoutMs == 0) {
    WaitStateLocked([&] {
      S().stateCv.wait(lk, done);
      return true;
    });
    return true;
  }
  return WaitStateLocked([&] {
    return S().stateCv.wait_for(lk, std::chrono::milliseconds(timeoutMs), done);
  });
}

uint64_t TimerExpiry(int64_t dueTime) {
  // Now100ns is the last tick's time, so a relative time counts from it;
  // in a timer's DPC, from the tick the timer expired at.
  const uint64_t tick = Tick100ns();
  uint64_t now = PreciseNow() - t_dpcLate;
  if (tick != 0 && now >= kEpoch100ns) now -= (now - kEpoch100ns) % tick;
  uint64_t due = dueTime < 0
                     ? SaturatingAdd(now, static_cast<uint64_t>(-dueTime))
                     : std::max<uint64_t>(static_cast<uint64_t>(dueTime), now);
  if (tick != 0 && due >= kEpoch100ns) {
    const uint64_t past = (due - kEpoch100ns) % tick;
    if (past != 0) due = SaturatingAdd(due, tick - past);
  }
  return due;
}

int RunningItemsLocked() { return S().running; }

size_t ScheduledItemsLocked() { return S().q[0].size() + S().q[1].size(); }

void NotifyStateLocked() { NotifyStateWaitersLocked(); }

void ResetClock() {
  if (!SwitchAllowed("ResetModel")) return;
  std::lock_guard<std::mutex> mk(S().modeMu);
  if (!S().threads.empty()) StopThreadsLocked();
  Queue dropped[2];
  {
    std::lock_guard<std::mutex> lk(S().mu);
    for (int i = 0; i < 2; ++i) dropped[i].swap(S().q[i]);
    S().mode.store(ClockMode::Virtual);
    S().vnow.store(kEpoch100ns);
    S().realBase.store(kEpoch100ns);
  }
  S().tickUs.store(kModeTick);
  // Dropped closures are destroyed here, without the lock.
}

}  // namespace detail

void SetClockMode(ClockMode mode) {
  if (!SwitchAllowed("SetClockMode")) return;
  std::lock_guard<std::mutex> mk(S().modeMu);
  if (mode == S().mode.load()) return;
  detail::StopSecondContext();
  if (mode == ClockMode::Real) {
    {
      // Real time continues from the virtual now.
      std::lock_guard<std::mutex> lk(S().mu);
      S().realBase.store(S().vnow.load());
      S().steadyBaseNs.store(SteadyNs());
      S().mode.store(ClockMode::Real);
    }
    StartThreadsLocked();
  } else {
    StopThreadsLocked();
    {
      std::lock_guard<std::mutex> lk(S().mu);
      S().vnow.store(RealNow());
      S().mode.store(ClockMode::Virtual);
    }
    detail::ClockModeChanged();
  }
}

ClockMode GetClockMode() { return S().mode.load(); }

void SetTimerTickUs(uint64_t us) { S().tickUs.store(us); }

uint64_t Now100ns() {
  // The system time moves once a tick, as the kernel's does.
  const uint64_t now = PreciseNow();
  const uint64_t tick = Tick100ns();
  return tick != 0 && now >= kEpoch100ns ? now - (now - kEpoch100ns) % tick
                                         : now;
}

uint64_t NowMs() { return Now100ns() / 10000; }

uint64_t PreciseNow100ns() { return PreciseNow(); }

namespace detail {
uint64_t PreciseNowNs() {
  if (S().mode.load() == ClockMode::Virtual) return S().vnow.load() * 100;
  const int64_t elapsed = SteadyNs() - S().steadyBaseNs.load();
  return S().realBase.load() * 100 +
         static_cast<uint64_t>(std::max<int64_t>(elapsed, 0));
}
}  // namespace detail

void AdvanceUs(uint64_t us) {
  if (S().mode.load() == ClockMode::Real) {
    std::this_thread::sleep_for(std::chrono::microseconds(us));
    return;
  }
  detail::RunVirtualUntil(SaturatingAdd(S().vnow.load(), us * 10), nullptr,
                          true);
}

void AdvanceMs(uint64_t ms) { AdvanceUs(ms * 1000); }

void RunDue() {
  if (S().mode.load() == ClockMode::Real) return;
  detail::RunVirtualUntil(S().vnow.load(), nullptr, false);
}

void ScheduleAfterUs(uint64_t us, std::function<void()> fn, KIRQL irql) {
  std::lock_guard<std::mutex> lk(S().mu);
  detail::ScheduleLocked(detail::Lane::Worker,
                         SaturatingAdd(PreciseNow(), us * 10), irql,
                         std::move(fn));
}

void RunOnWorker(std::function<void()> fn) {
  ScheduleAfterUs(0, std::move(fn));
}

void Drain(uint64_t limitMs) {
  if (S().mode.load() == ClockMode::Virtual) {
    uint64_t deadline = SaturatingAdd(S().vnow.load(), limitMs * 10000);
    detail::RunVirtualUntil(deadline, nullptr, false);
    return;
  }
  // An item that drains waits for everything but itself.
  int self = t_modelThread ? 1 : 0;
  std::unique_lock<std::mutex> lk(S().mu);
  WaitStateLocked([&] {
    return S().stateCv.wait_for(lk, std::chrono::milliseconds(limitMs), [self] {
      return S().q[0].empty() && S().q[1].empty() && S().running <= self;
    });
  });
}

size_t PendingScheduled() {
  std::lock_guard<std::mutex> lk(S().mu);
  return detail::ScheduledItemsLocked();
}

}  // namespace tavmodel
