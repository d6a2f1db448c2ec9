// Control surface of the user-mode platform model, for tests, the OS side
// (host/), the lower-driver model (lowerdrv/) and tools. The driver never
// includes this header.
//
// The model is strict like a driver verifier: every rule it knows is checked
// on every call, and a breach is reported with the name of the rule.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/explorer.h"
#include "platform/ndis.h"
#include "platform/thread_state.h"

namespace tavmodel {

// ---------------------------------------------------------------------------
// Rule book
//
// Rule names are dotted, e.g. "memory.leak", "memory.free_size",
// "irql.passive_only", "lock.recursive", "lock.two_held", "lock.not_held",
// "lock.held_across_ndis", "timer.armed_at_halt", "timer.freed_armed",
// "send.completed_twice", "send.not_submitted", "send.held_at_pause",
// "send.late", "oid.completed_twice", "oid.pending_status",
// "oid.completed_not_pended", "oid.bytes_written", "oid.two_outstanding",
// "oid.late", "recv.flags", "recv.source",
// "state.call_after_halt", "reset.complete_not_pended", "lower.contract".
// The state table: "state.send_complete", "state.receive", "state.status",
// "state.oid_complete", "state.reset_complete", "attributes.not_initializing"
// and "state.entry.<entry>" (EntryRule).
// Also checked by the model core: "memory.zero_tag", "memory.free_size",
// "memory.unknown_free", "memory.guard", "memory.use_after_free",
// "memory.no_handle", "memory.irql",
// "irql.bad_transition", "irql.too_high", "lock.null",
// "adapter.unknown_handle", "attributes.header", "attributes.order",
// "attributes.general", "attributes.registration",
// "attributes.not_initializing", "config.header", "config.bad_handle",
// "config.bad_argument", "config.double_close", "config.not_closed",
// "register.characteristics", "register.twice", "register.unknown_handle",
// "driver.not_deregistered", "driver.adapter_alive", "driver.objects_left",
// "driver.loaded_twice", "driver.not_loaded", "nbl.pool_params",
// "nbl.unknown_pool", "nbl.pool_busy", "nbl.unknown_free", "nbl.data_range",
// "nbl.leak", "nbl.pool_leak", "nbl.bad_argument", "mdl.bad_range",
// "mdl.bad_argument", "mdl.unknown_free", "mdl.leak", "timer.leak",
// "send.flags", "send.null_list", "recv.count", "recv.null_list",
// "status.header", "oid.null_request", "reset.pending_status".
struct Breach {
  std::string rule;
  std::string message;
};

// Reports a breach. Unless an ExpectBreach scope for the rule is active, the
// breach hook runs (tests install one that fails the test) and the breach is
// kept in the list returned by Breaches().
void ReportBreach(const char* rule, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
// A breach the code cannot go on from, as a bug check on Windows: reported
// as above, then, unless an ExpectBreach scope caught it (the call then
// returns so a rule test can look), the process stops with the breach on
// stderr rather than running on into freed memory or spinning forever.
void ReportFatalBreach(const char* rule, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));
std::vector<Breach> Breaches();
void ClearBreaches();
// Called for every unexpected breach; default prints to stderr.
void SetBreachHook(std::function<void(const Breach&)> hook);

// Within its lifetime, breaches of `rule` are captured instead of reported.
class ExpectBreach {
 public:
  explicit ExpectBreach(std::string rule);
  ~ExpectBreach();
  ExpectBreach(const ExpectBreach&) = delete;
  ExpectBreach& operator=(const ExpectBreach&) = delete;
  int count() const;
  std::vector<Breach> caught() const;

 private:
  struct State;
  State* state_;
};

// ---------------------------------------------------------------------------
// IRQL and spin locks (per thread)
KIRQL CurrentIrql();
// Raises or lowers the calling thread's IRQL for its lifetime (tests and the
// OS side use it to call handlers at DISPATCH_LEVEL as NDIS may).
class ScopedIrql {
 public:
  explicit ScopedIrql(KIRQL irql);
  ~ScopedIrql();

 private:
  KIRQL old_;
};
// Driver spin locks held by the calling thread.
int HeldSpinLocks();
// Entry check of every NDIS call but NdisSetEvent (which never waits and
// cannot re-enter the driver): no driver spin lock may be held
// ("lock.held_across_ndis"). Used by host/ and lowerdrv/ for their own entry
// points too.
namespace detail {
void ReportLocksHeld(const char* call);
}
// Inline, as nearly every NDIS call makes it: one thread-local load and a
// branch while the rule holds.
inline void CheckNoLockHeld(const char* call) {
  if (detail::t_thread.held > 0) [[unlikely]]
    detail::ReportLocksHeld(call);
}
// PASSIVE_LEVEL-only services call this.
void CheckPassive(const char* call);

// ---------------------------------------------------------------------------
// Memory
struct BlockInfo {
  NDIS_HANDLE owner = nullptr;
  void* base = nullptr;
  size_t size = 0;
  ULONG tag = 0;
  bool watched = false;  // by FindAndWatchBlock
  const void* callSite = nullptr;
};
// Finds the live block that starts exactly at p.
bool FindBlock(const void* p, BlockInfo* out);
// FindBlock, for a part of the model that keeps its verdict about the block
// (live, its owner and size): the block is watched from now on, and freeing
// a watched block, or resetting the pool, moves WatchedBlockGeneration(). A
// verdict made after reading the generation stands while it has not moved.
bool FindAndWatchBlock(const void* p, BlockInfo* out);
namespace detail {
extern constinit std::atomic<uint64_t> g_watchedBlockGeneration;
}
inline uint64_t WatchedBlockGeneration() {
  return detail::g_watchedBlockGeneration.load(std::memory_order_acquire);
}
// Finds the live block that contains p.
bool FindBlockContaining(const void* p, BlockInfo* out);
std::vector<BlockInfo> LiveBlocks(NDIS_HANDLE owner);
size_t LiveBlockCount(NDIS_HANDLE owner);
// Reports "memory.leak" for every block still owned by `owner`, listed by tag
// and size, and frees nothing. Returns the number of leaked blocks.
size_t CheckNoLeaks(NDIS_HANDLE owner, const char* when);
uint64_t AllocationCount();  // allocations attempted so far (all owners)
// Moves whenever a block leaves the live table (a free, a reset), so that a
// block found live with one value read before the lookup is still that live
// block while the value holds.
namespace detail {
extern constinit std::atomic<uint64_t> g_blocksFreed;
}
inline uint64_t BlocksFreed() {
  return detail::g_blocksFreed.load(std::memory_order_acquire);
}

// Guard zones and freed blocks. The 16 bytes before and after each block
// belong to the pool: an overwrite is "memory.guard" when the block is
// freed. A freed block is filled with 0xDD and kept back from the heap for
// a while: a write to it is "memory.use_after_free" when it leaves that
// quarantine or when CheckNoLeaks runs for its owner. Under the address
// sanitizer both are poisoned, so any read or write of them stops the
// process at once with the sanitizer's report, the rule name and the
// block's allocation and free sites.
//
// The nonpaged pool's budget: an allocation that would bring the bytes held
// in live blocks (all owners) above it fails, as a pool that has run dry
// does. Back to the default at ResetModel.
constexpr uint64_t kDefaultPoolBudget = 256ull << 20;
void SetPoolBudget(uint64_t bytes);
uint64_t PoolBytesInUse();

// Fault injection for NdisAllocateMemoryWithTagPriority. Any field left at
// its default does nothing. Cleared by ResetFaults().
struct AllocFaults {
  int64_t failNth = -1;   // fail the Nth attempt from now (1-based)
  int64_t failSize = -1;  // fail every attempt of this size
  const void* failCallSite = nullptr;  // fail every attempt from this return
                                       // address (see BlockInfo::callSite)
};
void SetAllocFaults(const AllocFaults& faults);
// MmMapLockedPagesSpecifyCache returns NULL while this is set.
void SetMapLockedPagesFails(bool fails);
// NdisAllocateMdl / NdisAllocateNetBufferAndNetBufferList fail while set.
void SetMdlAllocFails(bool fails);
void SetNblAllocFails(bool fails);
void ResetFaults();

// ---------------------------------------------------------------------------
// Clocks
enum class ClockMode { Virtual, Real };
// Switch before any adapter exists. Real mode starts the timer (DPC) thread
// and a worker pool; Virtual stops them.
void SetClockMode(ClockMode mode);
ClockMode GetClockMode();
// The system clock's tick: on a clock with one, the system time (Now100ns)
// moves once a tick and timers fire on ticks, at the first one at or after
// their due time, as in the kernel. 0: no tick, time and expiries exact. By
// default the real clock ticks every millisecond (a system at its finest
// timer resolution) and the virtual clock has no tick; a default Windows
// system ticks every 15625 us. ResetModel puts the default back.
void SetTimerTickUs(uint64_t us);
// System time in 100 ns units (the clock in use). Virtual time starts at a
// fixed non-zero epoch.
uint64_t Now100ns();
uint64_t NowMs();
// The timeline's own time, between ticks too (what ScheduleAfterUs counts
// from), in 100 ns units.
uint64_t PreciseNow100ns();

// Virtual clock: run every item due up to now + ms, in time order (FIFO for
// equal times), on the calling thread, at DISPATCH_LEVEL for timer expiries.
// In real mode it sleeps for ms.
void AdvanceMs(uint64_t ms);
void AdvanceUs(uint64_t us);
// Runs items already due without moving time.
void RunDue();
// Schedules fn on the timeline: virtual mode runs it when time reaches it
// (at the IRQL given); real mode runs it on a worker thread after the delay.
void ScheduleAfterUs(uint64_t us, std::function<void()> fn,
                     KIRQL irql = DISPATCH_LEVEL);
// Real mode: run fn on a worker thread now. Virtual mode: same as
// ScheduleAfterUs(0, fn).
void RunOnWorker(std::function<void()> fn);
// Waits until every scheduled item and worker task has run (real mode) or
// runs the virtual timeline until nothing is scheduled before `limitMs`.
void Drain(uint64_t limitMs = 60000);
size_t PendingScheduled();

// Test hook: called on the caller's thread at the start of every
// NdisSetEvent, before the event changes (nullptr: none). A test uses it to
// let another thread run at the moment a driver signals a waiter.
void SetEventSignalHook(std::function<void(PNDIS_EVENT)> hook);

// ---------------------------------------------------------------------------
// Debug print sink. Every DbgPrint is formatted as the kernel formats; the
// prints of one thread are joined into lines at each '\n'.
std::vector<std::string> DebugLines();
void ClearDebugLog();
// Hands the lines the log holds, then each finished line, to `keep`, in
// order, on the printing thread under the log's lock, instead of the log
// holding them (nullptr: the log holds them again). A long run keeps what it
// wants of a busy log this way without the log growing between looks.
void SetDebugLineKeeper(std::function<void(std::string&&)> keep);
// Also copy each finished line to f (nullptr: no echo).
void SetDebugEcho(FILE* f);
// Kernel-style formatting (exposed for tests of the formatter).
std::string FormatKernel(const char* fmt, va_list ap);
std::string FormatKernelV(const char* fmt, ...);

// ---------------------------------------------------------------------------
// Registry keywords of one adapter.
struct ConfigValue {
  NDIS_PARAMETER_TYPE type = NdisParameterInteger;
  ULONG integer = 0;
  std::u16string string;
  // The NDIS_STRING handed back fills its buffer: MaximumLength == Length,
  // no terminator after the text.
  bool unterminated = false;
};
class KeywordStore {
 public:
  void SetInteger(const std::string& name, ULONG v);
  void SetHex(const std::string& name, ULONG v);
  // A string longer than an NDIS_STRING holds (32767 characters) cannot be
  // read; one that fills it exactly comes back with no room for a
  // terminator, as does any string stored `unterminated`.
  void SetString(const std::string& name, const std::u16string& v,
                 bool unterminated = false);
  void SetNetworkAddress(const std::vector<uint8_t>& bytes);
  void Remove(const std::string& name);
  void Clear();
  // Keywords are case-insensitive as in the registry.
  bool Get(const std::string& name, ConfigValue* out) const;
  bool HasNetworkAddress() const { return hasAddress_; }
  const std::vector<uint8_t>& NetworkAddress() const { return address_; }

 private:
  std::map<std::string, ConfigValue> values_;
  std::vector<uint8_t> address_;
  bool hasAddress_ = false;
};

// ---------------------------------------------------------------------------
// The miniport driver as NDIS knows it after NdisMRegisterMiniportDriver.
struct RegisteredDriver {
  bool registered = false;
  NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars{};
  NDIS_HANDLE driverContext = nullptr;
  NDIS_HANDLE driverHandle = nullptr;
};
const RegisteredDriver& Driver();
// Fault switch: NdisMRegisterMiniportDriver returns this status when not 0.
void SetRegisterFailure(NDIS_STATUS status);

using DriverEntryFn = NTSTATUS (*)(PDRIVER_OBJECT, PUNICODE_STRING);
// Calls the entry at PASSIVE_LEVEL with a driver object named driverName
// (e.g. u"\\Driver\\tavondis"). Returns the entry's status.
NTSTATUS LoadDriver(
    DriverEntryFn entry, const std::u16string& driverName,
    const std::u16string& registryPath =
        u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\tavondis");
// Calls the unload handler and checks that nothing is left: no adapter, no
// memory, no pools, no timers, and the driver deregistered.
void UnloadDriver();
bool DriverLoaded();

// ---------------------------------------------------------------------------
class OidLedger;

// NDIS's per-adapter object. Its address is the MiniportAdapterHandle the
// driver gets. The OS side (host/) creates it, fills the keywords, sets the
// hooks and drives the miniport's handlers; the model calls the hooks from
// the indications and completions the driver makes.
class Adapter {
 public:
  Adapter();
  ~Adapter();
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  NDIS_HANDLE Handle() { return static_cast<NDIS_HANDLE>(this); }
  static Adapter* FromHandle(NDIS_HANDLE h);  // reports a breach if unknown

  KeywordStore keywords;
  std::string name = "adapter";

  // Lifecycle state kept by the OS side; the model reads it for its checks.
  // Restarting: MiniportRestart has been called and has not returned; the
  // miniport may indicate receives again from then on.
  // Created is NDIS's Halted before the first initialization; Failed is
  // Halted after an initialization that failed. What NDIS may call and what
  // the miniport may do in each state is the table in adapter_states.cpp.
  enum class State {
    Created,
    Initializing,
    Running,
    Pausing,
    Paused,
    Restarting,
    Halting,
    Halted,
    Failed
  };
  std::atomic<State> state{State::Created};
  // Set by the OS side when it reports a surprise removal: from then on NDIS
  // only pauses and halts the adapter.
  std::atomic<bool> surpriseRemoved{false};
  // The thread running MiniportResetEx, set by the OS side around the call
  // (ResetHandlerScope): NdisMResetComplete from inside it completes a reset
  // not yet answered NDIS_STATUS_PENDING ("reset.complete_in_handler").
  std::atomic<std::thread::id> resetHandlerThread{};
  NDIS_HANDLE miniportContext = nullptr;  // from the registration attributes

  // Attributes as the driver set them (copies), and how often.
  bool haveRegistration = false;
  bool haveGeneral = false;
  NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES registration{};
  NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES general{};
  std::vector<ULONG> generalOidList;  // copy of SupportedOidList
  NDIS_PM_CAPABILITIES generalPmCaps{};
  // Fault switch: NdisMSetMiniportAttributes fails with this status for the
  // given header type (0 = none).
  UCHAR failAttributesType = 0;
  NDIS_STATUS failAttributesStatus = NDIS_STATUS_FAILURE;
  // Fault switch: NdisOpenConfigurationEx returns this status when not 0.
  NDIS_STATUS failOpenConfiguration = NDIS_STATUS_SUCCESS;

  // Hooks, called by the model for the driver's calls (after the model's own
  // argument checks). Unset hooks accept silently.
  std::function<void(PNET_BUFFER_LIST, ULONG flags)> onSendComplete;
  std::function<void(PNET_BUFFER_LIST, NDIS_PORT_NUMBER, ULONG count,
                     ULONG flags)>
      onReceive;
  // The OS side's own receive handler, a plain function and its context:
  // the receive path calls it, without a std::function, when onReceive is
  // unset (so a test's onReceive still takes the indications).
  using ReceiveHandler = void (*)(void* context, PNET_BUFFER_LIST,
                                  NDIS_PORT_NUMBER, ULONG count, ULONG flags);
  ReceiveHandler receiveHandler = nullptr;
  void* receiveContext = nullptr;
  std::function<void(PNDIS_STATUS_INDICATION)> onStatus;
  std::function<void(PNDIS_OID_REQUEST, NDIS_STATUS)> onOidComplete;
  std::function<void(NDIS_STATUS, BOOLEAN)> onResetComplete;

  // The OID requests NDIS handed out (CallOidRequest).
  std::unique_ptr<OidLedger> oidLedger;

  // Objects the driver made against this handle (the model's bookkeeping).
  std::atomic<int> nblPools{0};
  std::atomic<int> timers{0};
  std::atomic<int> armedTimers{0};
  std::atomic<int> mdls{0};
  std::atomic<int> nbls{0};
  std::atomic<int> configHandlesOpen{0};
  std::atomic<uint64_t> callsAfterHalt{0};
  // Pools made against this handle, to check that an indicated NBL came
  // from one of them.
  bool OwnsPool(NDIS_HANDLE pool) const;

  // After halt (or a failed initialization) returns: reports a breach for
  // memory, pools, timers, MDLs, NBLs or open configuration left behind.
  // Returns true when clean.
  bool CheckClean(const char* when);

  std::mutex mu;  // guards the containers below
  std::vector<NDIS_HANDLE> pools;
};

// ---------------------------------------------------------------------------
// OID requests as NDIS hands them to the miniport: every request goes through
// CallOidRequest, and NdisMOidRequestComplete is checked against what the
// model knows of the record it names. A record may be handed out again once
// its issuer has taken it back (ReleaseOidRequest), with the same address and
// RequestId, as a protocol's lookaside list does; so a completion that a
// driver matched on a stale pointer or a reused RequestId lands on a record
// that is free or holds another request. Rules:
// "oid.complete_unknown" (a record NDIS never handed over),
// "oid.complete_released" (a record whose request completed and which its
// issuer took back), "oid.completed_twice", "oid.completed_not_pended" (a
// request answered in its call also completed, either order),
// "oid.complete_reused" (a completion that finds a reused record whose request
// was answered in its call: the completion is the earlier request's),
// "oid.record_busy" (NDIS's side handed out a record still outstanding),
// "oid.bytes_written" / "oid.bytes_read" (beyond the buffer),
// "oid.bytes_needed" (a query refused as too short without a larger
// BytesNeeded), "oid.set_buffer_written" (a set's buffer is input only).
// Calls `handler` (the miniport's MiniportOidRequest) with `request` at
// `irql`, after the entry checks, and checks the answer it returns.
NDIS_STATUS CallOidRequest(Adapter& a, MINIPORT_OID_REQUEST_HANDLER handler,
                           NDIS_HANDLE context, PNDIS_OID_REQUEST request,
                           KIRQL irql = PASSIVE_LEVEL);
// The issuer has the request back (answered or completed) and may reuse or
// free its record; a completion for it from now on is a breach.
void ReleaseOidRequest(Adapter& a, PNDIS_OID_REQUEST request);
// Requests handed out and answered PENDING, not yet completed.
size_t PendedOidRequests(Adapter& a);

// Held by the OS side while it calls MiniportResetEx for the adapter.
class ResetHandlerScope {
 public:
  explicit ResetHandlerScope(Adapter& a) : a_(a) {
    a_.resetHandlerThread = std::this_thread::get_id();
  }
  ~ResetHandlerScope() { a_.resetHandlerThread = std::thread::id(); }
  ResetHandlerScope(const ResetHandlerScope&) = delete;
  ResetHandlerScope& operator=(const ResetHandlerScope&) = delete;

 private:
  Adapter& a_;
};

// Every NDIS call from the driver about an adapter goes through this check:
// a call for an adapter whose halt has returned is "state.call_after_halt".
void CheckAdapterAlive(Adapter* a, const char* call);

// ---------------------------------------------------------------------------
// NDIS's adapter state machine: one table, per state, of the miniport
// entries NDIS may call and of what the miniport may tell NDIS.
enum class MiniportEntry {
  Initialize,
  Halt,
  Pause,
  Restart,
  Send,
  CancelSend,
  ReturnNetBufferLists,
  OidRequest,
  CancelOidRequest,
  Reset,
  DevicePnPEvent,
  Shutdown,
  CheckForHang,  // NDIS's periodic poll, every CheckForHangTimeInSeconds
};
enum class MiniportCall {
  SetAttributes,      // NdisMSetMiniportAttributes
  SendComplete,       // NdisMSendNetBufferListsComplete
  ReceiveIndication,  // NdisMIndicateReceiveNetBufferLists
  StatusIndication,   // NdisMIndicateStatusEx
  OidComplete,        // NdisMOidRequestComplete
  ResetComplete,      // NdisMResetComplete
};
const char* StateName(Adapter::State s);
const char* EntryName(MiniportEntry e);
// The rule a breach of the table by this call or entry is reported under:
// "state.entry.<entry>" for NDIS's side (the OS side or a test drove the
// adapter as NDIS never does), "state.<call>" for the miniport's.
const char* EntryRule(MiniportEntry e);
const char* CallRule(MiniportCall c);
bool EntryAllowed(const Adapter& a, MiniportEntry e);
bool CallAllowed(const Adapter& a, MiniportCall c);
// The OS side calls this before it calls a miniport entry; reports the
// entry's rule and returns false when NDIS would not make the call now.
bool CheckEntry(Adapter& a, MiniportEntry e);
// The model calls this for every indication and completion (an adapter
// whose halt has returned is "state.call_after_halt" instead).
bool CheckCall(Adapter& a, MiniportCall c);

// Model-wide reset between tests: clears breaches, faults, the debug log,
// the virtual clock (back to the epoch) and every registry of objects.
// Reports nothing; call CheckNoLeaks first when a test cares.
void ResetModel();

}  // namespace tavmodel
