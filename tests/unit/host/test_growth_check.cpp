// The verdict's memory and queue bounds over a report's interval series.
#include <gtest/gtest.h>

#include "host/job/growth_check.h"

namespace tavhost {
namespace {

struct GrowthCase {
  const char* name;
  uint64_t intervalMs;
  std::vector<uint64_t> rssMb;  // one interval each; 0: not read
  uint64_t limitMb;
  const char* failure;  // a part of the one failure expected, or none
};

JobReport Series(const GrowthCase& c) {
  JobReport r;
  r.rssGrowthMb = c.limitMb;
  uint64_t at = 0;
  for (uint64_t mb : c.rssMb) {
    IntervalSample s;
    s.startMs = at;
    s.ms = c.intervalMs;
    s.rssKb = mb * 1024;
    r.intervals.push_back(s);
    at += c.intervalMs;
  }
  return r;
}

void PrintTo(const GrowthCase& c, std::ostream* os) { *os << c.name; }

class GrowthCheck : public ::testing::TestWithParam<GrowthCase> {};

TEST_P(GrowthCheck, JudgesTheHighestIntervalAfterWarmUp) {
  const GrowthCase& c = GetParam();
  std::vector<std::string> failures;
  CheckGrowth(Series(c), &failures);
  if (c.failure == nullptr) {
    EXPECT_TRUE(failures.empty()) << failures[0];
    return;
  }
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find(c.failure), std::string::npos) << failures[0];
}

INSTANTIATE_TEST_SUITE_P(
    Series, GrowthCheck,
    ::testing::Values(
        // Held in the middle and given back by the end: still a failure.
        GrowthCase{"PeakGivenBackLater",
                   60000,
                   {79, 90, 114, 99, 70},
                   32,
                   "grew by 35 MB after 60 s, to 114 MB at 180 s"},
        GrowthCase{"GrowsToTheEnd",
                   60000,
                   {60, 70, 80, 93},
                   32,
                   "grew by 33 MB after 60 s, to 93 MB at 240 s"},
        GrowthCase{"PeakJustUnder", 60000, {60, 70, 91, 80}, 32, nullptr},
        // What the first minute takes is the base, not growth.
        GrowthCase{"WarmUpNotCounted",
                   10000,
                   {5, 20, 40, 60, 80, 100, 101, 110, 120, 125, 130, 131},
                   32,
                   nullptr},
        // A run under a minute warms up over its first half.
        GrowthCase{"ShortRunFirstHalf",
                   5000,
                   {10, 20, 30, 40, 50, 80, 70, 70},
                   32,
                   "grew by 40 MB after 20 s, to 80 MB at 30 s"},
        GrowthCase{"TooShortToJudge",
                   2000,
                   {10, 20, 80, 90, 100, 110, 120},
                   32,
                   nullptr},
        GrowthCase{
            "UnreadIntervalsSkipped", 60000, {50, 0, 60, 0, 82}, 32, nullptr},
        GrowthCase{"UnreadBaseTakesTheNextRead",
                   60000,
                   {0, 50, 0, 90},
                   32,
                   "grew by 40 MB after 120 s"},
        GrowthCase{"NoLimit", 60000, {60, 500}, 0, nullptr}),
    [](const ::testing::TestParamInfo<GrowthCase>& i) {
      return std::string(i.param.name);
    });

TEST(GrowthCheck, SendQueueOverItsLimit) {
  JobReport r;
  r.sendQueueLimit = 100;
  IntervalSample s;
  s.ms = 1000;
  s.sendQueue = 100;
  r.intervals.push_back(s);
  std::vector<std::string> failures;
  CheckGrowth(r, &failures);
  EXPECT_TRUE(failures.empty());
  r.intervals.back().sendQueue = 101;
  CheckGrowth(r, &failures);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_NE(failures[0].find("send queue reached 101"), std::string::npos);
}

}  // namespace
}  // namespace tavhost
