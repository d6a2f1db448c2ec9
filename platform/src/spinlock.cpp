// Spin locks. The lock word holds the owner's per-thread token (never 0), so
// re-acquisition and releases by a non-owner are seen from the word alone.
// The word is changed only with atomic builtins so that the thread sanitizer
// sees the acquire/release pairing.
#include <atomic>
#include <thread>

#include "clock_internal.h"

namespace tavmodel {

namespace {

std::atomic<ULONG_PTR> g_nextToken{1};
thread_local ULONG_PTR t_token = 0;
thread_local int t_held = 0;

// The word of a lock in a freed block: the freed fill, never a token.
constexpr ULONG_PTR kFreedLockWord =
    static_cast<ULONG_PTR>(0xDDDDDDDDDDDDDDDDull);

ULONG_PTR MyToken() {
  if (t_token == 0) t_token = g_nextToken.fetch_add(2);  // odd, never 0
  return t_token;
}

}  // namespace

int HeldSpinLocks() { return t_held; }

void CheckNoLockHeld(const char* call) {
  if (t_held > 0) {
    ReportBreach("lock.held_across_ndis",
                 "%s called while the caller holds %d spin lock(s)", call,
                 t_held);
  }
}

namespace detail {
void ResetThreadState() {
  ResetThreadIrql();
  t_held = 0;
}
}  // namespace detail

}  // namespace tavmodel

extern "C" {

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
  if (SpinLock == nullptr) {
    tavmodel::ReportBreach("lock.null", "KeInitializeSpinLock(NULL)");
    return;
  }
  __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
}

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
  using namespace tavmodel;
  KIRQL old = KeGetCurrentIrql();
  if (SpinLock == nullptr) {
    ReportBreach("lock.null", "KeAcquireSpinLockRaiseToDpc(NULL)");
    return old;
  }
  detail::CheckAtMostDispatch("KeAcquireSpinLockRaiseToDpc");
  ExplorePoint(Point::LockAcquire);
  ULONG_PTR me = MyToken();
  if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) == me) {
    // On a real machine this spins forever; report instead of hanging.
    ReportBreach("lock.recursive",
                 "spin lock %p acquired again by the thread that holds it",
                 static_cast<void*>(SpinLock));
    return old;
  }
  if (t_held > 0) {
    ReportBreach("lock.two_held",
                 "spin lock %p acquired while the thread already holds %d "
                 "spin lock(s)",
                 static_cast<void*>(SpinLock), t_held);
  }
  if (old < DISPATCH_LEVEL) {
    KIRQL ignored;
    KeRaiseIrql(DISPATCH_LEVEL, &ignored);
  }
  for (;;) {
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(SpinLock, &expected, me, false,
                                    __ATOMIC_ACQUIRE, __ATOMIC_RELAXED)) {
      break;
    }
    if (expected == kFreedLockWord) {
      // No thread's token: the lock lies in a block that was freed (the
      // model fills freed memory with 0xDD). On Windows the access faults;
      // spinning here would only hang the run.
      ReportFatalBreach("lock.in_freed_memory",
                        "spin lock %p lies in freed memory: the block that "
                        "held it was freed while this thread still used it",
                        static_cast<void*>(SpinLock));
      if (old < DISPATCH_LEVEL) KeLowerIrql(old);
      return old;
    }
    detail::ExploreSpin();
    std::this_thread::yield();
  }
  ++t_held;
  return old;
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  using namespace tavmodel;
  if (SpinLock == nullptr) {
    ReportBreach("lock.null", "KeReleaseSpinLock(NULL)");
    return;
  }
  ULONG_PTR me = MyToken();
  ULONG_PTR word = __atomic_load_n(SpinLock, __ATOMIC_RELAXED);
  if (word != me) {
    ReportBreach("lock.not_held",
                 "spin lock %p released by a thread that does not hold it "
                 "(%s)",
                 static_cast<void*>(SpinLock),
                 word == 0 ? "the lock is free" : "another thread holds it");
    // Keep the caller's IRQL bookkeeping sane so one fault does not cascade.
    if (NewIrql <= KeGetCurrentIrql()) KeLowerIrql(NewIrql);
    return;
  }
  __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
  if (t_held > 0) --t_held;
  KeLowerIrql(NewIrql);
  ExplorePoint(Point::LockRelease);
}

}  // extern "C"
