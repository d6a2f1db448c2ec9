// The interleaving explorer (see platform/explorer.h).
//
// Every choice is a hash of (seed, stream id, call number): nothing is
// shared between threads but the seed, so a thread's choices do not depend
// on what the others did. A seed also picks a profile, how often each kind
// of entry point is perturbed and how long a delay may be, so different
// seeds lean on different windows.
#include "platform/explorer.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "clock_internal.h"
#include "platform/trace.h"

namespace tavmodel {
namespace {

constexpr size_t kPoints = static_cast<size_t>(Point::Count);

uint64_t Mix(uint64_t x) {
  // splitmix64's finalizer.
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

uint64_t Choice(uint64_t seed, uint64_t stream, uint64_t n) {
  return Mix(seed ^ Mix(stream * 0x100000001B3ull ^ Mix(n)));
}

// A seed's profile: per kind of entry point a per-mille rate, and how long
// the holds are. Short perturbations (a yield, up to 2 ms) shift nearby
// steps; holds keep a thread inside a window after a count reached zero or
// after a release in a callback for as long as a waiter's poll (10 ms for
// pause, 250 ms for halt), so the waiter sees the count and moves on.
constexpr uint32_t kRates[] = {10, 60, 150, 300};
constexpr uint32_t kShortDelaysUs[] = {200, 2000};
constexpr uint32_t kZeroHoldsUs[] = {20000, 60000, 150000};
constexpr uint32_t kCallbackHoldsUs[] = {5000, 15000, 30000};
// Per 8: how often a count reaching zero, or a release in a callback, holds.
constexpr uint32_t kZeroHoldPer8 = 4;
constexpr uint32_t kCallbackHoldPer8[] = {1, 2, 3};

struct Profile {
  std::array<uint32_t, kPoints> permille{};
  uint32_t shortDelayUs = 0;
  uint32_t zeroHoldUs = 0;
  uint32_t callbackHoldUs = 0;
  uint32_t callbackHoldPer8 = 0;
};

Profile MakeProfile(uint64_t seed) {
  Profile p;
  for (size_t i = 0; i < kPoints; ++i) {
    p.permille[i] = kRates[Choice(seed, 0xFFFF0000u + i, 0) % 4];
  }
  p.shortDelayUs = kShortDelaysUs[Choice(seed, 0xFFFF1000u, 0) % 2];
  p.zeroHoldUs = kZeroHoldsUs[Choice(seed, 0xFFFF1001u, 0) % 3];
  p.callbackHoldUs = kCallbackHoldsUs[Choice(seed, 0xFFFF1002u, 0) % 3];
  p.callbackHoldPer8 = kCallbackHoldPer8[Choice(seed, 0xFFFF1003u, 0) % 3];
  return p;
}

std::atomic<uint64_t> g_epoch{1};
std::atomic<uint32_t> g_nextStream{100};
std::atomic<uint64_t> g_perturbations{0};
std::mutex g_seedMu;
// The seed's profile, published whole: a thread that read the old seed just
// before a change may still be reading its profile, so a profile is never
// written once published, and every one made stays alive (a few hundred
// bytes a seed).
const Profile kNoProfile{};
std::atomic<const Profile*> g_profile{&kNoProfile};
std::vector<std::unique_ptr<Profile>> g_profiles;  // under g_seedMu

const Profile& CurrentProfile() {
  return *g_profile.load(std::memory_order_acquire);
}

struct ThreadStream {
  uint64_t epoch = 0;
  uint64_t id = 0;
  uint64_t n = 0;
  bool named = false;
  uint32_t namedId = 0;
};
thread_local ThreadStream t_stream;

ThreadStream& Stream() {
  ThreadStream& s = t_stream;
  const uint64_t epoch = g_epoch.load(std::memory_order_acquire);
  if (s.epoch != epoch) {
    s.epoch = epoch;
    s.n = 0;
    s.id = s.named ? s.namedId : g_nextStream.fetch_add(1);
  }
  return s;
}

void Hold(uint64_t r, uint32_t maxUs) {
  g_perturbations.fetch_add(1, std::memory_order_relaxed);
  // The upper half of the range: a hold shorter than the waiter's poll
  // mostly misses.
  std::this_thread::sleep_for(
      std::chrono::microseconds(maxUs / 2 + r % (maxUs / 2 + 1)));
}

// The halt window (HaltScope). One halt at a time is followed: the stress
// tests halt one adapter at a time.
struct HaltWindow {
  std::atomic<int> halts{0};
  std::atomic<bool> leaning{false};  // this halt's seed choice
  std::atomic<std::thread::id> thread{};
  std::atomic<const void*> waitsOn{nullptr};
  std::atomic<bool> waitBounded{false};  // the wait on waitsOn has a timeout
  std::atomic<uint64_t> waits{0};        // waits begun, for a hold to see
  std::atomic<bool> flushing{false};
  std::atomic<int> signalHolds{0};
  std::atomic<uint64_t> timerFunctionsDone{0};
  std::atomic<uint64_t> count{0};
};
HaltWindow g_halt;

constexpr auto kSignalHoldCap = std::chrono::seconds(2);
// Past a wait of halt's own: its timeout (the driver waits 1 s at a time)
// and the rest of halt.
constexpr auto kPastWaitHoldCap = std::chrono::seconds(4);
constexpr auto kWaiterHoldCap = std::chrono::milliseconds(3);
constexpr auto kHoldStep = std::chrono::microseconds(100);

bool OnHaltingThread() {
  return g_halt.halts.load(std::memory_order_acquire) > 0 &&
         g_halt.thread.load() == std::this_thread::get_id();
}

// On the halting thread after it dropped a lock: lets a due or running timer
// function reach its end, or a signal hold, before halt goes on.
void HaltWaiterHold() {
  if (!detail::TimerFunctionsPending()) return;
  const uint64_t done = g_halt.timerFunctionsDone.load();
  const auto until = std::chrono::steady_clock::now() + kWaiterHoldCap;
  g_perturbations.fetch_add(1, std::memory_order_relaxed);
  while (g_halt.timerFunctionsDone.load() == done &&
         g_halt.signalHolds.load() == 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(kHoldStep);
  }
}

// A spin lock was let go inside the current timer function or lower-driver
// callback (the signal after it may be the callback's last touch).
constinit thread_local bool t_releasedInCallback = false;

void RealPoint(uint64_t seed, Point p) {
  if (p == Point::LockRelease && detail::InCallback()) {
    t_releasedInCallback = true;
  }
  if (p == Point::LockRelease && g_halt.leaning.load() && OnHaltingThread()) {
    HaltWaiterHold();
  }
  ThreadStream& s = Stream();
  const size_t k = static_cast<size_t>(p);
  uint64_t r = Choice(seed, s.id, s.n++);
  const uint32_t per8 = static_cast<uint32_t>(r % 8);
  r = Mix(r);
  const Profile& profile = CurrentProfile();
  if (p == Point::CountZero) {
    if (per8 < kZeroHoldPer8) Hold(r, profile.zeroHoldUs);
    return;
  }
  if (p == Point::LockRelease && detail::InCallback()) {
    if (per8 < profile.callbackHoldPer8) {
      Hold(r, profile.callbackHoldUs);
      return;
    }
  }
  if (r % 1000 >= profile.permille[k]) return;
  r = Mix(r);
  g_perturbations.fetch_add(1, std::memory_order_relaxed);
  if (r % 2 == 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(
        std::chrono::microseconds(1 + (r >> 8) % profile.shortDelayUs));
  }
}

// ---------------------------------------------------------------------------
// The virtual clock's second context. The baton says who may run: the owner
// (the thread that set the seed) or the second context's thread. Each hands
// it over only at its own entry points, so a run is a function of the seed.

enum class Turn { Owner, Second };

struct SecondContext {
  std::mutex mu;
  std::condition_variable cv;
  std::thread thread;
  std::thread::id owner;
  std::thread::id self;
  bool stop = false;
  Turn turn = Turn::Owner;
  bool busy = false;  // an item taken and not finished
  KIRQL irql = DISPATCH_LEVEL;
  std::function<void()> item;
  uint64_t ownerN = 0;
  uint64_t secondN = 0;
};
SecondContext& SC() {
  static SecondContext* sc = new SecondContext;
  return *sc;
}

constexpr uint64_t kOwnerStream = 1;
constexpr uint64_t kSecondStream = 2;
// How far the second context may move virtual time to reach an item: the
// owner may be held up that long between two of its steps.
constexpr uint64_t kMaxJump100ns = 20 * 10000;
// A handover that neither pauses nor finishes within this much real time
// is blocked outside the model (a test's own mutex); the owner goes on.
constexpr auto kStuck = std::chrono::seconds(2);

// With SC().mu held: gives the baton to `to` and waits for it to come back.
void HandOver(std::unique_lock<std::mutex>& lk, Turn to) {
  SecondContext& sc = SC();
  const Turn me = to == Turn::Second ? Turn::Owner : Turn::Second;
  sc.turn = to;
  sc.cv.notify_all();
  if (me == Turn::Owner) {
    sc.cv.wait_for(lk, kStuck, [&] { return sc.turn == me || sc.stop; });
    sc.turn = Turn::Owner;
  } else {
    sc.cv.wait(lk, [&] { return sc.turn == me || sc.stop; });
  }
}

void SecondLoop() {
  SecondContext& sc = SC();
  detail::MarkModelThread();
  NameExplorerThread(static_cast<uint32_t>(kSecondStream));
  trace::NameThread("second context");
  std::unique_lock<std::mutex> lk(sc.mu);
  for (;;) {
    sc.cv.wait(lk,
               [&] { return sc.stop || (sc.turn == Turn::Second && sc.busy); });
    if (sc.stop && !sc.busy) return;
    std::function<void()> fn = std::move(sc.item);
    KIRQL irql = sc.irql;
    lk.unlock();
    detail::RunAtIrql(irql, fn);
    fn = nullptr;
    detail::FinishTakenItem();
    lk.lock();
    sc.busy = false;
    sc.turn = Turn::Owner;
    sc.cv.notify_all();
  }
}

bool OnOwner() {
  return SC().thread.joinable() && std::this_thread::get_id() == SC().owner;
}
bool OnSecond() {
  return SC().thread.joinable() && std::this_thread::get_id() == SC().self;
}

void StartSecond() {
  SecondContext& sc = SC();
  std::lock_guard<std::mutex> lk(sc.mu);
  sc.owner = std::this_thread::get_id();
  sc.stop = false;
  sc.turn = Turn::Owner;
  sc.busy = false;
  sc.ownerN = sc.secondN = 0;
  sc.thread = std::thread(SecondLoop);
  sc.self = sc.thread.get_id();
}

void OwnerPoint(uint64_t seed, Point p) {
  SecondContext& sc = SC();
  std::unique_lock<std::mutex> lk(sc.mu);
  const uint64_t r = Choice(seed, kOwnerStream, sc.ownerN++);
  if (r % 1000 >= CurrentProfile().permille[static_cast<size_t>(p)] * 2) {
    return;
  }
  if (!sc.busy) {
    const uint64_t jump = (r >> 16) % kMaxJump100ns;
    if (!detail::TakeDueItem(jump, &sc.irql, &sc.item)) return;
    sc.busy = true;
  }
  g_perturbations.fetch_add(1, std::memory_order_relaxed);
  HandOver(lk, Turn::Second);
}

void SecondPoint(uint64_t seed, Point p) {
  SecondContext& sc = SC();
  std::unique_lock<std::mutex> lk(sc.mu);
  const uint64_t r = Choice(seed, kSecondStream, sc.secondN++);
  if (r % 1000 >= CurrentProfile().permille[static_cast<size_t>(p)] * 2) {
    return;
  }
  g_perturbations.fetch_add(1, std::memory_order_relaxed);
  HandOver(lk, Turn::Owner);
}

}  // namespace

HaltScope::HaltScope() {
  const uint64_t seed = detail::g_seed.load();
  const uint64_t n = g_halt.count.fetch_add(1);
  g_halt.thread = std::this_thread::get_id();
  g_halt.waitsOn = nullptr;
  g_halt.flushing = false;
  g_halt.leaning = seed != 0 && GetClockMode() == ClockMode::Real &&
                   Choice(seed, 0xFFFF2000u, n) % 4 != 0;
  g_halt.halts.fetch_add(1, std::memory_order_release);
}

HaltScope::~HaltScope() {
  g_halt.halts.fetch_sub(1, std::memory_order_release);
  g_halt.leaning = false;
}

namespace detail {

void NoteHaltWait(const void* event, bool bounded) {
  if (!OnHaltingThread()) return;
  if (event != nullptr) {
    g_halt.waitBounded = bounded;
    g_halt.waits.fetch_add(1);
  }
  g_halt.waitsOn = event;
}

void NoteHaltFlush(bool flushing) {
  if (OnHaltingThread()) g_halt.flushing = flushing;
}

void NoteTimerFunctionDone() { g_halt.timerFunctionsDone.fetch_add(1); }

int HeldSignals() { return g_halt.signalHolds.load(); }

void ExploreSignal(const void* event, int spinLocksHeld) {
  if (g_seed.load(std::memory_order_relaxed) == 0 || !g_halt.leaning.load() ||
      spinLocksHeld != 0 || !InCallback() || OnHaltingThread() ||
      g_halt.halts.load() == 0) {
    return;
  }
  // After a release the signal may be the callback's last touch: it is held
  // past a wait of halt's on this event that has a timeout (see HaltScope).
  const bool afterRelease = t_releasedInCallback;
  const bool timerFunction = InTimerFunction();
  auto haltWaitsHere = [event] { return g_halt.waitsOn.load() == event; };
  auto canGoPast = [afterRelease] {
    return afterRelease && g_halt.waitBounded.load();
  };
  // The number of the halt wait on this event the hold goes past (0: none).
  uint64_t pastWait = 0;
  if (haltWaitsHere()) {
    if (!canGoPast()) return;
    pastWait = g_halt.waits.load();
  }
  g_halt.signalHolds.fetch_add(1);
  g_perturbations.fetch_add(1, std::memory_order_relaxed);
  const auto until = std::chrono::steady_clock::now() +
                     (afterRelease ? kPastWaitHoldCap : kSignalHoldCap);
  while (g_halt.halts.load() > 0 && std::chrono::steady_clock::now() < until) {
    // KeFlushQueuedDpcs waits for a timer function; a lower-driver callback
    // held after its release may outlast the flush.
    if (g_halt.flushing.load() && (timerFunction || !afterRelease)) break;
    if (haltWaitsHere()) {
      const uint64_t wait = g_halt.waits.load();
      if (pastWait == 0) {
        if (!canGoPast()) break;
        pastWait = wait;
      } else if (wait != pastWait) {
        break;  // halt waits on the event again: it needs the signal
      }
    }
    std::this_thread::sleep_for(kHoldStep);
  }
  g_halt.signalHolds.fetch_sub(1);
}

constinit thread_local int t_callbackDepth = 0;

CallbackMark::CallbackMark() {
  if (t_callbackDepth++ == 0) t_releasedInCallback = false;
}
CallbackMark::~CallbackMark() { --t_callbackDepth; }
bool InCallback() { return t_callbackDepth > 0; }

void FinishSecondContext() {
  if (!OnOwner()) return;
  SecondContext& sc = SC();
  std::unique_lock<std::mutex> lk(sc.mu);
  while (sc.busy && !sc.stop) HandOver(lk, Turn::Second);
}

void ExploreSpin() {
  if (detail::g_seed.load(std::memory_order_relaxed) == 0) return;
  // A spin on a lock the other context holds hands the baton over: the
  // holder must run to release it.
  if (OnOwner()) {
    SecondContext& sc = SC();
    std::unique_lock<std::mutex> lk(sc.mu);
    if (sc.busy) HandOver(lk, Turn::Second);
  } else if (OnSecond()) {
    std::unique_lock<std::mutex> lk(SC().mu);
    HandOver(lk, Turn::Owner);
  }
}

void StopSecondContext() {
  SecondContext& sc = SC();
  if (!sc.thread.joinable()) return;
  FinishSecondContext();
  {
    std::lock_guard<std::mutex> lk(sc.mu);
    sc.stop = true;
    sc.cv.notify_all();
  }
  sc.thread.join();
  sc.thread = std::thread();
  sc.item = nullptr;
  sc.busy = false;
}

void ResetExplorer() {
  StopSecondContext();
  std::lock_guard<std::mutex> lk(g_seedMu);
  detail::g_seed.store(0);
  detail::EntryGateChanged();
  g_epoch.fetch_add(1);
}

}  // namespace detail

void SetExplorerSeed(uint64_t seed) {
  detail::StopSecondContext();
  {
    std::lock_guard<std::mutex> lk(g_seedMu);
    detail::g_seed.store(0);
    g_profiles.push_back(std::make_unique<Profile>(MakeProfile(seed)));
    g_profile.store(g_profiles.back().get(), std::memory_order_release);
    g_perturbations.store(0);
    g_nextStream.store(100);
    g_halt.count.store(0);  // a seed's halts are numbered from its start
    g_epoch.fetch_add(1, std::memory_order_acq_rel);
    detail::g_seed.store(seed, std::memory_order_release);
    detail::EntryGateChanged();
  }
  if (seed != 0 && GetClockMode() == ClockMode::Virtual) StartSecond();
}

namespace detail {
void ClockModeChanged() {
  if (detail::g_seed.load() != 0 && GetClockMode() == ClockMode::Virtual) {
    StartSecond();
  }
}
}  // namespace detail

uint64_t ExplorerSeed() { return detail::g_seed.load(); }

uint64_t SeedFromEnvironment(uint64_t fallback) {
  const char* v = std::getenv("TAVMODEL_SEED");
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 0);
}

int SeedCountFromEnvironment(int fallback) {
  const char* v = std::getenv("TAVMODEL_SEEDS");
  if (v == nullptr || *v == '\0') return fallback;
  const long n = std::strtol(v, nullptr, 0);
  return n > 0 ? static_cast<int>(n) : fallback;
}

void NameExplorerThread(uint32_t id) {
  t_stream.named = true;
  t_stream.namedId = id;
  t_stream.epoch = 0;  // restart the stream under the new id
}

namespace detail {
std::atomic<EntryHook> g_entryHook{nullptr};
std::atomic<EntryHook> g_callbackEntryHook{nullptr};
std::atomic<uint64_t> g_seed{0};
std::atomic<uint32_t> g_entryGate{0};

// Serialised, so that the last of two concurrent changes stores a gate
// that has seen both.
void EntryGateChanged() {
  static std::mutex mu;
  std::lock_guard<std::mutex> g(mu);
  const uint32_t gate =
      (g_entryHook.load() != nullptr ? kGateEntryHook : 0) |
      (g_callbackEntryHook.load() != nullptr ? kGateCallbackHook : 0) |
      (g_seed.load() != 0 ? kGateSeed : 0);
  g_entryGate.store(gate, std::memory_order_release);
}
}  // namespace detail

EntryHook SetEntryHook(EntryHook hook) {
  EntryHook old = detail::g_entryHook.exchange(hook);
  detail::EntryGateChanged();
  return old;
}

EntryHook SetCallbackEntryHook(EntryHook hook) {
  EntryHook old = detail::g_callbackEntryHook.exchange(hook);
  detail::EntryGateChanged();
  return old;
}

void detail::ExploreSeeded(Point p, uint64_t seed) {
  if (GetClockMode() == ClockMode::Real) {
    RealPoint(seed, p);
    return;
  }
  if (OnOwner()) {
    OwnerPoint(seed, p);
  } else if (OnSecond()) {
    SecondPoint(seed, p);
  }
}

uint64_t ExplorerPerturbations() { return g_perturbations.load(); }

ExplorerSeedScope::ExplorerSeedScope(uint64_t seed) : old_(ExplorerSeed()) {
  SetExplorerSeed(seed);
}
ExplorerSeedScope::~ExplorerSeedScope() { SetExplorerSeed(old_); }

}  // namespace tavmodel
