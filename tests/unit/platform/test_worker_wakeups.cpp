// The real clock's worker pool wakes one thread per change of the earliest
// item, not the whole pool: items that become due must still find a thread
// at once, whether the pool sleeps on a far item or is busy with another.
// The bounds below are a minute against microseconds of work, so only a lost
// wake-up (an item left for the far one's hour) can fail them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/model.h"
#include "platform/ndis.h"

namespace {

constexpr uint64_t kHourUs = 3600ull * 1000 * 1000;
constexpr ULONG kBoundMs = 60000;

class WorkerWakeupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tavmodel::SetClockMode(tavmodel::ClockMode::Real);
    NdisInitializeEvent(&done_);
  }
  void TearDown() override {
    tavmodel::SetClockMode(tavmodel::ClockMode::Virtual);
    tavmodel::ResetModel();  // the far items go with the timeline
  }
  // Lets the pool's threads reach their wait: a thread that starts late
  // finds the items already there and would hide a missing wake-up (only
  // the chance to see the fault depends on this, never the verdict).
  static void Settle() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  NDIS_EVENT done_;
};

struct Case {
  const char* name;
  uint64_t delayUs;  // of the items scheduled after the far one
};

class EarlierItemTest : public WorkerWakeupTest,
                        public ::testing::WithParamInterface<Case> {};

// Every worker sleeps until an item an hour away; items scheduled from
// several threads meanwhile run at their own time.
TEST_P(EarlierItemTest, RunsWhileThePoolWaitsForAFarItem) {
  tavmodel::ScheduleAfterUs(kHourUs, [] {});
  Settle();
  constexpr int kThreads = 4, kEach = 50;
  std::atomic<int> ran{0};
  std::vector<std::thread> producers;
  for (int t = 0; t < kThreads; ++t) {
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        tavmodel::ScheduleAfterUs(GetParam().delayUs, [&] {
          if (++ran == kThreads * kEach) NdisSetEvent(&done_);
        });
      }
    });
  }
  for (std::thread& t : producers) t.join();
  ASSERT_TRUE(NdisWaitEvent(&done_, kBoundMs)) << ran.load() << " ran";
}

INSTANTIATE_TEST_SUITE_P(Delays, EarlierItemTest,
                         ::testing::Values(Case{"DueNow", 0},
                                           Case{"DueInAMillisecond", 1000},
                                           Case{"DueWithinTheYieldWindow", 20}),
                         [](const ::testing::TestParamInfo<Case>& i) {
                           return i.param.name;
                         });

// Two items, the first waiting for the second, due a little later: the
// thread that takes the first leaves nobody watching the timeline unless it
// hands the watch to another thread (the second never was the earliest item
// when it was scheduled, so it woke nobody). The first gives up well inside
// the test's own bound, so a lost wake-up fails here, not in a closure that
// outlives the test.
TEST_F(WorkerWakeupTest, ALaterItemFindsAnotherWorkerWhileTheFirstRuns) {
  std::atomic<bool> second{false};
  std::atomic<bool> sawSecond{false};
  Settle();
  tavmodel::ScheduleAfterUs(2000, [&] {
    const auto giveUp = std::chrono::steady_clock::now() +
                        std::chrono::milliseconds(kBoundMs / 2);
    while (!second.load() && std::chrono::steady_clock::now() < giveUp) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    sawSecond = second.load();
    NdisSetEvent(&done_);
  });
  tavmodel::ScheduleAfterUs(5000, [&] { second = true; });
  ASSERT_TRUE(NdisWaitEvent(&done_, kBoundMs));
  EXPECT_TRUE(sawSecond.load());
}

}  // namespace
