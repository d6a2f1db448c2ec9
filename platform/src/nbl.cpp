// NET_BUFFER_LIST pools and their lists. Each list is allocated with one
// NET_BUFFER, in a record the model keeps (see record_spares.h): its tag
// names the pool (and so the adapter) every live list came from, for the
// receive-source check and for leak checks. A freed list's record is kept
// for a later allocation; it is no longer live, so every rule on a freed
// list still holds.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "internal.h"
#include "platform/address_map.h"
#include "record_spares.h"
#include "table_lock.h"

namespace tavmodel {

namespace {

struct Pool {
  NDIS_HANDLE owner = nullptr;
  NET_BUFFER_LIST_POOL_PARAMETERS params{};
  int live = 0;  // lists allocated from it and not freed
};

struct NblBlock {
  NET_BUFFER_LIST nbl;
  NET_BUFFER nb;
  // with a context: its NET_BUFFER_LIST_CONTEXT header and data follow
};
static_assert(sizeof(NblBlock) % MEMORY_ALLOCATION_ALIGNMENT == 0);

// The bytes a list's block takes with a context of `contextSize` bytes.
constexpr size_t BlockBytes(size_t contextSize) {
  return sizeof(NblBlock) +
         (contextSize ? sizeof(NET_BUFFER_LIST_CONTEXT) + contextSize : 0);
}

// The first size class holds a list with no context, the last one with the
// largest. Each class may have as many bytes of records as the first.
constexpr size_t kListStride = 512;
constexpr size_t kListRecords = size_t{1} << 19;
using detail::g_listRecords;
using detail::kListClasses;
static_assert(BlockBytes(0) <= kListStride);
static_assert(BlockBytes(0xFFFF) <= kListStride << (kListClasses - 1));

constexpr size_t ClassFor(size_t bytes) {
  size_t c = 0;
  while ((kListStride << c) < bytes) ++c;
  return c;
}

struct NblRegistry {
  detail::TableLock mu;
  AddressMap<bool> pools;  // the live pools; the lock guards the records too
};

// Constant-initialized, so that reaching it takes no guard check.
constinit NblRegistry g_registry;

// Moves on, under the registry's lock, with every pool freed: a pool found
// live at one value is still live while it holds. The data path allocates
// from the pool it used last, and finds the answer here without a lookup.
constinit std::atomic<uint64_t> g_poolFrees{0};
struct Remembered {
  const void* pool = nullptr;
  uint64_t frees = 0;
};
constinit thread_local Remembered t_lastPool;  // found live last

NblRegistry& Registry() { return g_registry; }

// The record that holds a list, or none; any address, no lock.
struct ListRecord {
  RecordSpares* spares = nullptr;
  size_t index = RecordSpares::kNotRecord;
};
ListRecord FindRecordWithContext(const void* nbl) {
  for (size_t c = 1; c < kListClasses; ++c) {
    const size_t i = g_listRecords[c].IndexOf(nbl);
    if (i != RecordSpares::kNotRecord) return {&g_listRecords[c], i};
  }
  return {};
}
inline ListRecord FindRecord(const void* nbl) {
  RecordSpares& plain = g_listRecords[0];
  const size_t i = plain.IndexOf(nbl);
  if (i != RecordSpares::kNotRecord) [[likely]]
    return {&plain, i};
  return FindRecordWithContext(nbl);
}

// Puts CurrentMdl/CurrentMdlOffset at DataOffset into the chain; returns the
// bytes the chain describes from there on.
uint64_t SeekData(PNET_BUFFER nb) {
  PMDL mdl = nb->MdlChain;
  uint64_t skip = nb->DataOffset;
  while (mdl != nullptr && skip >= mdl->ByteCount && mdl->Next != nullptr) {
    skip -= mdl->ByteCount;
    mdl = mdl->Next;
  }
  nb->CurrentMdl = mdl;
  nb->CurrentMdlOffset = static_cast<ULONG>(skip);
  uint64_t room = 0;
  if (mdl != nullptr && skip <= mdl->ByteCount) {
    room = mdl->ByteCount - skip;
    for (PMDL m = mdl->Next; m != nullptr; m = m->Next) room += m->ByteCount;
  }
  return room;
}

}  // namespace

namespace detail {

constinit RecordSpares g_listRecords[kListClasses] = {
    {kListStride << 0, kListRecords >> 0},
    {kListStride << 1, kListRecords >> 1},
    {kListStride << 2, kListRecords >> 2},
    {kListStride << 3, kListRecords >> 3},
    {kListStride << 4, kListRecords >> 4},
    {kListStride << 5, kListRecords >> 5},
    {kListStride << 6, kListRecords >> 6},
    {kListStride << 7, kListRecords >> 7},
    {kListStride << 8, kListRecords >> 8},
};

bool NblWithContextFromPoolOf(PNET_BUFFER_LIST nbl, NDIS_HANDLE owner) {
  const ListRecord rec = FindRecordWithContext(nbl);
  if (rec.spares == nullptr) return false;
  const void* pool = rec.spares->Holder(rec.index);
  return pool != nullptr && rec.spares->Owner(rec.index) == owner &&
         nbl->NdisPoolHandle == pool;
}

void ResetNbls() {
  NblRegistry& r = Registry();
  std::lock_guard<detail::TableLock> g(r.mu);
  for (RecordSpares& s : g_listRecords) s.Clear();
  r.pools.ForEach([](const void* pool, bool) {
    delete static_cast<Pool*>(const_cast<void*>(pool));
  });
  r.pools.Clear();
  g_poolFrees.fetch_add(1, std::memory_order_release);
}

}  // namespace detail

}  // namespace tavmodel

extern "C" {

NDIS_HANDLE NdisAllocateNetBufferListPool(
    NDIS_HANDLE NdisHandle, PNET_BUFFER_LIST_POOL_PARAMETERS Parameters) {
  using namespace tavmodel;
  const char* call = "NdisAllocateNetBufferListPool";
  detail::CheckAtMostDispatch(call);
  CheckNoLockHeld(call);
  Adapter* a = detail::AdapterForCall(NdisHandle, call);
  if (a == nullptr) return nullptr;
  if (Parameters == nullptr) {
    ReportBreach("nbl.pool_params", "%s with NULL parameters", call);
    return nullptr;
  }
  if (!detail::HeaderIs(
          "nbl.pool_params", call, Parameters->Header, NDIS_OBJECT_TYPE_DEFAULT,
          NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
          NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1)) {
    return nullptr;
  }
  if (!Parameters->fAllocateNetBuffer) {
    ReportBreach("nbl.pool_params",
                 "%s without fAllocateNetBuffer: the model's pools hand out "
                 "lists with one NET_BUFFER",
                 call);
    return nullptr;
  }
  if (Parameters->PoolTag == 0) {
    ReportBreach("nbl.pool_params", "%s with PoolTag 0", call);
    return nullptr;
  }
  auto* pool = new Pool;
  pool->owner = NdisHandle;
  pool->params = *Parameters;
  {
    NblRegistry& r = Registry();
    std::lock_guard<detail::TableLock> g(r.mu);
    r.pools.Put(pool, true);
  }
  {
    std::lock_guard<std::mutex> g(a->mu);
    a->pools.push_back(pool);
  }
  a->nblPools++;
  return pool;
}

VOID NdisFreeNetBufferListPool(NDIS_HANDLE PoolHandle) {
  using namespace tavmodel;
  const char* call = "NdisFreeNetBufferListPool";
  detail::CheckAtMostDispatch(call);
  CheckNoLockHeld(call);
  auto* pool = static_cast<Pool*>(PoolHandle);
  int busy = 0;
  bool known;
  {
    NblRegistry& r = Registry();
    std::lock_guard<detail::TableLock> g(r.mu);
    known = r.pools.Find(pool) != nullptr;
    if (known) {
      busy = pool->live;
      if (busy == 0) {
        r.pools.Erase(pool);
        g_poolFrees.fetch_add(1, std::memory_order_release);
      }
    }
  }
  if (!known) {
    ReportBreach("nbl.unknown_pool", "%s(%p): not a live pool", call,
                 PoolHandle);
    return;
  }
  if (busy != 0) {
    // Keep the pool: the lists still out point at it.
    ReportBreach("nbl.pool_busy",
                 "%s(%p) while %d list(s) from it are still allocated", call,
                 PoolHandle, busy);
    return;
  }
  if (Adapter* a = detail::LookupAdapter(pool->owner)) {
    CheckAdapterAlive(a, call);
    {
      std::lock_guard<std::mutex> g(a->mu);
      for (auto it = a->pools.begin(); it != a->pools.end(); ++it) {
        if (*it == pool) {
          a->pools.erase(it);
          break;
        }
      }
    }
    a->nblPools--;
  }
  delete pool;
}

PNET_BUFFER_LIST NdisAllocateNetBufferAndNetBufferList(
    NDIS_HANDLE PoolHandle, USHORT ContextSize, USHORT ContextBackFill,
    PMDL MdlChain, ULONG DataOffset, SIZE_T DataLength) {
  using namespace tavmodel;
  (void)ContextBackFill;
  const char* call = "NdisAllocateNetBufferAndNetBufferList";
  detail::CheckAtMostDispatchNoLock(call);
  auto* pool = static_cast<Pool*>(PoolHandle);
  const bool lengthOk = DataLength <= 0xFFFFFFFFu;
  NDIS_HANDLE owner = nullptr;
  NblBlock* block = nullptr;
  NblRegistry& r = Registry();
  {
    // The pool's check and the new list's tag are one step, so a list is
    // never made against a pool being freed.
    std::lock_guard<detail::TableLock> g(r.mu);
    const uint64_t poolFrees = g_poolFrees.load(std::memory_order_relaxed);
    const bool live =
        (pool == t_lastPool.pool && poolFrees == t_lastPool.frees) ||
        r.pools.Find(pool) != nullptr;
    if (live) {
      t_lastPool = {pool, poolFrees};
      owner = pool->owner;
      if (lengthOk && !detail::NblAllocFails()) {
        if (ContextSize == 0) {
          block = static_cast<NblBlock*>(
              g_listRecords[0].Take(pool, owner, sizeof(NblBlock)));
        } else {
          const size_t bytes = BlockBytes(ContextSize);
          block = static_cast<NblBlock*>(
              g_listRecords[ClassFor(bytes)].Take(pool, owner, bytes));
        }
        if (block != nullptr) pool->live++;
      }
    }
  }
  if (owner == nullptr) {
    ReportBreach("nbl.unknown_pool", "%s from %p, which is not a live pool",
                 call, PoolHandle);
    return nullptr;
  }
  Adapter* a = detail::LookupAdapter(owner);
  if (a != nullptr) detail::CheckAlive(a, call);
  if (!lengthOk) {
    ReportBreach("nbl.data_range", "%s with DataLength %zu above 32 bits", call,
                 static_cast<size_t>(DataLength));
    return nullptr;
  }
  if (block == nullptr) return nullptr;

  // The list the data path allocates has no context: a fill of a known
  // size.
  if (ContextSize == 0) {
    FillRecord<sizeof(NblBlock)>(block, 0);
  } else {
    std::memset(block, 0, BlockBytes(ContextSize));
  }
  PNET_BUFFER_LIST nbl = &block->nbl;
  if (ContextSize != 0) {
    // The context's data starts right after its header (no back fill).
    auto* context = reinterpret_cast<PNET_BUFFER_LIST_CONTEXT>(block + 1);
    context->Size = ContextSize;
    context->Offset = 0;
    nbl->Context = context;
  }
  PNET_BUFFER nb = &block->nb;
  nbl->FirstNetBuffer = nb;
  nbl->NdisPoolHandle = pool;
  nb->MdlChain = MdlChain;
  nb->DataOffset = DataOffset;
  nb->stDataLength = DataLength;
  nb->NdisPoolHandle = pool;
  uint64_t room = SeekData(nb);
  if (MdlChain != nullptr && static_cast<uint64_t>(DataLength) > room) {
    ReportBreach("nbl.data_range",
                 "%s: offset %u and length %zu run past the %llu bytes the "
                 "MDL chain describes",
                 call, DataOffset, static_cast<size_t>(DataLength),
                 static_cast<unsigned long long>(room));
  }
  if (a != nullptr) a->nbls++;
  return nbl;
}

VOID NdisFreeNetBufferList(PNET_BUFFER_LIST NetBufferList) {
  using namespace tavmodel;
  const char* call = "NdisFreeNetBufferList";
  detail::CheckAtMostDispatchNoLock(call);
  NDIS_HANDLE owner = nullptr;
  bool known = false;
  const ListRecord rec = FindRecord(NetBufferList);
  if (rec.spares != nullptr) {
    std::lock_guard<detail::TableLock> g(Registry().mu);
    if (auto* pool = static_cast<Pool*>(rec.spares->Holder(rec.index))) {
      known = true;
      owner = rec.spares->Owner(rec.index);
      pool->live--;
      // A list with a context fills its whole record, whatever the driver
      // left in the context's header.
      if (rec.spares == &g_listRecords[0]) {
        FillRecord<sizeof(NblBlock)>(NetBufferList, RecordSpares::kFreedByte);
      } else {
        TAV_UNPOISON(NetBufferList, rec.spares->Stride());
        std::memset(NetBufferList, RecordSpares::kFreedByte,
                    rec.spares->Stride());
      }
      rec.spares->Put(rec.index);
    }
  }
  if (!known) {
    ReportBreach("nbl.unknown_free",
                 "%s(%p): not a live list from a pool (freed twice, or a "
                 "list the driver does not own)",
                 call, static_cast<void*>(NetBufferList));
    return;
  }
  if (Adapter* a = detail::LookupAdapter(owner)) {
    detail::CheckAlive(a, call);
    a->nbls--;
  }
}

}  // extern "C"
