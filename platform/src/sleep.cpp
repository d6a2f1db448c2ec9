// Sleeps and the system time. A virtual sleep advances the clock by the
// interval and runs, on the sleeping thread, every item that falls due.
#include <algorithm>
#include <chrono>
#include <thread>

#include "clock_internal.h"
#include "platform/entry_scope.h"

namespace {

void SleepUntil(uint64_t wake100ns) {
  tavmodel::detail::WaitNote note("sleeping", nullptr);
  if (tavmodel::GetClockMode() == tavmodel::ClockMode::Real) {
    uint64_t now = tavmodel::Now100ns();
    if (wake100ns > now) {
      // Bounded (about a day) so the nanosecond count cannot overflow.
      uint64_t span = std::min<uint64_t>(wake100ns - now, uint64_t{1} << 40);
      std::this_thread::sleep_for(
          std::chrono::nanoseconds(static_cast<int64_t>(span) * 100));
    }
    return;
  }
  tavmodel::detail::RunVirtualUntil(wake100ns, nullptr, true);
}

}  // namespace

extern "C" {

// Each thread reads its own copy of the field, filled from the clock just
// before the read, so readers never race. The page's start is only an
// address to add the field's offset to.
ULONG_PTR TavModelSharedUserData(VOID) {
  alignas(8) static thread_local LONGLONG systemTime;
  systemTime = static_cast<LONGLONG>(tavmodel::Now100ns());
  return reinterpret_cast<ULONG_PTR>(&systemTime) - 0x14;
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                PLARGE_INTEGER Interval) {
  (void)WaitMode;
  (void)Alertable;
  tavmodel::CheckPassive("KeDelayExecutionThread");
  tavmodel::CheckNoLockHeld("KeDelayExecutionThread");
  uint64_t now = tavmodel::Now100ns();
  LONGLONG v = Interval->QuadPart;
  // Negative: relative to now; positive: an absolute system time.
  uint64_t wake =
      v < 0 ? now + static_cast<uint64_t>(-v) : static_cast<uint64_t>(v);
  SleepUntil(wake);
  return STATUS_SUCCESS;
}

VOID NdisMSleep(ULONG MicrosecondsToSleep) {
  tavmodel::CheckPassive("NdisMSleep");
  tavmodel::CheckNoLockHeld("NdisMSleep");
  SleepUntil(tavmodel::Now100ns() +
             static_cast<uint64_t>(MicrosecondsToSleep) * 10);
}

}  // extern "C"
