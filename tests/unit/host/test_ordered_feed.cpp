// The ordered feed: what goes in comes out to the consumer in order, a batch
// at a time, on the real clock's worker threads too; what was queued before
// a drain comes as one batch; closing drops what is still queued.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "host/ordered_feed.h"
#include "platform/model.h"

namespace tavhost {
namespace {

Bytes Item(uint32_t n) {
  return {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n >> 16)};
}
uint32_t Number(const Bytes& b) { return b[0] | b[1] << 8 | b[2] << 16; }

struct Log {
  std::mutex mu;
  std::vector<uint32_t> got;
  std::atomic<int> inConsumer{0};
  std::atomic<int> overlaps{0};
  std::vector<size_t> batches;
  void Take(const std::vector<Bytes>& batch) {
    if (inConsumer.fetch_add(1) != 0) overlaps++;
    {
      std::lock_guard<std::mutex> g(mu);
      for (const Bytes& b : batch) got.push_back(Number(b));
      batches.push_back(batch.size());
    }
    inConsumer.fetch_sub(1);
  }
};

TEST(OrderedFeed, KeepsOrderOnTheRealClocksWorkers) {
  tavmodel::SetClockMode(tavmodel::ClockMode::Real);
  Log log;
  constexpr uint32_t kItems = 5000;
  {
    OrderedFeed feed([&log](const std::vector<Bytes>& b) { log.Take(b); });
    for (uint32_t i = 0; i < kItems; ++i) ASSERT_TRUE(feed.Put(Item(i)));
    tavmodel::Drain();
    EXPECT_EQ(feed.Close(), 0u);
    EXPECT_FALSE(feed.Put(Item(0)));
  }
  tavmodel::SetClockMode(tavmodel::ClockMode::Virtual);
  ASSERT_EQ(log.got.size(), kItems);
  for (uint32_t i = 0; i < kItems; ++i) ASSERT_EQ(log.got[i], i);
  EXPECT_EQ(log.overlaps.load(), 0);
}

TEST(OrderedFeed, ConsumesOnTheTimelineAndCloseDropsTheRest) {
  Log log;
  OrderedFeed feed([&log](const std::vector<Bytes>& b) { log.Take(b); });
  ASSERT_TRUE(feed.Put(Item(1)));
  std::vector<Bytes> more = {Item(2), Item(3)};
  ASSERT_TRUE(feed.PutAll(more));
  EXPECT_TRUE(more.empty());
  EXPECT_TRUE(log.got.empty());  // not on the caller's thread
  tavmodel::RunDue();
  EXPECT_EQ(log.got, (std::vector<uint32_t>{1, 2, 3}));
  // Queued before the drain ran: one hand-off for all of them.
  EXPECT_EQ(log.batches, (std::vector<size_t>{3}));
  ASSERT_TRUE(feed.Put(Item(3)));
  ASSERT_TRUE(feed.Put(Item(4)));
  EXPECT_EQ(feed.Close(), 2u);
  tavmodel::RunDue();  // the drain already scheduled finds the feed closed
  EXPECT_EQ(log.got.size(), 3u);
}

}  // namespace
}  // namespace tavhost
