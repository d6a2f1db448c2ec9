// Reads completing on three processors at once while the 1 ms RxPend timer
// runs its passes, in real time, with RARP requests among the frames: every
// frame is indicated once or answered once, and every DBUF comes home. Each
// completer stops half way until the timer has made two more passes, so the
// passes overlap the completions on every machine, however fast or loaded.
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "tests/unit/rx/rx_fixture.h"

namespace tavtest {
namespace {

class RxThreadsTest : public RxTest {
 protected:
  RxThreadsTest() { tavmodel::SetClockMode(tavmodel::ClockMode::Real); }
  ~RxThreadsTest() override {
    tavmodel::SetClockMode(tavmodel::ClockMode::Virtual);
  }
  void Configure(ADAPTER* a) override {
    a->EnableDriverRARPServer = 1;
    a->DriverRARPIpAddress = 0x0A000001;
  }

  static Bytes Tagged(uint32_t id, size_t size) {
    Bytes f(size, static_cast<uint8_t>(id));
    f[12] = 0x88, f[13] = 0xB5;
    std::memcpy(&f[14], &id, sizeof(id));
    return f;
  }
  static Bytes RarpRequest(uint32_t id) {
    Bytes f(60, 0);
    std::memset(f.data(), 0xFF, 6);
    const uint8_t station[6] = {0x00, 0x1B, 0x21, 0x00, 0x00, 0x07};
    std::memcpy(f.data() + 6, station, 6);
    f[12] = 0x80, f[13] = 0x35, f[15] = 1, f[16] = 0x08, f[18] = 6, f[19] = 4;
    f[21] = 3;
    std::memcpy(f.data() + 22, station, 6);
    std::memcpy(f.data() + 32, station, 6);
    std::memcpy(&f[44], &id, sizeof(id));
    return f;
  }
  template <typename F>
  static bool WaitFor(F done, int ms) {
    auto until =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (!done()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }
};

TEST_F(RxThreadsTest, EveryFrameIndicatedOrAnsweredOnceAndEveryDbufHome) {
  TAVOMP_StartReads(adapter);
  ASSERT_EQ(lower.postedReads.size(), 64u);
  constexpr int kThreads = 3;
  constexpr int kReadsPerThread = 300;
  std::atomic<uint32_t> rarpSent{0};
  std::atomic<uint32_t> framesSent{0};
  std::atomic<bool> done{false};
  auto passes = [&] {
    return __atomic_load_n(&adapter->RxPendCounter, __ATOMIC_ACQUIRE);
  };

  std::thread writes([&] {
    tavmodel::ScopedIrql dispatch(DISPATCH_LEVEL);
    while (!done.load()) {
      lower.CompleteAllWrites();
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> completers;
  for (int t = 0; t < kThreads; ++t) {
    completers.emplace_back([&, t] {
      tavmodel::ScopedIrql dispatch(DISPATCH_LEVEL);
      uint32_t next = static_cast<uint32_t>(t) << 24;
      bool waited = false;
      for (int r = 0; r < kReadsPerThread;) {
        if (r == kReadsPerThread / 2 && !waited) {
          waited = true;
          // Two passes from here on: at least one starts and ends while
          // this thread and the others are in the middle of their reads.
          const ULONG from = passes();
          EXPECT_TRUE(WaitFor([&] { return passes() >= from + 2; }, 30000))
              << "the receive timer made no passes";
        }
        std::vector<Bytes> frames;
        uint32_t rarp = 0;
        size_t n = 1 + (r + t) % 3;
        for (size_t k = 0; k < n; ++k) {
          uint32_t id = next + static_cast<uint32_t>(k);
          if (id % 10 == 7) {
            frames.push_back(RarpRequest(id));
            ++rarp;
          } else {
            frames.push_back(Tagged(id, 60 + id % 1400));
          }
        }
        if (lower.CompleteNextRead(frames)) {
          next += static_cast<uint32_t>(n);
          rarpSent += rarp;
          framesSent += static_cast<uint32_t>(n) - rarp;
          ++r;
        } else {
          std::this_thread::yield();  // nothing posted right now
        }
      }
    });
  }
  for (std::thread& t : completers) t.join();
  ASSERT_TRUE(WaitFor([&] { return lower.OpenWriteCount() == 0; }, 30000));
  done.store(true);
  writes.join();

  // A RARP request that finds the transmit pool empty (the replies'
  // completions run on their own thread) goes on to NDIS unanswered; every
  // request is either answered or indicated, once.
  std::map<uint32_t, int> seen;
  std::map<uint32_t, int> rarpIndicated;
  {
    std::lock_guard<std::mutex> g(captureMu);
    for (const DriverFixture::Receive& r : receives) {
      uint32_t id;
      const bool isRarp =
          r.bytes.size() >= 48 && r.bytes[12] == 0x80 && r.bytes[13] == 0x35;
      std::memcpy(&id, &r.bytes[isRarp ? 44 : 14], sizeof(id));
      (isRarp ? rarpIndicated : seen)[id]++;
      EXPECT_EQ(r.flags, ULONG{NDIS_RECEIVE_FLAGS_RESOURCES |
                               NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL});
    }
  }
  EXPECT_EQ(seen.size(), framesSent.load());
  for (auto& [id, count] : seen) EXPECT_EQ(count, 1) << "frame " << id;
  for (auto& [id, count] : rarpIndicated)
    EXPECT_EQ(count, 1) << "RARP request " << id;
  EXPECT_EQ(lower.writes.size() + rarpIndicated.size(), rarpSent.load());

  // The timer's passes and the re-posts settle: all reads out again, every
  // reply DBUF back.
  EXPECT_TRUE(WaitFor(
      [&] {
        return __atomic_load_n(&adapter->buffersPending, __ATOMIC_ACQUIRE) ==
               64u;
      },
      30000));
  EXPECT_EQ(lower.postedReads.size(), 64u);
  EXPECT_EQ(adapter->bInRxProcessing, 0);
  EXPECT_EQ(ndis.nbls.load(), 0);
  EXPECT_EQ(ndis.mdls.load(), 0);
  EXPECT_GE(passes(), 2u);

  TAVOMP_Receive_StopTimer(adapter);
  EXPECT_TRUE(WaitFor(
      [&] {
        TavoLockGuard guard(&adapter->Lock, &adapter->LockIrql);
        return adapter->DriverLockCount == 0;
      },
      30000));
  EXPECT_EQ(TxPoolCount(), adapter->NumTxTransportBuffers);
}

}  // namespace
}  // namespace tavtest
