// The main job's keeper of the driver's debug log: the first and last lines
// of a log of any length, and none held by the model's log meanwhile.
#include <gtest/gtest.h>

#include "host/job/job_run.h"
#include "platform/model.h"

namespace tavhost {
namespace {

std::string Line(size_t i) { return "line " + std::to_string(i); }

void Print(size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) DbgPrint("line %u\n", unsigned(i));
}

TEST(DebugLogKeeper, KeepsBothEndsOfALongLogAndTheModelHoldsNone) {
  constexpr size_t kFirst = DebugLogKeeper::kFirst;
  constexpr size_t kLast = DebugLogKeeper::kLast;
  constexpr size_t kSkipped = 5000;
  constexpr size_t kTotal = kFirst + kSkipped + kLast;
  tavmodel::ClearDebugLog();
  Print(0, 3);  // before the keeper starts
  {
    DebugLogKeeper keeper;
    keeper.Start();
    Print(3, kTotal / 2);
    // A busy driver's lines do not pile up in the model between looks.
    EXPECT_TRUE(tavmodel::DebugLines().empty());
    Print(kTotal / 2, kTotal);
    EXPECT_TRUE(tavmodel::DebugLines().empty());
    keeper.Stop();
    DbgPrint("after the keeper\n");

    const std::vector<std::string> lines = keeper.Lines();
    ASSERT_EQ(lines.size(), kFirst + 1 + kLast);
    for (size_t i = 0; i < kFirst; ++i) ASSERT_EQ(lines[i], Line(i));
    EXPECT_EQ(lines[kFirst],
              "(" + std::to_string(kSkipped) + " lines of the log not kept)");
    for (size_t i = 0; i < kLast; ++i) {
      ASSERT_EQ(lines[kFirst + 1 + i], Line(kFirst + kSkipped + i));
    }
  }
  EXPECT_EQ(tavmodel::DebugLines(),
            std::vector<std::string>{"after the keeper"});
}

TEST(DebugLogKeeper, AShortLogWhole) {
  tavmodel::ClearDebugLog();
  DebugLogKeeper keeper;
  keeper.Start();
  Print(0, 10);
  const std::vector<std::string> lines = keeper.Lines();
  ASSERT_EQ(lines.size(), 10u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(lines[i], Line(i));
}

TEST(DebugLogKeeper, GoingAwayHandsTheLogBack) {
  tavmodel::ClearDebugLog();
  {
    DebugLogKeeper keeper;
    keeper.Start();
    DbgPrint("kept\n");
  }
  DbgPrint("held\n");
  EXPECT_EQ(tavmodel::DebugLines(), std::vector<std::string>{"held"});
}

}  // namespace
}  // namespace tavhost
