// The adapter's lifecycle racing its own traffic, on the real clock under
// the interleaving explorer: each seed runs short cycles of initialize,
// traffic both ways with completions on worker threads, pause and restart
// under traffic, then either a halt under traffic or a halt that lands in a
// reset. The explorer perturbs every entry point by the seed, so the windows
// between a count dropping and the work it stands for open wide on any
// machine. A failure names its seed; TAVMODEL_SEED=n replays that seed alone.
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

using tavhost::NdisEdge;
using tavsoak::WaitFor;

// Default seeds and cycles: a few seconds of the stress label.
constexpr int kDefaultSeeds = 4;
constexpr int kCyclesPerSeed = 3;
constexpr uint64_t kFirstSeed = 0x5EED0001;

// Stream ids of the test's own threads, so a replay matches them.
constexpr uint32_t kMainStream = 200;
constexpr uint32_t kSendStream = 201;
constexpr uint32_t kWireStream = 202;
constexpr uint32_t kResetStream = 203;
constexpr uint32_t kReopenStream = 204;

enum class Race {
  PauseUnderTraffic,
  HaltUnderTraffic,
  QuietHalt,
  HaltDuringReset
};

struct RaceCase {
  const char* name;
  Race race;
};

class LifecycleRaces : public tavsoak::RealClockSoak,
                       public ::testing::WithParamInterface<RaceCase> {
 protected:
  // Traffic both ways until stopped; sends only while the gate is open
  // (NDIS holds sends back from the start of a pause or reset).
  struct Traffic {
    std::atomic<bool> stop{false};
    std::atomic<bool> gate{true};
    std::atomic<bool> inSend{false};
    std::thread tx, rx;
  };

  void StartTraffic(NdisEdge& edge, Traffic& t) {
    uint8_t mac[6];
    std::memcpy(mac, static_cast<PADAPTER>(edge.context())->CurrentAddress, 6);
    static const uint8_t kPeer[6] = {0x02, 0x00, 0x00, 0xAA, 0xBB, 0xCD};
    std::array<uint8_t, 6> m;
    std::memcpy(m.data(), mac, 6);
    t.tx = std::thread([&edge, &t, m] {
      tavmodel::NameExplorerThread(kSendStream);
      for (uint32_t seq = 0; !t.stop.load(); ++seq) {
        t.inSend = true;
        if (!t.gate.load()) {
          t.inSend = false;
          std::this_thread::yield();
          continue;
        }
        edge.sender().SendFrames(
            {tavsoak::SeqFrame(kPeer, m.data(), 60 + seq % 900, seq)},
            seq % 2 ? DISPATCH_LEVEL : PASSIVE_LEVEL);
        t.inSend = false;
        // Paced by the completions, as a protocol with a send window of one
        // would be: a pause then finds the last send in flight, not queued.
        WaitFor([&] { return edge.sender().Outstanding() == 0 || t.stop; },
                30000);
        if (seq % 8 == 0) edge.sender().FreeCompleted();
      }
    });
    t.rx = std::thread([&edge, &t, m] {
      tavmodel::NameExplorerThread(kWireStream);
      for (uint32_t seq = 0; !t.stop.load(); ++seq) {
        edge.wire().SendToDevice(
            tavsoak::SeqFrame(m.data(), kPeer, 64 + seq % 1200, seq));
        if (seq % 4 == 0) std::this_thread::yield();
      }
    });
  }

  static void CloseGate(Traffic& t) {
    t.gate = false;
    ASSERT_TRUE(WaitFor([&] { return !t.inSend.load(); }, 10000));
  }

  static void StopTraffic(Traffic& t) {
    t.stop = true;
    if (t.tx.joinable()) t.tx.join();
    if (t.rx.joinable()) t.rx.join();
  }

  // Where in a reset a halt begins: once MiniportResetEx was entered (the
  // drain), once the reset's close was called, or once its reopen was.
  enum class ResetStage { Entered, Closing, Reopening };

  // One cycle: up, traffic, then the race of its kind.
  void Cycle(Race race, ResetStage stage) {
    tavhost::EdgeConfig cfg;
    cfg.name = "races";
    edge_ = std::make_unique<NdisEdge>(cfg);
    NdisEdge& edge = *edge_;
    ASSERT_EQ(edge.Initialize(), NDIS_STATUS_SUCCESS);
    edge.device().write.mode = velkcr::Completion::Worker;
    edge.device().read.mode = velkcr::Completion::Worker;
    edge.device().open.mode = velkcr::Completion::Worker;
    edge.device().close.mode = velkcr::Completion::Worker;

    Traffic t;
    StartTraffic(edge, t);
    const uint64_t rx0 = edge.receiver().FrameCount();
    ASSERT_TRUE(
        WaitFor([&] { return edge.receiver().FrameCount() > rx0 + 8; }, 10000));

    if (race == Race::PauseUnderTraffic) {
      // Pauses that drain while sends complete on the workers.
      for (int i = 0; i < 4; ++i) {
        CloseGate(t);
        ASSERT_EQ(edge.Pause(), NDIS_STATUS_SUCCESS);
        ASSERT_EQ(edge.Restart(), NDIS_STATUS_SUCCESS);
        t.gate = true;
        const uint64_t rx1 = edge.receiver().FrameCount();
        ASSERT_TRUE(WaitFor(
            [&] { return edge.receiver().FrameCount() > rx1 + 8; }, 10000));
      }
      CloseGate(t);
      edge.Halt();
    } else if (race == Race::QuietHalt) {
      // Nothing in flight, only the receive timer's passes: halt stops it
      // while a pass runs.
      StopTraffic(t);
      edge.Halt();
    } else if (race == Race::HaltUnderTraffic) {
      // Halt with reads completing and the receive timer running.
      CloseGate(t);
      edge.Halt();
    } else {
      // Halt lands somewhere in a reset: its call (halt waits for it to
      // return, as NDIS makes one such call at a time), its drain, its close
      // or its reopen. It begins only once MiniportResetEx was entered, so
      // every cycle is a halt racing a reset, never a reset of an adapter
      // that halt has taken; the cycle's stage holds it back further, to the
      // reset's close or its reopen, so each window is reached on any
      // machine rather than only where the scheduler happens to put it.
      CloseGate(t);
      const uint64_t calls = edge.ResetCalls();
      const size_t closes = edge.device().CallCount("WdmClose");
      const size_t opens = edge.device().CallCount("WdmOpen");
      // At the reopen stage the device keeps the reopen's completion until
      // halt has begun: the reset's last driver-lock release then comes from
      // a lower-driver callback while halt waits for it, the window where a
      // callback that touches the adapter after that release meets a halt
      // that has gone on and freed it.
      if (stage == ResetStage::Reopening) {
        edge.device().open.mode = velkcr::Completion::Held;
      }
      NdisEdge::ResetOutcome outcome;
      std::thread reset([&] {
        tavmodel::NameExplorerThread(kResetStream);
        outcome = edge.Reset(20000);
      });
      const bool entered =
          WaitFor([&] { return edge.ResetCalls() > calls; }, 10000);
      EXPECT_TRUE(entered) << "the reset call never began";
      // A reset that ends before its stage (a drain failing, say) still
      // races the halt that follows; only the wait is cut short.
      if (stage == ResetStage::Closing) {
        WaitFor(
            [&] {
              return edge.device().CallCount("WdmClose") > closes ||
                     edge.ResetCompletions() != 0;
            },
            10000);
      } else if (stage == ResetStage::Reopening) {
        WaitFor(
            [&] {
              return edge.device().CallCount("WdmOpen") > opens ||
                     edge.ResetCompletions() != 0;
            },
            10000);
      }
      tavmodel::ExplorePoint(tavmodel::Point::LowerCall);
      if (edge.ResetCompletions() == 0) ++haltsInAReset_;
      std::thread reopened;
      if (stage == ResetStage::Reopening) {
        reopened = std::thread([&] {
          tavmodel::NameExplorerThread(kReopenStream);
          WaitFor(
              [&] {
                const auto state = edge.ndis().state.load();
                return state == tavmodel::Adapter::State::Halting ||
                       state == tavmodel::Adapter::State::Halted;
              },
              10000);
          tavmodel::ExplorePoint(tavmodel::Point::Completion);
          edge.device().ReleaseHeld();
        });
      }
      edge.Halt();
      if (reopened.joinable()) reopened.join();
      reset.join();
      EXPECT_TRUE(outcome.called);
    }
    StopTraffic(t);
    edge_.reset();
  }

  // Halts that began before the reset they raced had completed.
  int haltsInAReset_ = 0;
};

TEST_P(LifecycleRaces, EverySeedKeepsEveryRule) {
  const uint64_t only = tavmodel::SeedFromEnvironment(0);
  const int seeds =
      only != 0 ? 1 : tavmodel::SeedCountFromEnvironment(kDefaultSeeds);
  tavmodel::NameExplorerThread(kMainStream);
  for (int s = 0; s < seeds && !HasFailure(); ++s) {
    const uint64_t seed = only != 0 ? only : kFirstSeed + s;
    SCOPED_TRACE(testing::Message()
                 << "explorer seed " << seed
                 << " (replay: TAVMODEL_SEED=" << seed << ")");
    tavmodel::ExplorerSeedScope scope(seed);
    int cycles = 0;
    for (; cycles < kCyclesPerSeed && !HasFailure(); ++cycles) {
      Cycle(GetParam().race, static_cast<ResetStage>(cycles % 3));
    }
    std::printf(
        "[races] %s seed %llu: %d cycles, %llu perturbations", GetParam().name,
        static_cast<unsigned long long>(seed), cycles,
        static_cast<unsigned long long>(tavmodel::ExplorerPerturbations()));
    if (GetParam().race == Race::HaltDuringReset) {
      std::printf(", %d halts before the reset completed", haltsInAReset_);
    }
    std::printf("\n");
    haltsInAReset_ = 0;
  }
}

const RaceCase kRaces[] = {
    {"PauseUnderTraffic", Race::PauseUnderTraffic},
    {"HaltUnderTraffic", Race::HaltUnderTraffic},
    {"QuietHalt", Race::QuietHalt},
    {"HaltDuringReset", Race::HaltDuringReset},
};

// Each kind under several seeds; a breach prints the seed that replays it
// (TAVMODEL_SEED).
INSTANTIATE_TEST_SUITE_P(Kinds, LifecycleRaces, ::testing::ValuesIn(kRaces),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
