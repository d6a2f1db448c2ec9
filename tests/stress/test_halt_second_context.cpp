// Halt on the virtual clock with the second context: under each seed the
// receive timer's passes, and the completions the device schedules, run on
// another thread between the steps of traffic and of halt, and pause at
// seeded points inside the driver, so a timer firing during halt, or a
// completion overtaking a send, is reached the same way on every machine.
// Frames flow both ways before the halt so the passes have reads and writes
// to complete while the owner sends. A failure names its seed;
// TAVMODEL_SEED=n replays it exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/frame/adapter.h"
#include "host/ndis_edge.h"
#include "platform/model.h"
#include "tests/stress/soak_support.h"

namespace {

constexpr int kDefaultSeeds = 512;
constexpr uint64_t kFirstSeed = 0xC0DE0001;
// Steps of traffic before the halt: a send and a received frame each, then
// a millisecond of the timeline.
constexpr int kTrafficSteps = 24;

TEST(HaltSecondContext, EverySeedHaltsCleanly) {
  const uint64_t only = tavmodel::SeedFromEnvironment(0);
  const int seeds =
      only != 0 ? 1 : tavmodel::SeedCountFromEnvironment(kDefaultSeeds);
  std::vector<uint64_t> inTraffic, inHalt;
  for (int s = 0; s < seeds && !HasFailure(); ++s) {
    const uint64_t seed = only != 0 ? only : kFirstSeed + s;
    SCOPED_TRACE(testing::Message()
                 << "explorer seed " << seed
                 << " (replay: TAVMODEL_SEED=" << seed << ")");
    tavmodel::ResetModel();
    {
      tavhost::EdgeConfig cfg;
      cfg.name = "second-context";
      auto edge = std::make_unique<tavhost::NdisEdge>(cfg);
      ASSERT_EQ(edge->Initialize(), NDIS_STATUS_SUCCESS);
      edge->device().write.mode = velkcr::Completion::Later;
      edge->device().read.mode = velkcr::Completion::Later;
      uint8_t mac[6];
      std::memcpy(mac, static_cast<PADAPTER>(edge->context())->CurrentAddress,
                  6);
      static const uint8_t kPeer[6] = {0x02, 0x00, 0x00, 0xAA, 0xBB, 0xCE};
      tavmodel::ExplorerSeedScope scope(seed);
      for (int i = 0; i < kTrafficSteps; ++i) {
        const auto seq = static_cast<uint32_t>(i);
        edge->sender().SendFrames(
            {tavsoak::SeqFrame(kPeer, mac, 60 + seq * 37 % 900, seq)},
            i % 2 ? DISPATCH_LEVEL : PASSIVE_LEVEL);
        edge->wire().SendToDevice(
            tavsoak::SeqFrame(mac, kPeer, 64 + seq * 53 % 1200, seq));
        edge->Run(1);
      }
      inTraffic.push_back(tavmodel::ExplorerPerturbations());
      edge->Halt();
      inHalt.push_back(tavmodel::ExplorerPerturbations() - inTraffic.back());
      edge.reset();
    }
    tavhost::UnloadDriverIfLoaded();
  }
  // What the seeds did, so a budget that stopped perturbing shows.
  auto report = [](const char* phase, std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    const auto perturbed =
        std::count_if(v.begin(), v.end(), [](uint64_t n) { return n != 0; });
    std::printf(
        "[second-context] %zu seeds, perturbations %s: min %llu, median "
        "%llu, max %llu; %ld seeds perturbed there\n",
        v.size(), phase, static_cast<unsigned long long>(v.front()),
        static_cast<unsigned long long>(v[v.size() / 2]),
        static_cast<unsigned long long>(v.back()),
        static_cast<long>(perturbed));
    return perturbed;
  };
  if (inTraffic.empty()) return;
  EXPECT_GT(report("in traffic", inTraffic), 0);
  EXPECT_GT(report("in halt", inHalt), 0);
}

}  // namespace
