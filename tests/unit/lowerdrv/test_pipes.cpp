// The bulk pipes: what waits while an NTB crosses a pipe goes out packed in
// the next one, up to the device's limits; traffic that never waits goes
// one frame to an NTB at once.
#include <gtest/gtest.h>

#include <mutex>

#include "lowerdrv/ntb16.h"
#include "tests/unit/lowerdrv/fake_client.h"

namespace {

using lowertest::FakeClient;
using lowertest::Frame;
using Bytes = std::vector<uint8_t>;

// 8 Mbit/s: a byte of an NTB keeps its pipe busy for a microsecond.
constexpr uint64_t kByteAMicrosecond = 8000000;

// The datagrams of every bulk transfer with data, as the NTB16 parser finds
// them in the bytes the observer was given.
class PipeRecorder : public velkcr::UsbObserver {
 public:
  void Submitted(const velkcr::UsbTransfer& t) override {
    if (t.pipe == velkcr::UsbPipe::BulkOut && !t.data.empty()) {
      Record(t.data, out);
    }
  }
  void Completed(const velkcr::UsbTransfer& t) override {
    if (t.pipe == velkcr::UsbPipe::BulkIn && !t.data.empty()) {
      Record(t.data, in);
    }
  }
  void Notified(USHORT, USHORT, ULONG, const void*) override {}

  std::mutex mu;
  std::vector<std::vector<Bytes>> out, in;  // per NTB, its datagrams

 private:
  void Record(std::span<const uint8_t> ntb,
              std::vector<std::vector<Bytes>>& to) {
    auto parsed = velkcr::ntb16::Parse(ntb.data(), ntb.size());
    EXPECT_TRUE(parsed.ok()) << velkcr::ntb16::ToString(parsed.error);
    std::vector<Bytes> datagrams;
    for (const auto& d : parsed.datagrams) {
      datagrams.emplace_back(ntb.data() + d.offset,
                             ntb.data() + d.offset + d.length);
    }
    std::lock_guard<std::mutex> g(mu);
    to.push_back(std::move(datagrams));
  }
};

std::vector<size_t> Sizes(const std::vector<std::vector<Bytes>>& ntbs) {
  std::vector<size_t> s;
  for (const auto& n : ntbs) s.push_back(n.size());
  return s;
}

std::vector<Bytes> Flatten(const std::vector<std::vector<Bytes>>& ntbs) {
  std::vector<Bytes> all;
  for (const auto& n : ntbs) all.insert(all.end(), n.begin(), n.end());
  return all;
}

class Pipes {
 public:
  explicit Pipes(const velkcr::DeviceConfig& cfg) : c(cfg) {
    c.ConnectAndOpen();
    c.dev->onWireTransmit = [this](const Bytes& f) { wire.push_back(f); };
    c.dev->SetUsbObserver(usb);
  }
  ~Pipes() { c.dev->SetUsbObserver(nullptr); }
  FakeClient c;
  std::shared_ptr<PipeRecorder> usb = std::make_shared<PipeRecorder>();
  std::vector<Bytes> wire;
};

velkcr::DeviceConfig Timed(uint32_t maxDatagrams = 16,
                           uint64_t bitsPerSecond = kByteAMicrosecond,
                           uint32_t transferUs = 0) {
  velkcr::DeviceConfig cfg;
  cfg.pipeBitsPerSecond = bitsPerSecond;
  cfg.pipeTransferUs = transferUs;
  cfg.maxDatagramsPerOutNtb = maxDatagrams;
  return cfg;
}

struct BurstCase {
  const char* name;
  uint32_t maxDatagrams;
  size_t frameLength;
  size_t frames;
  std::vector<size_t> ntbs;  // datagrams in each NTB, in order
  uint64_t bitsPerSecond = kByteAMicrosecond;
  uint32_t transferUs = 0;
};

class TransmitBurst : public ::testing::TestWithParam<BurstCase> {};

// Writes made at one instant: the first goes at once, the rest wait for the
// pipe and go packed, each NTB as full as the limits let it be; every write
// still completes on its own, inline, while its frame waits.
TEST_P(TransmitBurst, WhatWaitsGoesPackedUpToTheLimits) {
  const BurstCase& k = GetParam();
  Pipes p(Timed(k.maxDatagrams, k.bitsPerSecond, k.transferUs));
  std::vector<Bytes> sent;
  for (size_t i = 0; i < k.frames; ++i) {
    sent.push_back(
        Frame(lowertest::kOtherMac, k.frameLength, static_cast<uint8_t>(i)));
    p.c.Write(p.c.Record(sent.back()));
  }
  EXPECT_EQ(1u, p.wire.size());  // the pipe was free for the first
  EXPECT_EQ(k.frames, p.c.writes.size());
  for (const auto& w : p.c.writes) EXPECT_EQ(1u, w.count);
  EXPECT_EQ(0u, p.c.dev->WritesOutstanding());

  tavmodel::AdvanceMs(100);
  EXPECT_EQ(sent, p.wire);
  EXPECT_EQ(k.ntbs, Sizes(p.usb->out));
  EXPECT_EQ(sent, Flatten(p.usb->out));
  const auto counts = p.c.dev->Pipes();
  EXPECT_EQ(k.ntbs.size(), counts.outNtbs);
  EXPECT_EQ(k.frames, counts.outDatagrams);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TransmitBurst,
    ::testing::Values(BurstCase{"SmallFrames", 16, 64, 8, {1, 7}},
                      BurstCase{"DatagramLimit", 16, 64, 20, {1, 16, 3}},
                      // Ten 1514-byte frames fill a 16 KiB NTB.
                      BurstCase{"SizeLimit", 16, 1514, 12, {1, 10, 1}},
                      BurstCase{"OneDatagramADevice", 1, 64, 4, {1, 1, 1, 1}},
                      // A time per transfer alone keeps the pipe busy too.
                      BurstCase{"TransferTimeOnly", 16, 64, 8, {1, 7}, 0, 50}),
    [](const auto& info) { return std::string(info.param.name); });

// One frame at a time, each after the last NTB has crossed: every frame is
// on the wire when its write returns, alone in its NTB.
TEST(PipesLight, AFrameThatFindsThePipeFreeGoesAtOnceAlone) {
  Pipes p(Timed());
  std::vector<Bytes> sent;
  for (int i = 0; i < 5; ++i) {
    sent.push_back(Frame(lowertest::kOtherMac, 98, static_cast<uint8_t>(i)));
    p.c.Write(p.c.Record(sent.back()));
    EXPECT_EQ(sent, p.wire);
    tavmodel::AdvanceUs(200);  // more than a 126-byte NTB's 126 us
  }
  EXPECT_EQ((std::vector<size_t>{1, 1, 1, 1, 1}), Sizes(p.usb->out));
}

// With no bus time the pipe is busy only while its frames go on the wire:
// frames sent from inside that (a reply from the wire's observer) and the
// records of one write wait together and go in one NTB.
TEST(PipesUntimed, FramesThatArriveTogetherShareAnNtb) {
  Pipes p(velkcr::DeviceConfig{});
  const Bytes first = Frame(lowertest::kOtherMac, 70, 1);
  std::vector<Bytes> replies, sent{first};
  PPACKET_INFO recs[3];
  for (int i = 0; i < 3; ++i) {
    replies.push_back(Frame(lowertest::kOtherMac, 80 + i, 2 + i));
    recs[i] = p.c.Record(replies.back());
    if (i > 0) recs[i - 1]->pNext = recs[i];
  }
  sent.insert(sent.end(), replies.begin(), replies.end());
  bool again = true;
  p.c.dev->onWireTransmit = [&](const Bytes& f) {
    p.wire.push_back(f);
    if (again) {
      again = false;
      p.c.Write(recs[0], 3);
    }
  };
  p.c.Write(p.c.Record(first));
  EXPECT_EQ(sent, p.wire);
  EXPECT_EQ((std::vector<size_t>{1, 3}), Sizes(p.usb->out));
  EXPECT_EQ(sent, Flatten(p.usb->out));
  // The three records, sent on an idle pipe, are one NTB too.
  for (auto& r : recs) r = p.c.Record(replies[0]);
  recs[0]->pNext = recs[1];
  recs[1]->pNext = recs[2];
  p.c.Write(recs[0], 3);
  EXPECT_EQ((std::vector<size_t>{1, 3, 3}), Sizes(p.usb->out));
}

// The device's side: frames that arrive while an IN NTB crosses the pipe
// wait and fill the next posted read together; one frame at a time each
// fills a read alone at once.
TEST(PipesReceive, WhatArrivesWhileTheInPipeIsBusyIsPacked) {
  Pipes p(Timed());
  for (int i = 0; i < 4; ++i) p.c.Read(p.c.RxDbuf());
  std::vector<Bytes> burst;
  for (int i = 0; i < 6; ++i) {
    burst.push_back(Frame(lowertest::kDeviceMac, 90, static_cast<uint8_t>(i)));
    p.c.dev->ReceiveFromWire(burst.back());
  }
  ASSERT_EQ(1u, p.c.reads.size());
  tavmodel::AdvanceMs(10);
  ASSERT_EQ(2u, p.c.reads.size());
  EXPECT_EQ(1u, p.c.reads[0].nPackets);
  EXPECT_EQ(5u, p.c.reads[1].nPackets);
  EXPECT_EQ((std::vector<size_t>{1, 5}), Sizes(p.usb->in));
  EXPECT_EQ(burst, Flatten(p.usb->in));

  for (int i = 0; i < 2; ++i) {
    p.c.dev->ReceiveFromWire(burst[0]);
    EXPECT_EQ(3u + i, p.c.reads.size());
    tavmodel::AdvanceMs(10);
  }
  EXPECT_EQ((std::vector<size_t>{1, 5, 1, 1}), Sizes(p.usb->in));
  const auto counts = p.c.dev->Pipes();
  EXPECT_EQ(4u, counts.inNtbs);
  EXPECT_EQ(8u, counts.inDatagrams);
}

}  // namespace
