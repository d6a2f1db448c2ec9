// Freed lists and MDLs are kept for later allocations: a kept record is
// held back from the next ones, handed out clean, still refuses a second
// free, and stays poisoned while it waits.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <vector>

#include "model_helpers.h"
#include "platform/sanitizer.h"
#include "platform/src/record_spares.h"

namespace {

using tavmodel::ExpectBreach;
using tavplat::PoolParams;

class RecycledRecords : public tavplat::AdapterTest {
 protected:
  RecycledRecords() {
    NET_BUFFER_LIST_POOL_PARAMETERS p = PoolParams();
    pool = NdisAllocateNetBufferListPool(H(), &p);
  }
  ~RecycledRecords() override {
    if (pool != nullptr) NdisFreeNetBufferListPool(pool);
  }
  PNET_BUFFER_LIST List(PMDL mdl, ULONG length, USHORT context = 0) {
    return NdisAllocateNetBufferAndNetBufferList(pool, context, 0, mdl, 0,
                                                 length);
  }
  // A free of each through a stale pointer: one breach each.
  void ExpectSecondFreesRefused(PNET_BUFFER_LIST nbl, PMDL mdl) {
    ExpectBreach lists("nbl.unknown_free"), mdls("mdl.unknown_free");
    NdisFreeNetBufferList(nbl);
    NdisFreeMdl(mdl);
    EXPECT_EQ(lists.count(), 1);
    EXPECT_EQ(mdls.count(), 1);
  }
  // Allocates and frees until the freed record `wanted` is handed out
  // again, and returns it live (nullptr if it never comes back).
  PNET_BUFFER_LIST ListUntil(PNET_BUFFER_LIST wanted, PMDL mdl, ULONG len) {
    for (int i = 0; i < kRounds; ++i) {
      PNET_BUFFER_LIST n = List(mdl, len);
      if (n == wanted) return n;
      NdisFreeNetBufferList(n);
    }
    return nullptr;
  }
  PMDL MdlUntil(PMDL wanted, unsigned char* va, UINT len) {
    for (int i = 0; i < kRounds; ++i) {
      PMDL m = NdisAllocateMdl(H(), va, len);
      if (m == wanted) return m;
      NdisFreeMdl(m);
    }
    return nullptr;
  }
  static constexpr int kRounds = 1000;
  NDIS_HANDLE pool = nullptr;
  unsigned char data[64] = {};
};

TEST_F(RecycledRecords, AReusedRecordIsHandedOutClean) {
  PMDL mdl = NdisAllocateMdl(H(), data, sizeof(data));
  PNET_BUFFER_LIST nbl = List(mdl, sizeof(data));
  // Everything a driver or the OS side may write into its records.
  PMDL otherMdl = NdisAllocateMdl(H(), data, 8);
  mdl->Next = otherMdl;
  mdl->MdlFlags |= MDL_MAPPED_TO_SYSTEM_VA;
  nbl->Next = nbl;
  nbl->Status = NDIS_STATUS_RESOURCES;
  nbl->Flags = 0x55;
  nbl->MiniportReserved[0] = nbl;
  nbl->NetBufferListInfo[NetBufferListCancelId] = nbl;
  nbl->FirstNetBuffer->Next = nbl->FirstNetBuffer;
  nbl->FirstNetBuffer->MiniportReserved[1] = mdl;
  NdisFreeNetBufferList(nbl);
  mdl->Next = nullptr;
  NdisFreeMdl(mdl);

  PMDL again = MdlUntil(mdl, data + 4, 20);
  ASSERT_EQ(again, mdl);
  PNET_BUFFER_LIST reused = ListUntil(nbl, again, 20);
  ASSERT_EQ(reused, nbl);
  EXPECT_EQ(again->Next, nullptr);
  EXPECT_EQ(again->MdlFlags, MDL_SOURCE_IS_NONPAGED_POOL);
  EXPECT_EQ(again->MappedSystemVa, data + 4);
  EXPECT_EQ(again->ByteCount, 20u);
  EXPECT_EQ(reused->Next, nullptr);
  EXPECT_EQ(reused->Status, 0);
  EXPECT_EQ(reused->Flags, 0u);
  EXPECT_EQ(reused->MiniportReserved[0], nullptr);
  EXPECT_EQ(reused->NetBufferListInfo[NetBufferListCancelId], nullptr);
  EXPECT_EQ(reused->NdisPoolHandle, pool);
  PNET_BUFFER nb = reused->FirstNetBuffer;
  ASSERT_NE(nb, nullptr);
  EXPECT_EQ(nb->Next, nullptr);
  EXPECT_EQ(nb->MiniportReserved[1], nullptr);
  EXPECT_EQ(nb->MdlChain, again);
  EXPECT_EQ(nb->CurrentMdl, again);
  EXPECT_EQ(nb->DataLength, 20u);
  EXPECT_EQ(adapter.nbls.load(), 1);
  EXPECT_EQ(adapter.mdls.load(), 2);
  NdisFreeNetBufferList(reused);
  NdisFreeMdl(again);
  NdisFreeMdl(otherMdl);
  EXPECT_EQ(adapter.nbls.load(), 0);
  EXPECT_EQ(adapter.mdls.load(), 0);
}

// A freed record is not handed out again at once, so a second free through
// a stale pointer right after the next allocation is still refused.
TEST_F(RecycledRecords, AFreedRecordIsHeldBackFromTheNextAllocation) {
  PMDL mdl = NdisAllocateMdl(H(), data, sizeof(data));
  PNET_BUFFER_LIST nbl = List(mdl, sizeof(data));
  NdisFreeNetBufferList(nbl);
  NdisFreeMdl(mdl);
  PMDL nextMdl = NdisAllocateMdl(H(), data, sizeof(data));
  PNET_BUFFER_LIST next = List(nextMdl, sizeof(data));
  EXPECT_NE(nextMdl, mdl);
  EXPECT_NE(next, nbl);
  ExpectSecondFreesRefused(nbl, mdl);
  EXPECT_EQ(adapter.nbls.load(), 1);
  EXPECT_EQ(adapter.mdls.load(), 1);
  NdisFreeNetBufferList(next);
  NdisFreeMdl(nextMdl);
}

TEST_F(RecycledRecords, AReusedRecordStillRefusesASecondFree) {
  PMDL first = NdisAllocateMdl(H(), data, sizeof(data));
  PNET_BUFFER_LIST firstList = List(first, sizeof(data));
  NdisFreeNetBufferList(firstList);
  NdisFreeMdl(first);
  PMDL mdl = MdlUntil(first, data, sizeof(data));
  ASSERT_EQ(mdl, first);
  PNET_BUFFER_LIST nbl = ListUntil(firstList, mdl, sizeof(data));
  ASSERT_EQ(nbl, firstList);
  NdisFreeNetBufferList(nbl);
  NdisFreeMdl(mdl);
  ExpectSecondFreesRefused(nbl, mdl);
  EXPECT_EQ(adapter.nbls.load(), 0);
  EXPECT_EQ(adapter.mdls.load(), 0);
}

TEST_F(RecycledRecords, AContextIsNeverTakenFromASmallerRecord) {
  // Enough plain records kept that the oldest would be handed out.
  std::vector<PNET_BUFFER_LIST> plain(tavmodel::RecordSpares::kHoldBack + 1);
  for (PNET_BUFFER_LIST& n : plain) n = List(nullptr, 0);
  for (PNET_BUFFER_LIST n : plain) NdisFreeNetBufferList(n);
  PNET_BUFFER_LIST nbl = List(nullptr, 0, 64);
  ASSERT_NE(nbl, nullptr);
  ASSERT_NE(nbl->Context, nullptr);
  ASSERT_EQ(NET_BUFFER_LIST_CONTEXT_DATA_SIZE(nbl), 64);
  for (PNET_BUFFER_LIST n : plain) ASSERT_NE(n, nbl);
  // The whole context is the list's to write (the sanitizer build checks
  // it is inside the record).
  std::memset(NET_BUFFER_LIST_CONTEXT_DATA_START(nbl), 0x5A, 64);
  NdisFreeNetBufferList(nbl);
  PNET_BUFFER_LIST again = List(nullptr, 0);
  EXPECT_EQ(again->Context, nullptr);
  NdisFreeNetBufferList(again);
}

// Whatever the size of its context, a list is known only by its own
// address: one inside a live list (or MDL) is refused as not a record, and
// the list itself stays live until its own free.
TEST_F(RecycledRecords, OnlyARecordsOwnAddressIsALiveRecord) {
  const USHORT contexts[] = {0, 1, 48, 1000, 4096, 65535};
  for (USHORT context : contexts) {
    SCOPED_TRACE(context);
    PMDL mdl = NdisAllocateMdl(H(), data, sizeof(data));
    PNET_BUFFER_LIST nbl = List(mdl, sizeof(data), context);
    ASSERT_NE(nbl, nullptr);
    if (context != 0) {
      ASSERT_EQ(NET_BUFFER_LIST_CONTEXT_DATA_SIZE(nbl), context);
      std::memset(NET_BUFFER_LIST_CONTEXT_DATA_START(nbl), 0x5A, context);
    }
    // The protocol's words of a list, read as a list of their own.
    auto* inside = reinterpret_cast<PNET_BUFFER_LIST>(
        reinterpret_cast<unsigned char*>(nbl) +
        offsetof(NET_BUFFER_LIST, ProtocolReserved));
    auto* inMdl =
        reinterpret_cast<PMDL>(reinterpret_cast<unsigned char*>(mdl) + 16);
    {
      ExpectBreach lists("nbl.unknown_free"), mdls("mdl.unknown_free"),
          source("recv.source");
      NdisFreeNetBufferList(inside);
      NdisFreeMdl(inMdl);
      nbl->Next = nullptr;
      inside->Next = nullptr;
      NdisMIndicateReceiveNetBufferLists(H(), inside, 0, 1,
                                         NDIS_RECEIVE_FLAGS_RESOURCES);
      EXPECT_EQ(lists.count(), 1);
      EXPECT_EQ(mdls.count(), 1);
      EXPECT_EQ(source.count(), 1);
    }
    EXPECT_EQ(adapter.nbls.load(), 1);
    EXPECT_EQ(adapter.mdls.load(), 1);
    NdisFreeNetBufferList(nbl);
    NdisFreeMdl(mdl);
    ExpectSecondFreesRefused(nbl, mdl);
  }
}

TEST_F(RecycledRecords, AFreedPoolTakesItsKeptRecordsWithIt) {
  NdisFreeNetBufferList(List(nullptr, 0));
  NdisFreeNetBufferListPool(pool);
  NDIS_HANDLE freed = pool;
  pool = nullptr;
  ExpectBreach expect("nbl.unknown_pool");
  EXPECT_EQ(NdisAllocateNetBufferAndNetBufferList(freed, 0, 0, nullptr, 0, 0),
            nullptr);
  EXPECT_EQ(expect.count(), 1);
  EXPECT_EQ(adapter.nbls.load(), 0);
}

unsigned char Read(const volatile unsigned char* p) { return *p; }

#if !TAV_ASAN
TEST_F(RecycledRecords, AKeptRecordHoldsTheFreedPattern) {
  PMDL mdl = NdisAllocateMdl(H(), data, sizeof(data));
  PNET_BUFFER_LIST nbl = List(mdl, sizeof(data));
  NdisFreeNetBufferList(nbl);
  NdisFreeMdl(mdl);
  // The records are the model's still, so reading them is defined here.
  const auto* list = reinterpret_cast<const unsigned char*>(nbl);
  const auto* m = reinterpret_cast<const unsigned char*>(mdl);
  for (size_t i = 0; i < sizeof(NET_BUFFER_LIST); ++i) {
    ASSERT_EQ(Read(list + i), 0xDB) << "list byte " << i;
  }
  for (size_t i = 0; i < sizeof(MDL); ++i) {
    ASSERT_EQ(Read(m + i), 0xDB) << "MDL byte " << i;
  }
}
#else
// Under the sanitizer a touch of a kept record stops the process at once.
TEST_F(RecycledRecords, AKeptRecordIsCaughtAtTheTouch) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  PMDL mdl = NdisAllocateMdl(H(), data, sizeof(data));
  PNET_BUFFER_LIST nbl = List(mdl, sizeof(data));
  NdisFreeNetBufferList(nbl);
  NdisFreeMdl(mdl);
  EXPECT_DEATH(Read(reinterpret_cast<const unsigned char*>(&nbl->Status)),
               "use-after-poison");
  EXPECT_DEATH(Read(reinterpret_cast<const unsigned char*>(&mdl->ByteCount)),
               "use-after-poison");
}
#endif

}  // namespace
