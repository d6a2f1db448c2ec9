// The interleaving explorer: seeded perturbation at the model's entry points.
//
// Real clock: at every entry point (spin-lock acquire and release, the lower
// driver's interlocked slots, lower-driver calls, completion delivery, NDIS
// indications and completions, timer expiries) the calling thread may yield
// or sleep for a few microseconds to milliseconds. The long holds go where
// a waiter can overtake the work a count stands for: after a count reached
// zero, and after a lock release inside a timer function or a lower-driver
// callback, for as long as a waiter's poll takes. Every choice comes from a
// stream of its own per thread, seeded by (seed, thread id, call number), so
// setting the same seed again (TAVMODEL_SEED=n) replays the same choices on
// each thread; which thread the OS runs meanwhile stays the OS's.
//
// Virtual clock: the second context. One extra model thread may run timeline
// items (timer expiries, scheduled completions) between the steps of the
// thread that owns the test, and the two pass one baton back and forth at
// entry points chosen by the seed, so exactly one of them runs at any moment
// and a run is repeated exactly by its seed.
#pragma once

#include <atomic>
#include <cstdint>

namespace tavmodel {

enum class Point {
  LockAcquire,  // before a spin lock is taken
  LockRelease,  // after a spin lock is dropped
  Interlocked,  // after a lower-driver interlocked or exchange slot
  CountZero,    // after a lower-driver interlocked decrement reached zero
  LowerCall,    // entry of a lower-driver call (WdmSwitch slot, crwdm_)
  Completion,   // before the lower driver calls back into the miniport
  Indication,   // entry of an NDIS indication or completion
  TimerExpiry,  // before a timer function runs
  Count,
};

// Seed 0 turns the explorer off (the default). The seed applies to the clock
// in use: perturbation on the real clock, the second context on the virtual
// one. Changing it restarts every thread's choice stream.
void SetExplorerSeed(uint64_t seed);
uint64_t ExplorerSeed();
// TAVMODEL_SEED from the environment when set (a failing run's seed, to
// replay it), else `fallback`.
uint64_t SeedFromEnvironment(uint64_t fallback);
// TAVMODEL_SEEDS from the environment when set, else `fallback`: how many
// seeds a stress test runs.
int SeedCountFromEnvironment(int fallback);

// Gives the calling thread a fixed id for its choice stream (tests name
// their own threads so a replay matches stream to thread). Threads that
// never call this get ids in the order they first reach an entry point.
void NameExplorerThread(uint32_t id);

// Entry-point hook, called by the model, the lower-driver model and the OS
// side. Cheap when the explorer is off.
inline void ExplorePoint(Point p);

// A rule check run at every entry point whatever the seed (the lower-driver
// model installs one to see callbacks that outlive a close). One hook;
// returns the one it replaces, for a caller that puts it back.
using EntryHook = void (*)(Point p);
EntryHook SetEntryHook(EntryHook hook);
// The same for a check that can only fire inside a timer function or a
// lower-driver callback: it runs only on a thread inside a CallbackMark, so
// every other entry point pays a thread-local test instead of a call.
EntryHook SetCallbackEntryHook(EntryHook hook);

namespace detail {
// Marks the calling thread as inside a timer function or a lower-driver
// callback for the mark's lifetime (where the explorer holds after a
// release).
class CallbackMark {
 public:
  CallbackMark();
  ~CallbackMark();
  CallbackMark(const CallbackMark&) = delete;
  CallbackMark& operator=(const CallbackMark&) = delete;
};
bool InCallback();
}  // namespace detail

// Held by the OS side around MiniportHaltEx on the real clock. While a halt
// runs, a seed may (for three halts in four) lean on the window where a timer
// function or a lower-driver callback has given up what halt waits for and
// still has adapter memory to touch: the halting thread, after it drops a lock,
// gives a due timer function the time to run to its end (or to such a hold),
// and a callback that signals an NDIS event with no spin lock held, an event
// the halting thread is not waiting on, is held there until halt has returned,
// waits on that event, or waits for the timer functions (KeFlushQueuedDpcs),
// for at most 2 s. Once a callback's last release is done, halt may finish
// and free the adapter before the signal's write lands.
//
// When halt is the one waiting on that event, with a timeout, and the
// callback let a spin lock go before it signals, the signal is held as well:
// past halt's wait, so that halt, seeing what the release published, may go
// on without the signal and free the event under it. The hold ends when halt
// returns, waits on the event again (it needs the signal), or, for a timer
// function, waits for the timer functions; at most 4 s.
class HaltScope {
 public:
  HaltScope();
  ~HaltScope();
  HaltScope(const HaltScope&) = delete;
  HaltScope& operator=(const HaltScope&) = delete;
};

// Perturbations made since the seed was set (all threads), for reports.
uint64_t ExplorerPerturbations();

// Sets the explorer seed for its lifetime and puts the old one back.
class ExplorerSeedScope {
 public:
  explicit ExplorerSeedScope(uint64_t seed);
  ~ExplorerSeedScope();
  ExplorerSeedScope(const ExplorerSeedScope&) = delete;
  ExplorerSeedScope& operator=(const ExplorerSeedScope&) = delete;

 private:
  uint64_t old_;
};

namespace detail {
// The model's notes for the halt window (events.cpp, timers.cpp): the
// halting thread waits on `event` (nullptr: the wait is over) or for the
// timer functions; NdisSetEvent's entry point; a timer function returned.
void NoteHaltWait(const void* event, bool bounded = false);
void NoteHaltFlush(bool flushing);
void ExploreSignal(const void* event, int spinLocksHeld);
void NoteTimerFunctionDone();
// Signals held in the halt window right now (for tests).
int HeldSignals();
// True while a timer is armed or its function runs (timers.cpp).
bool TimerFunctionsPending();
// True on a thread running a timer function (timers.cpp).
bool InTimerFunction();

extern std::atomic<EntryHook> g_entryHook;
extern std::atomic<EntryHook> g_callbackEntryHook;
extern constinit thread_local int t_callbackDepth;  // CallbackMarks alive
extern std::atomic<uint64_t> g_seed;                // 0: explorer off
void ExploreSeeded(Point p, uint64_t seed);
// 0 exactly when neither hook nor a seed is set, so that an entry point
// with nothing to run costs one load and one branch. Whoever stores one of
// the three calls EntryGateChanged after the store.
extern std::atomic<uint32_t> g_entryGate;
constexpr uint32_t kGateEntryHook = 1, kGateCallbackHook = 2, kGateSeed = 4;
void EntryGateChanged();
}  // namespace detail

// True when no entry point has anything to run, on any thread.
inline bool EntryPointsSilent() {
  return detail::g_entryGate.load(std::memory_order_acquire) == 0;
}

// Inline, as it sits on every lock, interlocked slot and lower-driver call:
// with no hook and no seed it costs one load and one branch.
inline void ExplorePoint(Point p) {
  if (EntryPointsSilent()) [[likely]]
    return;
  if (EntryHook hook = detail::g_entryHook.load(std::memory_order_acquire)) {
    hook(p);
  }
  if (detail::t_callbackDepth > 0) {
    if (EntryHook hook =
            detail::g_callbackEntryHook.load(std::memory_order_acquire)) {
      hook(p);
    }
  }
  const uint64_t seed = detail::g_seed.load(std::memory_order_acquire);
  if (seed != 0) detail::ExploreSeeded(p, seed);
}

// What ExplorePoint runs inside a callback mark: the callback hook alone.
inline void CallbackEntryPoint(Point p) {
  if (EntryPointsSilent()) [[likely]]
    return;
  if (detail::t_callbackDepth > 0) {
    if (EntryHook hook =
            detail::g_callbackEntryHook.load(std::memory_order_acquire)) {
      hook(p);
    }
  }
}

// True when ExplorePoint would run at most the callback hook: no entry hook
// and no seed. A service that runs CallbackEntryPoint at its entry point
// may then take its short path inside a callback too.
inline bool EntryPointsQuietButCallbacks() {
  return (detail::g_entryGate.load(std::memory_order_acquire) &
          ~detail::kGateCallbackHook) == 0;
}

// True when ExplorePoint would do nothing on this thread: no hook to run
// and no seed. Lets a service take a short path that skips its entry point.
inline bool EntryPointsQuiet() {
  const uint32_t gate = detail::g_entryGate.load(std::memory_order_acquire);
  if (gate == 0) [[likely]]
    return true;
  return (gate & ~detail::kGateCallbackHook) == 0 &&
         (detail::t_callbackDepth == 0 ||
          detail::g_callbackEntryHook.load(std::memory_order_acquire) ==
              nullptr);
}

}  // namespace tavmodel
