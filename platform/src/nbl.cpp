// NET_BUFFER_LIST pools and their lists. Each list is allocated with one
// NET_BUFFER; the model records which pool (and so which adapter) every live
// list came from, for the receive-source check and for leak checks. A freed
// list's record is kept by its pool for the next allocation (see
// record_spares.h); it is no longer live, so every rule on a freed list
// still holds.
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

// Freed records a pool keeps; beyond them a freed list goes to the heap.
constexpr size_t kSparesPerPool = 1024;

struct Pool {
  NDIS_HANDLE owner = nullptr;
  NET_BUFFER_LIST_POOL_PARAMETERS params{};
  int live = 0;  // lists allocated from it and not freed
  RecordSpares spares{kSparesPerPool};
};

struct NblBlock {
  NET_BUFFER_LIST nbl;
  NET_BUFFER nb;
  size_t contextSize;
  // with a context: its NET_BUFFER_LIST_CONTEXT header and data follow
};

// The bytes a list's block takes with a context of `contextSize` bytes.
size_t BlockBytes(size_t contextSize) {
  return sizeof(NblBlock) +
         (contextSize ? sizeof(NET_BUFFER_LIST_CONTEXT) + contextSize : 0);
}

struct NblRegistry {
  detail::TableLock mu;
  AddressMap<bool> pools;  // the live pools
  AddressMap<Pool*> nbls;  // live list -> its pool
};

// Constant-initialized, so that reaching it takes no guard check.
constinit NblRegistry g_registry;

// Move on, under the registry's lock, with every list freed and every pool
// freed: an answer about a list or a pool found at one value still stands
// while it holds. The data path asks about the list or the pool it used
// last, and finds the answer here without a lookup.
constinit std::atomic<uint64_t> g_listFrees{0};
constinit std::atomic<uint64_t> g_poolFrees{0};
struct Remembered {
  const void* key = nullptr;
  Pool* pool = nullptr;
  NDIS_HANDLE owner = nullptr;  // the pool's, kept so that no pool is read
  uint64_t frees = 0;
};
constinit thread_local Remembered t_lastList;  // allocated last, its pool
constinit thread_local Remembered t_lastPool;  // found live last

NblRegistry& Registry() { return g_registry; }

size_t BlockSize(PNET_BUFFER_LIST nbl) {
  return BlockBytes(reinterpret_cast<NblBlock*>(nbl)->contextSize);
}

void ReleaseBlock(PNET_BUFFER_LIST nbl) {
  const size_t total = BlockSize(nbl);
  std::memset(nbl, RecordSpares::kFreedByte, total);
  std::free(nbl);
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

bool NblFromPoolOf(PNET_BUFFER_LIST nbl, NDIS_HANDLE owner) {
  const Remembered& last = t_lastList;
  if (nbl == last.key &&
      g_listFrees.load(std::memory_order_acquire) == last.frees) {
    return last.owner == owner && nbl->NdisPoolHandle == last.pool;
  }
  NblRegistry& r = Registry();
  std::lock_guard<detail::TableLock> g(r.mu);
  Pool* const* pool = r.nbls.Find(nbl);
  return pool != nullptr && (*pool)->owner == owner &&
         nbl->NdisPoolHandle == *pool;
}

void ResetNbls() {
  NblRegistry& r = Registry();
  std::lock_guard<detail::TableLock> g(r.mu);
  r.nbls.ForEach([](const void* nbl, Pool*) {
    ReleaseBlock(static_cast<PNET_BUFFER_LIST>(const_cast<void*>(nbl)));
  });
  r.nbls.Clear();
  r.pools.ForEach([](const void* pool, bool) {
    delete static_cast<Pool*>(const_cast<void*>(pool));
  });
  r.pools.Clear();
  g_listFrees.fetch_add(1, std::memory_order_release);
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
  detail::CheckAtMostDispatch(call);
  CheckNoLockHeld(call);
  auto* pool = static_cast<Pool*>(PoolHandle);
  const bool lengthOk = DataLength <= 0xFFFFFFFFu;
  const size_t total = BlockBytes(ContextSize);
  NDIS_HANDLE owner = nullptr;
  NblBlock* block = nullptr;
  {
    // The pool's check and the new list's entry are one step, so a list is
    // never registered against a pool being freed.
    NblRegistry& r = Registry();
    std::lock_guard<detail::TableLock> g(r.mu);
    const uint64_t poolFrees = g_poolFrees.load(std::memory_order_relaxed);
    const bool live =
        (pool == t_lastPool.key && poolFrees == t_lastPool.frees) ||
        r.pools.Find(pool) != nullptr;
    if (live) {
      t_lastPool = {pool, pool, pool->owner, poolFrees};
      owner = pool->owner;
      if (lengthOk && !detail::NblAllocFails()) {
        block = static_cast<NblBlock*>(pool->spares.Take(total));
        if (block != nullptr) {
          r.nbls.Put(&block->nbl, pool);
          pool->live++;
          t_lastList = {&block->nbl, pool, pool->owner,
                        g_listFrees.load(std::memory_order_relaxed)};
        }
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

  block->contextSize = ContextSize;
  PNET_BUFFER_LIST nbl = &block->nbl;
  PNET_BUFFER nb = &block->nb;
  nbl->FirstNetBuffer = nb;
  nbl->NdisPoolHandle = pool;
  nbl->SourceHandle = nullptr;
  if (ContextSize != 0) {
    // The context's data starts right after its header (no back fill).
    auto* context = reinterpret_cast<PNET_BUFFER_LIST_CONTEXT>(block + 1);
    context->Size = ContextSize;
    context->Offset = 0;
    nbl->Context = context;
  }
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
  detail::CheckAtMostDispatch(call);
  CheckNoLockHeld(call);
  NDIS_HANDLE owner = nullptr;
  bool known = false;
  {
    NblRegistry& r = Registry();
    std::lock_guard<detail::TableLock> g(r.mu);
    if (Pool* const* found = r.nbls.Find(NetBufferList)) {
      Pool* pool = *found;
      known = true;
      owner = pool->owner;
      pool->live--;
      r.nbls.Erase(NetBufferList);
      g_listFrees.fetch_add(1, std::memory_order_release);
      pool->spares.Put(NetBufferList, BlockSize(NetBufferList));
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
