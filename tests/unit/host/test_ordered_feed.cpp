// The ordered feed: what goes in comes out to the consumer one item at a
// time and in order, on the real clock's worker threads too; closing drops
// what is still queued.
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
  void Take(const Bytes& b) {
    if (inConsumer.fetch_add(1) != 0) overlaps++;
    {
      std::lock_guard<std::mutex> g(mu);
      got.push_back(Number(b));
    }
    inConsumer.fetch_sub(1);
  }
};

TEST(OrderedFeed, KeepsOrderOnTheRealClocksWorkers) {
  tavmodel::SetClockMode(tavmodel::ClockMode::Real);
  Log log;
  constexpr uint32_t kItems = 5000;
  {
    OrderedFeed feed([&log](const Bytes& b) { log.Take(b); });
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
  OrderedFeed feed([&log](const Bytes& b) { log.Take(b); });
  ASSERT_TRUE(feed.Put(Item(1)));
  ASSERT_TRUE(feed.Put(Item(2)));
  EXPECT_TRUE(log.got.empty());  // not on the caller's thread
  tavmodel::RunDue();
  EXPECT_EQ(log.got, (std::vector<uint32_t>{1, 2}));
  ASSERT_TRUE(feed.Put(Item(3)));
  ASSERT_TRUE(feed.Put(Item(4)));
  EXPECT_EQ(feed.Close(), 2u);
  tavmodel::RunDue();  // the drain already scheduled finds the feed closed
  EXPECT_EQ(log.got.size(), 2u);
}

}  // namespace
}  // namespace tavhost
