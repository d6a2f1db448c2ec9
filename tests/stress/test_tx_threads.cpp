// Two processors sending at once at DISPATCH_LEVEL while a third completes
// writes and runs the deferred work, in real time: every NBL comes back
// exactly once and every transmit DBUF goes home.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "driver/notify/notify.h"
#include "driver/tx/tx.h"
#include "host/nbl_builder.h"
#include "platform/model.h"
#include "tests/support/driver_fixture.h"

namespace tavtest {
namespace {

struct StressCase {
  const char* name;
  bool requeueOnWriteComplete;
  size_t txBuffers;
};
void PrintTo(const StressCase& c, std::ostream* os) { *os << c.name; }

class TxThreadsTest : public DriverFixture,
                      public ::testing::WithParamInterface<StressCase> {
 protected:
  // The device setting is changed in the constructor because SetUp copies lower.info into the
  // adapter; a change made after that would not reach DeviceInfo.
  TxThreadsTest() {
    tavmodel::SetClockMode(tavmodel::ClockMode::Real);
    lower.info.bRequeueTxOnWriteComplete = GetParam().requeueOnWriteComplete;
  }
  // The clock mode is global to the model, so it is put back for the tests that run later in the
  // same process.
  ~TxThreadsTest() override {
    tavmodel::SetClockMode(tavmodel::ClockMode::Virtual);
  }
  // Takes effect because the pools are built after this call, from the count set here.
  void Configure(ADAPTER* a) override {
    a->NumTxTransportBuffers = static_cast<ULONG>(GetParam().txBuffers);
  }

  tavhost::NblBuilder host;
};

// Builds 800 lists up front, sends them from two threads while a third completes writes, then
// checks each NBL's completions and that the adapter's counters and queues are back at rest.
TEST_P(TxThreadsTest, EveryNblCompletedOnceAndThePoolWhole) {
  constexpr int kPerSender = 400;
  tavhost::RandomLayoutOptions options;
  options.maxNbsPerList = 3;
  options.zeroLengthNbShare = 0.05;
  tavhost::RandomLayout layout(7, options);

  std::vector<PNET_BUFFER_LIST> lists[2];
  // All lists are built before a thread starts, as the builder and the layout generator are used
  // here without a lock.
  for (auto& mine : lists) {
    for (int i = 0; i < kPerSender; ++i) {
      size_t nbs = 1 + layout.rng()() % 3;
      std::vector<tavhost::Bytes> frames;
      for (size_t n = 0; n < nbs; ++n)
        frames.push_back(layout.RandomFrame(14 + layout.rng()() % 1500));
      mine.push_back(host.Build(layout.ListOf(frames)));
    }
  }
  const size_t total = 2 * kPerSender;
  // Both starting figures are taken while nothing is in flight, so the end of the test can compare
  // against them.
  const size_t pool = TxPoolCount();
  const ULONG pendingBefore = adapter->buffersPending;

  std::atomic<bool> sendersDone{false};
  // The send-complete hook appends under captureMu from whichever thread completes an NBL, so even
  // reading the size needs the lock.
  auto completed = [&] {
    std::lock_guard<std::mutex> g(captureMu);
    return sendCompletions.size();
  };

  std::thread completer([&] {
    // Each thread raises its own IRQL; the raise lasts until the thread's function returns.
    tavmodel::ScopedIrql dispatch(DISPATCH_LEVEL);
    // If an NBL is lost, the loop ends after 60 s and the checks below report it, instead of the
    // test hanging.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      lower.CompleteAllWrites();
      TAVOMP_ProcessDeferredWork(adapter);
      // Both conditions are needed: the senders have returned from their last call, and all 800
      // completions have been captured.
      if (sendersDone.load() && completed() >= total) break;
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> senders;
  for (auto& mine : lists) {
    senders.emplace_back([&, nbls = &mine] {
      tavmodel::ScopedIrql dispatch(DISPATCH_LEVEL);
      for (PNET_BUFFER_LIST nbl : *nbls) {
        TAVOMP_SendBufferListsHandler(adapter, nbl, 0, 0);
      }
    });
  }
  // The senders are joined before the flag is set, so the completer cannot see it while a send
  // call is still running.
  for (std::thread& t : senders) t.join();
  sendersDone.store(true);
  completer.join();

  // Whatever the last pass left on the done chain.
  lower.CompleteAllWrites();
  Pass();

  // Counting per NBL tells a loss from a repeat. Exactly 800 different keys, with a count of 1 for
  // each list built, leaves no room for a missing, repeated or foreign NBL.
  std::map<PNET_BUFFER_LIST, int> seen;
  {
    std::lock_guard<std::mutex> g(captureMu);
    for (const SendCompletion& c : sendCompletions) {
      seen[c.nbl]++;
      // A list with more NET_BUFFERs than the pool has DBUFs can never go.
      bool fits = tavhost::CountNetBuffers(c.nbl) <= GetParam().txBuffers;
      EXPECT_EQ(c.status,
                fits ? NDIS_STATUS_SUCCESS : NDIS_STATUS_INVALID_LENGTH);
      EXPECT_EQ(c.flags, ULONG{NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL});
    }
  }
  EXPECT_EQ(seen.size(), total);
  for (auto& mine : lists) {
    for (PNET_BUFFER_LIST nbl : mine) EXPECT_EQ(seen[nbl], 1) << nbl;
  }
  // With all threads joined, these fields can be read directly. They must show nothing pending,
  // queued or left on the done chain.
  EXPECT_EQ(adapter->buffersPending, pendingBefore);
  EXPECT_EQ(adapter->SendNblsOutstanding, 0u);
  EXPECT_EQ(adapter->QueuedTxPackets, 0u);
  EXPECT_EQ(adapter->pSendQueueHead, nullptr);
  EXPECT_EQ(adapter->pTxDoneChain, nullptr);
  EXPECT_EQ(adapter->bSendInProgress, 0);
  EXPECT_EQ(TxPoolCount(), pool);
  EXPECT_EQ(lower.OpenWriteCount(), 0u);
}

// The first two cases differ only in the requeue setting. With 4 DBUFs, one three-frame list
// leaves a single DBUF free, so a second such list has to wait for writes to complete.
INSTANTIATE_TEST_SUITE_P(Modes, TxThreadsTest,
                         ::testing::Values(StressCase{"DoneChain", false, 64},
                                           StressCase{"RequeueAtOnce", true,
                                                      64},
                                           StressCase{"FewBuffers", false, 4}),
                         [](const ::testing::TestParamInfo<StressCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tavtest
