// A hang in the driver is stopped by a deadline and named, instead of running
// until the test's timeout: each case leaves the driver a reference or a lock
// that is never given back and expects the process to stop on the rule.
#include <gtest/gtest.h>

#include <thread>

#include "driver/frame/adapter.h"
#include "driver/frame/frame.h"
#include "tests/integration/e2e_rig.h"

namespace tavhost {
namespace {

using HangDeadlines = e2e::E2eTest;

// Halt waits for the driver lock's count to reach 0; a reference never
// given back keeps it waiting, and its waits move the virtual clock, so the
// halt deadline is reached in model time at once.
TEST_F(HangDeadlines, DriverLockReferenceNeverReleasedStopsHalt) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Start();
        auto* adapter = static_cast<PADAPTER>(edge().context());
        if (TAVOMP_IncrementDriverLock(adapter) != NDIS_STATUS_SUCCESS) {
          std::abort();
        }
        edge().Halt();
      },
      "stopping on rule halt.late: adapter 'tav0': MiniportHaltEx still "
      "running after 6[0-9]{4} ms");
}

// A send lock whose release was lost: the next send spins on it without
// moving the clock; the spin bound names it, and the thread report shows
// the spinning send.
TEST_F(HangDeadlines, LostSendLockReleaseStopsTheNextSend) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Start();
        auto* adapter = static_cast<PADAPTER>(edge().context());
        std::thread([adapter] {
          (void)KeAcquireSpinLockRaiseToDpc(&adapter->SendLock);
        }).join();
        edge().sender().SendFrames({e2e::TestFrame(e2e::kOtherMac, 60, 1)});
      },
      "stopping on rule deadline.spin_lock(.|\n)*a thread that has "
      "ended(.|\n)*in MiniportSendNetBufferLists of 'tav0'(.|\n)*spinning on "
      "spin lock");
}

}  // namespace
}  // namespace tavhost
