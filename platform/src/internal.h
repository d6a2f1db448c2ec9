// Internals shared between the model's own source files.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "platform/model.h"
#include "record_spares.h"
#include "thread_state.h"

namespace tavmodel::detail {

// Clock and timeline (clock.cpp, timers.cpp): back to the virtual epoch,
// nothing scheduled, no worker or timer thread left running.
void ResetClock();
// Timer objects (timers.cpp): forget every timer object.
void ResetTimers();

// The live adapter behind h, or nullptr; never reports a breach (for
// bookkeeping on objects whose owner may already be gone). Nearly every
// call names the handle this thread looked up last: that answer stands
// while the live set's generation, which moves with every change of the
// set, does (adapter.cpp).
struct RememberedAdapter {
  NDIS_HANDLE handle = nullptr;
  uint64_t generation = 0;
  Adapter* adapter = nullptr;
};
extern constinit std::atomic<uint64_t> g_liveGeneration;
extern constinit thread_local RememberedAdapter t_lastAdapter;
Adapter* LookupAdapterInLiveSet(NDIS_HANDLE h);
inline Adapter* LookupAdapter(NDIS_HANDLE h) {
  const RememberedAdapter& last = t_lastAdapter;
  if (h != nullptr && h == last.handle &&
      g_liveGeneration.load(std::memory_order_acquire) == last.generation) {
    return last.adapter;
  }
  return LookupAdapterInLiveSet(h);
}
// "adapter 'name'" for a live adapter, "driver" for the driver handle,
// otherwise the handle value; used in breach messages.
std::string OwnerName(NDIS_HANDLE h);
// Checks an NDIS call's adapter handle: reports "adapter.unknown_handle" or
// "state.call_after_halt" and returns nullptr / the adapter.
void ReportUnknownAdapter(NDIS_HANDLE h, const char* call);
inline void CheckAlive(Adapter* a, const char* call) {
  if (a->state.load() == Adapter::State::Halted) [[unlikely]] {
    CheckAdapterAlive(a, call);
  }
}
inline Adapter* AdapterForCall(NDIS_HANDLE h, const char* call) {
  Adapter* a = LookupAdapter(h);
  if (a == nullptr) [[unlikely]] {
    ReportUnknownAdapter(h, call);
    return nullptr;
  }
  CheckAlive(a, call);
  return a;
}

// NdisMOidRequestComplete's check against the ledger (oid_requests.cpp):
// false when the completion is a breach and must not reach the issuer.
bool CheckOidComplete(Adapter& a, PNDIS_OID_REQUEST request,
                      NDIS_STATUS status);

// Calls above DISPATCH_LEVEL are breaches of "irql.too_high". Tested inline
// from the thread's record, as nearly every service makes it; only a breach
// calls out.
void ReportAboveDispatch(const char* call);
inline void CheckAtMostDispatch(const char* call) {
  if (t_thread.irql > DISPATCH_LEVEL) [[unlikely]] {
    ReportAboveDispatch(call);
  }
}
// The two checks the list, MDL and indication services make first, folded
// into one test of the thread's record: IRQL at most DISPATCH_LEVEL
// ("irql.too_high") and no driver spin lock held ("lock.held_across_ndis").
// Only a breach calls out, to the two checks themselves.
inline void CheckAtMostDispatchNoLock(const char* call) {
  constexpr uint32_t kIrqlAndHeld = 0xFFFF00FFu;
  if ((LockGate(t_thread) & kIrqlAndHeld) > DISPATCH_LEVEL) [[unlikely]] {
    CheckAtMostDispatch(call);
    CheckNoLockHeld(call);
  }
}
// The calling thread back to PASSIVE_LEVEL with no lock counted as held.
void ResetThreadState();
void ResetThreadIrql();  // irql.cpp; ResetThreadState calls it

// Owners that still have memory blocks (memory.cpp).
std::vector<NDIS_HANDLE> OwnersWithBlocks();
// After the unload handler: no adapter still running, no objects or memory
// left behind by any owner (adapter.cpp).
void CheckNothingLeftAtUnload();

// Per-subsystem resets run by ResetModel (nothing is reported).
void ResetMemory();
void ResetRegistration();
void ResetConfiguration();
void ResetNbls();
void ResetMdls();

// Fault switches read by the NBL and MDL services (faults.cpp); read inline,
// as the data path allocates a list and an MDL per frame.
extern constinit std::atomic<bool> g_mapFails;
extern constinit std::atomic<bool> g_mdlFails;
extern constinit std::atomic<bool> g_nblFails;
inline bool MapLockedPagesFails() {
  return g_mapFails.load(std::memory_order_relaxed);
}
inline bool MdlAllocFails() {
  return g_mdlFails.load(std::memory_order_relaxed);
}
inline bool NblAllocFails() {
  return g_nblFails.load(std::memory_order_relaxed);
}

// The lists' records (nbl.cpp), by size class, each twice the one before:
// the first holds the lists without a context, as the receive path
// allocates them. A live list's holder is its pool, its owner the pool's
// adapter.
inline constexpr size_t kListClasses = 9;
extern constinit RecordSpares g_listRecords[kListClasses];

// True when the NBL is live and was allocated from a pool made against
// `owner`: for a list without a context, a range check and its tag, inline,
// as every indicated list is checked.
bool NblWithContextFromPoolOf(PNET_BUFFER_LIST nbl, NDIS_HANDLE owner);
inline bool NblFromPoolOf(PNET_BUFFER_LIST nbl, NDIS_HANDLE owner) {
  const RecordSpares& plain = g_listRecords[0];
  const size_t i = plain.IndexOf(nbl);
  if (i == RecordSpares::kNotRecord) [[unlikely]] {
    return NblWithContextFromPoolOf(nbl, owner);
  }
  const void* pool = plain.Holder(i);
  return pool != nullptr && plain.Owner(i) == owner &&
         nbl->NdisPoolHandle == pool;
}

// Pool tags read as their four characters in memory order ("Tndi").
std::string TagText(ULONG tag);

// The object-header check every NDIS call that takes a versioned record
// makes: reports `rule` naming `what` and the expected header, and returns
// false, when the header is not type/revision/size.
bool HeaderIs(const char* rule, const char* what, const NDIS_OBJECT_HEADER& h,
              UCHAR type, UCHAR revision, USHORT size);

}  // namespace tavmodel::detail
