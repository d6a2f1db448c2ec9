// The notice before the traffic stage says how long it runs, from the time
// and round options as the stage itself ends it.
#include <gtest/gtest.h>

#include "host/job/text_printer.h"

namespace tavhost {
namespace {

struct LengthCase {
  int seconds;
  int rounds;
  const char* text;
};

TEST(TrafficNoticeTest, SaysWhatEndsTheStage) {
  const LengthCase cases[] = {
      {0, 0, "until SIGINT or SIGTERM"},
      {10, 0, "10 s"},
      {0, 1, "until the schedule has gone round 1 time (or SIGINT or SIGTERM)"},
      {0, 3,
       "until the schedule has gone round 3 times (or SIGINT or SIGTERM)"},
      {20, 2,
       "20 s, or until the schedule has gone round 2 times if that "
       "comes first"},
  };
  for (const LengthCase& c : cases) {
    EXPECT_EQ(TrafficStageLength(c.seconds, c.rounds), c.text)
        << c.seconds << " s, " << c.rounds << " rounds";
  }
}

}  // namespace
}  // namespace tavhost
