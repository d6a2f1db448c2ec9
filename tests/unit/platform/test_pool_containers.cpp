// The pool's parts: the store of reusable chunks by size class, the
// quarantine's ring and the lock over them.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/src/chunk_cache.h"
#include "platform/src/ring_queue.h"
#include "platform/src/table_lock.h"

namespace {

using tavmodel::detail::ChunkCache;
using tavmodel::detail::RingQueue;
using tavmodel::detail::TableLock;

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

// Released chunks, as the pool's heap would get them back.
struct Released {
  std::vector<void*> chunks;
  auto Fn() {
    return [this](void* chunk, size_t) { chunks.push_back(chunk); };
  }
};

TEST(ChunkCache, ReturnsTheLatestChunkOfTheClassAndKeepsNoLargeOnes) {
  ChunkCache cache;
  Released heap;
  alignas(16) static unsigned char a[128], b[128];
  EXPECT_EQ(cache.Take(100), nullptr);
  cache.Keep(a, 100, heap.Fn());
  cache.Keep(b, 110, heap.Fn());  // the same class as 100
  EXPECT_EQ(cache.Take(97), b);
  EXPECT_EQ(cache.Take(100), a);
  EXPECT_EQ(cache.Take(100), nullptr);
  cache.Keep(a, (size_t{1} << 20) + 1, heap.Fn());
  EXPECT_EQ(heap.chunks, std::vector<void*>{a});
  cache.Keep(a, 100, heap.Fn());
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

TEST(ChunkCache, WhenFullTheFullestClassGivesChunksBack) {
  ChunkCache cache;
  Released heap;
  // The chunks are never touched: distinct fake addresses will do.
  auto fake = [](uintptr_t i) { return reinterpret_cast<void*>(i << 20); };
  for (uintptr_t i = 1; i <= 64; ++i) {
    cache.Keep(fake(i), size_t{1} << 20, heap.Fn());  // 64 MiB: full
  }
  EXPECT_TRUE(heap.chunks.empty());
  // A size in use now displaces the megabyte chunks nobody asks for.
  cache.Keep(fake(100), 1000, heap.Fn());
  EXPECT_EQ(heap.chunks, std::vector<void*>{fake(64)});
  EXPECT_EQ(cache.Take(1000), fake(100));
  EXPECT_EQ(cache.Take(size_t{1} << 20), fake(63));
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

// More threads than the lock lets spin, so that some sleep on it and are
// woken: no increment may be lost.
TEST(TableLock, ExcludesAndWakesEveryWaiter) {
  TableLock lock;
  long counter = 0;
  constexpr int kThreads = 8;
  constexpr int kRounds = 20000;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        std::lock_guard<TableLock> g(lock);
        ++counter;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(counter, long{kThreads} * kRounds);
  ASSERT_TRUE(lock.try_lock());
  EXPECT_FALSE(lock.try_lock());
  lock.unlock();
}

// The scheduler's state letter of one of this process's threads ('S' while
// it sleeps in the kernel).
char ThreadState(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const size_t end = line.rfind(')');
  return end == std::string::npos || end + 2 >= line.size() ? '?'
                                                            : line[end + 2];
}

// A waiter that has spun out sleeps on the word; the holder's unlock must
// wake it. The holder lets go only once the waiter has said it may sleep
// and the kernel shows it asleep, so the wake-up path is the one taken (a
// lost wake-up hangs the test).
TEST(TableLock, TheUnlockWakesAWaiterThatWentToSleep) {
  if (!std::ifstream("/proc/self/stat")) GTEST_SKIP() << "no /proc to read";
  TableLock lock;
  lock.lock();
  std::atomic<pid_t> tid{0};
  std::atomic<bool> acquired{false};
  std::thread waiter([&] {
    tid = static_cast<pid_t>(syscall(SYS_gettid));
    std::lock_guard<TableLock> g(lock);
    acquired = true;
  });
  while (tid.load() == 0 || !lock.WaiterMaySleep()) std::this_thread::yield();
  while (ThreadState(tid.load()) != 'S') std::this_thread::yield();
  EXPECT_FALSE(acquired.load());
  lock.unlock();
  waiter.join();
  EXPECT_TRUE(acquired.load());
  ASSERT_TRUE(lock.try_lock());
  lock.unlock();
}

}  // namespace
