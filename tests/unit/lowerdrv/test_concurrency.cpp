// Writes, received frames and re-posted reads from several threads at once,
// with completions on the real clock's worker threads: every record and
// every frame comes back exactly once. Bounded by its counts, not by time.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "tests/unit/lowerdrv/fake_client.h"

namespace {

using lowertest::FakeClient;
using lowertest::Frame;
using velkcr::Completion;

// Runs writers, a wire-side sender and re-posted reads against one simulated device while
// completions arrive on worker threads, then compares exact totals. The fixture puts the model on
// the real clock for each test and returns it to virtual time afterwards. Callbacks feed counters
// or lists, and the tests read the final state only after joining their threads and draining the
// model. One test is about totals under contention, the other about the order in which frames come
// back.
class LowerRealClock : public ::testing::Test {
 protected:
  void SetUp() override { tavmodel::SetClockMode(tavmodel::ClockMode::Real); }
  void TearDown() override {
    tavmodel::Drain();
    tavmodel::SetClockMode(tavmodel::ClockMode::Virtual);
  }
};

TEST_F(LowerRealClock, ConcurrentTrafficCompletesEverythingOnce) {
  FakeClient c;
  c.ConnectAndOpen();
  c.dev->write.mode = Completion::Worker;
  c.dev->read.mode = Completion::Worker;
  c.dev->outOfOrderWrites = true;
  c.dev->concurrentReadCompletions = true;
  // Atomic because the hooks that bump these counters may run on several threads at once.
  std::atomic<int> onWire{0};
  c.dev->onWireTransmit = [&](const std::vector<uint8_t>&) { ++onWire; };
  std::atomic<int> framesIn{0};
  c.onRead = [&](const lowertest::ReadCall& r) {
    framesIn += static_cast<int>(r.frames.size());
    // Only good reads go back. The abort at the end returns reads as cancelled, and re-posting
    // those would keep the cycle alive.
    if (r.status == 0) c.Read(r.buffer);  // as the miniport re-posts
  };

  constexpr int kWritersEach = 300, kFrames = 600;
  std::vector<PPACKET_INFO> recs[2];
  for (auto& v : recs) {
    for (int i = 0; i < kWritersEach; ++i) {
      v.push_back(c.Record(Frame(lowertest::kOtherMac, 60 + i % 100)));
    }
  }
  for (int i = 0; i < 4; ++i) c.Read(c.RxDbuf());

  std::vector<std::thread> threads;
  for (auto& v : recs) {
    threads.emplace_back([&c, &v] {
      tavmodel::ScopedIrql dispatch(DISPATCH_LEVEL);
      for (PPACKET_INFO r : v) c.Write(r);
    });
  }
  threads.emplace_back([&c] {
    for (int i = 0; i < kFrames; ++i) {
      c.dev->ReceiveFromWire(Frame(lowertest::kDeviceMac, 64 + i % 200));
    }
  });
  // Joining first means no thread can start new work behind the drain.
  for (auto& t : threads) t.join();
  tavmodel::Drain();
  // A frame that arrived while every read was out is delivered once the
  // re-post comes back; flush what a race may have left queued.
  c.dev->FlushReceive();
  tavmodel::Drain();

  EXPECT_EQ(2 * kWritersEach, onWire.load());
  EXPECT_EQ(kFrames, framesIn.load());
  {
    std::lock_guard<std::mutex> g(c.mu);
    EXPECT_EQ(static_cast<size_t>(2 * kWritersEach), c.writes.size());
    size_t sendCompletes = 0;
    for (const auto& n : c.notifies) {
      sendCompletes += n.code == MPORT_NOTIFY_PACKET_SEND_COMPLETE;
    }
    EXPECT_EQ(static_cast<size_t>(2 * kWritersEach), sendCompletes);
    for (const auto& w : c.writes) EXPECT_EQ(DISPATCH_LEVEL, w.irql);
  }
  EXPECT_EQ(0u, c.dev->WritesOutstanding());
  // Four reads were posted and each delivery re-posts its buffer, so all four must be waiting
  // again.
  EXPECT_EQ(4u, c.dev->PostedReads());
  EXPECT_EQ(0u, c.dev->QueuedRxFrames());
  const WDM_STATISTICS s = c.dev->Counters();
  EXPECT_EQ(static_cast<ULONG>(2 * kWritersEach),
            s.Counter[velkcr::kStatTxUnicastFrames]);
  EXPECT_EQ(static_cast<ULONG>(kFrames),
            s.Counter[velkcr::kStatRxUnicastFrames]);
  // Get the reads back while framesIn still exists: it is declared after c and so is destroyed
  // before it.
  c.sw->WdmAbortPendingIo(c.wdm);
  tavmodel::Drain();
}

TEST_F(LowerRealClock, WorkerReadsComeBackInArrivalOrder) {
  FakeClient c;
  c.ConnectAndOpen();
  c.dev->read.mode = Completion::Worker;
  std::mutex mu;
  std::vector<std::vector<uint8_t>> got;
  c.onRead = [&](const lowertest::ReadCall& r) {
    {
      std::lock_guard<std::mutex> g(mu);
      got.insert(got.end(), r.frames.begin(), r.frames.end());
    }
    if (r.status == 0) c.Read(r.buffer);
  };
  for (int i = 0; i < 8; ++i) c.Read(c.RxDbuf());
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 400; ++i) {
    // Lengths repeat after 300 frames and the last argument after 256, so no pair of them recurs
    // within 400 and a swap would show.
    sent.push_back(
        Frame(lowertest::kDeviceMac, 60 + i % 300, static_cast<uint8_t>(i)));
    c.dev->ReceiveFromWire(sent.back());
  }
  tavmodel::Drain();
  c.dev->FlushReceive();
  tavmodel::Drain();
  {
    std::lock_guard<std::mutex> g(mu);
    EXPECT_EQ(sent, got);
  }
  // The hook refers to mu and got, which die before c, so it is removed before the abort hands
  // back reads.
  c.onRead = nullptr;
  c.sw->WdmAbortPendingIo(c.wdm);
}

}  // namespace
