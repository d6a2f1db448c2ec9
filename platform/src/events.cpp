// NDIS events. The signalled flag lives in the caller's NDIS_EVENT and is
// accessed atomically; waits block on the time lock's state condition, which
// every set notifies. In virtual time a wait with a timeout advances the
// clock, running what falls due, until the event is set or the time is up.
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

// Marks an event NdisInitializeEvent has seen; anything else (zeroed or
// stale memory) is uninitialized.
constexpr LONG kInitialized = 0x544e5645;  // 'EVNT'
// The word of an event in a block the pool has freed (its 0xDD fill).
constexpr LONG kFreedWord = static_cast<LONG>(0xDDDDDDDDu);

bool CheckInitialized(PNDIS_EVENT e, const char* call) {
  const LONG word =
      e != nullptr ? __atomic_load_n(&e->Initialized, __ATOMIC_ACQUIRE) : 0;
  if (word == kInitialized) return true;
  if (word == kFreedWord) {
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
  return __atomic_load_n(&e->Signalled, __ATOMIC_ACQUIRE) != 0;
}

}  // namespace

extern "C" {

VOID NdisInitializeEvent(PNDIS_EVENT Event) {
  tavmodel::CheckNoLockHeld("NdisInitializeEvent");
  __atomic_store_n(&Event->Signalled, 0, __ATOMIC_RELEASE);
  Event->ModelReserved[0] = nullptr;
  Event->ModelReserved[1] = nullptr;
  __atomic_store_n(&Event->Initialized, kInitialized, __ATOMIC_RELEASE);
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
  __atomic_store_n(&Event->Signalled, 1, __ATOMIC_RELEASE);
  tavmodel::detail::NotifyStateLocked();
}

VOID NdisResetEvent(PNDIS_EVENT Event) {
  tavmodel::CheckNoLockHeld("NdisResetEvent");
  if (!CheckInitialized(Event, "NdisResetEvent")) return;
  std::lock_guard<std::mutex> lk(tavmodel::detail::TimeMutex());
  __atomic_store_n(&Event->Signalled, 0, __ATOMIC_RELEASE);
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
