// NDIS's per-adapter object: the live set behind FromHandle, the state check
// every adapter call makes, and the clean-up check after halt.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>

#include "internal.h"
#include "oid_ledger.h"

namespace tavmodel {

namespace detail {
// Goes up at each insertion into and each removal from the live set, so an answer stamped with an
// older value may no longer hold.
constinit std::atomic<uint64_t> g_liveGeneration{1};
constinit thread_local RememberedAdapter t_lastAdapter;
}  // namespace detail

using detail::g_liveGeneration;

namespace {

struct LiveSet {
  std::mutex mu;
  std::set<const Adapter*> adapters;
};

// Built on first use, so an Adapter constructed during static initialisation still finds the set
// ready.
LiveSet& Live() {
  static LiveSet s;
  return s;
}

}  // namespace

Adapter::Adapter() : oidLedger(std::make_unique<OidLedger>()) {
  LiveSet& s = Live();
  std::lock_guard<std::mutex> g(s.mu);
  s.adapters.insert(this);
  // Raised while the lock is still held: a lookup under the same lock then reads a generation that
  // matches the set's contents, and a relaxed load is enough there.
  g_liveGeneration.fetch_add(1, std::memory_order_release);
}

Adapter::~Adapter() {
  LiveSet& s = Live();
  std::lock_guard<std::mutex> g(s.mu);
  s.adapters.erase(this);
  g_liveGeneration.fetch_add(1, std::memory_order_release);
}

Adapter* Adapter::FromHandle(NDIS_HANDLE h) {
  if (Adapter* a = detail::LookupAdapter(h)) return a;
  ReportBreach("adapter.unknown_handle",
               "%p is not the handle of a live adapter", h);
  return nullptr;
}

bool Adapter::OwnsPool(NDIS_HANDLE pool) const {
  std::lock_guard<std::mutex> g(const_cast<std::mutex&>(mu));
  for (NDIS_HANDLE p : pools) {
    if (p == pool) return true;
  }
  return false;
}

// Runs every check even after one fails, so a single call reports all that is left: with 2 lists
// and 1 timer object outstanding it reports nbl.leak and timer.leak separately, then returns
// false. A null `when` gets a default label.
bool Adapter::CheckClean(const char* when) {
  const char* w = when ? when : "clean-up check";
  bool clean = CheckNoLeaks(Handle(), w) == 0;
  struct Count {
    const std::atomic<int>& n;
    const char* rule;
    const char* what;
  };
  const Count counts[] = {
      {nblPools, "nbl.pool_leak", "NET_BUFFER_LIST pool(s) not freed"},
      {nbls, "nbl.leak", "NET_BUFFER_LIST(s) not freed"},
      {mdls, "mdl.leak", "MDL(s) not freed"},
      {armedTimers, "timer.armed_at_halt", "timer(s) still armed"},
      {timers, "timer.leak", "timer object(s) not freed"},
      {configHandlesOpen, "config.not_closed",
       "configuration handle(s) not closed"},
  };
  for (const Count& c : counts) {
    int n = c.n.load();
    if (n != 0) {
      ReportBreach(c.rule, "%s: adapter '%s' has %d %s", w, name.c_str(), n,
                   c.what);
      clean = false;
    }
  }
  return clean;
}

// Only counts and reports; control returns to the caller either way. A null adapter is ignored, so
// a caller may pass on the result of a failed lookup.
void CheckAdapterAlive(Adapter* a, const char* call) {
  if (a == nullptr) return;
  if (a->state.load() == Adapter::State::Halted) {
    a->callsAfterHalt++;
    ReportBreach("state.call_after_halt",
                 "%s for adapter '%s' after its halt handler returned", call,
                 a->name.c_str());
  }
}

namespace detail {

// The handle is compared as an address and never dereferenced, so a stale or made-up value simply
// misses. Null returns before the lock and leaves the remembered entry alone.
Adapter* LookupAdapterInLiveSet(NDIS_HANDLE h) {
  if (h == nullptr) return nullptr;
  LiveSet& s = Live();
  std::lock_guard<std::mutex> g(s.mu);
  auto it = s.adapters.find(static_cast<const Adapter*>(h));
  Adapter* a = it == s.adapters.end() ? nullptr : const_cast<Adapter*>(*it);
  // A miss is remembered too, with a null adapter. An adapter created later at that same address
  // raises the generation, which outdates the entry.
  t_lastAdapter = {h, g_liveGeneration.load(std::memory_order_relaxed), a};
  return a;
}

std::string OwnerName(NDIS_HANDLE h) {
  if (Adapter* a = LookupAdapter(h)) return "adapter '" + a->name + "'";
  // The null test keeps a null handle from matching a driver handle that is itself null.
  if (h != nullptr && h == Driver().driverHandle) return "the driver";
  char buf[48];
  std::snprintf(buf, sizeof(buf), "handle %p", h);
  return buf;
}

void ReportUnknownAdapter(NDIS_HANDLE h, const char* call) {
  ReportBreach("adapter.unknown_handle",
               "%s with %p, which is not the handle of a live adapter", call,
               h);
}

// Copies the set first, so that its non-recursive mutex is free again while breaches are reported.
void CheckNothingLeftAtUnload() {
  std::vector<Adapter*> adapters;
  {
    LiveSet& s = Live();
    std::lock_guard<std::mutex> g(s.mu);
    for (const Adapter* a : s.adapters)
      adapters.push_back(const_cast<Adapter*>(a));
  }
  for (Adapter* a : adapters) {
    Adapter::State st = a->state.load();
    if (st != Adapter::State::Halted && st != Adapter::State::Failed &&
        st != Adapter::State::Created) {
      ReportBreach("driver.adapter_alive",
                   "driver unloaded while adapter '%s' is not halted (state "
                   "%d)",
                   a->name.c_str(), static_cast<int>(st));
    }
    // One total per adapter, unlike CheckClean's report per kind: one pool and three lists give a
    // single breach saying 4.
    int left = a->nblPools + a->nbls + a->mdls + a->timers + a->armedTimers +
               a->configHandlesOpen;
    if (left != 0) {
      ReportBreach("driver.objects_left",
                   "driver unloaded while adapter '%s' still has %d pool, "
                   "NBL, MDL, timer or configuration object(s)",
                   a->name.c_str(), left);
    }
  }
  for (NDIS_HANDLE owner : OwnersWithBlocks()) {
    CheckNoLeaks(owner, "at driver unload");
  }
}

}  // namespace detail

}  // namespace tavmodel
