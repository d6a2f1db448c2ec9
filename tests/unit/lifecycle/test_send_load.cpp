// Sends under load on the virtual clock: a storm of chains, each call of the
// send handler bringing four lists, twice a millisecond, while the device
// completes every write a millisecond after it took it. The queue must not
// outgrow what the transmit DBUFs cannot cover, and a list sent at the end
// of the storm goes out at once. The figures are recorded with the test.
#include <algorithm>
#include <cstdio>

#include "tests/unit/lifecycle/road.h"

namespace tavlife {
namespace {

using SendLoadTest = RoadTest;

TEST_F(SendLoadTest, QueueStaysWithinTheDbufsUnderAStormOfChains) {
  constexpr int kStormMs = 1000;
  constexpr int kCallsPerMs = 2;
  Road road;
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  road.device->write.mode = velkcr::Completion::Later;
  road.device->write.delayUs = 1000;
  tavmodel::AdvanceMs(12);  // the receive timer runs from 10 ms on

  ULONG maxQueued = 0;
  size_t sent = 0;
  for (int ms = 0; ms < kStormMs; ++ms) {
    for (int c = 0; c < kCallsPerMs; ++c) {
      road.Send({1, 2, 3, 4});
      sent += 4;
    }
    maxQueued = std::max(maxQueued, road.adapter->QueuedTxPackets);
    tavmodel::AdvanceMs(1);
  }
  // One more list after the storm: how long until NDIS has it back.
  const uint64_t probeSentMs = tavmodel::NowMs();
  PNET_BUFFER_LIST probe = road.Send({9})[0];
  uint64_t probeBackMs = 0;
  for (int ms = 0; ms < 60000 && probeBackMs == 0; ++ms) {
    for (const auto& done : road.SendCompletions()) {
      if (done.nbl == probe) probeBackMs = tavmodel::NowMs();
    }
    if (probeBackMs == 0) tavmodel::AdvanceMs(1);
  }

  std::printf(
      "storm of %zu lists: queue depth at most %lu, probe back after "
      "%llu ms\n",
      sent, static_cast<unsigned long>(maxQueued),
      static_cast<unsigned long long>(probeBackMs - probeSentMs));
  RecordProperty("max_queued", static_cast<int>(maxQueued));
  RecordProperty("probe_ms", static_cast<int>(probeBackMs - probeSentMs));
  EXPECT_LE(maxQueued, road.adapter->NumTxTransportBuffers);
  ASSERT_NE(probeBackMs, 0u);
  EXPECT_LE(probeBackMs - probeSentMs, 2u);
  EXPECT_TRUE(road.HaltClean());
}

}  // namespace
}  // namespace tavlife
