// WdmRead and the device's receive side: packing frames into NTBs in the
// posted buffer, the packet filter, the queue bound, faults, abort, and the
// device events (link, speed, removal).
#include <gtest/gtest.h>

#include "lowerdrv/ntb16.h"
#include "tests/unit/lowerdrv/fake_client.h"

namespace {

using lowertest::FakeClient;
using lowertest::Frame;
using velkcr::Completion;

// Posts receive buffers to a simulated device, injects frames on its wire side and checks what the
// read callback reports. A frame passes the length check and the packet filter, waits in a bounded
// queue if no read is posted, and is then packed with others into an NTB in the posted buffer.
// FakeClient logs callbacks in order, reads and notifies, so a test acts first and inspects those
// logs afterwards. Unless a test picks another completion mode, the callback has run by the time
// ReceiveFromWire or Read returns. Later groups cover the filter table, rejected reads, and link,
// speed and removal events.
class LowerRx : public ::testing::Test {
 protected:
  explicit LowerRx(const velkcr::DeviceConfig& cfg = {}) : c(cfg) {}
  void SetUp() override { c.ConnectAndOpen(); }
  FakeClient c;
};

TEST_F(LowerRx, APostedReadGetsTheFrameInsideAValidNtb) {
  PUCHAR buf = c.RxDbuf();
  EXPECT_EQ(STATUS_PENDING, c.Read(buf));
  EXPECT_EQ(1u, c.dev->PostedReads());
  // Nothing has arrived yet, so the read stays with the device and no callback runs.
  EXPECT_TRUE(c.reads.empty());
  const auto frame = Frame(lowertest::kDeviceMac, 200);
  c.dev->ReceiveFromWire(frame);

  ASSERT_EQ(1u, c.reads.size());
  const lowertest::ReadCall& r = c.reads[0];
  EXPECT_EQ(c.Ctx(), r.adapter);
  EXPECT_EQ(buf, r.buffer);
  EXPECT_EQ(0u, r.status);
  EXPECT_EQ(1u, r.nPackets);
  ASSERT_EQ(1u, r.frames.size());
  EXPECT_EQ(frame, r.frames[0]);
  EXPECT_GE(r.offsets[0], 12u);  // never the buffer start
  EXPECT_EQ(PASSIVE_LEVEL, r.irql);
  // The byte count is the NTB, which parses to the same frame list.
  auto parsed = velkcr::ntb16::Parse(buf, r.byteCount);
  ASSERT_TRUE(parsed.ok());
  ASSERT_EQ(1u, parsed.datagrams.size());
  EXPECT_EQ(r.offsets[0], parsed.datagrams[0].offset);
  // One frame is enough to use up a read; the device does not hold the buffer back to fill it.
  EXPECT_EQ(0u, c.dev->PostedReads());
  EXPECT_EQ(0u, c.dev->ReadsOutstanding());
}

// Frames arriving with no read posted wait in the queue. The first read takes 8 and the second the
// remaining 3. The eight hold only 676 bytes (60 + 67 + ... + 109), so it is the datagram count,
// not space, that ends the first NTB.
TEST_F(LowerRx, QueuedFramesArePackedUpToTheDatagramLimit) {
  std::vector<std::vector<uint8_t>> sent;
  for (int i = 0; i < 11; ++i) {
    sent.push_back(Frame(lowertest::kDeviceMac, 60 + 7 * i, i));
    c.dev->ReceiveFromWire(sent.back());
  }
  EXPECT_EQ(11u, c.dev->QueuedRxFrames());
  c.Read(c.RxDbuf());
  c.Read(c.RxDbuf());
  ASSERT_EQ(2u, c.reads.size());
  EXPECT_EQ(8u, c.reads[0].nPackets);
  EXPECT_EQ(3u, c.reads[1].nPackets);
  std::vector<std::vector<uint8_t>> got = c.reads[0].frames;
  got.insert(got.end(), c.reads[1].frames.begin(), c.reads[1].frames.end());
  EXPECT_EQ(sent, got);
  for (const auto& r : c.reads) {
    // Frame lengths here are mostly not multiples of 4, so aligned offsets mean the device pads
    // between datagrams.
    for (size_t off : r.offsets) EXPECT_EQ(0u, off % 4);
  }
}

TEST_F(LowerRx, TheNdpIsPlacedBothBeforeAndAfterTheDatagrams) {
  bool before = false, after = false;
  for (int i = 0; i < 32; ++i) {
    PUCHAR buf = c.RxDbuf();
    c.Read(buf);
    c.dev->ReceiveFromWire(Frame(lowertest::kDeviceMac, 100));
    // Bytes 10 and 11 of the NTB header hold the NDP's offset. The header is 12 bytes long, so 12
    // means the NDP follows it directly and any other value counts as placed after the datagrams.
    // The loop gives the device 32 chances to show both layouts.
    const uint16_t ndp = velkcr::ntb16::Get16(buf + 10);
    (ndp == 12 ? before : after) = true;
  }
  EXPECT_TRUE(before);
  EXPECT_TRUE(after);
}

// The callback posts its buffer again while the device is still delivering. The device must take
// that read and serve it after the callback returns; calling back from inside Read would raise
// maxDepth to 2 and, with a long queue, nest ever deeper. Twenty queued frames need three
// deliveries, and the last re-post finds an empty queue and stays posted.
TEST_F(LowerRx, AReadPostedFromInsideTheCallbackIsServedWithoutRecursion) {
  int depth = 0, maxDepth = 0;
  c.onRead = [&](const lowertest::ReadCall& r) {
    ++depth;
    maxDepth = std::max(maxDepth, depth);
    c.Read(r.buffer);  // as the miniport re-posts its DBUF
    --depth;
  };
  for (int i = 0; i < 20; ++i) {
    c.dev->ReceiveFromWire(Frame(lowertest::kDeviceMac, 64));
  }
  c.Read(c.RxDbuf());
  EXPECT_EQ(3u, c.reads.size());  // 8 + 8 + 4
  EXPECT_EQ(1, maxDepth);
  EXPECT_EQ(1u, c.dev->PostedReads());
}

TEST_F(LowerRx, LaterDeliveryComesAtDispatchAfterTheDelay) {
  c.dev->read.mode = Completion::Later;
  c.dev->read.delayUs = 250;
  c.Read(c.RxDbuf());
  c.dev->ReceiveFromWire(Frame(lowertest::kDeviceMac, 64));
  // A read whose delivery is scheduled still counts as outstanding until its callback has run.
  EXPECT_EQ(1u, c.dev->ReadsOutstanding());
  // Virtual time moves only when told to, so the edge is exact: nothing at 249 us, the callback at
  // 250.
  tavmodel::AdvanceUs(249);
  EXPECT_TRUE(c.reads.empty());
  tavmodel::AdvanceUs(1);
  ASSERT_EQ(1u, c.reads.size());
  EXPECT_EQ(DISPATCH_LEVEL, c.reads[0].irql);
  EXPECT_EQ(0u, c.dev->ReadsOutstanding());
}

// Ten frames more than the queue holds are sent. Those ten count as discards and not as received
// unicast frames, and the no-buffer statistic reports the same ten.
TEST_F(LowerRx, WithoutReadsTheQueueIsBoundedAndDropsAreCounted) {
  const auto f = Frame(lowertest::kDeviceMac, 60);
  for (size_t i = 0; i < velkcr::kMaxQueuedRxFrames + 10; ++i) {
    c.dev->ReceiveFromWire(f);
  }
  EXPECT_EQ(velkcr::kMaxQueuedRxFrames, c.dev->QueuedRxFrames());
  const WDM_STATISTICS s = c.dev->Counters();
  EXPECT_EQ(10u, s.Counter[velkcr::kStatRxDiscards]);
  EXPECT_EQ(velkcr::kMaxQueuedRxFrames,
            s.Counter[velkcr::kStatRxUnicastFrames]);
  ULONG noBuffer = 0;
  c.sw->WdmGetStatistic(c.wdm, velkcr::kStatisticRcvNoBuffer, &noBuffer,
                        &FakeClient::OnRoutine, nullptr);
  EXPECT_EQ(10u, noBuffer);
}

// 13 bytes is one short of an Ethernet header and 1515 one above the largest accepted frame, 14 +
// 1500 = 1514. Neither uses up the posted read, which is why the final frame of 1514 bytes can
// still complete it.
TEST_F(LowerRx, RuntAndGiantFramesAreReceiveErrors) {
  c.Read(c.RxDbuf());
  c.dev->ReceiveFromWire(std::vector<uint8_t>(13, 0));
  c.dev->ReceiveFromWire(Frame(lowertest::kDeviceMac, 1515));
  EXPECT_TRUE(c.reads.empty());
  EXPECT_EQ(2u, c.dev->Counters().Counter[velkcr::kStatRxErrors]);
  c.dev->ReceiveFromWire(Frame(lowertest::kDeviceMac, 1514));
  EXPECT_EQ(1u, c.reads.size());
}

TEST_F(LowerRx, CountersAndStatisticsByKind) {
  // Group A is listed first so that frames to it pass the filter the device starts with.
  c.sw->WdmSetMulticastList(c.wdm, 1,
                            const_cast<uint8_t*>(lowertest::kGroupA.data()),
                            &FakeClient::OnRoutine, nullptr);
  // No read is posted in this test, so the counters must move when a frame is accepted, not when
  // it is delivered. The two group frames add up to 200 + 201 = 401 bytes, and the total of good
  // frames is 1 + 2 + 1 = 4.
  c.dev->ReceiveFromWire(Frame(lowertest::kDeviceMac, 100));
  c.dev->ReceiveFromWire(Frame(lowertest::kGroupA, 200));
  c.dev->ReceiveFromWire(Frame(lowertest::kGroupA, 201));
  c.dev->ReceiveFromWire(Frame(lowertest::kBroadcast, 300));
  WDM_STATISTICS all{};
  c.sw->WdmGetAllStatistics(c.wdm, &all, &FakeClient::OnRoutine, nullptr);
  EXPECT_EQ(1u, all.Counter[velkcr::kStatRxUnicastFrames]);
  EXPECT_EQ(2u, all.Counter[velkcr::kStatRxMulticastFrames]);
  EXPECT_EQ(1u, all.Counter[velkcr::kStatRxBroadcastFrames]);
  EXPECT_EQ(100u, all.Counter[velkcr::kStatRxUnicastBytes]);
  EXPECT_EQ(401u, all.Counter[velkcr::kStatRxMulticastBytes]);
  EXPECT_EQ(300u, all.Counter[velkcr::kStatRxBroadcastBytes]);
  ULONG rcvOk = 0;
  c.sw->WdmGetStatistic(c.wdm, velkcr::kStatisticRcvOk, &rcvOk,
                        &FakeClient::OnRoutine, nullptr);
  EXPECT_EQ(4u, rcvOk);
}

TEST_F(LowerRx, FailingReadsCompleteAtOnceWithoutFramesAndKeepTheQueue) {
  c.dev->ReceiveFromWire(Frame(lowertest::kDeviceMac, 64));
  c.dev->read.status = STATUS_UNSUCCESSFUL;
  // Only the first read fails. The queued frame must survive that failure, so the second read
  // still receives it.
  c.dev->read.failNth = 1;
  c.Read(c.RxDbuf());
  ASSERT_EQ(1u, c.reads.size());
  EXPECT_EQ(static_cast<ULONG>(STATUS_UNSUCCESSFUL), c.reads[0].status);
  EXPECT_EQ(0u, c.reads[0].nPackets);
  EXPECT_EQ(1u, c.dev->QueuedRxFrames());
  c.Read(c.RxDbuf());  // the second read succeeds
  ASSERT_EQ(2u, c.reads.size());
  EXPECT_EQ(1u, c.reads[1].nPackets);
}

// With this fault set, a read completes successfully with zero packets although nothing arrived,
// so a client cannot take status 0 to mean that there is data.
TEST_F(LowerRx, ReadsWithNoFramesFault) {
  c.dev->readsWithNoFrames = true;
  c.Read(c.RxDbuf());
  ASSERT_EQ(1u, c.reads.size());
  EXPECT_EQ(0u, c.reads[0].status);
  EXPECT_EQ(0u, c.reads[0].nPackets);
}

TEST_F(LowerRx, ShortDatagramFault) {
  // The frame enters at a legal 64 bytes and is cut to 10 on delivery, less than an Ethernet
  // header. Sending 10 bytes on the wire would not do, as the runt check would drop them.
  c.dev->shortDatagramLen = 10;
  c.Read(c.RxDbuf());
  c.dev->ReceiveFromWire(Frame(lowertest::kDeviceMac, 64));
  ASSERT_EQ(1u, c.reads.size());
  ASSERT_EQ(1u, c.reads[0].frames.size());
  EXPECT_EQ(10u, c.reads[0].frames[0].size());
}

TEST_F(LowerRx, AbortGivesBackEveryPostedReadCancelled) {
  PUCHAR bufs[3] = {c.RxDbuf(), c.RxDbuf(), c.RxDbuf()};
  for (PUCHAR b : bufs) c.Read(b);
  EXPECT_EQ(3u, c.dev->PostedReads());
  c.sw->WdmAbortPendingIo(c.wdm);
  EXPECT_EQ(0u, c.dev->PostedReads());
  ASSERT_EQ(3u, c.reads.size());
  // Buffers come back in the order they were posted, each with the cancelled status and no
  // packets.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(bufs[i], c.reads[i].buffer);
    EXPECT_EQ(static_cast<ULONG>(STATUS_CANCELLED), c.reads[i].status);
    EXPECT_EQ(0u, c.reads[i].nPackets);
  }
}

TEST_F(LowerRx, AbortCancelsHeldDeliveriesToo) {
  c.dev->read.mode = Completion::Held;
  c.Read(c.RxDbuf());
  c.dev->ReceiveFromWire(Frame(lowertest::kDeviceMac, 64));
  // The frame is already matched to the read and only the callback is held back. Abort must find
  // such a delivery too and complete it as cancelled, or its buffer would stay with the device.
  EXPECT_EQ(1u, c.dev->HeldCount());
  c.sw->WdmAbortPendingIo(c.wdm);
  ASSERT_EQ(1u, c.reads.size());
  EXPECT_EQ(static_cast<ULONG>(STATUS_CANCELLED), c.reads[0].status);
  EXPECT_EQ(0u, c.dev->ReadsOutstanding());
}

TEST_F(LowerRx, ReadsAfterUnplugCompleteAtOnceAsRemoved) {
  c.dev->Unplug();
  // The removal is reported twice, by the return value and by the callback, so the buffer still
  // comes back through the usual path.
  EXPECT_EQ(STATUS_DEVICE_REMOVED, c.Read(c.RxDbuf()));
  ASSERT_EQ(1u, c.reads.size());
  EXPECT_EQ(static_cast<ULONG>(STATUS_DEVICE_REMOVED), c.reads[0].status);
}

class LowerRxSmallNtb : public LowerRx {
 protected:
  // Static because it runs to build the argument for the base constructor, before any part of this
  // object exists.
  static velkcr::DeviceConfig Cfg() {
    velkcr::DeviceConfig cfg;
    cfg.ntbInMaxSize = 2048;
    return cfg;
  }
  LowerRxSmallNtb() : LowerRx(Cfg()) {}
};

// Two frames of 1000 bytes and their headers fit in 2048, a third does not. So the first read gets
// two frames, the second gets one, and the third read stays posted without a callback.
TEST_F(LowerRxSmallNtb, NtbsStayWithinTheNegotiatedSize) {
  for (int i = 0; i < 3; ++i) {
    c.dev->ReceiveFromWire(Frame(lowertest::kDeviceMac, 1000));
  }
  for (int i = 0; i < 3; ++i) c.Read(c.RxDbuf());
  ASSERT_EQ(2u, c.reads.size());
  EXPECT_EQ(2u, c.reads[0].nPackets);
  EXPECT_EQ(1u, c.reads[1].nPackets);
  for (const auto& r : c.reads) EXPECT_LE(r.byteCount, 2048u);
}

// --- bursts from the wire ------------------------------------------------

// A burst that finds reads posted goes from the caller's frames straight into
// the NTBs; what they do not take waits in the queue. Either way the frames
// come out in the order they came in, less the ones the device refuses.
struct BurstCase {
  const char* name;
  uint32_t ntbInMaxSize;  // 0: the posted buffer's size
  int readsBefore;        // posted before the burst
  std::vector<size_t> lengths;
  int readsAfter;  // posted after it
  std::vector<ULONG> perRead;
  ULONG discards;  // too large for any NTB
  ULONG errors;    // runts
};

class LowerRxBurst : public ::testing::TestWithParam<BurstCase> {};

TEST_P(LowerRxBurst, FramesLeaveInOrderAcrossReadsAndTheQueue) {
  const BurstCase& p = GetParam();
  velkcr::DeviceConfig cfg;
  cfg.ntbInMaxSize = p.ntbInMaxSize;
  FakeClient c(cfg);
  c.ConnectAndOpen();
  for (int i = 0; i < p.readsBefore; ++i) c.Read(c.RxDbuf());
  std::vector<std::vector<uint8_t>> burst, expected;
  for (size_t i = 0; i < p.lengths.size(); ++i) {
    burst.push_back(p.lengths[i] < 14
                        ? std::vector<uint8_t>(p.lengths[i], 0)
                        : Frame(lowertest::kDeviceMac, p.lengths[i],
                                static_cast<uint8_t>(i)));
    if (p.lengths[i] >= 14 && p.lengths[i] <= 1000) {
      expected.push_back(burst.back());
    }
  }
  c.dev->ReceiveBurstFromWire(burst);
  burst.clear();  // nothing may point into the caller's frames now
  for (int i = 0; i < p.readsAfter; ++i) c.Read(c.RxDbuf());

  std::vector<ULONG> perRead;
  std::vector<std::vector<uint8_t>> got;
  for (const auto& r : c.reads) {
    perRead.push_back(r.nPackets);
    got.insert(got.end(), r.frames.begin(), r.frames.end());
  }
  EXPECT_EQ(p.perRead, perRead);
  EXPECT_EQ(expected, got);
  EXPECT_EQ(0u, c.dev->QueuedRxFrames());
  const WDM_STATISTICS s = c.dev->Counters();
  EXPECT_EQ(p.discards, s.Counter[velkcr::kStatRxDiscards]);
  EXPECT_EQ(p.errors, s.Counter[velkcr::kStatRxErrors]);
}

const std::vector<size_t> kEleven(11, 64);

INSTANTIATE_TEST_SUITE_P(
    Shapes, LowerRxBurst,
    ::testing::Values(
        BurstCase{"OneNtb", 0, 1, {64, 64, 64, 64, 64}, 0, {5}, 0, 0},
        BurstCase{"IntoTheNextPostedRead", 0, 2, kEleven, 0, {8, 3}, 0, 0},
        BurstCase{"RestWaitsForTheNextRead", 0, 1, kEleven, 1, {8, 3}, 0, 0},
        BurstCase{"NoReadPosted", 0, 0, {64, 64, 64}, 1, {3}, 0, 0},
        BurstCase{"RuntBetween", 0, 1, {64, 13, 64}, 0, {2}, 0, 1},
        BurstCase{"TooLargeFirst", 1024, 2, {1514, 64, 64}, 0, {2}, 1, 0},
        BurstCase{"TooLargeBetween", 1024, 2, {64, 1514, 64}, 0, {1, 1}, 1, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(LowerRx, AFrameFromInsideADeliveryComesAfterTheRestOfTheBurst) {
  const auto nested = Frame(lowertest::kDeviceMac, 90, 99);
  bool sent = false;
  c.onRead = [&](const lowertest::ReadCall& r) {
    if (!sent) {
      sent = true;
      c.dev->ReceiveFromWire(nested);  // a reply looped back inline
    }
    c.Read(r.buffer);
  };
  c.Read(c.RxDbuf());
  std::vector<std::vector<uint8_t>> burst;
  for (int i = 0; i < 11; ++i) {
    burst.push_back(Frame(lowertest::kDeviceMac, 64, static_cast<uint8_t>(i)));
  }
  c.dev->ReceiveBurstFromWire(burst);
  ASSERT_EQ(2u, c.reads.size());
  EXPECT_EQ(8u, c.reads[0].nPackets);
  std::vector<std::vector<uint8_t>> got = c.reads[0].frames;
  got.insert(got.end(), c.reads[1].frames.begin(), c.reads[1].frames.end());
  burst.push_back(nested);
  EXPECT_EQ(burst, got);
}

// --- the device's packet filter ----------------------------------------

struct FilterCase {
  const char* name;
  int filter;  // -1: never set
  // When false, no multicast list is set at all.
  bool listHasA;
  std::array<uint8_t, 6> dst;
  bool delivered;
};

class DeviceFilter : public ::testing::TestWithParam<FilterCase> {};

TEST_P(DeviceFilter, DeliversExactlyWhatTheFilterAllows) {
  const FilterCase& k = GetParam();
  FakeClient c;
  c.ConnectAndOpen();
  // Zero is a real setting that blocks everything, so "never set" needs the separate value -1,
  // which leaves the device as it was after opening.
  if (k.filter >= 0) {
    c.sw->WdmSetPacketFilter(c.wdm, static_cast<USHORT>(k.filter),
                             &FakeClient::OnRoutine, nullptr);
    EXPECT_EQ(k.filter, c.dev->DevicePacketFilter());
  } else {
    EXPECT_EQ(velkcr::kInitialDeviceFilter, c.dev->DevicePacketFilter());
  }
  if (k.listHasA) {
    c.sw->WdmSetMulticastList(c.wdm, 1,
                              const_cast<uint8_t*>(lowertest::kGroupA.data()),
                              &FakeClient::OnRoutine, nullptr);
  }
  c.Read(c.RxDbuf());
  c.dev->ReceiveFromWire(Frame(k.dst, 80));
  EXPECT_EQ(k.delivered ? 1u : 0u, c.reads.size()) << k.name;
  // The posted read takes a frame that passes. One that fails must be dropped at arrival, not
  // parked in the queue where a later read would pick it up.
  EXPECT_EQ(0u, c.dev->QueuedRxFrames()) << k.name;
}

constexpr int kP = velkcr::kFilterPromiscuous,
              kAM = velkcr::kFilterAllMulticast, kD = velkcr::kFilterDirected,
              kB = velkcr::kFilterBroadcast, kM = velkcr::kFilterMulticast;
const auto kMe = lowertest::kDeviceMac;
const auto kOther = lowertest::kOtherMac;
const auto kBc = lowertest::kBroadcast;
const auto kA = lowertest::kGroupA;
// Group B, the address that is never put in the list; kB without the digit is the broadcast filter
// bit.
const auto kB2 = lowertest::kGroupB;

// Each bit admits only its own kind: the multicast bit does not let broadcast through, and
// all-multicast does not admit unicast to the device itself. Promiscuous admits other stations'
// unicast and unlisted groups, also when combined with another bit.
INSTANTIATE_TEST_SUITE_P(
    Table, DeviceFilter,
    ::testing::Values(
        FilterCase{"initial directed", -1, false, kMe, true},
        FilterCase{"initial broadcast", -1, false, kBc, true},
        FilterCase{"initial other unicast", -1, false, kOther, false},
        FilterCase{"initial listed multicast", -1, true, kA, true},
        FilterCase{"zero directed", 0, false, kMe, false},
        FilterCase{"zero broadcast", 0, false, kBc, false},
        FilterCase{"zero listed multicast", 0, true, kA, false},
        FilterCase{"directed only, to me", kD, false, kMe, true},
        FilterCase{"directed only, broadcast", kD, false, kBc, false},
        FilterCase{"directed only, other", kD, false, kOther, false},
        FilterCase{"broadcast only, broadcast", kB, false, kBc, true},
        FilterCase{"broadcast only, to me", kB, false, kMe, false},
        FilterCase{"multicast, in list", kM, true, kA, true},
        FilterCase{"multicast, not in list", kM, true, kB2, false},
        FilterCase{"multicast, empty list", kM, false, kA, false},
        FilterCase{"multicast, broadcast", kM, true, kBc, false},
        FilterCase{"all multicast, not in list", kAM, false, kB2, true},
        FilterCase{"all multicast, unicast", kAM, false, kMe, false},
        FilterCase{"promiscuous, other", kP, false, kOther, true},
        FilterCase{"promiscuous, unlisted group", kP, false, kB2, true},
        FilterCase{"promiscuous with multicast, other", kP | kM, false, kOther,
                   true},
        FilterCase{"directed and broadcast, group", kD | kB, true, kA, false}),
    [](const auto& info) {
      // GoogleTest rejects names with spaces or punctuation, so "zero directed" becomes
      // "zero_directed". Two rows must not end up with the same result.
      std::string n = info.param.name;
      for (char& ch : n) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

// The directed filter must compare with the address set last. The frame to the old address is
// dropped and leaves the read posted, ready for the frame to the new one.
TEST(LowerRxAddress, DirectedFollowsTheAddressTheMiniportSet) {
  FakeClient c;
  c.ConnectAndOpen();
  UCHAR mac[6] = {0x02, 0x00, 0x00, 0x00, 0x00, 0x77};
  c.sw->WdmSetNetworkAddress(c.wdm, mac, &FakeClient::OnRoutine, nullptr);
  c.Read(c.RxDbuf());
  c.dev->ReceiveFromWire(Frame(lowertest::kDeviceMac, 64));
  EXPECT_TRUE(c.reads.empty());
  c.dev->ReceiveFromWire(Frame({0x02, 0, 0, 0, 0, 0x77}, 64));
  EXPECT_EQ(1u, c.reads.size());
}

// --- read contract -------------------------------------------------------

TEST(LowerRxContract, BadBuffersAndStatesAreBreaches) {
  FakeClient c;
  c.Connect();
  PUCHAR buf = c.RxDbuf();
  {
    // This scope ends before WdmOpen, so the breach for the closed device is counted apart from
    // the four below.
    tavmodel::ExpectBreach expect("lower.contract");
    c.Read(buf);  // not open yet
    EXPECT_EQ(1, expect.count());
  }
  c.sw->WdmOpen(c.wdm, 0, &FakeClient::OnRoutine, nullptr);
  tavmodel::ExpectBreach expect("lower.contract");
  // The pointer is 64 bytes in, with a full 16384 bytes behind it, so what is wrong is where the
  // memory comes from, not its room.
  std::vector<uint8_t> heap(16384 + 64);
  c.Read(heap.data() + 64);          // not a DBUF
  c.Read(c.TxDbuf());                // transmit-sized
  c.sw->WdmRead(c.wdm, buf, 16383);  // wrong size
  // This read is valid and is the one left posted at the end. The earlier refusals of the same
  // buffer must not have left it marked as in use.
  c.Read(buf);
  c.Read(buf);  // posted twice
  EXPECT_EQ(4, expect.count());
  EXPECT_EQ(1u, c.dev->PostedReads());
  // A read that breaks the contract gets no callback, unlike one that fails or is cancelled.
  EXPECT_TRUE(c.reads.empty());
}

// The device remembers which buffers are posted for every buffer it has
// seen; a miniport that goes through thousands of different buffers has the
// ones no longer posted forgotten, and the ones still posted must stay known
// as posted, in their order.
TEST(LowerRxContract, BuffersStillPostedStayKnownAfterThousandsOfOthers) {
  velkcr::DeviceConfig cfg;
  cfg.info.RxBufferDataSize = 256;  // thousands of small DBUFs
  FakeClient c(cfg);
  c.ConnectAndOpen();
  const auto frame = Frame(lowertest::kDeviceMac, 60);
  PUCHAR older = c.RxDbuf();
  PUCHAR newer = c.RxDbuf();
  c.Read(older);
  c.Read(newer);
  {
    tavmodel::ExpectBreach expect("lower.contract");
    for (int i = 0; i < 5000; ++i) {
      PUCHAR next = c.RxDbuf();
      ASSERT_EQ(STATUS_PENDING, c.Read(next));
      c.Read(older);  // both still posted
      c.Read(newer);
      ASSERT_EQ(2 * (i + 1), expect.count()) << i;
      c.dev->ReceiveFromWire(frame);  // takes the oldest
      ASSERT_EQ(older, c.reads.back().buffer) << i;
      older = newer;
      newer = next;
    }
  }
  // A buffer taken long ago may be posted again, and goes last.
  PUCHAR again = c.reads.front().buffer;
  EXPECT_EQ(STATUS_PENDING, c.Read(again));
  for (PUCHAR want : {older, newer, again}) {
    c.dev->ReceiveFromWire(frame);
    EXPECT_EQ(want, c.reads.back().buffer);
  }
  EXPECT_EQ(0u, c.dev->PostedReads());
}

// A buffer that was a good receive DBUF is looked at again once any block
// has been freed since: its own free makes the next read of it a breach,
// another block's leaves it good.
TEST(LowerRxContract, AReadOfAFreedDbufIsABreachEvenAfterGoodReadsOfIt) {
  for (const bool freeItself : {true, false}) {
    SCOPED_TRACE(freeItself ? "the DBUF freed" : "another block freed");
    FakeClient c;
    c.ConnectAndOpen();
    const UINT bytes = c.dev->Config().info.RxBufferDataSize + 64;
    auto* block = static_cast<PUCHAR>(NdisAllocateMemoryWithTagPriority(
        c.adapter.Handle(), bytes, lowertest::kTag, NormalPoolPriority));
    auto* other = NdisAllocateMemoryWithTagPriority(
        c.adapter.Handle(), 64, lowertest::kTag, NormalPoolPriority);
    PUCHAR buf = block + 64;
    const auto frame = Frame(lowertest::kDeviceMac, 60);
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(STATUS_PENDING, c.Read(buf));
      c.dev->ReceiveFromWire(frame);
    }
    ASSERT_EQ(3u, c.reads.size());
    NdisFreeMemory(freeItself ? block : other, freeItself ? bytes : 64, 0);
    if (freeItself) {
      tavmodel::ExpectBreach expect("lower.contract");
      EXPECT_EQ(STATUS_INVALID_PARAMETER, c.Read(buf));
      EXPECT_EQ(1, expect.count());
      EXPECT_EQ(0u, c.dev->PostedReads());
      NdisFreeMemory(other, 64, 0);
    } else {
      EXPECT_EQ(STATUS_PENDING, c.Read(buf));
      c.dev->ReceiveFromWire(frame);
      EXPECT_EQ(4u, c.reads.size());
      NdisFreeMemory(block, bytes, 0);
    }
  }
}

// --- device events -------------------------------------------------------

TEST(LowerEvents, LinkAndSpeedNotifications) {
  FakeClient c;
  c.Connect();
  // Link up gives two notifications, connect and then speed; the speed change gives one and link
  // down one, hence four in all.
  c.dev->LinkUp(100000000, 50000000);
  c.dev->SetSpeeds(10000000, 20000000, /*byteSwapped=*/true);
  c.dev->LinkDown();
  ASSERT_EQ(4u, c.notifies.size());
  EXPECT_EQ(MPORT_NOTIFY_CONNECT, c.notifies[0].code);
  EXPECT_EQ(1, c.notifies[0].wArg);
  EXPECT_EQ(MPORT_NOTIFY_SPEED, c.notifies[1].code);
  EXPECT_EQ(8u, c.notifies[1].ulArg);
  ULONG speeds[2];
  std::memcpy(speeds, c.notifies[1].payload.data(), 8);
  EXPECT_EQ(100000000u, speeds[0]);
  EXPECT_EQ(50000000u, speeds[1]);
  // The length is swapped along with the speeds: 8 is 0x0008 and arrives as 0x0800. A client has
  // to allow for both byte orders before it uses the length.
  EXPECT_EQ(0x0800u, c.notifies[2].ulArg);
  // 10000000 = 0x00989680, sent most significant byte first.
  EXPECT_EQ(
      (std::vector<uint8_t>{0x00, 0x98, 0x96, 0x80, 0x01, 0x31, 0x2D, 0x00}),
      c.notifies[2].payload);
  EXPECT_EQ(MPORT_NOTIFY_CONNECT, c.notifies[3].code);
  EXPECT_EQ(0, c.notifies[3].wArg);
}

TEST(LowerEvents, UnplugSignalsRemovalInTheChosenOrder) {
  for (auto order : {velkcr::UnplugOrder::RemovedCallbackFirst,
                     velkcr::UnplugOrder::NotifyFirst}) {
    // A new client for each order, so its log starts empty and the device is still plugged in.
    FakeClient c;
    c.Connect();
    c.dev->Unplug(order);
    const std::vector<std::string> want =
        order == velkcr::UnplugOrder::NotifyFirst
            ? std::vector<std::string>{"notify:4", "removed"}
            : std::vector<std::string>{"removed", "notify:4"};
    EXPECT_EQ(want, c.order);
    ASSERT_EQ(1u, c.removed.size());
    EXPECT_EQ(c.Ctx(), c.removed[0]);
    EXPECT_TRUE(c.dev->IsUnplugged());
  }
}

// Opening the device and registering the client are not enough: until the announcement, even link
// up and removal must leave the callback log empty.
TEST(LowerEvents, NothingIsSignalledBeforeTheDeviceIsAnnounced) {
  FakeClient c;
  c.FindAndOpen();
  c.Register();
  c.dev->LinkUp(1, 2);
  c.dev->Unplug();
  EXPECT_TRUE(c.order.empty());
}

}  // namespace
