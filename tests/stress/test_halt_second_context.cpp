// Halt on the virtual clock with the second context: under each seed the
// receive timer's passes, and the completions the device schedules, run on
// another thread between halt's steps and pause at seeded points inside
// the driver, so a timer firing during halt is reached the same way on every
// machine. A failure names its seed; TAVMODEL_SEED=n replays it exactly.
#include <gtest/gtest.h>

#include <memory>

#include "host/ndis_edge.h"
#include "platform/model.h"

namespace {

constexpr int kDefaultSeeds = 64;
constexpr uint64_t kFirstSeed = 0xC0DE0001;

TEST(HaltSecondContext, EverySeedHaltsCleanly) {
  const uint64_t only = tavmodel::SeedFromEnvironment(0);
  const int seeds =
      only != 0 ? 1 : tavmodel::SeedCountFromEnvironment(kDefaultSeeds);
  for (int s = 0; s < seeds && !HasFailure(); ++s) {
    const uint64_t seed = only != 0 ? only : kFirstSeed + s;
    SCOPED_TRACE(testing::Message() << "explorer seed " << seed
                                    << " (replay: TAVMODEL_SEED=" << seed
                                    << ")");
    tavmodel::ResetModel();
    {
      tavhost::EdgeConfig cfg;
      cfg.name = "second-context";
      auto edge = std::make_unique<tavhost::NdisEdge>(cfg);
      ASSERT_EQ(edge->Initialize(), NDIS_STATUS_SUCCESS);
      tavmodel::ExplorerSeedScope scope(seed);
      edge->Run(3);
      edge->Halt();
      edge.reset();
    }
    tavhost::UnloadDriverIfLoaded();
  }
}

}  // namespace
