// Miniport entries in progress, their deadlines and the thread report (see
// platform/entry_scope.h).
//
// Every thread that enters a miniport entry, waits in the model or takes a
// spin lock has a record in one registry. A record's fields are atomics
// written only by its own thread, so the report, made on whichever thread
// found the overrun, reads them without stopping anyone; the registry's
// mutex keeps a record alive while the report reads it.
#include "platform/entry_scope.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace tavmodel {
namespace {

// A limit on what is recorded, not on nesting itself: a ninth nested entry still raises the depth
// and notifies observers, but gets no slot and no deadline check.
constexpr int kMaxDepth = 8;  // entries open on one thread (nested calls)

// One open entry in a thread's record. Slots are reused as calls nest and return, so a slot's
// contents mean something only while its index is below the record's depth.
struct OpenEntry {
  std::atomic<int> entry{0};
  std::atomic<const Adapter*> adapter{nullptr};
  std::atomic<uint64_t> beginMs{0};
  std::atomic<bool> reported{false};
};

// Slots of `open` run from the outermost entry to the innermost. `depth` is the true nesting count
// and can exceed kMaxDepth, so every reader clamps it before indexing.
struct ThreadRecord {
  uint32_t number = 0;
  std::atomic<uintptr_t> token{0};
  std::atomic<int> depth{0};
  OpenEntry open[kMaxDepth];
  // There is one note per thread, not a stack of them: a WaitNote made inside another replaces its
  // text, and ending either one clears it.
  std::atomic<const char*> waitWhat{nullptr};
  std::atomic<const void*> waitObject{nullptr};
};

// `mu` guards both the list and `next`. Numbers start at 1 and are not handed out again when a
// thread ends, which leaves 0 free to mean "no such thread" in CheckSpinDeadline.
struct Registry {
  std::mutex mu;
  std::vector<ThreadRecord*> threads;
  uint32_t next = 1;
};
Registry& Threads() {
  static Registry* r = new Registry;  // outlives every thread's record
  return *r;
}

// A plain pointer beside the Registration object lets CheckEntryDeadlines ask whether this thread
// has a record without creating one. It is null before registration and again once the thread's
// Registration is destroyed.
constinit thread_local ThreadRecord* t_record = nullptr;

// Owns the calling thread's record from its first use until the thread exits. Both ends change the
// list under the registry mutex, so a report walking the list never meets a record that is being
// deleted.
struct Registration {
  ThreadRecord* record;
  Registration() : record(new ThreadRecord) {
    Registry& reg = Threads();
    std::lock_guard<std::mutex> g(reg.mu);
    record->number = reg.next++;
    reg.threads.push_back(record);
    t_record = record;
  }
  ~Registration() {
    Registry& reg = Threads();
    {
      // The record leaves the list under the mutex before it is deleted; a report already walking
      // the list finishes first, and a later one no longer finds the record.
      std::lock_guard<std::mutex> g(reg.mu);
      reg.threads.erase(
          std::find(reg.threads.begin(), reg.threads.end(), record));
    }
    t_record = nullptr;
    delete record;
  }
};

// The function-local thread_local is constructed the first time a thread gets here, and its
// constructor sets t_record. Later calls cost one null test.
ThreadRecord& Record() {
  if (t_record == nullptr) [[unlikely]] {
    thread_local Registration registration;
    (void)registration;
  }
  return *t_record;
}

// A slot is free exactly when `fn` is null. Removal leaves the old context behind, which has no
// effect because the context is read only after a non-null function.
struct ObserverSlot {
  std::atomic<EntryObserver> fn{nullptr};
  std::atomic<void*> context{nullptr};
};
ObserverSlot g_observers[kMaxEntryObservers];
std::atomic<int> g_observerCount{0};

// Runs observers synchronously on the thread that enters or leaves. The count only gives a quick
// exit when there are none; otherwise all slots are visited, since a removal can leave a gap
// before a slot in use.
void Notify(const EntryEvent& ev) {
  if (g_observerCount.load(std::memory_order_acquire) == 0) return;
  for (ObserverSlot& s : g_observers) {
    if (EntryObserver fn = s.fn.load(std::memory_order_acquire)) {
      fn(ev, s.context.load(std::memory_order_acquire));
    }
  }
}

std::atomic<uint64_t> g_spinLimitMs{5000};

uint64_t SteadyNs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Appends one line for a thread. The caller holds the registry mutex, but the owning thread keeps
// running, so the fields are read one by one and may come from slightly different moments.
void Describe(const ThreadRecord& r, uint64_t nowMs, std::string* out) {
  char line[256];
  std::snprintf(line, sizeof(line), "  thread #%u", r.number);
  *out += line;
  if (uintptr_t t = r.token.load()) {
    std::snprintf(line, sizeof(line), " (lock token 0x%llx)",
                  static_cast<unsigned long long>(t));
    *out += line;
  }
  // With a depth of 10, for example, the eight outermost entries are printed and the two innermost
  // are left out.
  const int depth = std::min(r.depth.load(), kMaxDepth);
  if (depth == 0) *out += ": in no miniport entry";
  for (int i = 0; i < depth; ++i) {
    const OpenEntry& e = r.open[i];
    const Adapter* a = e.adapter.load();
    // The caller reads the time before it takes the mutex, so an entry may begin after `nowMs`. It
    // is then shown as 0 ms instead of a wrapped unsigned difference.
    const uint64_t begin = e.beginMs.load();
    std::snprintf(
        line, sizeof(line), "%s %s of '%s' for %llu ms",
        i == 0 ? ": in" : ", inside it",
        EntryName(static_cast<MiniportEntry>(e.entry.load())),
        a != nullptr ? a->name.c_str() : "?",
        static_cast<unsigned long long>(nowMs > begin ? nowMs - begin : 0));
    *out += line;
  }
  if (const char* what = r.waitWhat.load()) {
    if (const void* object = r.waitObject.load()) {
      std::snprintf(line, sizeof(line), "; %s %p", what, object);
    } else {
      std::snprintf(line, sizeof(line), "; %s", what);
    }
    *out += line;
  } else {
    *out += "; running";
  }
  *out += "\n";
}

// Reports the overrun of the entry in `slot` of the calling thread's record.
void ReportOverrun(ThreadRecord& r, int slot, uint64_t elapsedMs,
                   bool stillRunning) {
  OpenEntry& e = r.open[slot];
  // The exchange makes each entry report at most once, so one reported while running is not
  // reported again when it returns.
  if (e.reported.exchange(true)) return;
  const auto entry = static_cast<MiniportEntry>(e.entry.load());
  const Adapter* a = e.adapter.load();
  const char* name = a != nullptr ? a->name.c_str() : "?";
  if (!stillRunning) {
    ReportBreach(EntryDeadlineRule(entry),
                 "adapter '%s': %s returned after %llu ms (its limit is %llu "
                 "ms)",
                 name, EntryName(entry),
                 static_cast<unsigned long long>(elapsedMs),
                 static_cast<unsigned long long>(EntryDeadlineMs(entry)));
    return;
  }
  // DescribeModelThreads locks the registry mutex, which is not recursive, so this function must
  // be called without it. The text is built once and goes both to stderr and into the breach
  // message.
  const std::string threads = DescribeModelThreads();
  std::fprintf(stderr,
               "tavmodel: %s of adapter '%s' on thread #%u is past its "
               "deadline; the model's threads:\n%s",
               EntryName(entry), name, r.number, threads.c_str());
  ReportFatalBreach(EntryDeadlineRule(entry),
                    "adapter '%s': %s still running after %llu ms (its limit "
                    "is %llu ms) on thread #%u; threads:\n%s",
                    name, EntryName(entry),
                    static_cast<unsigned long long>(elapsedMs),
                    static_cast<unsigned long long>(EntryDeadlineMs(entry)),
                    r.number, threads.c_str());
}

}  // namespace

// Takes the first free slot and returns false when all kMaxEntryObservers are in use. Adding the
// same pair twice fills two slots, so it is called twice per event.
bool AddEntryObserver(EntryObserver observer, void* context) {
  for (ObserverSlot& s : g_observers) {
    EntryObserver expected = nullptr;
    // The context is in place before the function is published.
    if (s.fn.load() == nullptr) {
      s.context.store(context, std::memory_order_release);
      if (s.fn.compare_exchange_strong(expected, observer)) {
        g_observerCount.fetch_add(1, std::memory_order_release);
        return true;
      }
    }
  }
  return false;
}

// Both function and context must match, so one function can serve several contexts. A call frees
// at most one slot, and a pair that is not registered is ignored.
void RemoveEntryObserver(EntryObserver observer, void* context) {
  for (ObserverSlot& s : g_observers) {
    if (s.fn.load() == observer && s.context.load() == context) {
      EntryObserver expected = observer;
      if (s.fn.compare_exchange_strong(expected, nullptr)) {
        g_observerCount.fetch_sub(1, std::memory_order_release);
        return;
      }
    }
  }
}

const char* EntryDeadlineRule(MiniportEntry e) {
  switch (e) {
    case MiniportEntry::Initialize:
      return "deadline.initialize";
    case MiniportEntry::Halt:
      return "halt.late";
    case MiniportEntry::Pause:
      return "pause.late";
    case MiniportEntry::Restart:
      return "deadline.restart";
    case MiniportEntry::Send:
      return "deadline.send";
    case MiniportEntry::CancelSend:
      return "deadline.cancel_send";
    case MiniportEntry::ReturnNetBufferLists:
      return "deadline.return_nbls";
    case MiniportEntry::OidRequest:
      return "deadline.oid_request";
    case MiniportEntry::CancelOidRequest:
      return "deadline.cancel_oid_request";
    case MiniportEntry::Reset:
      return "deadline.reset";
    case MiniportEntry::DevicePnPEvent:
      return "deadline.pnp_event";
    case MiniportEntry::Shutdown:
      return "deadline.shutdown";
    case MiniportEntry::CheckForHang:
      return "deadline.check_for_hang";
  }
  // Reached only by a value that is none of the cases above; the switch has no default.
  return "deadline.entry";
}

// The limit itself is still allowed, because callers compare with "greater than": an OidRequest at
// 12000 ms passes and one at 12001 ms is reported.
uint64_t EntryDeadlineMs(MiniportEntry e) {
  switch (e) {
    case MiniportEntry::OidRequest:
      return 12000;  // the verifier's NdisTimedOidComplete
    case MiniportEntry::Halt:
      return 60000;  // the OS side's halt watchdog
    default:
      // NdisTimedDataSend for a send, the pause watchdog, and a generous
      // bound for the rest.
      return 30000;
  }
}

// Returns the previous limit so that a caller can put it back. CheckSpinDeadline reads the limit
// on each call, so a change also applies to spins already under way.
uint64_t SetSpinDeadlineMs(uint64_t ms) { return g_spinLimitMs.exchange(ms); }

uint32_t ModelThreadNumber() { return Record().number; }

// Takes the registry mutex, so the caller must not hold it. One time reading serves all threads,
// which keeps their durations comparable.
std::string DescribeModelThreads() {
  const uint64_t now = NowMs();
  std::string out;
  Registry& reg = Threads();
  std::lock_guard<std::mutex> g(reg.mu);
  for (const ThreadRecord* r : reg.threads) Describe(*r, now, &out);
  return out;
}

// Fills the next slot of this thread's record and then raises the depth. Scopes must end on the
// thread that made them, innermost first, because the destructor uses the same slot number and
// simply lowers the depth by one.
EntryScope::EntryScope(Adapter& adapter, MiniportEntry entry)
    : adapter_(adapter), entry_(entry), slot_(-1) {
  ThreadRecord& r = Record();
  const uint64_t now100ns = Now100ns();
  const int depth = r.depth.load(std::memory_order_relaxed);
  if (depth < kMaxDepth) {
    OpenEntry& e = r.open[depth];
    e.entry.store(static_cast<int>(entry), std::memory_order_relaxed);
    e.adapter.store(&adapter, std::memory_order_relaxed);
    // From 100 ns units to whole milliseconds: 25000 units become 2 ms.
    e.beginMs.store(now100ns / 10000, std::memory_order_relaxed);
    e.reported.store(false, std::memory_order_relaxed);
    slot_ = depth;
  }
  // The release store comes after the slot is filled, so a report that sees the new depth also
  // sees this entry's fields. Depth rises even without a slot, to match the destructor's
  // decrement.
  r.depth.store(depth + 1, std::memory_order_release);
  Notify({entry, &adapter, r.number, now100ns, true});
}

EntryScope::~EntryScope() {
  ThreadRecord& r = Record();
  const uint64_t now100ns = Now100ns();
  // Observers hear of the exit, and any overrun is reported, while the entry still counts as open;
  // the depth drops last.
  Notify({entry_, &adapter_, r.number, now100ns, false});
  if (slot_ >= 0) {
    const uint64_t begin = r.open[slot_].beginMs.load();
    const uint64_t elapsed = now100ns / 10000 - begin;
    if (elapsed > EntryDeadlineMs(entry_)) {
      ReportOverrun(r, slot_, elapsed, false);
    }
  }
  r.depth.store(r.depth.load(std::memory_order_relaxed) - 1,
                std::memory_order_release);
}

namespace detail {

// Checks only the calling thread's entries, outermost first, and reports at most one per call. It
// reads t_record directly, so a thread that has no record does not gain one here.
void CheckEntryDeadlines() {
  ThreadRecord* r = t_record;
  if (r == nullptr) return;
  const int depth =
      std::min(r->depth.load(std::memory_order_relaxed), kMaxDepth);
  if (depth == 0) return;
  const uint64_t now = NowMs();
  for (int i = 0; i < depth; ++i) {
    OpenEntry& e = r->open[i];
    const uint64_t begin = e.beginMs.load(std::memory_order_relaxed);
    const auto entry = static_cast<MiniportEntry>(e.entry.load());
    // `now > begin` keeps the unsigned subtraction from wrapping when the entry began in this same
    // millisecond or later.
    if (!e.reported.load(std::memory_order_relaxed) && now > begin &&
        now - begin > EntryDeadlineMs(entry)) {
      ReportOverrun(*r, i, now - begin, true);
      return;
    }
  }
}

// The object is stored before the text, whose release store publishes it. Checking deadlines last
// means that an overrun found here already shows what the thread is about to wait for.
WaitNote::WaitNote(const char* what, const void* object) {
  ThreadRecord& r = Record();
  r.waitObject.store(object, std::memory_order_relaxed);
  r.waitWhat.store(what, std::memory_order_release);
  CheckEntryDeadlines();
}

WaitNote::~WaitNote() {
  // Checked before the note is cleared, so an overrun that built up during the wait is reported
  // together with what was waited for.
  CheckEntryDeadlines();
  ThreadRecord& r = Record();
  r.waitWhat.store(nullptr, std::memory_order_release);
  r.waitObject.store(nullptr, std::memory_order_relaxed);
}

void NoteLockToken(uintptr_t token) {
  Record().token.store(token, std::memory_order_release);
}

// Returns false until the limit is reached. `startNs` must come from the steady clock in
// nanoseconds, since spins are not timed with NowMs as entries are. The default 5000 ms gives a
// threshold of 5000000000 ns.
bool CheckSpinDeadline(const void* lock, uintptr_t holder, uint64_t startNs) {
  const uint64_t limitMs = g_spinLimitMs.load(std::memory_order_relaxed);
  const uint64_t spunNs = SteadyNs() - startNs;
  if (spunNs < limitMs * 1000000) return false;
  ThreadRecord& r = Record();
  uint32_t holderNumber = 0;
  {
    // The lock's scope ends before DescribeModelThreads below, which takes the same mutex and
    // would otherwise block on it.
    Registry& reg = Threads();
    std::lock_guard<std::mutex> g(reg.mu);
    for (const ThreadRecord* t : reg.threads) {
      if (t->token.load() == holder) holderNumber = t->number;
    }
  }
  char holderText[64];
  // A holder whose token matches no record stays 0. Records go away when their thread exits, hence
  // the wording of the other branch.
  if (holderNumber != 0) {
    std::snprintf(holderText, sizeof(holderText), "thread #%u", holderNumber);
  } else {
    std::snprintf(holderText, sizeof(holderText),
                  "token 0x%llx, a thread that has ended",
                  static_cast<unsigned long long>(holder));
  }
  const std::string threads = DescribeModelThreads();
  std::fprintf(stderr,
               "tavmodel: thread #%u has spun on spin lock %p for %llu ms; "
               "the model's threads:\n%s",
               r.number, lock,
               static_cast<unsigned long long>(spunNs / 1000000),
               threads.c_str());
  ReportFatalBreach(
      "deadline.spin_lock",
      "thread #%u spun on spin lock %p for %llu ms (its limit is "
      "%llu ms); the lock is held by %s; threads:\n%s",
      r.number, lock, static_cast<unsigned long long>(spunNs / 1000000),
      static_cast<unsigned long long>(limitMs), holderText, threads.c_str());
  return true;
}

}  // namespace detail

}  // namespace tavmodel
