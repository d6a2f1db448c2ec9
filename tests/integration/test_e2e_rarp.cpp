// The driver's own RARP server end to end: a station on the wire asks for
// its address and the adapter answers it, without the OS side seeing the
// request.
#include "host/remote_station.h"
#include "tests/integration/e2e_rig.h"

namespace tavhost {
namespace e2e {
namespace {

const Ipv4 kStationIp = {192, 168, 7, 2};
const Ipv4 kAssigned = {192, 168, 7, 42};

struct RarpCase {
  const char* name;
  bool serverOn;
};

// GoogleTest finds this overload by argument lookup and prints the case name. Without it, a
// failing case would be shown as the raw bytes of the struct.
void PrintTo(const RarpCase& c, std::ostream* os) { *os << c.name; }

class RarpE2eTest : public E2eTest,
                    public ::testing::WithParamInterface<RarpCase> {
 protected:
  // The keywords and the listeners go in between Make and Start, so they are in place before the
  // adapter initializes. The ASSERT inside only leaves this helper, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop the test as well.
  void StartWithStation(bool serverOn) {
    Make();
    if (serverOn) {
      edge().ndis().keywords.SetInteger("EnableDriverRARPServer", 1);
      edge().ndis().keywords.SetHex("DriverRARPIpAddress", IpToU32(kAssigned));
    }
    station_ = std::make_unique<RemoteStation>(kStationMac, kStationIp);
    station_->Attach(edge().wire());
    // The driver's replies reach the wire without a send.
    edge().sender().foreignFrame = [](const Bytes& f) {
      auto eth = ParseEth(f);
      // A frame that does not parse as Ethernet gives false here, so only RARP frames are excused
      // from having a matching send.
      return eth && eth->type == kEtherTypeRarp;
    };
    edge().wire().Listen([this](WireDirection dir, const Bytes& f) {
      if (dir == WireDirection::FromDevice) fromDevice_.push_back(f);
    });
    ASSERT_NO_FATAL_FAILURE(Start());
  }
  void TearDown() override {
    // The edge goes first, while the station attached to its wire and the vector its listener
    // fills still exist.
    edge_.reset();
    station_.reset();
    E2eTest::TearDown();
  }
  std::vector<Bytes> IndicatedOfType(uint16_t type) {
    std::vector<Bytes> out;
    // The size check comes before Get16, which reads bytes 12 and 13. Arrival order is kept, so
    // the result can be compared directly with a list of expected frames.
    for (const Bytes& f : FramesOf(edge().receiver().frames())) {
      if (f.size() >= 14 && Get16(f, 12) == type) out.push_back(f);
    }
    return out;
  }
  std::unique_ptr<RemoteStation> station_;
  std::vector<Bytes> fromDevice_;
};

TEST_P(RarpE2eTest, RequestFromTheWire) {
  const bool on = GetParam().serverOn;
  ASSERT_NO_FATAL_FAILURE(StartWithStation(on));
  const Bytes request = station_->RarpRequest();
  station_->SendRarpRequest();
  edge().Run(20);

  // With the server off the request must go up to the OS side once and unchanged, and the adapter
  // must put nothing on the wire.
  if (!on) {
    EXPECT_TRUE(fromDevice_.empty());
    EXPECT_EQ(station_->RarpAssigned(), std::nullopt);
    EXPECT_EQ(IndicatedOfType(kEtherTypeRarp), std::vector<Bytes>{request});
    return;
  }
  EXPECT_TRUE(IndicatedOfType(kEtherTypeRarp).empty());
  EXPECT_EQ(station_->RarpAssigned(), kAssigned);
  EXPECT_EQ(station_->counters().rarpRepliesSeen, 1u);
  // Both size checks are fatal because the lines after them index into the reply. The RARP body
  // starts after the 14-byte Ethernet header and is 28 bytes long, so it ends at offset 42, where
  // the padding begins.
  ASSERT_EQ(fromDevice_.size(), 1u);
  const Bytes& reply = fromDevice_[0];
  ASSERT_EQ(reply.size(), request.size());
  EXPECT_EQ(GetMac(reply, 0), kStationMac);  // to the requester
  EXPECT_EQ(GetMac(reply, 6), ours());
  EXPECT_EQ(Get16(reply, 12), kEtherTypeRarp);
  EXPECT_EQ(Get16(reply, 14), 1);       // Ethernet
  EXPECT_EQ(Get16(reply, 16), 0x0800);  // IPv4
  EXPECT_EQ(reply[18], 6);
  EXPECT_EQ(reply[19], 4);
  EXPECT_EQ(Get16(reply, 20), kRarpReply);
  EXPECT_EQ(GetMac(reply, 22), ours());
  // The reply names the adapter's MAC as the sender but leaves the sender's IP address zero.
  EXPECT_EQ(GetIp(reply, 28), (Ipv4{0, 0, 0, 0}));
  EXPECT_EQ(GetMac(reply, 32), kStationMac);
  EXPECT_EQ(GetIp(reply, 38), kAssigned);
  EXPECT_EQ(Bytes(reply.begin() + 42, reply.end()),
            Bytes(request.begin() + 42, request.end()));  // padding copied
}

INSTANTIATE_TEST_SUITE_P(Server, RarpE2eTest,
                         ::testing::Values(RarpCase{"On", true},
                                           RarpCase{"Off", false}),
                         [](const ::testing::TestParamInfo<RarpCase>& i) {
                           return std::string(i.param.name);
                         });

// This is a TEST_F on a parameterized fixture, so GetParam is not available and the server is
// switched on explicitly.
TEST_F(RarpE2eTest, OtherFramesStillReachTheOsSideAroundRequests) {
  ASSERT_NO_FATAL_FAILURE(StartWithStation(true));
  std::vector<Bytes> expect;
  for (uint8_t i = 0; i < 3; ++i) {
    expect.push_back(TestFrame(ours(), 100 + i, i));
    edge().wire().SendToDevice(expect.back());
    station_->SendRarpRequest();
    edge().Run(2);
  }
  station_->SendArpRequest({192, 168, 7, 1});  // ARP is not the server's
  edge().Run(20);
  EXPECT_EQ(IndicatedOfType(kTestEtherType), expect);
  EXPECT_TRUE(IndicatedOfType(kEtherTypeRarp).empty());
  // The single ARP request goes up to the OS side. The adapter still sends exactly three frames,
  // one for each RARP request, so the ARP request drew no frame from it.
  EXPECT_EQ(IndicatedOfType(kEtherTypeArp).size(), 1u);
  EXPECT_EQ(station_->counters().rarpRepliesSeen, 3u);
  EXPECT_EQ(fromDevice_.size(), 3u);
}

}  // namespace
}  // namespace e2e
}  // namespace tavhost
