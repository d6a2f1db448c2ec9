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
};

class HaltDuringResetTest : public RoadTest,
                            public ::testing::WithParamInterface<Case> {};

TEST_P(HaltDuringResetTest, ClosesExactlyWhatIsOpenOnce) {
  const Case& c = GetParam();
  Road road;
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
        Case{"Reopen", HeldAt::Reopen, 1, 1},
        // The reset drains and closes: halt has nothing left to close.
        Case{"Drain", HeldAt::Drain, 0, 1}),
    [](const ::testing::TestParamInfo<Case>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace tavlife
