// Tracked pool memory: bookkeeping, poisoning, the free rules and fault
// injection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "model_helpers.h"
#include "platform/sanitizer.h"

namespace {

using tavmodel::ExpectBreach;
using tavplat::AdapterTest;
using tavplat::kTag;

class Memory : public AdapterTest {
 protected:
  void* Alloc(UINT n, ULONG tag = kTag) {
    return NdisAllocateMemoryWithTagPriority(H(), n, tag, NormalPoolPriority);
  }
};

// Two distinct, stable call sites for the call-site fault. noipa keeps the
// optimiser from folding the two identical bodies into one function.
__attribute__((noipa)) void* AllocSiteA(NDIS_HANDLE h) {
  void* p = NdisAllocateMemoryWithTagPriority(h, 32, kTag, NormalPoolPriority);
  asm volatile("");  // keep the call from becoming a tail call
  return p;
}
__attribute__((noipa)) void* AllocSiteB(NDIS_HANDLE h) {
  void* p = NdisAllocateMemoryWithTagPriority(h, 32, kTag, NormalPoolPriority);
  asm volatile("");
  return p;
}

TEST_F(Memory, BlocksAreTrackedPoisonedAndFreed) {
  auto* p = static_cast<unsigned char*>(Alloc(100));
  ASSERT_NE(p, nullptr);
  tavmodel::BlockInfo info;
  ASSERT_TRUE(tavmodel::FindBlock(p, &info));
  EXPECT_EQ(info.owner, H());
  EXPECT_EQ(info.size, 100u);
  EXPECT_EQ(info.tag, kTag);
  EXPECT_NE(info.callSite, nullptr);
  EXPECT_FALSE(tavmodel::FindBlock(p + 1, nullptr));
  ASSERT_TRUE(tavmodel::FindBlockContaining(p + 99, &info));
  EXPECT_EQ(info.base, p);
  EXPECT_FALSE(tavmodel::FindBlockContaining(p + 100, nullptr));
  for (int i = 0; i < 100; ++i) ASSERT_EQ(p[i], 0xCD) << i;  // not zeroed
  EXPECT_EQ(tavmodel::LiveBlockCount(H()), 1u);
  NdisFreeMemory(p, 100, 0);
  EXPECT_EQ(tavmodel::LiveBlockCount(H()), 0u);
  EXPECT_FALSE(tavmodel::FindBlock(p, nullptr));
}

// A verdict about a watched block stands until that block is freed: freeing
// blocks nobody watches leaves the generation where it was.
TEST_F(Memory, FreeingAWatchedBlockMovesTheGeneration) {
  void* watched = Alloc(64);
  void* other = Alloc(64);
  ASSERT_NE(watched, nullptr);
  ASSERT_NE(other, nullptr);
  tavmodel::BlockInfo info;
  ASSERT_TRUE(tavmodel::FindAndWatchBlock(watched, &info));
  EXPECT_EQ(info.size, 64u);
  EXPECT_FALSE(
      tavmodel::FindAndWatchBlock(static_cast<char*>(other) + 1, nullptr));
  const uint64_t before = tavmodel::WatchedBlockGeneration();
  ASSERT_TRUE(tavmodel::FindBlock(other, nullptr));
  NdisFreeMemory(other, 64, 0);
  EXPECT_EQ(before, tavmodel::WatchedBlockGeneration());
  NdisFreeMemory(watched, 64, 0);
  EXPECT_NE(before, tavmodel::WatchedBlockGeneration());
}

// Many blocks come and go between lookups, so that the lookups of interior
// addresses see blocks added and freed since the table last ordered them.
TEST_F(Memory, InteriorLookupsFollowBlocksThatComeAndGo) {
  std::vector<unsigned char*> live;
  std::vector<UINT> sizes;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 150; ++i) {
      const UINT n = 1 + static_cast<UINT>((round * 150 + i) * 37 % 700);
      live.push_back(static_cast<unsigned char*>(Alloc(n)));
      sizes.push_back(n);
      ASSERT_NE(live.back(), nullptr);
    }
    // Free every third block still live.
    for (size_t k = round % 3; k < live.size(); k += 3) {
      if (live[k] == nullptr) continue;
      NdisFreeMemory(live[k], sizes[k], 0);
      unsigned char* freed = live[k];
      live[k] = nullptr;
      EXPECT_FALSE(
          tavmodel::FindBlockContaining(freed + sizes[k] / 2, nullptr));
    }
    for (size_t k = 0; k < live.size(); ++k) {
      if (live[k] == nullptr) continue;
      tavmodel::BlockInfo info;
      ASSERT_TRUE(tavmodel::FindBlockContaining(live[k] + sizes[k] - 1, &info))
          << round << " " << k;
      EXPECT_EQ(info.base, live[k]);
      EXPECT_EQ(info.size, sizes[k]);
      // The guard after a block belongs to no block.
      EXPECT_FALSE(tavmodel::FindBlockContaining(live[k] + sizes[k], nullptr));
    }
  }
  for (size_t k = 0; k < live.size(); ++k) {
    if (live[k] != nullptr) NdisFreeMemory(live[k], sizes[k], 0);
  }
  EXPECT_EQ(tavmodel::LiveBlockCount(H()), 0u);
}

// Blocks of one size, more than the pool keeps together for small sizes
// (4,096 chunks of up to 4 KiB each), then some more: each is found by its
// start and its last byte and nowhere else, an address inside one is no
// block to free, and all of them are freed without a breach.
TEST_F(Memory, ManyBlocksOfOneSizeStayDistinctPastTheSmallChunkStore) {
  struct Case {
    UINT size;
    int count;
  };
  // 4,064 is the largest size whose block and guards fit in 4 KiB.
  const Case cases[] = {{1, 300}, {4064, 4300}, {4065, 300}, {9000, 50}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<unsigned char*> blocks;
    for (int i = 0; i < c.count; ++i) {
      blocks.push_back(static_cast<unsigned char*>(Alloc(c.size)));
      ASSERT_NE(blocks.back(), nullptr) << i;
    }
    std::vector<unsigned char*> sorted = blocks;
    std::sort(sorted.begin(), sorted.end());
    for (size_t i = 1; i < sorted.size(); ++i) {
      ASSERT_GE(sorted[i] - sorted[i - 1], c.size + 32) << i;
    }
    for (unsigned char* p : blocks) {
      tavmodel::BlockInfo info;
      ASSERT_TRUE(tavmodel::FindBlock(p, &info));
      ASSERT_EQ(info.size, c.size);
      ASSERT_TRUE(tavmodel::FindBlockContaining(p + c.size - 1, &info));
      ASSERT_EQ(info.base, p);
      ASSERT_FALSE(tavmodel::FindBlock(p + 1, nullptr));
      ASSERT_FALSE(tavmodel::FindBlockContaining(p + c.size, nullptr));
      ASSERT_FALSE(tavmodel::FindBlockContaining(p - 1, nullptr));
    }
    EXPECT_EQ(tavmodel::LiveBlockCount(H()), blocks.size());
    unsigned char* last = blocks.back();
    if (c.size > 1) {
      ExpectBreach inside("memory.unknown_free");
      NdisFreeMemory(last + 1, c.size - 1, 0);
      ASSERT_EQ(inside.count(), 1);
      EXPECT_NE(inside.caught()[0].message.find("inside a live block"),
                std::string::npos)
          << inside.caught()[0].message;
    }
    for (unsigned char* p : blocks) NdisFreeMemory(p, c.size, 0);
    EXPECT_EQ(tavmodel::LiveBlockCount(H()), 0u);
    ExpectBreach twice("memory.unknown_free");
    NdisFreeMemory(last, c.size, 0);
    EXPECT_EQ(twice.count(), 1);
    EXPECT_FALSE(tavmodel::FindBlockContaining(last, nullptr));
  }
}

TEST_F(Memory, OwnersAreTrackedSeparately) {
  tavmodel::Adapter second;
  void* mine = Alloc(8);
  void* theirs = NdisAllocateMemoryWithTagPriority(second.Handle(), 8, kTag,
                                                   NormalPoolPriority);
  EXPECT_EQ(tavmodel::LiveBlockCount(H()), 1u);
  EXPECT_EQ(tavmodel::LiveBlocks(second.Handle()).at(0).base, theirs);
  NdisFreeMemory(mine, 8, 0);
  NdisFreeMemory(theirs, 8, 0);
}

TEST_F(Memory, LeakIsReportedByTagAndSize) {
  void* p = Alloc(48);
  {
    ExpectBreach expect("memory.leak");
    EXPECT_EQ(tavmodel::CheckNoLeaks(H(), "at halt"), 1u);
    ASSERT_EQ(expect.count(), 1);
    const std::string m = expect.caught()[0].message;
    EXPECT_NE(m.find("48 bytes"), std::string::npos) << m;
    EXPECT_NE(m.find("'Tndi'"), std::string::npos) << m;
    EXPECT_NE(m.find("at halt"), std::string::npos) << m;
  }
  NdisFreeMemory(p, 48, 0);
  EXPECT_EQ(tavmodel::CheckNoLeaks(H(), "after free"), 0u);
}

TEST_F(Memory, FreeWithAnotherSizeIsABreach) {
  void* p = Alloc(64);
  ExpectBreach expect("memory.free_size");
  NdisFreeMemory(p, 32, 0);
  EXPECT_EQ(expect.count(), 1);
  EXPECT_EQ(tavmodel::LiveBlockCount(H()), 0u);  // freed all the same
}

TEST_F(Memory, DoubleAndUnknownFreesAreBreaches) {
  void* p = Alloc(16);
  NdisFreeMemory(p, 16, 0);
  ExpectBreach expect("memory.unknown_free");
  NdisFreeMemory(p, 16, 0);
  EXPECT_EQ(expect.count(), 1);
  int local = 0;
  NdisFreeMemory(&local, sizeof(local), 0);
  EXPECT_EQ(expect.count(), 2);
  auto* q = static_cast<char*>(Alloc(16));
  NdisFreeMemory(q + 4, 12, 0);  // inside a live block
  EXPECT_EQ(expect.count(), 3);
  EXPECT_NE(expect.caught()[2].message.find("inside"), std::string::npos);
  NdisFreeMemory(q, 16, 0);
}

// A stray write into pool bytes the driver may not touch, done the way a
// device or another processor would: unseen by the address sanitizer, which
// would otherwise stop the test at the write itself (see the death tests
// below), so the model's own check at free time is what catches it.
void Scribble(unsigned char* p) {
#if TAV_ASAN
  ASAN_UNPOISON_MEMORY_REGION(p, 1);
#endif
  *p = 0;
}

TEST_F(Memory, GuardOverwriteIsCaughtOnFree) {
  struct Case {
    const char* side;
    int offset;  // relative to the block start
  };
  for (Case c : {Case{"after", 20}, Case{"before", -1}}) {
    auto* p = static_cast<unsigned char*>(Alloc(20));
    Scribble(p + c.offset);
    ExpectBreach expect("memory.guard");
    NdisFreeMemory(p, 20, 0);
    ASSERT_EQ(expect.count(), 1) << c.side;
    EXPECT_NE(expect.caught()[0].message.find(c.side), std::string::npos);
  }
}

TEST_F(Memory, ZeroTagAndNullHandleAreBreaches) {
  {
    ExpectBreach expect("memory.zero_tag");
    void* p = Alloc(8, 0);
    EXPECT_EQ(expect.count(), 1);
    NdisFreeMemory(p, 8, 0);
  }
  ExpectBreach expect("memory.no_handle");
  EXPECT_EQ(
      NdisAllocateMemoryWithTagPriority(nullptr, 8, kTag, NormalPoolPriority),
      nullptr);
  EXPECT_EQ(expect.count(), 1);
}

TEST_F(Memory, AllowedAtDispatch) {
  tavmodel::ScopedIrql atDispatch(DISPATCH_LEVEL);
  void* p = Alloc(8);
  EXPECT_NE(p, nullptr);
  NdisFreeMemory(p, 8, 0);
}

// The driver calls no NDIS service with a spin lock held.
TEST_F(Memory, UnderALockIsABreach) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
  {
    ExpectBreach held("lock.held_across_ndis");
    void* p = Alloc(8);
    EXPECT_NE(p, nullptr);
    NdisFreeMemory(p, 8, 0);
    EXPECT_EQ(held.count(), 2);
  }
  KeReleaseSpinLock(&lock, old);
}

TEST_F(Memory, AboveDispatchIsABreach) {
  tavmodel::ScopedIrql high(DISPATCH_LEVEL + 1);
  ExpectBreach expect("memory.irql");
  void* p = Alloc(8);
  NdisFreeMemory(p, 8, 0);
  EXPECT_EQ(expect.count(), 2);
}

TEST_F(Memory, FailNthCountsFromWhenItIsSet) {
  void* before = Alloc(8);  // attempts before the fault do not count
  uint64_t attempts = tavmodel::AllocationCount();
  tavmodel::AllocFaults f;
  f.failNth = 3;
  tavmodel::SetAllocFaults(f);
  void* a = Alloc(8);
  void* b = Alloc(8);
  void* c = Alloc(8);
  void* d = Alloc(8);
  EXPECT_NE(a, nullptr);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(c, nullptr);
  EXPECT_NE(d, nullptr);  // only the Nth fails
  EXPECT_EQ(tavmodel::AllocationCount(), attempts + 4);
  for (void* p : {before, a, b, d}) NdisFreeMemory(p, 8, 0);
}

TEST_F(Memory, FailSizeFailsEveryAttemptOfThatSize) {
  tavmodel::AllocFaults f;
  f.failSize = 24;
  tavmodel::SetAllocFaults(f);
  EXPECT_EQ(Alloc(24), nullptr);
  EXPECT_EQ(Alloc(24), nullptr);
  void* p = Alloc(25);
  EXPECT_NE(p, nullptr);
  NdisFreeMemory(p, 25, 0);
  tavmodel::ResetFaults();
  p = Alloc(24);
  EXPECT_NE(p, nullptr);
  NdisFreeMemory(p, 24, 0);
}

TEST_F(Memory, FailCallSiteFailsOnlyThatSite) {
  void* probe = AllocSiteA(H());
  tavmodel::BlockInfo info;
  ASSERT_TRUE(tavmodel::FindBlock(probe, &info));
  NdisFreeMemory(probe, 32, 0);
  tavmodel::AllocFaults f;
  f.failCallSite = info.callSite;
  tavmodel::SetAllocFaults(f);
  EXPECT_EQ(AllocSiteA(H()), nullptr);
  void* other = AllocSiteB(H());
  EXPECT_NE(other, nullptr);
  NdisFreeMemory(other, 32, 0);
}

TEST_F(Memory, ImpossibleSizesFailLikeAnExhaustedPool) {
  EXPECT_EQ(Alloc(0xFFFFFFFFu), nullptr);
  EXPECT_EQ(tavmodel::LiveBlockCount(H()), 0u);
}

TEST_F(Memory, BudgetFailsAllocationsOnceTheLiveBytesWouldPassIt) {
  EXPECT_EQ(tavmodel::PoolBytesInUse(), 0u);
  tavmodel::SetPoolBudget(1000);
  void* a = Alloc(600);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(tavmodel::PoolBytesInUse(), 600u);
  EXPECT_EQ(Alloc(401), nullptr);  // a dry pool: no breach, just NULL
  void* b = Alloc(400);            // exactly up to the budget
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(Alloc(1), nullptr);
  NdisFreeMemory(a, 600, 0);
  EXPECT_EQ(tavmodel::PoolBytesInUse(), 400u);
  void* c = Alloc(600);  // freed bytes count again at once
  EXPECT_NE(c, nullptr);
  NdisFreeMemory(b, 400, 0);
  NdisFreeMemory(c, 600, 0);
  EXPECT_EQ(tavmodel::PoolBytesInUse(), 0u);
}

TEST_F(Memory, BudgetIsSharedByOwnersAndBackToTheDefaultAtReset) {
  tavmodel::Adapter second;
  tavmodel::SetPoolBudget(64);
  void* mine = Alloc(40);
  ASSERT_NE(mine, nullptr);
  EXPECT_EQ(NdisAllocateMemoryWithTagPriority(second.Handle(), 40, kTag,
                                              NormalPoolPriority),
            nullptr);
  NdisFreeMemory(mine, 40, 0);
  tavmodel::ResetModel();
  void* again = Alloc(65);
  EXPECT_NE(again, nullptr);
  NdisFreeMemory(again, 65, 0);
}

// Once a freed block has left the quarantine its memory serves the next
// block of about its size, handed out as fresh as new memory.
TEST_F(Memory, ChunkLeftTheQuarantineIsReusedFreshlyFilled) {
  auto* p = static_cast<unsigned char*>(Alloc(40));
  NdisFreeMemory(p, 40, 0);
  const UINT big = 9u << 20;  // pushes every older block out
  void* q = Alloc(big);
  ASSERT_NE(q, nullptr);
  NdisFreeMemory(q, big, 0);
  auto* again = static_cast<unsigned char*>(Alloc(36));
  ASSERT_EQ(again, p);
  for (int i = 0; i < 36; ++i) ASSERT_EQ(again[i], 0xCD) << i;
  tavmodel::BlockInfo info;
  ASSERT_TRUE(tavmodel::FindBlock(again, &info));
  EXPECT_EQ(info.size, 36u);
  NdisFreeMemory(again, 36, 0);  // guards intact: no breach
}

#if !TAV_ASAN
// Without the sanitizer a late read goes unseen (it finds 0xDD), but a late
// write shows when the owner's blocks are checked or when the block leaves
// the quarantine; either report names the block's allocation and free.
TEST_F(Memory, WriteAfterFreeIsCaughtAtTheOwnersCheck) {
  auto* p = static_cast<unsigned char*>(Alloc(32));
  NdisFreeMemory(p, 32, 0);
  p[5] = 0x42;
  ExpectBreach expect("memory.use_after_free");
  EXPECT_EQ(tavmodel::CheckNoLeaks(H(), "at halt"), 0u);
  ASSERT_EQ(expect.count(), 1);
  const std::string m = expect.caught()[0].message;
  EXPECT_NE(m.find("offset 5"), std::string::npos) << m;
  EXPECT_NE(m.find("allocated from"), std::string::npos) << m;
  EXPECT_NE(m.find("freed from"), std::string::npos) << m;
  EXPECT_NE(m.find("32 bytes"), std::string::npos) << m;
}

TEST_F(Memory, WriteAfterFreeIsCaughtWhenTheBlockLeavesTheQuarantine) {
  auto* p = static_cast<unsigned char*>(Alloc(32));
  NdisFreeMemory(p, 32, 0);
  p[31] = 0;
  ExpectBreach expect("memory.use_after_free");
  // A block larger than the whole quarantine pushes every older one out.
  const UINT big = 9u << 20;
  void* q = Alloc(big);
  ASSERT_NE(q, nullptr);
  NdisFreeMemory(q, big, 0);
  EXPECT_EQ(expect.count(), 1);
}
#else
// Under the sanitizer any touch of a guard zone or a freed block stops the
// process with the rule's name and the block's history.
class MemoryDeath : public Memory {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

unsigned char Touch(volatile unsigned char* p, bool write) {
  if (write) {
    *p = 1;
    return 0;
  }
  return *p;
}

TEST_F(MemoryDeath, GuardsAndFreedBlocksAreCaughtAtTheTouch) {
  struct Case {
    const char* what;
    int offset;
    bool freeFirst;
    bool write;
    const char* pattern;
  };
  const Case cases[] = {
      {"read past the end", 24, false, false,
       "memory.guard: read at offset 24 of the block .* of 24 bytes with tag "
       "'Tndi' \\(allocated from"},
      {"write before the start", -3, false, true,
       "memory.guard: write at offset -3"},
      {"read after free", 8, true, false,
       "memory.use_after_free: read at offset 8 of the freed block .*"
       "allocated from .*freed from"},
      {"write after free", 0, true, true,
       "memory.use_after_free: write at offset 0"},
  };
  for (const Case& c : cases) {
    auto* p = static_cast<unsigned char*>(Alloc(24));
    if (c.freeFirst) NdisFreeMemory(p, 24, 0);
    EXPECT_DEATH(Touch(p + c.offset, c.write), c.pattern) << c.what;
    if (!c.freeFirst) NdisFreeMemory(p, 24, 0);
  }
}

// A block that has left the quarantine leaves its memory poisoned in the
// pool until another block takes it.
TEST_F(MemoryDeath, FreedBlockPastTheQuarantineIsStillCaught) {
  auto* p = static_cast<unsigned char*>(Alloc(24));
  NdisFreeMemory(p, 24, 0);
  const UINT big = 9u << 20;
  void* q = Alloc(big);
  ASSERT_NE(q, nullptr);
  NdisFreeMemory(q, big, 0);
  EXPECT_DEATH(Touch(p + 4, false),
               "memory.use_after_free: read at offset 4 of the freed block "
               ".*has left the quarantine");
}
#endif

TEST_F(Memory, CallAfterHaltIsABreach) {
  adapter.state = tavmodel::Adapter::State::Halted;
  ExpectBreach expect("state.call_after_halt");
  void* p = Alloc(8);
  EXPECT_EQ(expect.count(), 1);
  EXPECT_EQ(adapter.callsAfterHalt.load(), 1u);
  NdisFreeMemory(p, 8, 0);
}

}  // namespace
