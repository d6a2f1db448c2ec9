// Halt arriving while a reset is still on its way: the reset is let finish,
// and halt closes what is then open, once.
#include "tests/unit/lifecycle/road.h"

namespace tavlife {
namespace {

// Where the device holds the reset when the halt arrives.
enum class HeldAt {
  Reopen,  // the reset closed the device; its open is held
  Drain,   // the reset waits for an OID operation the device holds
};

struct Case {
  const char* name;
  HeldAt heldAt;
  // Calls the device sees from the halt's start on (the reset's or halt's).
  size_t abortsDuringHalt;
  size_t closesDuringHalt;
  // Halt's lines while it waits for the reset, in order: the road it set
  // out on (the device open or not when it began) and isOpen at each step.
  std::vector<std::string> haltLines;
  const char* otherRoadsLine;  // never printed
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// The lines that contain each text, in the order of `texts`, from the log;
// fails when one is missing or out of order.
void ExpectLinesInOrder(const std::vector<std::string>& texts) {
  const auto lines = tavmodel::DebugLines();
  size_t at = 0;
  for (const std::string& text : texts) {
    while (at < lines.size() && lines[at].find(text) == std::string::npos) {
      ++at;
    }
    ASSERT_LT(at, lines.size()) << "no \"" << text << "\" in its place";
    ++at;
  }
}

class HaltDuringResetTest : public RoadTest,
                            public ::testing::WithParamInterface<Case> {};

TEST_P(HaltDuringResetTest, ClosesExactlyWhatIsOpenOnce) {
  const Case& c = GetParam();
  Road road;
  road.ndis.keywords.SetInteger("TAVOUSB_DebugLevel", 0x8);
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  if (c.heldAt == HeldAt::Reopen) {
    road.device->open.mode = velkcr::Completion::Held;
  }
  std::optional<HeldOid> held;
  if (c.heldAt == HeldAt::Drain) {
    held.emplace(road);
    ASSERT_EQ(held->status, NDIS_STATUS_PENDING);
  }

  BOOLEAN addressing;
  ASSERT_EQ(road.Reset(&addressing), NDIS_STATUS_PENDING);
  tavmodel::AdvanceMs(200);
  ASSERT_GT(road.device->HeldCount(), 0u);
  ASSERT_TRUE(road.ResetCompletions().empty());
  if (c.heldAt == HeldAt::Reopen) {
    ASSERT_EQ(road.device->CallCount("WdmOpen"), 2u);
    ASSERT_EQ(road.device->CallCount("WdmClose"), 1u);
  } else {
    ASSERT_EQ(road.adapter->OidsPending, 1u);
    ASSERT_EQ(road.device->CallCount("WdmClose"), 0u);
  }

  const size_t aborts = road.device->CallCount("WdmAbortPendingIo");
  const size_t closes = road.device->CallCount("WdmClose");
  tavmodel::ClearDebugLog();
  // The device gives back what it holds while halt waits for the reset.
  tavmodel::ScheduleAfterUs(300000, [&] { road.device->ReleaseHeld(); });
  if (c.heldAt == HeldAt::Reopen) {
    road.Halt();
  } else {
    // NDIS halts with no OID request out; halt's wait for the reset's
    // drain is what is tested here.
    tavmodel::ExpectBreach oid("state.oid_complete");
    road.HaltUnpaused();
  }

  ExpectLinesInOrder(c.haltLines);
  EXPECT_EQ(LogCount(c.otherRoadsLine), 0u);
  EXPECT_EQ(LogCount(" TAVOMP_HaltEx: already closed"), 1u);

  const auto done = road.ResetCompletions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].first, NDIS_STATUS_HARD_ERRORS);
  EXPECT_EQ(road.device->CallCount("WdmAbortPendingIo") - aborts,
            c.abortsDuringHalt);
  EXPECT_EQ(road.device->CallCount("WdmClose") - closes, c.closesDuringHalt);
  // Every open the device granted was closed, and it ends closed.
  EXPECT_EQ(road.device->CallCount("WdmOpen"),
            road.device->CallCount("WdmClose"));
  EXPECT_FALSE(road.device->IsOpen());
  EXPECT_EQ(road.device->HeldCount(), 0u);
  EXPECT_TRUE(road.Clean("halt"));
}

INSTANTIATE_TEST_SUITE_P(
    Races, HaltDuringResetTest,
    ::testing::Values(
        // The reopen succeeds during halt: halt aborts and closes it.
        Case{"Reopen",
             HeldAt::Reopen,
             1,
             1,
             {" TAVOMP_HaltEx: already closed",
              " TAVMP_Halt: waiting for driver state lock. isOpen(0x0).",
              " TAVOMP_HaltEx: Close adapter. Calling WdmClose."},
             " TAVOMP_HaltEx: waiting for driver state lock."},
        // The reset drains and closes: halt has nothing left to close.
        Case{"Drain",
             HeldAt::Drain,
             0,
             1,
             {" TAVOMP_HaltEx: waiting for driver state lock. isOpen(0x1).",
              " TAVOMP_HaltEx: already closed"},
             " TAVMP_Halt: waiting for driver state lock."}),
    [](const ::testing::TestParamInfo<Case>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace tavlife
