// The driver end to end through the OS side on the virtual clock: the real
// driver, the velkcr device model and its wire, NDIS's checks from host/.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "host/ndis_edge.h"
#include "host/remote_station.h"

namespace tavhost {
namespace {

// Two rigs can share this host address, because each host stack sends through its own adapter and
// each station hangs on its own wire.
const Ipv4 kHostIp = {192, 168, 7, 1};
const Ipv4 kStationIp = {192, 168, 7, 2};
const Mac kStationMac = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x02};

// One adapter with a station on its wire and a host stack above it.
struct Rig {
  explicit Rig(EdgeConfig cfg = {}, const Ipv4& stationIp = kStationIp,
               const Mac& stationMac = kStationMac)
      : edge(cfg), station(stationMac, stationIp) {
    station.Attach(edge.wire());
  }
  // The order matters. The current MAC can be read only once Initialize has succeeded, the stack
  // needs that MAC, and onFrame needs the stack, so the link comes up last, when a received frame
  // has somewhere to go. The 20 ms run then lets the link change settle. A failed Initialize
  // returns early, with no stack and the link not raised.
  NDIS_STATUS Start() {
    NDIS_STATUS s = edge.Initialize();
    if (s != NDIS_STATUS_SUCCESS) return s;
    Mac mac;
    const auto& g = edge.ndis().general;
    std::copy(g.CurrentMacAddress, g.CurrentMacAddress + 6, mac.begin());
    stack = std::make_unique<HostStack>(edge.sender(), mac, kHostIp);
    // The callback captures this, so a Rig must stay at one address for as long as frames can
    // arrive.
    edge.receiver().onFrame = [this](const Bytes& f) { stack->OnFrame(f); };
    edge.device().LinkUp(100000000, 100000000);
    edge.Run(20);
    return s;
  }
  // Needs a successful Start first, because the stack pointer is null until then. The first ping
  // to an address also costs an ARP exchange, which shows up in the frame counts of the tests.
  bool Ping(uint16_t seq, const Ipv4& to = kStationIp) {
    return stack->Ping(to, seq).answered;
  }
  NdisEdge edge;
  RemoteStation station;
  std::unique_ptr<HostStack> stack;
};

class HostRoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velkcr::ResetAll();
    ASSERT_TRUE(EnsureDriverLoaded());
  }
  // Adapters go first, while the driver they run on is still loaded; the device model is reset
  // last, when nothing uses it any more.
  void TearDown() override {
    rigs.clear();  // halts what still runs
    UnloadDriverIfLoaded();
    velkcr::ResetAll();
  }
  // The vector holds pointers, so a returned reference stays good while later calls add more rigs.
  // It ends with rigs.clear().
  Rig& Add(EdgeConfig cfg = {}, const Ipv4& ip = kStationIp,
           const Mac& mac = kStationMac) {
    rigs.push_back(std::make_unique<Rig>(cfg, ip, mac));
    return *rigs.back();
  }
  std::vector<std::unique_ptr<Rig>> rigs;
};

TEST_F(HostRoadTest, InitializePingHaltLeavesNothingBehind) {
  Rig& r = Add();
  ASSERT_EQ(r.Start(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.edge.ndis().state.load(), tavmodel::Adapter::State::Running);
  for (uint16_t i = 1; i <= 3; ++i) EXPECT_TRUE(r.Ping(i)) << "ping " << i;
  r.edge.Halt();
  EXPECT_EQ(r.edge.ndis().state.load(), tavmodel::Adapter::State::Halted);
  Sender::Stats s = r.edge.sender().stats();
  EXPECT_EQ(s.nblsSubmitted, 4u);  // ARP + 3 echo requests
  EXPECT_EQ(s.byStatus[NDIS_STATUS_SUCCESS], 4u);
  EXPECT_EQ(s.wireFrames, 4u);
  // Replies mirror the sends: one ARP reply and three echo replies make 4.
  EXPECT_EQ(r.edge.receiver().FrameCount(), 4u);
  EXPECT_EQ(r.station.counters().echoAnswered, 3u);
  EXPECT_EQ(r.edge.device().PostedReads(), 0u);
  EXPECT_TRUE(r.edge.ndis().CheckClean("test"));
  // Unloading here rather than leaving it to TearDown lets the test check that the driver can go
  // once its adapter has halted.
  UnloadDriverIfLoaded();
  EXPECT_FALSE(tavmodel::DriverLoaded());
}

// The station does not hear the first ARP requests: the host stack asks
// again each second, so a ping with time for it still resolves; one with
// less time gives up when its time is out.
TEST_F(HostRoadTest, UnansweredArpRequestsAreAskedAgainWhileThePingHasTime) {
  struct Case {
    uint64_t unheard;
    uint64_t timeoutMs;
    bool answered;
    uint64_t asked;  // ARP requests that reached the station
  };
  // Requests go out at about 0, 1000 and 2000 ms. With 2 unheard and 3000 ms, the third is
  // answered in time, so 3 were asked. With 3 unheard, time runs out before a fourth. With 1
  // unheard and 1000 ms, time is up before a second request can help, so only 1 counts.
  const Case cases[] = {{0, 1000, true, 1},
                        {1, 3000, true, 2},
                        {2, 3000, true, 3},
                        {1, 1000, false, 1},
                        {3, 3000, false, 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.unheard) + " unheard, " +
                 std::to_string(c.timeoutMs) + " ms");
    Rig& r = Add();
    r.station.unheardArpRequests = c.unheard;
    ASSERT_EQ(r.Start(), NDIS_STATUS_SUCCESS);
    const uint64_t start = tavmodel::NowMs();
    EXPECT_EQ(r.stack->Ping(kStationIp, 1, 56, c.timeoutMs).answered,
              c.answered);
    const RemoteStation::Counters k = r.station.counters();
    // Each request that reaches the station is either ignored or answered, so the two counters
    // together give the number asked.
    EXPECT_EQ(k.arpUnheard + k.arpAnswered, c.asked);
    if (!c.answered) {
      EXPECT_GE(tavmodel::NowMs() - start, c.timeoutMs);
    }
    r.edge.Halt();
    // Every case gets a fresh adapter and station. The reference r dangles after this line, so
    // checks on the rig belong above it.
    rigs.clear();
  }
}

TEST_F(HostRoadTest, HostStackAnswersTheStationsArpThroughTheAdapter) {
  Rig& r = Add();
  ASSERT_EQ(r.Start(), NDIS_STATUS_SUCCESS);
  r.station.SendArpRequest(kHostIp);
  // The request climbs the receive path and the reply goes down the send path, so the station
  // learns the address only if both directions work. It must be the address the adapter reports as
  // current.
  ASSERT_TRUE(
      RunUntil([&] { return r.station.Neighbour(kHostIp).has_value(); }, 100));
  EXPECT_EQ(r.station.Neighbour(kHostIp), r.edge.oids().CurrentAddress());
  EXPECT_EQ(r.stack->arpAnswered(), 1u);
}

TEST_F(HostRoadTest, OidAnswersDescribeTheDevice) {
  Rig& r = Add();
  ASSERT_EQ(r.Start(), NDIS_STATUS_SUCCESS);
  const WDM_DEVICE_INFO& info = r.edge.device().Config().info;
  Mac devMac;
  std::copy(info.PermanentAddress, info.PermanentAddress + 6, devMac.begin());
  OidRequester& o = r.edge.oids();
  EXPECT_EQ(o.PermanentAddress(), devMac);
  EXPECT_EQ(o.CurrentAddress(), devMac);
  // The value is 100000 x 100 = 10000000 bit/s. It follows the keyword, not the 100000000 that
  // Start passes to LinkUp, which would read 1000000 in these units.
  EXPECT_EQ(o.LinkSpeed(), 100000u);  // ConnectionSpeed default, 100 bit/s
  EXPECT_EQ(o.MediaConnectStatus(), ULONG{MediaConnectStateConnected});
  auto list = o.SupportedList();
  ASSERT_TRUE(list);
  EXPECT_NE(std::find(list->begin(), list->end(), ULONG{OID_GEN_STATISTICS}),
            list->end());
  ASSERT_TRUE(r.Ping(1));
  r.edge.Run(5);
  auto st = o.Statistics();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
  // Lower bounds, so further traffic does not break the test. The single ping needs an ARP request
  // sent as broadcast and an echo request sent as unicast, and both replies come back as unicast.
  EXPECT_GE(st->ifHCInUcastPkts, 2u);  // ARP and echo replies
  EXPECT_GE(st->ifHCOutUcastPkts, 1u);
  EXPECT_GE(st->ifHCOutBroadcastPkts, 1u);  // the ARP request
}

TEST_F(HostRoadTest, RandomSendLayoutsReachTheWireByteForByte) {
  Rig& r = Add();
  ASSERT_EQ(r.Start(), NDIS_STATUS_SUCCESS);
  RandomLayoutOptions opt;
  // Lists can carry several frames, so list counts and frame counts differ and are checked
  // separately below.
  opt.maxNbsPerList = 3;
  opt.cancelIdShare = 0.2;
  RandomLayout layout(2026, opt);
  size_t frames = 0;
  // The generator's seed is fixed, so a failing layout comes back on the next run.
  for (int round = 0; round < 40; ++round) {
    std::vector<Bytes> batch;
    for (int i = 0; i < 5; ++i) {
      // The remainder runs from 0 to 1500, giving lengths from 14, a bare Ethernet header, to
      // 1514, a full frame without its checksum.
      size_t n = 14 + layout.rng()() % (1514 - 14 + 1);
      Bytes f = layout.RandomFrame(n);
      f[0] = 0x02;  // unicast destination, not the station's
      batch.push_back(std::move(f));
    }
    frames += batch.size();
    // Alternate rounds send at PASSIVE_LEVEL and DISPATCH_LEVEL, as a miniport must accept sends
    // at either.
    r.edge.sender().Send(layout.Lists(batch),
                         round % 2 ? DISPATCH_LEVEL : PASSIVE_LEVEL);
    r.edge.Run(2);
  }
  r.edge.Run(50);
  Sender::Stats s = r.edge.sender().stats();
  EXPECT_EQ(s.nblsCompleted, s.nblsSubmitted);
  EXPECT_EQ(s.byStatus[NDIS_STATUS_SUCCESS], s.nblsSubmitted);
  EXPECT_EQ(s.wireFrames, frames);
  r.edge.Halt();  // VerifyWire: every frame arrived, in order
}

TEST_F(HostRoadTest, ZeroLengthNetBuffersNeverReachTheWire) {
  Rig& r = Add();
  ASSERT_EQ(r.Start(), NDIS_STATUS_SUCCESS);
  // One list holds a 60-byte frame, an empty buffer and a 70-byte frame. The empty one must be
  // skipped without holding up the list's completion or the frame behind it, so 2 frames reach the
  // wire.
  NblSpec spec = SimpleNbl({Bytes(60, 0x02)});
  spec.nbs.push_back(SimpleNb({}));
  spec.nbs.push_back(SplitNb(Bytes(70, 0x04), {0, 14, 0}, 8));
  PNET_BUFFER_LIST nbl = r.edge.sender().Send({spec});
  r.edge.Run(5);
  EXPECT_TRUE(r.edge.sender().IsCompleted(nbl));
  EXPECT_EQ(r.edge.sender().stats().wireFrames, 2u);
}

TEST_F(HostRoadTest, CancelledQueuedSendsComeBackAborted) {
  Rig& r = Add();
  // One transmit buffer: the first list goes out, the second found no
  // buffer and waits first in line (it is the list in progress, which a
  // cancel leaves alone), the others wait queued behind it.
  r.edge.ndis().keywords.SetInteger("NumTxTransportBuffers", 1);
  ASSERT_EQ(r.Start(), NDIS_STATUS_SUCCESS);
  // Held writes keep the only transmit buffer busy until ReleaseHeld, which leaves the later lists
  // waiting when the cancel arrives.
  r.edge.device().write.mode = velkcr::Completion::Held;
  PVOID keep = reinterpret_cast<PVOID>(0x11);
  PVOID drop = reinterpret_cast<PVOID>(0x22);
  // Lists 2 and 4 carry the cancelled id and must come back aborted. Lists 0, 1 and 3 must still
  // be sent.
  const std::vector<PVOID> ids = {keep, keep, drop, keep, drop};
  std::vector<NblSpec> specs;
  for (PVOID id : ids) {
    specs.push_back(SimpleNbl({Bytes(60, 0x02)}));
    specs.back().cancelId = id;
  }
  // The miniport owns the lists' links once they are sent.
  PNET_BUFFER_LIST head = r.edge.builder().BuildChain(specs);
  std::vector<PNET_BUFFER_LIST> lists;
  for (PNET_BUFFER_LIST n = head; n; n = n->Next) lists.push_back(n);
  r.edge.sender().SendChain(head);
  r.edge.sender().CancelSends(drop);
  r.edge.Run(2);
  // One release is not enough: it frees the single buffer, the next waiting list takes it, and
  // that write is held in turn. The loop ends when nothing is held.
  while (r.edge.device().HeldCount() > 0) {
    r.edge.device().ReleaseHeld();
    r.edge.Run(5);
  }
  for (size_t i = 0; i < lists.size(); ++i) {
    EXPECT_EQ(r.edge.sender().StatusOf(lists[i]),
              ids[i] == drop ? NDIS_STATUS_SEND_ABORTED : NDIS_STATUS_SUCCESS)
        << "list " << i;
  }
  // Equal frames: the three kept lists account for the three on the wire.
  EXPECT_EQ(r.edge.wire().FramesFromDevice(), 3u);
  r.edge.Halt();
}

TEST_F(HostRoadTest, PausedAdapterRefusesSendsAndIndicatesNothing) {
  Rig& r = Add();
  ASSERT_EQ(r.Start(), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(r.Ping(1));
  EXPECT_EQ(r.edge.Pause(), NDIS_STATUS_SUCCESS);
  // Taken after the pause, so the frames of the first ping are already counted and any increase
  // means an indication while paused.
  const uint64_t before = r.edge.receiver().FrameCount();
  PNET_BUFFER_LIST nbl = r.edge.sender().SendFrames({Bytes(60, 0x02)});
  // No Run comes between the send and this check, so the refusal must complete the list within the
  // send call itself.
  EXPECT_EQ(r.edge.sender().StatusOf(nbl), NDIS_STATUS_PAUSED);
  r.station.SendArpRequest(kHostIp);
  r.edge.Run(20);
  EXPECT_EQ(r.edge.receiver().FrameCount(), before);
  EXPECT_EQ(r.edge.Restart(), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(r.Ping(2));
}

TEST_F(HostRoadTest, ResetCompletesOnceAndRestoresAddressing) {
  Rig& r = Add();
  ASSERT_EQ(r.Start(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(r.edge.oids().SetPacketFilter(NDIS_PACKET_TYPE_DIRECTED |
                                          NDIS_PACKET_TYPE_BROADCAST),
            NDIS_STATUS_SUCCESS);
  // Read after the filter is set, so the one extra request expected below is the filter being set
  // again. No multicast list was set here that would need a request too.
  const uint64_t requests = r.edge.oids().RequestCount();
  NdisEdge::ResetOutcome out = r.edge.Reset();
  EXPECT_EQ(out.returned, NDIS_STATUS_PENDING);
  ASSERT_TRUE(out.completed);
  EXPECT_EQ(out.completion, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(out.addressingReset);
  EXPECT_EQ(r.edge.ResetCompletions(), 1u);
  EXPECT_EQ(r.edge.oids().RequestCount(), requests + 1);  // filter set again
  EXPECT_TRUE(r.Ping(1));
}

TEST_F(HostRoadTest, SecondCompletionOfASendIsCaught) {
  Rig& r = Add();
  ASSERT_EQ(r.Start(), NDIS_STATUS_SUCCESS);
  PNET_BUFFER_LIST nbl = r.edge.sender().SendFrames({Bytes(60, 0x02)});
  r.edge.Run(5);
  ASSERT_TRUE(r.edge.sender().IsCompleted(nbl));
  // The first completion is confirmed before this point. The test then completes the same list
  // again in the driver's place, and the expectation must already exist to count that breach.
  tavmodel::ExpectBreach twice("send.completed_twice");
  NdisMSendNetBufferListsComplete(r.edge.ndis().Handle(), nbl, 0);
  EXPECT_EQ(twice.count(), 1);
}

class SurpriseRemovalTest
    : public HostRoadTest,
      public ::testing::WithParamInterface<NdisEdge::RemovalOrder> {};

TEST_P(SurpriseRemovalTest, HaltAfterUnplugIsClean) {
  Rig& r = Add();
  ASSERT_EQ(r.Start(), NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(r.Ping(1));
  // Removal takes the adapter all the way to Halted, so no Halt call follows. No send may be left
  // outstanding, whichever of the three orders is used.
  r.edge.SurpriseRemove(GetParam());
  EXPECT_EQ(r.edge.ndis().state.load(), tavmodel::Adapter::State::Halted);
  EXPECT_EQ(r.edge.sender().Outstanding(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Orders, SurpriseRemovalTest,
    ::testing::Values(NdisEdge::RemovalOrder::LowerRemovedFirst,
                      NdisEdge::RemovalOrder::LowerNotifyFirst,
                      NdisEdge::RemovalOrder::NdisEventFirst));

TEST_F(HostRoadTest, SendsAfterSurpriseRemovalAreNotAccepted) {
  Rig& r = Add();
  ASSERT_EQ(r.Start(), NDIS_STATUS_SUCCESS);
  // Only the event is delivered, and the device is still plugged in. The refusal below therefore
  // comes from the driver having been told of the removal, not from a failed write.
  r.edge.PnPEvent(NdisDevicePnPEventSurpriseRemoved);
  PNET_BUFFER_LIST nbl = r.edge.sender().SendFrames({Bytes(60, 0x02)});
  r.edge.Run(5);
  EXPECT_EQ(r.edge.sender().StatusOf(nbl), NDIS_STATUS_NOT_ACCEPTED);
  r.edge.device().Unplug();
  r.edge.Run(5);
  r.edge.Halt();
}

TEST_F(HostRoadTest, TwoAdaptersAtOnceKeepTheirTrafficApart) {
  EdgeConfig a, b;
  a.name = "tav0";
  b.name = "tav1";
  // The devices need different MAC addresses; the check on r1's current address shows that this
  // one was not taken from the first adapter.
  b.device.info.PermanentAddress[5] = 0x02;
  Rig& r0 = Add(a);
  Rig& r1 = Add(b, {192, 168, 7, 3}, {0x02, 0x00, 0x5E, 0x10, 0x00, 0x03});
  ASSERT_EQ(r0.Start(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(r1.Start(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r1.edge.oids().CurrentAddress()->at(5), 0x02);
  EXPECT_TRUE(r0.Ping(1));
  EXPECT_TRUE(r1.Ping(1, {192, 168, 7, 3}));
  EXPECT_TRUE(r0.Ping(2));
  EXPECT_EQ(r0.station.counters().echoAnswered, 2u);
  EXPECT_EQ(r1.station.counters().echoAnswered, 1u);
  r0.edge.Halt();
  // The second adapter must keep working after the first has halted, although both share one
  // loaded driver.
  EXPECT_TRUE(r1.Ping(2, {192, 168, 7, 3}));
  r1.edge.Halt();
}

TEST_F(HostRoadTest, KeywordsReachTheDriver) {
  Rig& r = Add();
  tavmodel::KeywordStore kw;
  kw.SetInteger("ConnectionSpeed", 1000000000);
  kw.SetInteger("InitiallyConnected", 0);
  kw.SetNetworkAddress({0x02, 0x50, 0xC2, 0x00, 0x00, 0x42});
  // Initialize is called directly because Start passes no keywords and raises the link, which
  // would hide InitiallyConnected = 0. No host stack exists here, so Ping cannot be used.
  ASSERT_EQ(r.edge.Initialize(kw), NDIS_STATUS_SUCCESS);
  // 1000000000 bit/s in units of 100 bit/s is 10000000.
  EXPECT_EQ(r.edge.oids().LinkSpeed(), 10000000u);
  EXPECT_EQ(r.edge.oids().MediaConnectStatus(),
            ULONG{MediaConnectStateDisconnected});
  EXPECT_EQ(r.edge.oids().CurrentAddress(),
            (Mac{0x02, 0x50, 0xC2, 0x00, 0x00, 0x42}));
  // The address must reach the device as well as the OID answer, or the two would disagree about
  // which frames are ours.
  EXPECT_EQ(r.edge.device().CurrentAddress(),
            (std::array<uint8_t, 6>{0x02, 0x50, 0xC2, 0x00, 0x00, 0x42}));
}

TEST_F(HostRoadTest, FailedInitializationLeavesNothingBehind) {
  EdgeConfig cfg;
  cfg.device.refuseTable = true;  // no usable WdmSwitch
  Rig& r = Add(cfg);
  // Any failure status will do; what matters is that the adapter ends as Failed and is not counted
  // as running.
  EXPECT_NE(r.edge.Initialize(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(r.edge.ndis().state.load(), tavmodel::Adapter::State::Failed);
  EXPECT_FALSE(r.edge.running());
}

}  // namespace
}  // namespace tavhost
