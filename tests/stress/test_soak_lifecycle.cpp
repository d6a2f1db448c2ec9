// Real-time soak of the adapter's lifecycle under traffic: frames flow both
// ways while NDIS pauses and restarts the adapter, resets it, and finally the
// device is unplugged. The OS side checks every NBL comes back exactly once,
// that nothing is indicated while paused and nothing is held when a pause
// returns; after every pause and reset the adapter must carry traffic again.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "driver/frame/adapter.h"
#include "host/ndis_edge.h"
#include "platform/model.h"
#include "tests/stress/soak_support.h"

namespace {

using tavhost::Bytes;
using tavhost::NdisEdge;
using tavsoak::WaitFor;

// Seeds and rounds: a few seconds of the stress label; TAVMODEL_SEEDS sets
// the seed count, TAVMODEL_SEED runs one seed alone.
constexpr int kDefaultSeeds = 3;
constexpr int kRounds = 4;
constexpr uint64_t kFirstSeed = 0x50A40001;

class LifecycleSoak : public tavsoak::RealClockSoak {
 protected:
  void Soak();
};

TEST_F(LifecycleSoak, TrafficThroughPausesResetsAndAnUnplug) {
  const uint64_t only = tavmodel::SeedFromEnvironment(0);
  const int seeds =
      only != 0 ? 1 : tavmodel::SeedCountFromEnvironment(kDefaultSeeds);
  tavmodel::NameExplorerThread(300);
  for (int s = 0; s < seeds && !HasFailure(); ++s) {
    const uint64_t seed = only != 0 ? only : kFirstSeed + s;
    SCOPED_TRACE(testing::Message()
                 << "explorer seed " << seed
                 << " (replay: TAVMODEL_SEED=" << seed << ")");
    tavmodel::ExplorerSeedScope scope(seed);
    Soak();
    std::printf(
        "[soak] seed %llu: %llu perturbations\n",
        static_cast<unsigned long long>(seed),
        static_cast<unsigned long long>(tavmodel::ExplorerPerturbations()));
    edge_.reset();
    tavhost::UnloadDriverIfLoaded();
  }
}

void LifecycleSoak::Soak() {
  tavhost::EdgeConfig cfg;
  cfg.name = "lifecycle-soak";
  edge_ = std::make_unique<NdisEdge>(cfg);
  NdisEdge& edge = *edge_;
  ASSERT_EQ(edge.Initialize(), NDIS_STATUS_SUCCESS);
  edge.device().write.mode = velkcr::Completion::Worker;
  edge.device().read.mode = velkcr::Completion::Worker;

  uint8_t mac[6];
  std::memcpy(mac, static_cast<PADAPTER>(edge.context())->CurrentAddress, 6);
  const uint8_t peer[6] = {0x02, 0x00, 0x00, 0xAA, 0xBB, 0xCC};

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> sent{0};
  // NDIS pauses the protocols above before it pauses the miniport, so no new
  // send arrives between the start of a pause and the restart (nor during a
  // reset); sends already handed over are still out. `sendGate` closes before
  // Pause and the test waits until the sending thread has left the send
  // handler.
  std::atomic<bool> sendGate{true};
  std::atomic<bool> inSend{false};
  std::thread tx([&] {
    tavmodel::NameExplorerThread(301);
    uint32_t seq = 0;
    while (!stop.load()) {
      if (!sendGate.load()) {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        continue;
      }
      inSend = true;
      if (!sendGate.load()) {
        inSend = false;
        continue;
      }
      edge.sender().SendFrames(
          {tavsoak::SeqFrame(peer, mac, 60 + seq % 1000, seq)},
          seq % 2 ? DISPATCH_LEVEL : PASSIVE_LEVEL);
      inSend = false;
      ++seq;
      sent = seq;
      if (seq % 16 == 0) {
        edge.sender().FreeCompleted();
        std::this_thread::sleep_for(std::chrono::microseconds(300));
      }
    }
  });
  std::thread rx([&] {
    tavmodel::NameExplorerThread(302);
    uint32_t seq = 0;
    while (!stop.load()) {
      edge.wire().SendToDevice(
          tavsoak::SeqFrame(mac, peer, 64 + seq % 1400, seq));
      ++seq;
      if (seq % 8 == 0)
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  });

  auto carriesTraffic = [&](const char* after) {
    const uint64_t rx0 = edge.receiver().FrameCount();
    const uint64_t tx0 = edge.sender().stats().byStatus[NDIS_STATUS_SUCCESS];
    EXPECT_TRUE(WaitFor(
        [&] {
          return edge.receiver().FrameCount() > rx0 + 20 &&
                 edge.sender().stats().byStatus[NDIS_STATUS_SUCCESS] > tx0 + 20;
        },
        10000))
        << "no traffic after " << after;
  };

  carriesTraffic("initialization");
  int pauses = 0, resets = 0;
  for (int round = 0; round < kRounds; ++round) {
    sendGate = false;
    ASSERT_TRUE(WaitFor([&] { return !inSend.load(); }, 30000));
    ASSERT_EQ(edge.Pause(), NDIS_STATUS_SUCCESS);
    ++pauses;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_EQ(edge.Restart(), NDIS_STATUS_SUCCESS);
    sendGate = true;
    carriesTraffic("a restart");

    // NDIS holds new sends back while a reset it started is under way.
    sendGate = false;
    ASSERT_TRUE(WaitFor([&] { return !inSend.load(); }, 30000));
    NdisEdge::ResetOutcome r = edge.Reset(20000);
    sendGate = true;
    ++resets;
    if (r.returned == NDIS_STATUS_PENDING) {
      EXPECT_TRUE(r.completed);
      EXPECT_EQ(r.completion, NDIS_STATUS_SUCCESS);
    } else {
      // A reset that did not start says why and asks for addressing.
      EXPECT_EQ(r.returned, NDIS_STATUS_RESET_IN_PROGRESS);
    }
    carriesTraffic("a reset");
  }

  // Unplugged with traffic still flowing: sends are refused from then on,
  // what the device held comes back, then NDIS halts the adapter.
  edge.device().Unplug(velkcr::UnplugOrder::RemovedCallbackFirst);
  edge.PnPEvent(NdisDevicePnPEventSurpriseRemoved);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  stop = true;
  tx.join();
  rx.join();
  edge.Halt();
  EXPECT_FALSE(edge.running());
  EXPECT_TRUE(edge.sender().CheckNoneHeld("send.held_at_halt", "the end"));
  auto s = edge.sender().stats();
  std::printf(
      "[soak] %d pauses, %d resets, unplug; %llu NBLs sent, %llu "
      "completed (%llu success); %llu frames received\n",
      pauses, resets, (unsigned long long)s.nblsSubmitted,
      (unsigned long long)s.nblsCompleted,
      (unsigned long long)s.byStatus[NDIS_STATUS_SUCCESS],
      (unsigned long long)edge.receiver().FrameCount());
  for (const auto& [status, n] : s.byStatus)
    std::printf("[soak]   %llu completed with %s\n", (unsigned long long)n,
                tavhost::NdisStatusName(status));
  EXPECT_EQ(s.nblsSubmitted, s.nblsCompleted);
  EXPECT_TRUE(tavmodel::Breaches().empty());
}

}  // namespace
