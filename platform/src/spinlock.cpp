// Spin locks. The lock word holds the owner's per-thread token (never 0), so
// re-acquisition and releases by a non-owner are seen from the word alone.
// The word is changed only with atomic builtins so that the thread sanitizer
// sees the acquire/release pairing. Every check reads the thread's own
// record (thread_state.h), so a pair with no breach costs a few loads, one
// compare-and-swap and one store.
#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "clock_internal.h"
#include "platform/entry_scope.h"
#include "thread_state.h"

namespace tavmodel {

namespace {

std::atomic<ULONG_PTR> g_nextToken{1};

// The word of a lock in a freed block: the freed fill, never a token.
constexpr ULONG_PTR kFreedLockWord =
    static_cast<ULONG_PTR>(0xDDDDDDDDDDDDDDDDull);

ULONG_PTR MyToken(detail::ThreadState& t) {
  if (t.token == 0) [[unlikely]] {
    t.token = g_nextToken.fetch_add(2);  // odd, never 0
    t.noToken = 0;
    detail::NoteLockToken(t.token);
  }
  return t.token;
}

}  // namespace

int HeldSpinLocks() { return detail::t_thread.held; }

namespace detail {
[[gnu::noinline, gnu::cold]] void ReportLocksHeld(const char* call) {
  ReportBreach("lock.held_across_ndis",
               "%s called while the caller holds %d spin lock(s)", call,
               static_cast<int>(t_thread.held));
}
}  // namespace detail

namespace detail {
void ResetThreadState() {
  ResetThreadIrql();
  t_thread.held = 0;
}
}  // namespace detail

}  // namespace tavmodel

extern "C" PKSPIN_LOCK TavModelSpinLockToInitialize(PKSPIN_LOCK SpinLock) {
  if (SpinLock == nullptr) [[unlikely]] {
    tavmodel::ReportBreach("lock.null", "KeInitializeSpinLock(NULL)");
    static thread_local KSPIN_LOCK scratch;
    return &scratch;
  }
  return SpinLock;
}

namespace tavmodel {
namespace {

// Every check of an acquire, in order; the short path below takes only a
// free lock, on a thread holding none, at an IRQL no check objects to.
__attribute__((noinline)) KIRQL AcquireChecked(PKSPIN_LOCK SpinLock) {
  detail::ThreadState& t = detail::t_thread;
  const KIRQL old = t.irql;
  if (SpinLock == nullptr) [[unlikely]] {
    ReportBreach("lock.null", "KeAcquireSpinLockRaiseToDpc(NULL)");
    return old;
  }
  detail::CheckAtMostDispatch("KeAcquireSpinLockRaiseToDpc");
  ExplorePoint(Point::LockAcquire);
  const ULONG_PTR me = MyToken(t);
  if (__atomic_load_n(SpinLock, __ATOMIC_RELAXED) == me) [[unlikely]] {
    // On a real machine this spins forever; report instead of hanging.
    ReportBreach("lock.recursive",
                 "spin lock %p acquired again by the thread that holds it",
                 static_cast<void*>(SpinLock));
    return old;
  }
  if (t.held > 0) [[unlikely]] {
    ReportBreach("lock.two_held",
                 "spin lock %p acquired while the thread already holds %d "
                 "spin lock(s)",
                 static_cast<void*>(SpinLock), t.held);
  }
  // Raising from below DISPATCH_LEVEL is always a legal transition.
  if (old < DISPATCH_LEVEL) t.irql = DISPATCH_LEVEL;
  // A wait is noted for the thread report and bounded from its first miss.
  std::optional<detail::WaitNote> spinning;
  uint64_t spinStartNs = 0;
  for (uint32_t misses = 0;; ++misses) {
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(SpinLock, &expected, me, false,
                                    __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        [[likely]] {
      break;
    }
    if (misses == 0) {
      spinning.emplace("spinning on spin lock", SpinLock);
      spinStartNs = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::nanoseconds>(
              std::chrono::steady_clock::now().time_since_epoch())
              .count());
    } else if (misses % 1024 == 0 &&
               detail::CheckSpinDeadline(SpinLock, expected, spinStartNs)) {
      // Reported and caught: the lock is not taken.
      if (old < DISPATCH_LEVEL) KeLowerIrql(old);
      return old;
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
  if (t.held < UINT16_MAX) ++t.held;
  return old;
}

// Every check of a release, in order.
__attribute__((noinline)) void ReleaseChecked(PKSPIN_LOCK SpinLock,
                                              KIRQL NewIrql) {
  if (SpinLock == nullptr) [[unlikely]] {
    ReportBreach("lock.null", "KeReleaseSpinLock(NULL)");
    return;
  }
  detail::ThreadState& t = detail::t_thread;
  const ULONG_PTR me = MyToken(t);
  const ULONG_PTR word = __atomic_load_n(SpinLock, __ATOMIC_RELAXED);
  if (word != me) [[unlikely]] {
    ReportBreach("lock.not_held",
                 "spin lock %p released by a thread that does not hold it "
                 "(%s)",
                 static_cast<void*>(SpinLock),
                 word == 0 ? "the lock is free" : "another thread holds it");
    // Keep the caller's IRQL bookkeeping sane so one fault does not cascade.
    if (NewIrql <= t.irql) KeLowerIrql(NewIrql);
    return;
  }
  __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
  if (t.held > 0) --t.held;
  // KeLowerIrql's own check, made here without the call.
  if (NewIrql > t.irql) [[unlikely]] {
    KeLowerIrql(NewIrql);
  } else {
    t.irql = NewIrql;
  }
  ExplorePoint(Point::LockRelease);
}

// The short path's lock take, after the callback check inside a
// lower-driver callback or a timer function.
__attribute__((noinline)) KIRQL AcquireAfterCallbackCheck(
    PKSPIN_LOCK SpinLock) {
  detail::ThreadState& t = detail::t_thread;
  const KIRQL old = t.irql;
  ULONG_PTR expected = 0;
  if (__atomic_compare_exchange_n(SpinLock, &expected, t.token, false,
                                  __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
      [[likely]] {
    detail::SetLockGate(t, DISPATCH_LEVEL | detail::kGateOneHeld);
    return old;
  }
  return AcquireChecked(SpinLock);
}

// Inside one, the entry point's callback check runs first, before the lock
// is taken as it would be. Out of line, so that the short path outside them
// makes no call and saves no register.
__attribute__((noinline)) KIRQL AcquireInCallback(PKSPIN_LOCK SpinLock,
                                                  EntryHook hook) {
  hook(Point::LockAcquire);
  return AcquireAfterCallbackCheck(SpinLock);
}

// A free lock on a thread that may take it, while some entry point has
// work: with only the callback check set the short path still serves,
// after the check where the thread is inside a callback.
__attribute__((noinline)) KIRQL AcquireWithEntryWork(PKSPIN_LOCK SpinLock) {
  if (!EntryPointsQuietButCallbacks()) return AcquireChecked(SpinLock);
  if (detail::t_callbackDepth > 0) {
    if (EntryHook hook =
            detail::g_callbackEntryHook.load(std::memory_order_acquire)) {
      return AcquireInCallback(SpinLock, hook);
    }
  }
  return AcquireAfterCallbackCheck(SpinLock);
}

// The release's counterpart: the callback check after the short release.
__attribute__((noinline)) void ReleaseWithEntryWork(PKSPIN_LOCK SpinLock,
                                                    KIRQL NewIrql) {
  if (!EntryPointsQuietButCallbacks()) {
    ReleaseChecked(SpinLock, NewIrql);
    return;
  }
  __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
  detail::SetLockGate(detail::t_thread, NewIrql);
  CallbackEntryPoint(Point::LockRelease);
}

}  // namespace
}  // namespace tavmodel

extern "C" {

// The short paths make the same checks, each found to pass from the thread's
// record and the lock word; anything else goes the checked way. A trace
// sets an entry hook while it records, so every pair goes the checked way
// and its hold is timed at the entry points there.
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock) {
  using namespace tavmodel;
  detail::ThreadState& t = detail::t_thread;
  // irql <= DISPATCH_LEVEL, no lock held and a token, in one compare.
  const uint32_t gate = detail::LockGate(t);
  if (gate <= DISPATCH_LEVEL && SpinLock != nullptr) [[likely]] {
    if (!EntryPointsSilent()) [[unlikely]]
      return AcquireWithEntryWork(SpinLock);
    ULONG_PTR expected = 0;
    if (__atomic_compare_exchange_n(SpinLock, &expected, t.token, false,
                                    __ATOMIC_ACQUIRE, __ATOMIC_RELAXED))
        [[likely]] {
      detail::SetLockGate(t, DISPATCH_LEVEL | detail::kGateOneHeld);
      return static_cast<KIRQL>(gate);
    }
  }
  return AcquireChecked(SpinLock);
}

VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
  using namespace tavmodel;
  detail::ThreadState& t = detail::t_thread;
  // The one lock held, with the token, lowered to at most the IRQL it
  // raised from; releases of a second lock (a breach already) go the
  // checked way.
  const uint32_t gate = detail::LockGate(t);
  if ((gate & ~uint32_t{0xFF}) == detail::kGateOneHeld &&
      NewIrql <= static_cast<KIRQL>(gate) && SpinLock != nullptr &&
      __atomic_load_n(SpinLock, __ATOMIC_RELAXED) == t.token) [[likely]] {
    if (!EntryPointsSilent()) [[unlikely]] {
      ReleaseWithEntryWork(SpinLock, NewIrql);
      return;
    }
    __atomic_store_n(SpinLock, 0, __ATOMIC_RELEASE);
    detail::SetLockGate(t, NewIrql);
    return;
  }
  ReleaseChecked(SpinLock, NewIrql);
}

}  // extern "C"
