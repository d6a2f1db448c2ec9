// The end of a reset, routine by routine: what NdisMResetComplete is told,
// which flags it leaves and when the queues restart.
#include "tests/support/driver_fixture.h"
#include "tests/unit/lifecycle/road.h"

namespace tavlife {
namespace {

class ResetCompletionTest : public tavtest::DriverFixture {
 protected:
  void Configure(ADAPTER* a) override {
    a->inReset = 1;
    a->DriverLockCount = 1;  // the reset's own hold
    a->bRxTimerRunning = 1;  // the receive timer is not this test's subject
  }
};

TEST_F(ResetCompletionTest, ReportsAndReleasesByTheTable) {
  struct Case {
    const char* name;
    ULONG status;
    UCHAR halting;
    UCHAR open;
    NDIS_STATUS reported;
    UCHAR inResetAfter;
    bool queuesStarted;
  };
  const Case cases[] = {
      {"reopened", 0, 0, 1, NDIS_STATUS_SUCCESS, 0, true},
      {"success but nothing open", 0, 0, 0, NDIS_STATUS_SUCCESS, 0, false},
      {"reopen failed", (ULONG)STATUS_UNSUCCESSFUL, 0, 0,
       NDIS_STATUS_HARD_ERRORS, 0, false},
      {"informational status", (ULONG)STATUS_TIMEOUT, 0, 1,
       NDIS_STATUS_HARD_ERRORS, 0, false},
      // A halt that began meanwhile keeps holding sends and receives back.
      {"halting", 0, 1, 0, NDIS_STATUS_HARD_ERRORS, 1, false},
  };
  for (const Case& c : cases) {
    resetCompletions.clear();
    lower.ClearCalls();
    adapter->inReset = 1;
    adapter->DriverLockCount = 1;
    adapter->isHalting = c.halting;
    adapter->isOpen = c.open;
    TAVOMP_Reset_StartDeviceDone(adapter, adapter, c.status, 1);
    ASSERT_EQ(resetCompletions.size(), 1u) << c.name;
    EXPECT_EQ(resetCompletions[0].status, c.reported) << c.name;
    EXPECT_EQ(resetCompletions[0].addressingReset, TRUE) << c.name;
    EXPECT_EQ(adapter->inReset, c.inResetAfter) << c.name;
    EXPECT_EQ(adapter->DriverLockCount, 0u) << c.name;
    EXPECT_EQ(lower.Count("WdmRead") != 0, c.queuesStarted) << c.name;
    lower.CompleteAllWrites();
    while (lower.CompleteNextRead({}, STATUS_CANCELLED)) {
    }
  }
  adapter->isHalting = 0;
}

}  // namespace
}  // namespace tavlife
