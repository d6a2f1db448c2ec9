// The driver's 1 ms heartbeat on the virtual clock: one receive-timer tick,
// and with it one deferred-work pass, per millisecond while frames flow both
// ways, and every frame arriving intact and in order.
#include "driver/frame/adapter.h"
#include "platform/model.h"
#include "tests/integration/e2e_rig.h"

namespace tavhost {
namespace e2e {
namespace {

class TimingE2eTest : public E2eTest {
 protected:
  PADAPTER adapter() { return static_cast<PADAPTER>(edge().context()); }
};

TEST_F(TimingE2eTest, OneTickPerMillisecondWhileTrafficFlowsBothWays) {
  ASSERT_NO_FATAL_FAILURE(Start());
  uint8_t tag = 0;
  for (uint64_t n : {1u, 2u, 10u, 250u, 1000u}) {
    SCOPED_TRACE(::testing::Message() << "Run(" << n << ")");
    edge().receiver().Clear();
    const Sender::Stats sentBefore = edge().sender().stats();
    // In every millisecond of the run a frame arrives from the wire (at
    // 0.3 ms) and one is sent through the adapter (at 0.7 ms).
    std::vector<Bytes> arriving, sending;
    for (uint64_t k = 0; k < n; ++k) {
      arriving.push_back(TestFrame(ours(), 60 + (k * 13) % 1455, tag++));
      sending.push_back(
          TestFrame(kStationMac, 60 + (k * 29) % 1455, tag++, ours()));
    }
    NdisEdge* e = &edge();
    for (uint64_t k = 0; k < n; ++k) {
      tavmodel::ScheduleAfterUs(
          k * 1000 + 300, [e, f = arriving[k]] { e->wire().SendToDevice(f); });
      tavmodel::ScheduleAfterUs(k * 1000 + 700, [e, f = sending[k]] {
        e->sender().SendFrames({f}, DISPATCH_LEVEL);
      });
    }

    const ULONG ticksBefore = adapter()->RxPendCounter;
    const uint64_t wireBefore = edge().wire().FramesFromDevice();
    edge().Run(n);
    EXPECT_EQ(adapter()->RxPendCounter - ticksBefore, n);
    EXPECT_GT(edge().receiver().FrameCount(), 0u);
    EXPECT_GT(edge().wire().FramesFromDevice(), wireBefore);

    edge().Run(20);  // the last frames of the run settle
    EXPECT_EQ(FramesOf(edge().receiver().frames()), arriving);
    const Sender::Stats s = edge().sender().stats();
    EXPECT_EQ(s.nblsSubmitted - sentBefore.nblsSubmitted, n);
    EXPECT_EQ(s.nblsCompleted, s.nblsSubmitted);
    EXPECT_EQ(s.wireFrames - sentBefore.wireFrames, n);
    EXPECT_EQ(s.byStatus.at(NDIS_STATUS_SUCCESS), s.nblsSubmitted);
  }
  EXPECT_TRUE(edge().sender().VerifyWire());  // byte for byte, in order
}

TEST_F(TimingE2eTest, IdleAdapterStillTicksOncePerMillisecond) {
  ASSERT_NO_FATAL_FAILURE(Start());
  for (uint64_t n : {1u, 7u, 500u}) {
    const ULONG before = adapter()->RxPendCounter;
    edge().Run(n);
    EXPECT_EQ(adapter()->RxPendCounter - before, n) << "Run(" << n << ")";
  }
}

// Answers from the far end turn around within the ticks: every frame the
// adapter sends is answered by the wire at once, and the answers reach the
// OS side in the order of the sends.
TEST_F(TimingE2eTest, EchoedFramesComeBackInOrderWithinTheTicks) {
  ASSERT_NO_FATAL_FAILURE(Start());
  NdisEdge* e = &edge();
  const Mac us = ours();
  edge().wire().Listen([e, us](WireDirection dir, const Bytes& f) {
    if (dir != WireDirection::FromDevice) return;
    Bytes back = f;
    std::copy(us.begin(), us.end(), back.begin());
    std::copy(kStationMac.begin(), kStationMac.end(), back.begin() + 6);
    tavmodel::ScheduleAfterUs(100, [e, back] { e->wire().SendToDevice(back); });
  });
  std::vector<Bytes> expect;
  const ULONG before = static_cast<PADAPTER>(e->context())->RxPendCounter;
  for (uint8_t i = 0; i < 100; ++i) {
    Bytes f = TestFrame(kStationMac, 60 + i * 9, i, ours());
    Bytes back = f;
    std::copy(ours().begin(), ours().end(), back.begin());
    std::copy(kStationMac.begin(), kStationMac.end(), back.begin() + 6);
    expect.push_back(back);
    edge().sender().SendFrames({f}, i % 2 ? DISPATCH_LEVEL : PASSIVE_LEVEL);
    edge().Run(2);
  }
  EXPECT_EQ(static_cast<PADAPTER>(e->context())->RxPendCounter - before, 200u);
  edge().Run(10);
  EXPECT_EQ(FramesOf(edge().receiver().frames()), expect);
}

}  // namespace
}  // namespace e2e
}  // namespace tavhost
