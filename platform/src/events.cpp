// NDIS events. The signal state lives in the caller's KEVENT and is
// accessed atomically; waits block on the time lock's state condition, which
// every set notifies. In virtual time a wait with a timeout advances the
// clock, running what falls due, until the event is set or the time is up.
#include <cstdint>
#include <functional>
#include <mutex>

#include "clock_internal.h"
#include "platform/entry_scope.h"
#include "platform/model.h"

namespace {

std::mutex& HookMutex() {
  static std::mutex mu;
  return mu;
}
std::function<void(PNDIS_EVENT)>& SignalHook() {
  static std::function<void(PNDIS_EVENT)> hook;
  return hook;
}

// An event NdisInitializeEvent has seen is a notification event of
// KEVENT's size whose wait list is linked to itself, as KeInitializeEvent
// leaves it; zeroed or stale memory is not.
constexpr UCHAR kEventSize = sizeof(KEVENT) / sizeof(LONG);
// The wait-list link of an event in a block the pool has freed (its 0xDD
// fill).
constexpr uintptr_t kFreedLink = static_cast<uintptr_t>(0xDDDDDDDDDDDDDDDDull);

bool CheckInitialized(PNDIS_EVENT e, const char* call) {
  PLIST_ENTRY head = e != nullptr ? &e->Event.Header.WaitListHead : nullptr;
  PLIST_ENTRY link =
      head != nullptr ? __atomic_load_n(&head->Flink, __ATOMIC_ACQUIRE)
                      : nullptr;
  if (link != nullptr && link == head &&
      e->Event.Header.Type == NotificationEvent &&
      e->Event.Header.Size == kEventSize) {
    return true;
  }
  if (reinterpret_cast<uintptr_t>(link) == kFreedLink) {
    // On Windows the call writes into memory someone else may own by now.
    tavmodel::ReportBreach("memory.use_after_free",
                           "%s: event %p lies in freed memory: the block that "
                           "held it was freed while this thread still used it",
                           call, static_cast<void*>(e));
    return false;
  }
  tavmodel::ReportBreach("event.uninitialized",
                         "%s: event %p was not initialized", call,
                         static_cast<void*>(e));
  return false;
}

bool IsSet(PNDIS_EVENT e) {
  return __atomic_load_n(&e->Event.Header.SignalState, __ATOMIC_ACQUIRE) != 0;
}

}  // namespace

extern "C" {

VOID NdisInitializeEvent(PNDIS_EVENT Event) {
  tavmodel::CheckNoLockHeld("NdisInitializeEvent");
  DISPATCHER_HEADER& h = Event->Event.Header;
  h.Type = NotificationEvent;
  h.Signalling = 0;
  h.Size = kEventSize;
  h.Reserved1 = 0;
  __atomic_store_n(&h.SignalState, 0, __ATOMIC_RELEASE);
  h.WaitListHead.Blink = &h.WaitListHead;
  // The self link last: it is what marks the event initialized.
  __atomic_store_n(&h.WaitListHead.Flink, &h.WaitListHead, __ATOMIC_RELEASE);
}

// The one NDIS call the driver may make with a spin lock held (the driver
// lock's last release signals halt under the adapter Lock): it is legal at
// DISPATCH_LEVEL, never waits and cannot call back into the driver. Every
// other NDIS entry checks CheckNoLockHeld.
VOID NdisSetEvent(PNDIS_EVENT Event) {
  std::function<void(PNDIS_EVENT)> hook;
  {
    std::lock_guard<std::mutex> g(HookMutex());
    hook = SignalHook();
  }
  if (hook) hook(Event);
  tavmodel::detail::ExploreSignal(Event, tavmodel::HeldSpinLocks());
  if (!CheckInitialized(Event, "NdisSetEvent")) return;
  std::lock_guard<std::mutex> lk(tavmodel::detail::TimeMutex());
  __atomic_store_n(&Event->Event.Header.SignalState, 1, __ATOMIC_RELEASE);
  tavmodel::detail::NotifyStateLocked();
}

VOID NdisResetEvent(PNDIS_EVENT Event) {
  tavmodel::CheckNoLockHeld("NdisResetEvent");
  if (!CheckInitialized(Event, "NdisResetEvent")) return;
  std::lock_guard<std::mutex> lk(tavmodel::detail::TimeMutex());
  __atomic_store_n(&Event->Event.Header.SignalState, 0, __ATOMIC_RELEASE);
}

BOOLEAN NdisWaitEvent(PNDIS_EVENT Event, UINT MsToWait) {
  tavmodel::CheckPassive("NdisWaitEvent");
  tavmodel::CheckNoLockHeld("NdisWaitEvent");
  if (!CheckInitialized(Event, "NdisWaitEvent")) return FALSE;
  tavmodel::detail::WaitNote note("waiting on event", Event);
  auto isSet = [Event] { return IsSet(Event); };
  if (tavmodel::GetClockMode() == tavmodel::ClockMode::Real) {
    tavmodel::detail::NoteHaltWait(Event, MsToWait != 0);
    const bool set = tavmodel::detail::WaitForState(isSet, MsToWait);
    tavmodel::detail::NoteHaltWait(nullptr);
    return set ? TRUE : FALSE;
  }
  if (IsSet(Event)) return TRUE;
  if (MsToWait != 0) {
    uint64_t deadline =
        tavmodel::Now100ns() + static_cast<uint64_t>(MsToWait) * 10000;
    return tavmodel::detail::RunVirtualUntil(deadline, isSet, true) ? TRUE
                                                                    : FALSE;
  }
  // Unbounded: run the timeline until the event is set. With nothing left
  // to run and no item running elsewhere, nothing can ever set it.
  for (;;) {
    if (tavmodel::detail::RunVirtualUntil(UINT64_MAX, isSet, false)) {
      return TRUE;
    }
    if (tavmodel::detail::WaitForState(isSet, 0)) return TRUE;
    {
      std::lock_guard<std::mutex> lk(tavmodel::detail::TimeMutex());
      if (tavmodel::detail::ScheduledItemsLocked() != 0 ||
          tavmodel::detail::RunningItemsLocked() != 0) {
        continue;
      }
    }
    tavmodel::ReportBreach(
        "wait.deadlock",
        "NdisWaitEvent: event %p is not set and nothing is left scheduled "
        "to set it",
        static_cast<void*>(Event));
    return FALSE;
  }
}

}  // extern "C"

namespace tavmodel {

void SetEventSignalHook(std::function<void(PNDIS_EVENT)> hook) {
  std::lock_guard<std::mutex> g(HookMutex());
  SignalHook() = std::move(hook);
}

}  // namespace tavmodel
