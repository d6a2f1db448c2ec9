// MDLs over nonpaged virtual ranges, their mapping, and the physical page
// count of a NET_BUFFER's data. Each MDL is a record the model keeps (see
// record_spares.h), tagged with the adapter it was allocated against; a
// freed MDL's record is kept for a later allocation. It is no longer live,
// so a second free is still refused.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal.h"
#include "record_spares.h"
#include "table_lock.h"

namespace tavmodel {

namespace {

// MDLs live and kept at one time, at most.
constexpr size_t kMdlRecords = size_t{1} << 20;
constexpr size_t kMdlStride = 64;
static_assert(sizeof(MDL) <= kMdlStride);

struct MdlRegistry {
  detail::TableLock mu;
  RecordSpares mdls{kMdlStride, kMdlRecords};  // a live one's holder: owner
};

// Constant-initialized, so that reaching it takes no guard check.
constinit MdlRegistry g_registry;

MdlRegistry& Registry() { return g_registry; }

uint64_t PagesTouched(uintptr_t start, uint64_t length) {
  if (length == 0) return 0;
  uint64_t first = start / PAGE_SIZE;
  uint64_t last = (start + length - 1) / PAGE_SIZE;
  return last - first + 1;
}

}  // namespace

namespace detail {
void ResetMdls() {
  MdlRegistry& r = Registry();
  std::lock_guard<detail::TableLock> g(r.mu);
  r.mdls.Clear();
}
}  // namespace detail

}  // namespace tavmodel

namespace {
// MdlMappingNoWrite and MdlMappingNoExecute, or-ed into the priority.
constexpr ULONG kMappingFlags = 0x80000000u | 0x40000000u;
}  // namespace

extern "C" {

PMDL NdisAllocateMdl(NDIS_HANDLE NdisHandle, PVOID VirtualAddress,
                     UINT Length) {
  using namespace tavmodel;
  const char* call = "NdisAllocateMdl";
  detail::CheckAtMostDispatchNoLock(call);
  Adapter* a = detail::AdapterForCall(NdisHandle, call);
  if (a == nullptr) return nullptr;
  if (VirtualAddress == nullptr) {
    ReportBreach("mdl.bad_range", "%s over a NULL address", call);
    return nullptr;
  }
  if (detail::MdlAllocFails()) return nullptr;
  PMDL mdl;
  {
    MdlRegistry& r = Registry();
    std::lock_guard<detail::TableLock> g(r.mu);
    mdl = static_cast<PMDL>(r.mdls.Take(NdisHandle, nullptr, sizeof(MDL)));
  }
  if (mdl == nullptr) return nullptr;
  FillRecord<sizeof(MDL)>(mdl, 0);
  auto va = reinterpret_cast<uintptr_t>(VirtualAddress);
  mdl->Size = static_cast<CSHORT>(sizeof(MDL));
  mdl->MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
  mdl->StartVa =
      reinterpret_cast<PVOID>(va & ~static_cast<uintptr_t>(PAGE_SIZE - 1));
  mdl->ByteOffset = static_cast<ULONG>(va & (PAGE_SIZE - 1));
  mdl->ByteCount = Length;
  mdl->MappedSystemVa = VirtualAddress;
  a->mdls++;
  return mdl;
}

VOID NdisFreeMdl(PMDL Mdl) {
  using namespace tavmodel;
  const char* call = "NdisFreeMdl";
  detail::CheckAtMostDispatchNoLock(call);
  NDIS_HANDLE owner = nullptr;
  bool known = false;
  {
    MdlRegistry& r = Registry();
    std::lock_guard<detail::TableLock> g(r.mu);
    const size_t i = r.mdls.IndexOf(Mdl);
    if (i != RecordSpares::kNotRecord) {
      owner = r.mdls.Holder(i);
      if (owner != nullptr) {
        known = true;
        FillRecord<sizeof(MDL)>(Mdl, RecordSpares::kFreedByte);
        r.mdls.Put(i);
      }
    }
  }
  if (!known) {
    ReportBreach("mdl.unknown_free",
                 "%s(%p): not a live MDL from NdisAllocateMdl (freed twice?)",
                 call, static_cast<void*>(Mdl));
    return;
  }
  if (Adapter* a = detail::LookupAdapter(owner)) {
    detail::CheckAlive(a, call);
    a->mdls--;
  }
}

ULONG NdisQueryNetBufferPhysicalCount(PNET_BUFFER NetBuffer) {
  using namespace tavmodel;
  CheckNoLockHeld("NdisQueryNetBufferPhysicalCount");
  if (NetBuffer == nullptr) {
    ReportBreach("nbl.bad_argument", "NdisQueryNetBufferPhysicalCount(NULL)");
    return 0;
  }
  // Data starts at CurrentMdl + CurrentMdlOffset; a list built without a
  // current MDL is walked from the chain's head by DataOffset.
  PMDL mdl = NetBuffer->CurrentMdl;
  uint64_t offset = NetBuffer->CurrentMdlOffset;
  if (mdl == nullptr) {
    mdl = NetBuffer->MdlChain;
    offset = NetBuffer->DataOffset;
    while (mdl != nullptr && offset >= mdl->ByteCount) {
      offset -= mdl->ByteCount;
      mdl = mdl->Next;
    }
  }
  uint64_t remaining = NetBuffer->DataLength;
  uint64_t pages = 0;
  for (; mdl != nullptr && remaining > 0; mdl = mdl->Next, offset = 0) {
    if (offset >= mdl->ByteCount) continue;
    uint64_t seg = mdl->ByteCount - offset;
    if (seg > remaining) seg = remaining;
    uintptr_t start =
        reinterpret_cast<uintptr_t>(MmGetMdlVirtualAddress(mdl)) + offset;
    pages += PagesTouched(start, seg);
    remaining -= seg;
  }
  return static_cast<ULONG>(pages);
}

PVOID MmMapLockedPagesSpecifyCache(PMDL Mdl, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority) {
  using namespace tavmodel;
  const char* call = "MmMapLockedPagesSpecifyCache";
  (void)RequestedAddress;  // kernel-mode mappings ignore it
  detail::CheckAtMostDispatch(call);
  if (Mdl == nullptr) {
    ReportBreach("mdl.bad_argument", "%s(NULL)", call);
    return nullptr;
  }
  // The kernel's own checks: a kernel-mode mapping (a user-mode one is only
  // made at APC_LEVEL or below, into the current process, which a miniport
  // never wants), a known caching type, no bug check on failure (drivers
  // must pass FALSE), a page priority optionally with the no-write and
  // no-execute flags, and pages that are locked down.
  if (AccessMode != KernelMode) {
    ReportBreach("mdl.map_access_mode",
                 "%s with AccessMode %d: a miniport maps into system space "
                 "with KernelMode",
                 call, static_cast<int>(AccessMode));
    return nullptr;
  }
  if (CacheType != MmNonCached && CacheType != MmCached &&
      CacheType != MmWriteCombined) {
    ReportBreach("mdl.map_cache_type", "%s with CacheType %d", call,
                 static_cast<int>(CacheType));
    return nullptr;
  }
  if (BugCheckOnFailure != FALSE) {
    ReportBreach("mdl.map_bugcheck",
                 "%s with BugCheckOnFailure %u: drivers must pass FALSE and "
                 "handle a NULL result",
                 call, BugCheckOnFailure);
  }
  const ULONG priority = Priority & ~kMappingFlags;
  if (priority != LowPagePriority && priority != NormalPagePriority &&
      priority != HighPagePriority) {
    ReportBreach("mdl.map_priority",
                 "%s with Priority 0x%X: an MM_PAGE_PRIORITY, optionally with "
                 "MdlMappingNoWrite or MdlMappingNoExecute",
                 call, Priority);
    return nullptr;
  }
  if ((Mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_SOURCE_IS_NONPAGED_POOL)) == 0) {
    ReportBreach("mdl.map_not_locked",
                 "%s: MDL %p describes pages that are not locked down", call,
                 static_cast<void*>(Mdl));
    return nullptr;
  }
  if (detail::MapLockedPagesFails()) return nullptr;
  PVOID va = MmGetMdlVirtualAddress(Mdl);
  Mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  Mdl->MappedSystemVa = va;
  return va;
}

}  // extern "C"
