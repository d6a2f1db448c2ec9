// The pool's two containers: the store of reusable chunks by size class,
// and the quarantine's ring.
#include <gtest/gtest.h>

#include <deque>
#include <random>

#include "platform/src/chunk_cache.h"
#include "platform/src/ring_queue.h"

namespace {

using tavmodel::detail::ChunkCache;
using tavmodel::detail::RingQueue;

TEST(ChunkCache, ClassesHoldTheSizeAndWasteAtMostAQuarter) {
  for (size_t need : {size_t{1}, size_t{64}, size_t{65}, size_t{80}, size_t{81},
                      size_t{128}, size_t{129}, size_t{1000}, size_t{16416},
                      size_t{65568}, (size_t{1} << 20) - 1, size_t{1} << 20}) {
    const size_t cap = ChunkCache::Capacity(need);
    EXPECT_GE(cap, need) << need;
    EXPECT_LE(cap, need <= 64 ? 64 : need + need / 4) << need;
    // Every size of a class gets the same capacity.
    EXPECT_EQ(ChunkCache::Capacity(cap), cap) << need;
  }
  // Larger chunks are not kept, so are given exactly what they need.
  EXPECT_EQ(ChunkCache::Capacity((size_t{1} << 20) + 1), (size_t{1} << 20) + 1);
}

TEST(ChunkCache, ReturnsTheLatestChunkOfTheClassAndKeepsNoLargeOnes) {
  ChunkCache cache;
  alignas(16) static unsigned char a[128], b[128];
  EXPECT_EQ(cache.Take(100), nullptr);
  ASSERT_TRUE(cache.Keep(a, 100));
  ASSERT_TRUE(cache.Keep(b, 110));  // the same class as 100
  EXPECT_EQ(cache.Take(97), b);
  EXPECT_EQ(cache.Take(100), a);
  EXPECT_EQ(cache.Take(100), nullptr);
  EXPECT_FALSE(cache.Keep(a, (size_t{1} << 20) + 1));
  ASSERT_TRUE(cache.Keep(a, 100));
  EXPECT_EQ(cache.Take(200), nullptr);  // another class
  size_t seen = 0;
  cache.Drain([&](void* chunk, size_t size) {
    EXPECT_EQ(chunk, a);
    EXPECT_EQ(size, ChunkCache::Capacity(100));
    ++seen;
  });
  EXPECT_EQ(seen, 1u);
  EXPECT_EQ(cache.Take(100), nullptr);
}

TEST(ChunkCache, KeepsNoMoreThanItsBound) {
  ChunkCache cache;
  // The chunks are never touched: distinct fake addresses will do.
  size_t kept = 0;
  for (uintptr_t i = 1; i <= 100; ++i) {
    if (!cache.Keep(reinterpret_cast<void*>(i << 20), size_t{1} << 20)) break;
    ++kept;
  }
  EXPECT_EQ(kept, 64u);  // 64 MiB in chunks of 1 MiB
  cache.Drain([](void*, size_t) {});
}

TEST(RingQueue, IsFirstInFirstOutThroughWrapsAndGrowth) {
  std::mt19937 rng(3);
  RingQueue<int> ring;
  std::deque<int> oracle;
  int next = 0;
  for (int step = 0; step < 5000; ++step) {
    // Mostly pushes early, mostly pops late, so that the ring both grows
    // while wrapped and drains.
    const bool push = oracle.empty() || rng() % 100 < (step < 2500 ? 70 : 30);
    if (push) {
      ring.push_back(next);
      oracle.push_back(next++);
    } else {
      ASSERT_EQ(ring.front(), oracle.front()) << step;
      ring.pop_front();
      oracle.pop_front();
    }
    ASSERT_EQ(ring.size(), oracle.size());
  }
  std::vector<int> oldest, newest;
  ring.ForEach([&](int v) { oldest.push_back(v); });
  ring.ForEachNewestFirst([&](int v) { newest.insert(newest.begin(), v); });
  EXPECT_EQ(oldest, std::vector<int>(oracle.begin(), oracle.end()));
  EXPECT_EQ(newest, oldest);
  ring.clear();
  EXPECT_TRUE(ring.empty());
}

}  // namespace
