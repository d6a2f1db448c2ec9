// NDIS timer objects. An armed timer is one expiry item on the timeline's
// DPC lane; its state changes only under the time lock, so a cancel and a
// starting expiry cannot both win, and the adapter's armedTimers count is
// exact at every moment.
#include <algorithm>
#include <thread>
#include <unordered_set>

#include "clock_internal.h"
#include "platform/entry_scope.h"
#include "platform/trace.h"

namespace tavmodel {
namespace {

struct TimerRecord {
  // The owner is looked up by handle for every count change: a timer can
  // outlive its adapter object when the driver leaks it.
  NDIS_HANDLE owner = nullptr;
  PNDIS_TIMER_FUNCTION function = nullptr;
  PVOID context = nullptr;
  ULONG tag = 0;
  LONG periodMs = 0;
  bool armed = false;      // waiting on the timeline
  uint64_t due = 0;        // of the armed expiry
  uint64_t seq = 0;        // timeline sequence of the armed expiry
  uint64_t arming = 0;     // which arming the armed expiry belongs to
  int running = 0;         // callbacks in progress
  bool forgotten = false;  // freed or reset while a callback ran
  bool freeing = false;    // NdisFreeTimerObject has begun
};

// Live timer objects; a pointer from the driver or from an expiry is looked
// up here before it is followed.
// Never destroyed, like the timeline whose expiries point here.
std::unordered_set<TimerRecord*>& g_timers =
    *new std::unordered_set<TimerRecord*>;
// Numbers every arming, so a stale expiry never matches a later one, even
// one of a new object at a recycled address.
uint64_t g_armings = 0;
// Timer functions running on any thread, and on this one (a function that
// frees or flushes from inside itself does not wait for itself).
int g_callbacksRunning = 0;
thread_local int t_inCallback = 0;
thread_local const TimerRecord* t_runningTimer = nullptr;

void Fire(TimerRecord* t, uint64_t arming);

void CountArmed(TimerRecord* t, int delta) {
  if (Adapter* a = detail::LookupAdapter(t->owner)) a->armedTimers += delta;
}
void CountTimers(TimerRecord* t, int delta) {
  if (Adapter* a = detail::LookupAdapter(t->owner)) a->timers += delta;
}

void ArmLocked(TimerRecord* t, uint64_t due) {
  uint64_t arming = ++g_armings;
  t->armed = true;
  t->due = due;
  t->arming = arming;
  t->seq = detail::ScheduleLocked(detail::Lane::Dpc, due, DISPATCH_LEVEL,
                                  [t, arming] { Fire(t, arming); });
}

// Takes an armed timer off the timeline. The expiry may already be taken off
// by a thread that has not reached Fire yet; Fire then finds it disarmed.
void DisarmLocked(TimerRecord* t) {
  detail::UnscheduleLocked(detail::Lane::Dpc, t->due, t->seq);
  t->armed = false;
}

// The timer function's trace event: its name when the OS side gave one.
void DescribeTimer(trace::Span& span, const TimerRecord* t,
                   PNDIS_TIMER_FUNCTION function, PVOID context) {
  const void* fn = reinterpret_cast<const void*>(function);
  const char* name = trace::FunctionName(fn);
  if (name != nullptr) span.Rename(name);
  span.args()
      .Str("function", name != nullptr ? name : "")
      .Ptr("address", fn)
      .Ptr("timer", t)
      .Ptr("context", context)
      .Str("tag", detail::TagText(t->tag))
      .Int("period_ms", t->periodMs)
      .Uint("irql", detail::t_thread.irql);
}

// Runs as the expiry item, at DISPATCH_LEVEL, without the time lock.
void Fire(TimerRecord* t, uint64_t arming) {
  PNDIS_TIMER_FUNCTION function;
  PVOID context;
  {
    std::lock_guard<std::mutex> lk(detail::TimeMutex());
    if (g_timers.count(t) == 0 || !t->armed || t->arming != arming) return;
    t->armed = false;
    CountArmed(t, -1);
    if (t->periodMs > 0) {
      // A periodic timer is waiting again while its function runs.
      ArmLocked(t, t->due + static_cast<uint64_t>(t->periodMs) * 10000);
      CountArmed(t, +1);
    }
    ++t->running;
    ++g_callbacksRunning;
    function = t->function;
    context = t->context;
  }
  ExplorePoint(Point::TimerExpiry);
  const TimerRecord* outer = t_runningTimer;
  t_runningTimer = t;
  ++t_inCallback;
  {
    detail::CallbackMark mark;
    trace::Span span(trace::kTimer, "timer DPC");
    if (span.on()) [[unlikely]]
      DescribeTimer(span, t, function, context);
    function(nullptr, context, nullptr, nullptr);
  }
  --t_inCallback;
  t_runningTimer = outer;
  detail::NoteTimerFunctionDone();
  std::lock_guard<std::mutex> lk(detail::TimeMutex());
  --t->running;
  --g_callbacksRunning;
  if (t->forgotten && t->running == 0) delete t;
  detail::NotifyStateLocked();
}

TimerRecord* LookupLocked(NDIS_HANDLE h) {
  auto* t = static_cast<TimerRecord*>(h);
  return h != nullptr && g_timers.count(t) != 0 ? t : nullptr;
}

// Reported after the time lock is dropped: the breach hook may do anything.
void ReportUnknown(const char* call, NDIS_HANDLE h) {
  ReportBreach("timer.unknown", "%s: %p is not a timer object", call, h);
}

}  // namespace

namespace detail {

bool InTimerFunction() { return t_inCallback > 0; }

bool TimerFunctionsPending() {
  std::lock_guard<std::mutex> lk(TimeMutex());
  if (g_callbacksRunning > 0) return true;
  return std::any_of(g_timers.begin(), g_timers.end(),
                     [](const TimerRecord* t) { return t->armed; });
}

void ResetTimers() {
  std::lock_guard<std::mutex> lk(TimeMutex());
  for (TimerRecord* t : g_timers) {
    if (t->armed) UnscheduleLocked(Lane::Dpc, t->due, t->seq);
    if (t->running > 0) {
      t->forgotten = true;  // the running callback's Fire deletes it
    } else {
      delete t;
    }
  }
  g_timers.clear();
  g_callbacksRunning = 0;
}

}  // namespace detail
}  // namespace tavmodel

using tavmodel::Adapter;
using tavmodel::ReportBreach;
using tavmodel::TimerRecord;

extern "C" {

NDIS_STATUS NdisAllocateTimerObject(
    NDIS_HANDLE NdisHandle, PNDIS_TIMER_CHARACTERISTICS TimerCharacteristics,
    PNDIS_HANDLE pTimerObject) {
  tavmodel::CheckNoLockHeld("NdisAllocateTimerObject");
  if (pTimerObject == nullptr) {
    ReportBreach("timer.characteristics",
                 "NdisAllocateTimerObject: no place for the timer handle");
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  *pTimerObject = nullptr;
  const NDIS_TIMER_CHARACTERISTICS* c = TimerCharacteristics;
  if (c == nullptr ||
      c->Header.Type != NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS ||
      c->Header.Revision != NDIS_TIMER_CHARACTERISTICS_REVISION_1 ||
      c->Header.Size != NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1 ||
      c->AllocationTag == 0 || c->TimerFunction == nullptr) {
    if (c == nullptr) {
      ReportBreach("timer.characteristics",
                   "NdisAllocateTimerObject: no characteristics");
    } else {
      ReportBreach("timer.characteristics",
                   "NdisAllocateTimerObject: header type 0x%x revision %u "
                   "size %u, tag 0x%08x, function %p",
                   c->Header.Type, c->Header.Revision, c->Header.Size,
                   c->AllocationTag, reinterpret_cast<void*>(c->TimerFunction));
    }
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  Adapter* adapter = Adapter::FromHandle(NdisHandle);
  if (adapter == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
  tavmodel::CheckAdapterAlive(adapter, "NdisAllocateTimerObject");

  auto* t = new TimerRecord;
  t->owner = NdisHandle;
  t->function = c->TimerFunction;
  t->context = c->FunctionContext;
  t->tag = c->AllocationTag;
  {
    std::lock_guard<std::mutex> lk(tavmodel::detail::TimeMutex());
    tavmodel::g_timers.insert(t);
    adapter->timers.fetch_add(1);
  }
  *pTimerObject = static_cast<NDIS_HANDLE>(t);
  return NDIS_STATUS_SUCCESS;
}

BOOLEAN NdisSetTimerObject(NDIS_HANDLE TimerObject, LARGE_INTEGER DueTime,
                           LONG MillisecondsPeriod, PVOID FunctionContext) {
  tavmodel::CheckNoLockHeld("NdisSetTimerObject");
  NDIS_HANDLE owner;
  BOOLEAN wasWaiting;
  {
    std::unique_lock<std::mutex> lk(tavmodel::detail::TimeMutex());
    TimerRecord* t = tavmodel::LookupLocked(TimerObject);
    owner = t != nullptr ? t->owner : nullptr;
  }
  // Checked before arming: once the timer is armed a cancel on another
  // thread may let halt finish, and this call must touch nothing after that,
  // as the kernel's own timer call does not.
  if (owner != nullptr) {
    if (Adapter* adapter = tavmodel::detail::LookupAdapter(owner)) {
      tavmodel::CheckAdapterAlive(adapter, "NdisSetTimerObject");
    }
  }
  {
    std::unique_lock<std::mutex> lk(tavmodel::detail::TimeMutex());
    TimerRecord* t = tavmodel::LookupLocked(TimerObject);
    if (t == nullptr) {
      lk.unlock();
      tavmodel::ReportUnknown("NdisSetTimerObject", TimerObject);
      return FALSE;
    }
    if (t->freeing) {
      lk.unlock();
      ReportBreach("timer.armed_while_freed",
                   "NdisSetTimerObject: timer %p is being freed by "
                   "NdisFreeTimerObject on another thread",
                   TimerObject);
      return FALSE;
    }
    uint64_t due = tavmodel::detail::TimerExpiry(DueTime.QuadPart);
    wasWaiting = t->armed ? TRUE : FALSE;
    if (t->armed) {
      tavmodel::DisarmLocked(t);
    } else {
      tavmodel::CountArmed(t, +1);
    }
    if (FunctionContext != nullptr) t->context = FunctionContext;
    t->periodMs = MillisecondsPeriod > 0 ? MillisecondsPeriod : 0;
    tavmodel::ArmLocked(t, due);
  }
  return wasWaiting;
}

BOOLEAN NdisCancelTimerObject(NDIS_HANDLE TimerObject) {
  tavmodel::CheckNoLockHeld("NdisCancelTimerObject");
  std::unique_lock<std::mutex> lk(tavmodel::detail::TimeMutex());
  TimerRecord* t = tavmodel::LookupLocked(TimerObject);
  if (t == nullptr) {
    lk.unlock();
    tavmodel::ReportUnknown("NdisCancelTimerObject", TimerObject);
    return FALSE;
  }
  if (!t->armed) return FALSE;
  tavmodel::DisarmLocked(t);
  tavmodel::CountArmed(t, -1);
  return TRUE;
}

VOID NdisFreeTimerObject(NDIS_HANDLE TimerObject) {
  tavmodel::CheckNoLockHeld("NdisFreeTimerObject");
  // The free takes two steps, as the kernel's does: a set or a callback that
  // races it lands in between and is caught rather than lost.
  bool running;
  {
    std::unique_lock<std::mutex> lk(tavmodel::detail::TimeMutex());
    TimerRecord* t = tavmodel::LookupLocked(TimerObject);
    if (t == nullptr || t->freeing) {
      lk.unlock();
      tavmodel::ReportUnknown("NdisFreeTimerObject", TimerObject);
      return;
    }
    t->freeing = true;
    running = t->running > (tavmodel::t_runningTimer == t ? 1 : 0);
  }
  if (running) {
    ReportBreach("timer.freed_running",
                 "NdisFreeTimerObject: the function of timer %p is still "
                 "running on another processor (cancel, then "
                 "KeFlushQueuedDpcs, before the free)",
                 TimerObject);
  }
  tavmodel::ExplorePoint(tavmodel::Point::TimerExpiry);
  bool wasArmed;
  {
    std::unique_lock<std::mutex> lk(tavmodel::detail::TimeMutex());
    TimerRecord* t = tavmodel::LookupLocked(TimerObject);
    if (t == nullptr) return;  // the model was reset meanwhile
    wasArmed = t->armed;
    if (t->armed) {
      tavmodel::DisarmLocked(t);
      tavmodel::CountArmed(t, -1);
    }
    tavmodel::CountTimers(t, -1);
    tavmodel::g_timers.erase(t);
    if (t->running > 0) {
      t->forgotten = true;
    } else {
      delete t;
    }
  }
  if (wasArmed) {
    ReportBreach("timer.freed_armed",
                 "NdisFreeTimerObject: timer %p is still armed (cancelled)",
                 TimerObject);
  }
}

VOID KeFlushQueuedDpcs(void) {
  tavmodel::CheckPassive("KeFlushQueuedDpcs");
  tavmodel::CheckNoLockHeld("KeFlushQueuedDpcs");
  const int self = tavmodel::t_inCallback;
  auto done = [self] { return tavmodel::g_callbacksRunning <= self; };
  tavmodel::detail::NoteHaltFlush(true);
  tavmodel::detail::WaitNote note("waiting for the timer functions", nullptr);
  while (!tavmodel::detail::WaitForState(done, 0)) {
    std::this_thread::yield();
  }
  tavmodel::detail::NoteHaltFlush(false);
}

}  // extern "C"
