// The timeline trace: what the driver and NDIS did, when, on which thread, in
// the Chrome trace event format (the JSON that Perfetto's UI and
// chrome://tracing open). Miniport entries, indications, completions,
// lower-driver calls, timer functions and long spin-lock holds are complete
// events on the thread that made them; each NBL from send to completion and
// each OID request from its call to its answer is an async span. Times are
// the model's clock (virtual or real), in microseconds from the origin given
// to Start, so they read as the report's "+N ms".
//
// Recording is off until Start. Every hook in the model tests On() first, so
// with tracing off each costs one load and one branch.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ndis_types.h"

namespace tavmodel::trace {

struct Options {
  std::string path;       // written at each breach (the first few) and by Write
  uint64_t windowUs = 0;  // keep only what ended in the last windowUs; 0: all
  // Spin-lock holds at least this long, from the acquire call (its wait
  // included) to the release, are recorded (0: every hold).
  uint64_t lockHoldUs = 50;
  // The most records kept whatever the window, oldest dropped first.
  size_t maxRecords = 1u << 20;
  // Names for the events' arguments (the OS side's tables); numbers without.
  std::string (*oidName)(NDIS_OID) = nullptr;
  const char* (*statusName)(NDIS_STATUS) = nullptr;
};

// Starts recording (dropping anything recorded before) with time 0 at
// originMs on the model's clock (NowMs).
void Start(const Options& options, uint64_t originMs);
// Writes what is kept to the options' path: spans still open end at the
// time of the write, marked unfinished. False with `error` when the file
// cannot be written.
bool Write(std::string* error = nullptr);
// Stops recording and drops what was kept.
void Stop();

namespace detail {
extern std::atomic<bool> g_on;
}
inline bool On() { return detail::g_on.load(std::memory_order_relaxed); }

// Names the calling thread in the trace ("job", "DPC thread", ...).
void NameThread(const char* name);
// Names a function whose address the model sees (a timer function), so its
// events carry the name instead of the address.
void NameFunction(const void* fn, const char* name);
const char* FunctionName(const void* fn);  // nullptr when not named

// Trace time now, in nanoseconds from the origin: the model's clock, made
// strictly increasing across the process so that events at one instant of
// the virtual clock keep the order they happened in, one nanosecond apart.
uint64_t NowNs();

// The arguments of an event, as a JSON object's members.
class Args {
 public:
  Args& Int(const char* key, int64_t v);
  Args& Uint(const char* key, uint64_t v);
  Args& Hex(const char* key, uint64_t v);
  Args& Ptr(const char* key, const void* p);
  Args& Str(const char* key, std::string_view v);
  Args& Status(const char* key, NTSTATUS s);
  const std::string& Json() const { return text_; }
  bool empty() const { return text_.empty(); }

 private:
  void Key(const char* key);
  std::string text_;
};

// Categories, as the viewer filters by them.
inline constexpr const char* kMiniport = "miniport";
inline constexpr const char* kNdis = "ndis";
inline constexpr const char* kLower = "lower";
inline constexpr const char* kTimer = "timer";
inline constexpr const char* kLock = "lock";
inline constexpr const char* kJob = "job";
inline constexpr const char* kNbl = "nbl";
inline constexpr const char* kOid = "oid";
inline constexpr const char* kBreach = "breach";

// A complete event from startNs (NowNs) to now on the calling thread.
// `name` must outlive the trace (a literal, or an interned name).
void Complete(const char* cat, const char* name, uint64_t startNs,
              Args args = {});
// An instant event on the calling thread; `global` draws it across every
// thread.
void Instant(const char* cat, std::string_view name, Args args = {},
             bool global = false);
// A name kept for the trace's life (for names made at run time).
const char* Intern(std::string_view name);

// A complete event over the scope's life, when tracing is on at its start.
// Off, it is one pointer: a test at each end, nothing built or freed.
class Span {
 public:
  Span(const char* cat, const char* name)
      : live_(On() ? Begin(cat, name) : nullptr) {}
  ~Span() {
    if (live_ != nullptr) [[unlikely]]
      End(live_);
  }
  Span(const Span&) = delete;
  Span& operator=(const Span&) = delete;
  bool on() const { return live_ != nullptr; }
  // Names the event by what it turned out to be; only when on().
  void Rename(const char* name);
  // Arguments of the event; only when on().
  Args& args();

 private:
  struct Live;
  static Live* Begin(const char* cat, const char* name);
  static void End(Live* live);
  Live* live_;
};

// NBL lives: every list of the chain opens its span when NDIS hands it to
// MiniportSendNetBufferLists and closes it at its send completion.
void NblsSent(PNET_BUFFER_LIST chain);
void NblsCompleted(PNET_BUFFER_LIST chain);
// OID request lives: from the call of MiniportOidRequest to the status it
// returned, or to NdisMOidRequestComplete after NDIS_STATUS_PENDING.
void OidRequested(PNDIS_OID_REQUEST request);
void OidAnswered(PNDIS_OID_REQUEST request, NDIS_STATUS status, bool pended);

// A breach of a model rule: a global instant named after the rule, and the
// trace is written at once (for the first few breaches of a run).
void NoteBreach(const char* rule, const char* message);

}  // namespace tavmodel::trace
