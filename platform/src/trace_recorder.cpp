// The trace recorder: events in a ring bounded by the time window and a
// record cap, the open NBL and OID spans, thread and function names.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <deque>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "clock_internal.h"
#include "platform/explorer.h"
#include "trace_internal.h"

namespace tavmodel::trace {

namespace detail {
// Collects events from many threads into one ring and holds sends and OID requests open in maps
// until their end is reported. Complete and Instant stamp a record with NowNs and the thread's
// number and pass it to Keep; the NBL and OID calls open a span under the object's address, which
// CloseLocked later turns into a record. One mutex guards the ring, the maps and the names.
// TakeSnapshot copies them for the writer.
std::atomic<bool> g_on{false};
}  // namespace detail

namespace {

using detail::Record;

struct OpenSpan {
  uint64_t id = 0;
  uint64_t ts = 0;
  uint32_t tid = 0;
  const char* name = "";
  std::string args;
};

// Breaches after these many are in the trace written at the end only: a run
// that leaks a thousand blocks does not write a thousand files.
constexpr int kBreachWrites = 8;

struct Recorder {
  std::mutex mu;
  // Set while recording: it turns the spin locks' short paths off, so that
  // each hold is timed on the checked path. The hook it replaced runs too.
  bool hookSet = false;
  Options opt;
  uint64_t originNs = 0;
  uint64_t originMs = 0;
  bool realClock = false;  // the clock the trace began on
  std::deque<Record> ring;
  uint64_t dropped = 0;
  std::unordered_map<const void*, OpenSpan> nbls;
  std::unordered_map<const void*, OpenSpan> oids;
  uint64_t nextNbl = 0;
  uint64_t nextOid = 0;
  int breachWrites = 0;
  std::vector<std::pair<uint32_t, std::string>> threads;
  std::unordered_map<const void*, const char*> functions;
  // Records hold bare pointers into these strings. The set's nodes do not move on a rehash and
  // nothing is erased, so the pointers stay good.
  std::unordered_set<std::string> interned;
};

Recorder& R() {
  static Recorder* r = new Recorder;  // outlives every thread that records
  return *r;
}

std::atomic<EntryHook> g_outerHook{nullptr};

void NoteLockPoint(Point p);

void TracingEntryHook(Point p) {
  if (EntryHook outer = g_outerHook.load(std::memory_order_acquire)) outer(p);
  if (p == Point::LockAcquire || p == Point::LockRelease) NoteLockPoint(p);
}

std::atomic<uint64_t> g_lastNs{0};
std::atomic<uint32_t> g_nextTid{1};
thread_local uint32_t t_tid = 0;
thread_local uint64_t t_lockStart = 0;
thread_local int t_locksHeld = 0;

uint32_t Tid() {
  if (t_tid == 0) [[unlikely]] {
    t_tid = g_nextTid.fetch_add(1);
  }
  return t_tid;
}

// With the recorder's lock held.
void KeepLocked(Recorder& r, Record&& rec, uint64_t nowNs) {
  r.ring.push_back(std::move(rec));
  const uint64_t window = r.opt.windowUs * 1000;
  // A window of 2000 us is 2,000,000 ns: a record that ended at 1,000,000 goes once the time
  // passes 3,000,000. A window of 0 turns the age test off and leaves only the record cap.
  while (!r.ring.empty() &&
         (r.ring.size() > r.opt.maxRecords ||
          (window != 0 && r.ring.front().end + window < nowNs))) {
    r.ring.pop_front();
    ++r.dropped;
  }
}

void Keep(Record&& rec) {
  Recorder& r = R();
  const uint64_t now = NowNs();
  std::lock_guard<std::mutex> g(r.mu);
  // Checked under the lock: Stop clears the flag and the ring under it, so a record that waited
  // here is discarded rather than left in the emptied ring.
  if (!On()) return;
  KeepLocked(r, std::move(rec), now);
}

std::string StatusText(NTSTATUS s) {
  char hex[16];
  std::snprintf(hex, sizeof(hex), "0x%08X", static_cast<unsigned>(s));
  const Options& o = R().opt;
  // With no naming function the text is just the number, such as 0xC0000002. NblsCompleted gets
  // here with the recorder's lock held, so statusName must not call anything that takes it.
  if (o.statusName == nullptr) return hex;
  return std::string(o.statusName(s)) + " (" + hex + ")";
}

void CloseLocked(Recorder& r, std::unordered_map<const void*, OpenSpan>& spans,
                 const void* key, const char* cat, std::string endArgs,
                 uint64_t now) {
  auto it = spans.find(key);
  // With no open span, because it began before recording did or was already closed, the end is
  // ignored.
  if (it == spans.end()) return;
  Record rec;
  rec.kind = Record::Kind::Async;
  rec.cat = cat;
  rec.name = it->second.name;
  rec.tid = it->second.tid;
  rec.endTid = Tid();
  rec.ts = it->second.ts;
  rec.end = now;
  rec.id = it->second.id;
  rec.args = std::move(it->second.args);
  rec.endArgs = std::move(endArgs);
  spans.erase(it);
  KeepLocked(r, std::move(rec), now);
}

const char* InternLocked(Recorder& r, std::string_view name) {
  return r.interned.emplace(name).first->c_str();
}

}  // namespace

// ---------------------------------------------------------------------------
// Arguments.

void Args::Key(const char* key) {
  // Builds a bare member list such as "a":1,"b":2 and leaves the braces to the writer. Keys are
  // not escaped, so they must be plain names.
  if (!text_.empty()) text_ += ',';
  text_ += '"';
  text_ += key;
  text_ += "\":";
}

Args& Args::Int(const char* key, int64_t v) {
  Key(key);
  text_ += std::to_string(v);
  return *this;
}

Args& Args::Uint(const char* key, uint64_t v) {
  Key(key);
  text_ += std::to_string(v);
  return *this;
}

Args& Args::Hex(const char* key, uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof(b), "0x%" PRIX64, v);
  return Str(key, b);
}

Args& Args::Ptr(const char* key, const void* p) {
  char b[24];
  std::snprintf(b, sizeof(b), "%p", p);
  return Str(key, b);
}

Args& Args::Str(const char* key, std::string_view v) {
  Key(key);
  text_ += '"';
  for (char c : v) {
    switch (c) {
      case '"':
        text_ += "\\\"";
        break;
      case '\\':
        text_ += "\\\\";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          char e[8];
          std::snprintf(e, sizeof(e), "\\u%04x", c);
          text_ += e;
        } else {
          text_ += c;
        }
    }
  }
  text_ += '"';
  return *this;
}

Args& Args::Status(const char* key, NTSTATUS s) {
  return Str(key, StatusText(s));
}

// ---------------------------------------------------------------------------
// Control.

void Start(const Options& options, uint64_t originMs) {
  Recorder& r = R();
  std::lock_guard<std::mutex> g(r.mu);
  r.opt = options;
  r.originMs = originMs;
  r.realClock = GetClockMode() == ClockMode::Real;
  r.originNs = r.originMs * 1000000;
  r.ring.clear();
  r.dropped = 0;
  r.nbls.clear();
  r.oids.clear();
  r.breachWrites = 0;
  // Times now count from the new origin. NowNs never goes below the last time given out, so one
  // left from an earlier recording would hold the new times up.
  g_lastNs.store(0);
  detail::g_on.store(true);
  // A second Start without a Stop must not install the hook again: it would be saved as its own
  // outer hook and call itself without end.
  if (!r.hookSet) {
    g_outerHook.store(SetEntryHook(&TracingEntryHook));
    detail::WatchEntries(true);
    r.hookSet = true;
  }
  Tid();
}

void Stop() {
  Recorder& r = R();
  std::lock_guard<std::mutex> g(r.mu);
  detail::g_on.store(false);
  if (r.hookSet) {
    // Only our own hook is taken down; one set over it stays.
    EntryHook mine = &TracingEntryHook;
    (void)tavmodel::detail::g_entryHook.compare_exchange_strong(
        mine, g_outerHook.load());
    tavmodel::detail::EntryGateChanged();
    detail::WatchEntries(false);
    r.hookSet = false;
  }
  // The ring is emptied here, so a Write meant to hold the recording has to come before Stop.
  // Thread and function names stay.
  r.ring.clear();
  r.nbls.clear();
  r.oids.clear();
}

bool Write(std::string* error) {
  std::string path;
  {
    // Copied in its own block, because TakeSnapshot takes the same lock, which is not recursive.
    // The file is then written with the lock free, and other threads go on recording.
    std::lock_guard<std::mutex> g(R().mu);
    path = R().opt.path;
  }
  return detail::WriteSnapshot(detail::TakeSnapshot(), path, error);
}

void NameThread(const char* name) {
  Recorder& r = R();
  const uint32_t tid = Tid();
  std::lock_guard<std::mutex> g(r.mu);
  for (auto& t : r.threads) {
    if (t.first == tid) {
      t.second = name;
      return;
    }
  }
  r.threads.emplace_back(tid, name);
}

void NameFunction(const void* fn, const char* name) {
  Recorder& r = R();
  std::lock_guard<std::mutex> g(r.mu);
  r.functions[fn] = InternLocked(r, name);
}

const char* FunctionName(const void* fn) {
  Recorder& r = R();
  std::lock_guard<std::mutex> g(r.mu);
  auto it = r.functions.find(fn);
  return it == r.functions.end() ? nullptr : it->second;
}

const char* Intern(std::string_view name) {
  Recorder& r = R();
  std::lock_guard<std::mutex> g(r.mu);
  return InternLocked(r, name);
}

uint64_t NowNs() {
  const uint64_t origin = R().originNs;
  const uint64_t clock = tavmodel::detail::PreciseNowNs();
  const uint64_t raw = clock > origin ? clock - origin : 0;
  uint64_t last = g_lastNs.load(std::memory_order_relaxed);
  uint64_t next;
  do {
    // Times rise strictly across threads even when the clock stands still or steps back: with 500
    // as the last time, a raw 500 or 480 gives 501. A failed exchange reloads last, and the next
    // value is worked out again.
    next = std::max(raw, last + 1);
  } while (
      !g_lastNs.compare_exchange_weak(last, next, std::memory_order_relaxed));
  return next;
}

// ---------------------------------------------------------------------------
// Events.

void Complete(const char* cat, const char* name, uint64_t startNs, Args args) {
  // The category and name are stored as pointers, so they must outlive the record: a literal, or a
  // string from Intern. The end time is read here, so the call belongs right after the work, on
  // the same thread.
  Record rec;
  rec.kind = Record::Kind::Complete;
  rec.cat = cat;
  rec.name = name;
  rec.tid = Tid();
  rec.ts = startNs;
  rec.end = NowNs();
  rec.args = args.Json();
  Keep(std::move(rec));
}

void Instant(const char* cat, std::string_view name, Args args, bool global) {
  Record rec;
  rec.kind = Record::Kind::Instant;
  rec.global = global;
  rec.cat = cat;
  rec.name = Intern(name);
  rec.tid = Tid();
  rec.ts = rec.end = NowNs();
  rec.args = args.Json();
  Keep(std::move(rec));
}

struct Span::Live {
  const char* cat;
  const char* name;
  uint64_t start;
  Args args;
};

Span::Live* Span::Begin(const char* cat, const char* name) {
  return new Live{cat, name, NowNs(), {}};
}

// The arguments gathered since Begin move into the record and the Live is freed, so End must run
// just once for each Begin.
void Span::End(Live* live) {
  Complete(live->cat, live->name, live->start, std::move(live->args));
  delete live;
}

void Span::Rename(const char* name) { live_->name = name; }

Args& Span::args() { return live_->args; }

void NblsSent(PNET_BUFFER_LIST chain) {
  Recorder& r = R();
  const uint64_t now = NowNs();
  std::lock_guard<std::mutex> g(r.mu);
  if (!On()) return;
  for (PNET_BUFFER_LIST n = chain; n != nullptr; n = n->Next) {
    // A list sent again while its span is open was never completed.
    CloseLocked(r, r.nbls, n, kNbl, Args().Str("lost", "sent again").Json(),
                now);
    OpenSpan s;
    s.id = ++r.nextNbl;
    s.ts = now;
    s.tid = Tid();
    s.name = "NBL";
    ULONG bytes = 0, buffers = 0;
    for (PNET_BUFFER b = n->FirstNetBuffer; b != nullptr; b = b->Next) {
      bytes += b->DataLength;
      ++buffers;
    }
    s.args = Args()
                 .Ptr("nbl", n)
                 .Uint("net_buffers", buffers)
                 .Uint("bytes", bytes)
                 .Json();
    r.nbls[n] = std::move(s);
  }
}

void NblsCompleted(PNET_BUFFER_LIST chain) {
  Recorder& r = R();
  const uint64_t now = NowNs();
  std::vector<std::pair<PNET_BUFFER_LIST, NDIS_STATUS>> lists;
  // The lists are read before the lock is taken; after this loop their addresses serve only as map
  // keys and are not followed.
  for (PNET_BUFFER_LIST n = chain; n != nullptr; n = n->Next) {
    lists.emplace_back(n, n->Status);
  }
  std::lock_guard<std::mutex> g(r.mu);
  if (!On()) return;
  for (const auto& [n, status] : lists) {
    CloseLocked(r, r.nbls, n, kNbl, Args().Status("status", status).Json(),
                now);
  }
}

void OidRequested(PNDIS_OID_REQUEST request) {
  Recorder& r = R();
  const uint64_t now = NowNs();
  // Query and set requests lay out the OID and the buffer length alike in the DATA union, so the
  // query member serves for both.
  const NDIS_OID oid = request->DATA.QUERY_INFORMATION.Oid;
  const bool set = request->RequestType == NdisRequestSetInformation;
  char hex[16];
  std::snprintf(hex, sizeof(hex), "0x%08X", static_cast<unsigned>(oid));
  std::string name = r.opt.oidName ? r.opt.oidName(oid) : std::string(hex);
  std::lock_guard<std::mutex> g(r.mu);
  if (!On()) return;
  CloseLocked(r, r.oids, request, kOid,
              Args().Str("lost", "handed out again").Json(), now);
  OpenSpan s;
  s.id = ++r.nextOid;
  s.ts = now;
  s.tid = Tid();
  // Interned, since the span keeps only a pointer and this string is a temporary.
  s.name = InternLocked(r, std::string(set ? "set " : "query ") + name);
  s.args =
      Args()
          .Str("oid", hex)
          .Ptr("request", request)
          .Uint("request_id", reinterpret_cast<uintptr_t>(request->RequestId))
          .Uint("buffer_length",
                request->DATA.QUERY_INFORMATION.InformationBufferLength)
          .Json();
  r.oids[request] = std::move(s);
}

void OidAnswered(PNDIS_OID_REQUEST request, NDIS_STATUS status, bool pended) {
  Recorder& r = R();
  const uint64_t now = NowNs();
  const std::string end = Args()
                              .Status("status", status)
                              .Str("answer", pended ? "completed" : "returned")
                              .Json();
  std::lock_guard<std::mutex> g(r.mu);
  if (!On()) return;
  CloseLocked(r, r.oids, request, kOid, end, now);
}

namespace {

// A hold is timed from the acquire's entry point (its wait included) to the
// release's: the checked path's points, which the trace's entry hook sends
// every pair through.
void NoteLockPoint(Point p) {
  if (p == Point::LockAcquire) {
    // Only the outermost hold is timed: acquire A, acquire B, release B, release A gives one
    // event, from the first acquire to the last release. The count runs even while recording is
    // off, which keeps the pairs matched.
    if (t_locksHeld++ == 0) t_lockStart = NowNs();
    return;
  }
  if (t_locksHeld == 0) return;  // taken before tracing began
  if (--t_locksHeld != 0 || !On()) return;
  const uint64_t start = t_lockStart;
  const uint64_t now = NowNs();
  if (now - start < R().opt.lockHoldUs * 1000) return;
  Record rec;
  rec.kind = Record::Kind::Complete;
  rec.cat = kLock;
  rec.name = "spin lock held";
  rec.tid = Tid();
  rec.ts = start;
  rec.end = now;
  Keep(std::move(rec));
}

}  // namespace

void NoteBreach(const char* rule, const char* message) {
  Instant(kBreach, std::string("breach: ") + rule,
          Args().Str("rule", rule).Str("message", message), true);
  bool write;
  {
    std::lock_guard<std::mutex> g(R().mu);
    // Counted under the lock, so breaches on several threads cannot together pass the limit. The
    // write comes after this block because it takes the same lock. With no path set no file is
    // written, but the instant has already been handed to the ring.
    write = !R().opt.path.empty() && R().breachWrites < kBreachWrites;
    if (write) ++R().breachWrites;
  }
  if (write) (void)Write();
}

// ---------------------------------------------------------------------------
// The snapshot the writer works from.

namespace detail {

Snapshot TakeSnapshot() {
  Recorder& r = R();
  const uint64_t now = NowNs();
  Snapshot s;
  std::lock_guard<std::mutex> g(r.mu);
  // The window counts back from the write, not from the last record kept.
  const uint64_t window = r.opt.windowUs * 1000;
  while (window != 0 && !r.ring.empty() && r.ring.front().end + window < now) {
    r.ring.pop_front();
    ++r.dropped;
  }
  s.records.assign(r.ring.begin(), r.ring.end());
  // Open spans are reported, not closed: they stay in the maps, can still end normally, and show
  // up again in the next snapshot if they do not. The window and the record cap do not apply to
  // them.
  for (auto* spans : {&r.nbls, &r.oids}) {
    for (const auto& [key, open] : *spans) {
      Record rec;
      rec.kind = Record::Kind::Async;
      rec.unfinished = true;
      rec.cat = spans == &r.nbls ? kNbl : kOid;
      rec.name = open.name;
      rec.tid = rec.endTid = open.tid;
      rec.ts = open.ts;
      rec.end = now;
      rec.id = open.id;
      rec.args = open.args;
      rec.endArgs = Args().Str("unfinished", "still open").Json();
      s.records.push_back(std::move(rec));
    }
  }
  s.threads = r.threads;
  s.dropped = r.dropped;
  s.windowUs = r.opt.windowUs;
  s.realClock = r.realClock;
  s.originMs = r.originMs;
  s.writtenNs = now;
  return s;
}

}  // namespace detail
}  // namespace tavmodel::trace
