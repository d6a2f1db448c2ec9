// Tracked pool memory: bookkeeping, poisoning, the free rules and fault
// injection.
#include <gtest/gtest.h>

#include <cstring>

#include "model_helpers.h"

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

TEST_F(Memory, GuardOverwriteIsCaughtOnFree) {
  struct Case {
    const char* side;
    int offset;  // relative to the block start
  };
  for (Case c : {Case{"after", 20}, Case{"before", -1}}) {
    auto* p = static_cast<unsigned char*>(Alloc(20));
    p[c.offset] = 0;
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

TEST_F(Memory, AllowedAtDispatchAndUnderALock) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
  void* p = Alloc(8);
  EXPECT_NE(p, nullptr);
  NdisFreeMemory(p, 8, 0);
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

TEST_F(Memory, CallAfterHaltIsABreach) {
  adapter.state = tavmodel::Adapter::State::Halted;
  ExpectBreach expect("state.call_after_halt");
  void* p = Alloc(8);
  EXPECT_EQ(expect.count(), 1);
  EXPECT_EQ(adapter.callsAfterHalt.load(), 1u);
  NdisFreeMemory(p, 8, 0);
}

}  // namespace
