// End-to-end soaks of the data path on the real-time clock: the whole driver
// over the lower-driver model, completions from worker threads, the 1 ms
// receive timer on the DPC thread, and the OS side checking every NBL and
// frame. They also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "driver/frame/adapter.h"
#include "host/ndis_edge.h"
#include "platform/model.h"
#include "tests/stress/soak_support.h"

namespace {

using tavhost::Bytes;
using tavhost::NdisEdge;
using tavsoak::WaitFor;

// The tests use this pointer only before Halt, so every check that reads adapter fields or walks
// the transmit pool has to stay above that call.
PADAPTER DriverAdapter(NdisEdge& edge) {
  return static_cast<PADAPTER>(edge.context());
}

// Driver threads change these counters while a test polls them, so a plain read would be a data
// race that ThreadSanitizer reports.
ULONG Load(const ULONG& v) { return __atomic_load_n(&v, __ATOMIC_ACQUIRE); }

// DBUFs back in a pool, counted under the pool's own lock.
ULONG PoolCount(PDBUF* head, PKSPIN_LOCK lock, PKIRQL irql) {
  ULONG n = 0;
  // The old IRQL goes through a local and reaches the shared slot only once the lock is held;
  // writing it earlier could overwrite the value that the current holder still needs for its
  // release.
  KIRQL old = KeAcquireSpinLockRaiseToDpc(lock);
  *irql = old;
  // The free list is a ring with a null head when empty. The body counts before it compares, so a
  // single DBUF whose Flink points to itself gives 1, and three linked in a ring give 3.
  if (PDBUF first = *head) {
    PDBUF d = first;
    do {
      ++n;
      d = d->Flink;
    } while (d != first);
  }
  KeReleaseSpinLock(lock, *irql);
  return n;
}

class DatapathSoak : public tavsoak::RealClockSoak {
 protected:
  // Builds and initializes the edge, then picks how writes complete; reads always complete from
  // workers. The result of Initialize is checked with EXPECT because gtest's ASSERT macros return
  // without a value and cannot be used in a function that returns a reference.
  NdisEdge& Start(velkcr::Completion writeMode, bool requeue,
                  uint32_t pipeTransferUs = 0) {
    tavhost::EdgeConfig cfg;
    cfg.name = "soak";
    cfg.device.info.bRequeueTxOnWriteComplete = requeue ? 1 : 0;
    cfg.device.maxDatagramsPerNtb = 6;
    cfg.device.pipeTransferUs = pipeTransferUs;
    edge_ = std::make_unique<NdisEdge>(cfg);
    EXPECT_EQ(edge_->Initialize(), NDIS_STATUS_SUCCESS);
    edge_->device().write.mode = writeMode;
    edge_->device().read.mode = velkcr::Completion::Worker;
    return *edge_;
  }

  // Transmit pool whole and every transmit DBUF accounted for.
  void ExpectTxPoolWhole(NdisEdge& edge) {
    PADAPTER a = DriverAdapter(edge);
    // Polls instead of checking once, since worker completions may still be bringing DBUFs back.
    // On failure the message counts the pool afresh, so its number can differ from the last one
    // polled.
    EXPECT_TRUE(WaitFor(
        [&] {
          return PoolCount(&a->TxFreeList, &a->TxPoolLock, &a->TxPoolIrql) ==
                 a->NumTxTransportBuffers;
        },
        30000))
        << "transmit pool holds "
        << PoolCount(&a->TxFreeList, &a->TxPoolLock, &a->TxPoolIrql) << " of "
        << a->NumTxTransportBuffers;
  }
};

TEST_F(DatapathSoak, ThousandsOfRandomLayoutsReachTheWireIntactAndInOrder) {
  NdisEdge& edge = Start(velkcr::Completion::Worker, false);
  PADAPTER a = DriverAdapter(edge);
  // Reads stay posted the whole time; only the transmit share may vary.
  const ULONG pendingAtStart = Load(a->buffersPending);

  tavhost::RandomLayoutOptions opts;
  opts.zeroLengthNbShare = 0.02;
  opts.maxNbsPerList = 3;
  // The fixed seed makes the run's choices repeatable. Frame counts and sizes below are drawn from
  // this same generator, so adding or removing a draw changes the ones that follow.
  tavhost::RandomLayout layout(20261218, opts);
  const uint8_t* mac = a->CurrentAddress;
  const uint8_t peer[6] = {0x02, 0x00, 0x00, 0xAA, 0xBB, 0xCC};

  constexpr int kLists = 3000;
  uint32_t seq = 0;
  size_t frames = 0;
  for (int i = 0; i < kLists; ++i) {
    std::vector<Bytes> listFrames;
    const size_t n = 1 + layout.rng()() % 3;
    for (size_t k = 0; k < n; ++k) {
      // The modulus is 1455, which gives 60 to 1514 bytes inclusive: a draw of 1454 yields 1514
      // and 1455 wraps to 60. The upper end is a 14-byte Ethernet header plus a 1500-byte payload.
      size_t size = 60 + layout.rng()() % (1514 - 60 + 1);
      listFrames.push_back(tavsoak::SeqFrame(peer, mac, size, seq++));
    }
    frames += n;
    // Even lists are sent at PASSIVE_LEVEL and odd ones at DISPATCH_LEVEL, so both calling
    // contexts are exercised.
    const KIRQL irql = (i % 2) ? DISPATCH_LEVEL : PASSIVE_LEVEL;
    edge.sender().Send({layout.ListOf(listFrames)}, irql);
    // Completed NBLs are released after every 64 lists, first at i = 63, so they do not pile up
    // over the whole run.
    if (i % 64 == 63) edge.sender().FreeCompleted();
  }

  // Everything below compares final totals, so the test stops here if any NBL is still out.
  ASSERT_TRUE(WaitFor([&] { return edge.sender().Outstanding() == 0; }, 30000))
      << edge.sender().Outstanding() << " NBLs still out";
  EXPECT_TRUE(
      WaitFor([&] { return Load(a->buffersPending) == pendingAtStart; }, 30000))
      << "buffersPending " << Load(a->buffersPending) << " vs "
      << pendingAtStart;
  ExpectTxPoolWhole(edge);
  EXPECT_TRUE(edge.sender().VerifyWire());

  // Submitted, completed and successful must all equal the list count, which leaves no room for an
  // NBL that finished with an error status.
  auto stats = edge.sender().stats();
  EXPECT_EQ(stats.nblsSubmitted, static_cast<uint64_t>(kLists));
  EXPECT_EQ(stats.nblsCompleted, static_cast<uint64_t>(kLists));
  EXPECT_EQ(stats.byStatus[NDIS_STATUS_SUCCESS], static_cast<uint64_t>(kLists));
  std::printf(
      "[soak] %d NBLs, %zu NET_BUFFERs, %llu frames on the wire, "
      "%llu bytes\n",
      kLists, frames, (unsigned long long)stats.wireFrames,
      (unsigned long long)stats.bytesSubmitted);

  edge.Halt();
  // Checked after Halt so that breaches recorded during teardown count too.
  EXPECT_TRUE(tavmodel::Breaches().empty());
}

TEST_F(DatapathSoak, ReceivesThousandsOfPackedFramesWhileSending) {
  NdisEdge& edge = Start(velkcr::Completion::Worker, true);
  PADAPTER a = DriverAdapter(edge);
  const uint8_t* mac = a->CurrentAddress;
  const uint8_t peer[6] = {0x02, 0x00, 0x00, 0xAA, 0xBB, 0xCC};
  const uint8_t bcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

  constexpr int kIncoming = 4000;
  std::vector<Bytes> incoming;
  std::mt19937 rng(42);
  for (int i = 0; i < kIncoming; ++i) {
    // Sizes start at 14 bytes, a bare Ethernet header with no payload.
    size_t size = 14 + rng() % (1514 - 14 + 1);
    // Frames 0, 5, 10 and so on are broadcast, 800 of the 4000; the rest go to the adapter's own
    // address.
    incoming.push_back(
        tavsoak::SeqFrame(i % 5 == 0 ? bcast : mac, peer, size, i));
  }

  std::atomic<bool> stop{false};
  std::thread sendThread([&] {
    // This thread has its own layout generator, because sharing one with another thread would need
    // locking.
    tavhost::RandomLayout layout(7);
    uint32_t seq = 0;
    while (!stop.load()) {
      edge.sender().Send(
          {layout.ListOf({tavsoak::SeqFrame(peer, mac, 60 + seq % 1400, seq)})},
          DISPATCH_LEVEL);
      ++seq;
      if (seq % 32 == 0) {
        edge.sender().FreeCompleted();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    }
  });

  // Bursts bigger than one transfer so the device packs several per NTB,
  // and pauses so reads get posted again between bursts.
  for (int i = 0; i < kIncoming; ++i) {
    edge.wire().SendToDevice(incoming[i]);
    if (i % 48 == 47) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The result is kept and asserted only after the join: an ASSERT returning here would destroy a
  // joinable std::thread, which calls std::terminate.
  bool allIn = WaitFor(
      [&] { return edge.receiver().FrameCount() >= (uint64_t)kIncoming; },
      30000);
  stop = true;
  sendThread.join();
  ASSERT_TRUE(allIn) << edge.receiver().FrameCount() << " of " << kIncoming;
  ASSERT_TRUE(WaitFor([&] { return edge.sender().Outstanding() == 0; }, 30000));

  auto got = edge.receiver().frames();
  ASSERT_EQ(got.size(), incoming.size());
  for (size_t i = 0; i < got.size(); ++i) {
    // Comparing by index catches loss, duplication and reordering as well as damage. It stops at
    // the first mismatch, since one shifted frame would make the later ones fail too.
    ASSERT_EQ(got[i].bytes, incoming[i]) << "frame " << i;
  }
  WDM_STATISTICS c = edge.device().Counters();
  EXPECT_EQ(c.Counter[0], 0u) << "the device dropped frames";
  ExpectTxPoolWhole(edge);
  EXPECT_TRUE(edge.sender().VerifyWire());
  std::printf(
      "[soak] received %zu frames in %llu indications, sent %llu NBLs "
      "meanwhile\n",
      got.size(), (unsigned long long)edge.receiver().IndicationCount(),
      (unsigned long long)edge.sender().stats().nblsCompleted);

  edge.Halt();
  EXPECT_TRUE(tavmodel::Breaches().empty());
}

// With a time per transfer on the pipes, frames wait for the pipe and go
// out packed from the timeline's workers while a sending thread and the
// wire keep adding more: both directions stay whole and in order.
TEST_F(DatapathSoak, TimedPipesPackBothWaysWhileSendingAndReceiving) {
  NdisEdge& edge = Start(velkcr::Completion::Worker, true, 30);
  PADAPTER a = DriverAdapter(edge);
  const uint8_t* mac = a->CurrentAddress;
  const uint8_t peer[6] = {0x02, 0x00, 0x00, 0xAA, 0xBB, 0xCC};

  constexpr int kSends = 3000;
  constexpr int kIncoming = 3000;
  std::atomic<uint32_t> seq{0};
  std::thread sender([&] {
    tavhost::RandomLayout layout(11);
    for (int i = 0; i < kSends; ++i) {
      const uint32_t s = seq++;
      edge.sender().Send(
          {layout.ListOf({tavsoak::SeqFrame(peer, mac, 60 + s % 1400, s)})},
          DISPATCH_LEVEL);
      if (i % 32 == 31) edge.sender().FreeCompleted();
    }
  });
  std::vector<Bytes> incoming;
  for (int i = 0; i < kIncoming; ++i) {
    incoming.push_back(tavsoak::SeqFrame(mac, peer, 60 + i % 1400, i));
    edge.wire().SendToDevice(incoming.back());
    if (i % 48 == 47) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The sender's loop is finite, so it needs no stop flag, but it must be joined before the first
  // ASSERT that could leave the test.
  sender.join();
  ASSERT_TRUE(WaitFor(
      [&] { return edge.receiver().FrameCount() >= (uint64_t)kIncoming; },
      30000))
      << edge.receiver().FrameCount() << " of " << kIncoming;
  ASSERT_TRUE(WaitFor([&] { return edge.sender().Outstanding() == 0; }, 30000));
  auto got = edge.receiver().frames();
  ASSERT_EQ(got.size(), incoming.size());
  for (size_t i = 0; i < got.size(); ++i) {
    ASSERT_EQ(got[i].bytes, incoming[i]) << "frame " << i;
  }
  EXPECT_TRUE(edge.sender().VerifyWire());
  ExpectTxPoolWhole(edge);
  const velkcr::Device::PipeCounts p = edge.device().Pipes();
  // Both directions have drained by now, so the datagram totals must match the frames exactly,
  // however they were grouped into NTBs.
  EXPECT_EQ(p.outDatagrams, edge.sender().stats().wireFrames);
  EXPECT_EQ(p.inDatagrams, static_cast<uint64_t>(kIncoming));
  // The packing ratio is printed and not asserted because it depends on timing; 3000 datagrams in
  // 1000 NTBs would print 3.00.
  std::printf("[soak] timed pipes: %.2f frames an OUT NTB, %.2f an IN NTB\n",
              static_cast<double>(p.outDatagrams) / p.outNtbs,
              static_cast<double>(p.inDatagrams) / p.inNtbs);
  edge.Halt();
  EXPECT_TRUE(tavmodel::Breaches().empty());
}

}  // namespace
