// NET_BUFFER_LIST pools, lists and MDLs: allocation, the free rules, the
// physical page count and mapping.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

#include "model_helpers.h"

namespace {

using tavmodel::ExpectBreach;
using tavplat::PoolParams;

// Drives the model's NDIS calls against one adapter and judges them by the records they hand back
// and by the adapter's live counters for pools, lists and MDLs. Deliberate misuse runs under an
// ExpectBreach naming the rule it must trip, and its count shows how often that rule was reported.
// The fixture supplies a pool with valid parameters and a buffer that MDLs are laid over at chosen
// offsets. Freeing a list leaves its MDL chain to the caller, so a test that makes all three frees
// the list, then the MDLs, and the pool last.
class NblMdl : public tavplat::AdapterTest {
 protected:
  // Uses EXPECT because gtest's ASSERT macros cannot return from a function with a result; a
  // failed allocation is recorded here and the null handle still goes back to the test.
  NDIS_HANDLE Pool() {
    NET_BUFFER_LIST_POOL_PARAMETERS p = PoolParams();
    NDIS_HANDLE pool = NdisAllocateNetBufferListPool(H(), &p);
    EXPECT_NE(pool, nullptr);
    return pool;
  }
  // A page-aligned arena, so tests can place ranges on page boundaries.
  unsigned char* Arena() {
    // Made on first use and kept for the whole test, so repeated calls return the same base and
    // offsets from separate calls can be compared. The size is a multiple of the alignment, as
    // std::aligned_alloc wants.
    if (arena_ == nullptr) {
      arena_ = static_cast<unsigned char*>(
          std::aligned_alloc(PAGE_SIZE, 4 * PAGE_SIZE));
    }
    return arena_;
  }
  // Tests that never call Arena() leave the pointer null, which std::free ignores.
  ~NblMdl() override { std::free(arena_); }

 private:
  unsigned char* arena_ = nullptr;
};

TEST_F(NblMdl, PoolParametersAreChecked) {
  struct Case {
    const char* name;
    // A plain function pointer is enough here because the lambdas capture nothing.
    void (*tweak)(NET_BUFFER_LIST_POOL_PARAMETERS*);
  };
  const Case cases[] = {
      {"type",
       [](NET_BUFFER_LIST_POOL_PARAMETERS* p) { p->Header.Type = 0x81; }},
      {"size", [](NET_BUFFER_LIST_POOL_PARAMETERS* p) { p->Header.Size = 12; }},
      {"revision",
       [](NET_BUFFER_LIST_POOL_PARAMETERS* p) { p->Header.Revision = 2; }},
      {"no net buffer",
       [](NET_BUFFER_LIST_POOL_PARAMETERS* p) {
         p->fAllocateNetBuffer = FALSE;
       }},
      {"zero tag", [](NET_BUFFER_LIST_POOL_PARAMETERS* p) { p->PoolTag = 0; }},
  };
  for (const Case& c : cases) {
    // Each case starts again from valid parameters and spoils one field, so the single breach and
    // the null pool can only come from that field.
    NET_BUFFER_LIST_POOL_PARAMETERS p = PoolParams();
    c.tweak(&p);
    ExpectBreach expect("nbl.pool_params");
    EXPECT_EQ(NdisAllocateNetBufferListPool(H(), &p), nullptr) << c.name;
    EXPECT_EQ(expect.count(), 1) << c.name;
  }
  // A refused pool must not be counted, or a later clean check would see a leak that never
  // existed.
  EXPECT_EQ(adapter.nblPools.load(), 0);
}

TEST_F(NblMdl, ListOverAnMdlAndCleanRelease) {
  NDIS_HANDLE pool = Pool();
  EXPECT_TRUE(adapter.OwnsPool(pool));
  EXPECT_EQ(adapter.nblPools.load(), 1);
  unsigned char* buf = Arena() + 100;
  // An MDL splits its address into a page base and an offset: Arena() + 100 gives StartVa at
  // Arena() and ByteOffset 100, while MappedSystemVa keeps the full address.
  PMDL mdl = NdisAllocateMdl(H(), buf, 1514);
  ASSERT_NE(mdl, nullptr);
  EXPECT_EQ(mdl->StartVa, Arena());
  EXPECT_EQ(mdl->ByteOffset, 100u);
  EXPECT_EQ(mdl->ByteCount, 1514u);
  EXPECT_EQ(mdl->MappedSystemVa, buf);
  EXPECT_TRUE(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL);
  EXPECT_EQ(mdl->Next, nullptr);
  // Offset 14 plus length 1500 uses exactly the 1514 bytes of the MDL, the most this chain can
  // describe without a data range breach.
  PNET_BUFFER_LIST nbl =
      NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 14, 1500);
  ASSERT_NE(nbl, nullptr);
  PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
  ASSERT_NE(nb, nullptr);
  EXPECT_EQ(nb->Next, nullptr);
  EXPECT_EQ(nbl->Next, nullptr);
  EXPECT_EQ(nb->MdlChain, mdl);
  EXPECT_EQ(nb->CurrentMdl, mdl);
  EXPECT_EQ(nb->CurrentMdlOffset, 14u);
  EXPECT_EQ(nb->DataOffset, 14u);
  EXPECT_EQ(nb->DataLength, 1500u);
  EXPECT_EQ(nbl->NdisPoolHandle, pool);
  EXPECT_EQ(nbl->SourceHandle, nullptr);
  EXPECT_EQ(adapter.nbls.load(), 1);
  EXPECT_EQ(adapter.mdls.load(), 1);
  NdisFreeNetBufferList(nbl);
  NdisFreeMdl(mdl);
  NdisFreeNetBufferListPool(pool);
  EXPECT_FALSE(adapter.OwnsPool(pool));
  EXPECT_TRUE(adapter.CheckClean("after teardown"));
}

TEST_F(NblMdl, LeftoversAreCaughtByCheckClean) {
  NDIS_HANDLE pool = Pool();
  PMDL mdl = NdisAllocateMdl(H(), Arena(), 64);
  PNET_BUFFER_LIST nbl =
      NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, 64);
  {
    // Three separate rules are awaited at once, one for each kind of leftover. CheckClean only
    // reports: the objects stay valid and are freed normally once this scope has closed.
    ExpectBreach pools("nbl.pool_leak"), lists("nbl.leak"), mdls("mdl.leak");
    EXPECT_FALSE(adapter.CheckClean("at halt"));
    EXPECT_EQ(pools.count() + lists.count() + mdls.count(), 3);
  }
  NdisFreeNetBufferList(nbl);
  NdisFreeMdl(mdl);
  NdisFreeNetBufferListPool(pool);
}

TEST_F(NblMdl, DoubleFreesAndForeignListsAreRefused) {
  NDIS_HANDLE pool = Pool();
  PNET_BUFFER_LIST nbl =
      NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, nullptr, 0, 0);
  NdisFreeNetBufferList(nbl);
  // Starts after the first, legal free, so the count covers the bad ones only: the repeated free,
  // then a list that came from no pool.
  ExpectBreach expect("nbl.unknown_free");
  NdisFreeNetBufferList(nbl);
  EXPECT_EQ(expect.count(), 1);
  NET_BUFFER_LIST hostBuilt{};  // as the OS side builds its send lists
  NdisFreeNetBufferList(&hostBuilt);
  EXPECT_EQ(expect.count(), 2);
  // Still zero, not negative: a refused free leaves the counter alone.
  EXPECT_EQ(adapter.nbls.load(), 0);
  NdisFreeNetBufferListPool(pool);

  PMDL mdl = NdisAllocateMdl(H(), Arena(), 8);
  NdisFreeMdl(mdl);
  ExpectBreach mdlExpect("mdl.unknown_free");
  NdisFreeMdl(mdl);
  EXPECT_EQ(mdlExpect.count(), 1);
}

// The receive path's calls are made at DISPATCH_LEVEL at most: above it
// each call is one irql.too_high naming it, and still does its work.
TEST_F(NblMdl, ReceivePathCallsAboveDispatchAreBreaches) {
  NDIS_HANDLE pool = Pool();
  PMDL mdl = nullptr;
  PNET_BUFFER_LIST nbl = nullptr;
  struct Case {
    const char* call;
    std::function<void()> run;
  };
  // The order matters: the cases share mdl and nbl by reference, so the later ones use and then
  // free what the first two made. Running them in another order would pass null or freed objects.
  const Case cases[] = {
      {"NdisAllocateMdl", [&] { mdl = NdisAllocateMdl(H(), Arena(), 64); }},
      {"NdisAllocateNetBufferAndNetBufferList",
       [&] {
         nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, 64);
       }},
      {"NdisMIndicateReceiveNetBufferLists",
       [&] {
         NdisMIndicateReceiveNetBufferLists(H(), nbl, 0, 1,
                                            NDIS_RECEIVE_FLAGS_RESOURCES);
       }},
      {"NdisFreeNetBufferList", [&] { NdisFreeNetBufferList(nbl); }},
      {"NdisFreeMdl", [&] { NdisFreeMdl(mdl); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.call);
    ExpectBreach high("irql.too_high");
    {
      // The raised level ends with this scope, before the checks below run.
      tavmodel::ScopedIrql raised(DISPATCH_LEVEL + 1);
      c.run();
    }
    ASSERT_EQ(high.count(), 1);
    EXPECT_NE(high.caught()[0].message.find(c.call), std::string::npos);
  }
  EXPECT_EQ(adapter.nbls.load(), 0);
  EXPECT_EQ(adapter.mdls.load(), 0);
  NdisFreeNetBufferListPool(pool);
}

TEST_F(NblMdl, PoolBusyWhileListsAreOut) {
  NDIS_HANDLE pool = Pool();
  PNET_BUFFER_LIST nbl =
      NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, nullptr, 0, 0);
  {
    // The refusal is confined to this scope; the second pool free, after the list is back, has to
    // succeed.
    ExpectBreach expect("nbl.pool_busy");
    NdisFreeNetBufferListPool(pool);
    EXPECT_EQ(expect.count(), 1);
  }
  EXPECT_EQ(adapter.nblPools.load(), 1);  // the pool stays usable
  NdisFreeNetBufferList(nbl);
  NdisFreeNetBufferListPool(pool);
  EXPECT_EQ(adapter.nblPools.load(), 0);
}

// Data the NET_BUFFER cannot describe: past the 100 bytes of its MDL chain
// (the list is still made, as NDIS would make it), or a length above the
// 32 bits a NET_BUFFER holds (no list).
TEST_F(NblMdl, DataOutsideWhatTheNetBufferDescribesIsABreach) {
  struct Case {
    const char* name;
    ULONG offset;
    SIZE_T length;
    bool made;
  };
  // In the first case 50 + 51 = 101, one byte past the 100 in the chain. In the second, 1 << 32 is
  // the smallest length that no longer fits in 32 bits.
  const Case cases[] = {
      {"past the MDL chain", 50, 51, true},
      {"above 32 bits", 0, SIZE_T{1} << 32, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    NDIS_HANDLE pool = Pool();
    PMDL mdl = NdisAllocateMdl(H(), Arena(), 100);
    ExpectBreach expect("nbl.data_range");
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(
        pool, 0, 0, mdl, k.offset, k.length);
    EXPECT_EQ(expect.count(), 1);
    EXPECT_EQ(nbl != nullptr, k.made);
    if (nbl != nullptr) NdisFreeNetBufferList(nbl);
    NdisFreeMdl(mdl);
    NdisFreeNetBufferListPool(pool);
    EXPECT_EQ(adapter.nbls.load(), 0);
  }
}

TEST_F(NblMdl, FaultSwitches) {
  NDIS_HANDLE pool = Pool();
  // A fault switch stays on until ResetFaults, and the failed attempts leave the counters at zero.
  // The list below is asked for without an MDL, so its failure comes from its own switch.
  tavmodel::SetMdlAllocFails(true);
  EXPECT_EQ(NdisAllocateMdl(H(), Arena(), 8), nullptr);
  tavmodel::SetNblAllocFails(true);
  EXPECT_EQ(NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, nullptr, 0, 0),
            nullptr);
  tavmodel::ResetFaults();
  PMDL mdl = NdisAllocateMdl(H(), Arena(), 8);
  EXPECT_NE(mdl, nullptr);
  NdisFreeMdl(mdl);
  EXPECT_EQ(adapter.mdls.load(), 0);
  EXPECT_EQ(adapter.nbls.load(), 0);
  NdisFreeNetBufferListPool(pool);
}

TEST_F(NblMdl, MapLockedPages) {
  PMDL mdl = NdisAllocateMdl(H(), Arena() + 10, 20);
  // The mapping returns the address of the first described byte, offset included, rather than the
  // start of its page.
  EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, 0,
                                         NormalPagePriority),
            Arena() + 10);
  EXPECT_TRUE(mdl->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
  // The no-write and no-execute flags go with a priority.
  EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, 0,
                                         NormalPagePriority | 0x40000000u),
            Arena() + 10);
  // The fault applies even to an MDL that has just been mapped successfully, so callers must check
  // for null each time.
  tavmodel::SetMapLockedPagesFails(true);
  EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, 0,
                                         NormalPagePriority),
            nullptr);
  NdisFreeMdl(mdl);
}

// The pages one NET_BUFFER's data touches, over one or two MDLs.
TEST_F(NblMdl, PhysicalCountAcrossMdlsAndPages) {
  struct Case {
    const char* name;
    size_t firstAt, firstLen;    // first MDL: offset into the arena, length
    size_t secondAt, secondLen;  // second MDL (length 0: none)
    ULONG dataOffset, dataLength;
    ULONG pages;
  };
  // Pages are counted per MDL from the bytes the data covers, with 4,096-byte pages. Offset 100
  // into an MDL at 4000 starts at 4100, already in the second page, so 200 bytes touch one page.
  // For two MDLs, 4000 to 4199 touches two pages and 12238 to 12337 two more, giving 4. An MDL
  // outside the data adds nothing, as when 150 bytes end inside a first MDL of 200.
  const Case cases[] = {
      {"inside one page", 0, 100, 0, 0, 0, 100, 1},
      {"ends on the page end", 4000, 96, 0, 0, 0, 96, 1},
      {"crosses one boundary", 4000, 200, 0, 0, 0, 200, 2},
      {"offset skips the first page", 4000, 300, 0, 0, 100, 200, 1},
      {"two MDLs, each crossing", 4000, 200, 3 * 4096 - 50, 100, 0, 300, 4},
      {"data starts in the second MDL", 0, 64, 4090, 20, 64, 20, 2},
      {"data ends in the first MDL", 4000, 200, 8192, 100, 0, 150, 2},
      {"no data", 0, 64, 0, 0, 0, 0, 0},
  };
  NDIS_HANDLE pool = Pool();
  for (const Case& c : cases) {
    PMDL first = NdisAllocateMdl(H(), Arena() + c.firstAt,
                                 static_cast<UINT>(c.firstLen));
    PMDL second = nullptr;
    if (c.secondLen) {
      second = NdisAllocateMdl(H(), Arena() + c.secondAt,
                               static_cast<UINT>(c.secondLen));
      first->Next = second;
    }
    PNET_BUFFER_LIST nbl = NdisAllocateNetBufferAndNetBufferList(
        pool, 0, 0, first, c.dataOffset, c.dataLength);
    ASSERT_NE(nbl, nullptr) << c.name;
    EXPECT_EQ(NdisQueryNetBufferPhysicalCount(NET_BUFFER_LIST_FIRST_NB(nbl)),
              c.pages)
        << c.name;
    NdisFreeNetBufferList(nbl);
    NdisFreeMdl(first);
    if (second) NdisFreeMdl(second);
  }
  NdisFreeNetBufferListPool(pool);
}

TEST_F(NblMdl, PhysicalCountOfAHostBuiltList) {
  // The OS side may leave CurrentMdl unset and give only the chain and the
  // offset; the count walks from the head then.
  PMDL a = NdisAllocateMdl(H(), Arena(), 10);
  // DataOffset 10 skips all of the first MDL, leaving the 12 bytes at 4090 to 4101, which straddle
  // the boundary at 4096: two pages.
  PMDL b = NdisAllocateMdl(H(), Arena() + 4090, 12);
  a->Next = b;
  NET_BUFFER nb{};
  nb.MdlChain = a;
  nb.DataOffset = 10;
  nb.DataLength = 12;
  EXPECT_EQ(NdisQueryNetBufferPhysicalCount(&nb), 2u);
  NdisFreeMdl(a);
  NdisFreeMdl(b);
}

TEST_F(NblMdl, CallsAfterHaltAreBreaches) {
  adapter.state = tavmodel::Adapter::State::Halted;
  PMDL mdl;
  {
    ExpectBreach expect("state.call_after_halt");
    mdl = NdisAllocateMdl(H(), Arena(), 8);
    EXPECT_EQ(expect.count(), 1);
  }
  // Back to Running before the cleanup, so that the free is not itself a call made after halt.
  adapter.state = tavmodel::Adapter::State::Running;
  NdisFreeMdl(mdl);
}

}  // namespace
