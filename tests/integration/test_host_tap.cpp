// The device's wire on a real Linux TAP interface, on the real clock: the
// kernel answers the host stack's ARP and echo requests through the driver,
// and a raw ICMP socket pings the host stack from the kernel's side. Skipped
// where a TAP cannot be made (no /dev/net/tun, no CAP_NET_ADMIN).
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>

#include "host/main_job.h"
#include "host/ndis_edge.h"
#include "host/remote_station.h"
#include "host/tap_bridge.h"
#include "lowerdrv/velkcr.h"
#include "platform/model.h"

namespace tavhost {
namespace {

// A name and subnet of this process's own, so parallel runs do not meet.
std::string TapName(const char* tag) {
  return std::string("tav") + tag + std::to_string(::getpid() % 100000);
}
Ipv4 TapIp() {
  return {198, 18, static_cast<uint8_t>(::getpid() % 250 + 1), 2};
}
Ipv4 HostIp() {
  return {198, 18, static_cast<uint8_t>(::getpid() % 250 + 1), 1};
}

bool InterfaceExists(const std::string& name) {
  return ::if_nametoindex(name.c_str()) != 0;
}

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i + 1 < n; i += 2) s += (p[i] << 8) | p[i + 1];
  if (n & 1) s += p[n - 1] << 8;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s);
}

// One echo request from the kernel's side to `to`; true when the matching
// reply comes back within timeoutMs.
bool KernelPing(const Ipv4& to, uint16_t id, uint16_t seq, int timeoutMs) {
  int s = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (s < 0) return false;
  uint8_t req[8 + 32] = {8,
                         0,
                         0,
                         0,
                         static_cast<uint8_t>(id >> 8),
                         static_cast<uint8_t>(id),
                         static_cast<uint8_t>(seq >> 8),
                         static_cast<uint8_t>(seq)};
  for (size_t i = 8; i < sizeof(req); ++i) req[i] = static_cast<uint8_t>(i);
  uint16_t c = Checksum(req, sizeof(req));
  req[2] = static_cast<uint8_t>(c >> 8);
  req[3] = static_cast<uint8_t>(c);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  std::memcpy(&dst.sin_addr, to.data(), 4);
  bool ok = false;
  if (::sendto(s, req, sizeof(req), 0, reinterpret_cast<sockaddr*>(&dst),
               sizeof(dst)) == static_cast<ssize_t>(sizeof(req))) {
    const auto end =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!ok && std::chrono::steady_clock::now() < end) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[2048];
      ssize_t n = ::recv(s, buf, sizeof(buf), 0);
      if (n < 20) continue;
      const size_t ihl = (buf[0] & 0x0F) * 4u;
      if (static_cast<size_t>(n) < ihl + sizeof(req)) continue;
      const uint8_t* icmp = buf + ihl;
      ok = std::memcmp(buf + 12, to.data(), 4) == 0 && icmp[0] == 0 &&
           icmp[4] == req[4] && icmp[5] == req[5] && icmp[6] == req[6] &&
           icmp[7] == req[7] &&
           std::memcmp(icmp + 8, req + 8, sizeof(req) - 8) == 0;
    }
  }
  ::close(s);
  return ok;
}

class TapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!TapBridge::CanCreateTap(&why)) {
      GTEST_SKIP() << "no TAP interface can be created here: " << why;
    }
    velkcr::ResetAll();
    tavmodel::SetClockMode(tavmodel::ClockMode::Real);
    ASSERT_TRUE(EnsureDriverLoaded());
    breachesBefore_ = tavmodel::Breaches().size();
  }
  void TearDown() override {
    if (IsSkipped()) return;
    UnloadDriverIfLoaded();
    tavmodel::SetClockMode(tavmodel::ClockMode::Virtual);
    velkcr::ResetAll();
  }
  std::vector<tavmodel::Breach> NewBreaches() const {
    auto all = tavmodel::Breaches();
    return {all.begin() + std::min(breachesBefore_, all.size()), all.end()};
  }
  size_t breachesBefore_ = 0;
};

// The adapter running with its wire on a TAP, the host stack above it.
struct TapRig {
  explicit TapRig(const std::string& name) {
    TapConfig cfg;
    cfg.name = name;
    cfg.address = TapIp();
    cfg.prefix = 24;
    opened = bridge.Open(cfg);
    if (!opened) return;
    bridge.Attach(edge.wire());
    initStatus = edge.Initialize();
    if (initStatus != NDIS_STATUS_SUCCESS) return;
    Mac mac;
    const auto& g = edge.ndis().general;
    std::copy(g.CurrentMacAddress, g.CurrentMacAddress + 6, mac.begin());
    stack = std::make_unique<HostStack>(edge.sender(), mac, HostIp());
    edge.receiver().onFrame = [this](const Bytes& f) { stack->OnFrame(f); };
    edge.device().LinkUp(100000000, 100000000);
    edge.Run(50);
    filterStatus = edge.oids().SetPacketFilter(NDIS_PACKET_TYPE_DIRECTED |
                                               NDIS_PACKET_TYPE_BROADCAST);
  }
  NdisEdge edge;
  TapBridge bridge;
  std::unique_ptr<HostStack> stack;
  bool opened = false;
  NDIS_STATUS initStatus = NDIS_STATUS_FAILURE;
  NDIS_STATUS filterStatus = NDIS_STATUS_FAILURE;
};

TEST_F(TapTest, KernelAnswersEveryEchoThroughTheAdapter) {
  const std::string name = TapName("e");
  {
    TapRig r(name);
    ASSERT_TRUE(r.opened) << r.bridge.error();
    EXPECT_EQ(r.bridge.name(), name);
    EXPECT_TRUE(InterfaceExists(name));
    ASSERT_EQ(r.initStatus, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(r.filterStatus, NDIS_STATUS_SUCCESS);
    const int kPings = 5;
    for (uint16_t seq = 1; seq <= kPings; ++seq) {
      HostStack::PingResult p = r.stack->Ping(TapIp(), seq, 56, 5000);
      EXPECT_TRUE(p.answered) << "echo " << seq << " unanswered";
      EXPECT_TRUE(p.checksumsOk) << "echo " << seq;
    }
    // The kernel's MAC answered the ARP: the kernel, not a model, replied.
    auto tapMac = r.bridge.mac();
    ASSERT_TRUE(tapMac.has_value());
    auto learnt = r.stack->Resolve(TapIp(), 0);
    ASSERT_TRUE(learnt.has_value());
    EXPECT_EQ(*learnt, *tapMac);

    r.bridge.Close();
    EXPECT_FALSE(InterfaceExists(name));  // not persistent: gone with the fd
    TapBridge::Counters c = r.bridge.counters();
    // An ARP request and the echo requests went out, the answers came in.
    EXPECT_GE(c.framesToTap, static_cast<uint64_t>(kPings + 1));
    EXPECT_GE(c.framesFromTap, static_cast<uint64_t>(kPings + 1));
    EXPECT_EQ(c.writeErrors, 0u);
    EXPECT_EQ(c.readErrors, 0u);
    Sender::Stats s = r.edge.sender().stats();
    EXPECT_EQ(s.byStatus[NDIS_STATUS_SUCCESS], s.nblsSubmitted);
    EXPECT_EQ(s.wireFrames, s.nblsSubmitted);
    r.edge.Halt();
    EXPECT_EQ(r.edge.ndis().state.load(), tavmodel::Adapter::State::Halted);
    EXPECT_EQ(r.edge.device().PostedReads(), 0u);
    EXPECT_TRUE(r.edge.ndis().CheckClean("tap"));
  }
  UnloadDriverIfLoaded();
  EXPECT_FALSE(InterfaceExists(name));
  auto b = NewBreaches();
  EXPECT_TRUE(b.empty()) << b.size() << " breach(es), first: ["
                         << (b.empty() ? "" : b[0].rule) << "] "
                         << (b.empty() ? "" : b[0].message);
}

TEST_F(TapTest, KernelPingsTheHostStackThroughTheAdapter) {
  const std::string name = TapName("k");
  TapRig r(name);
  ASSERT_TRUE(r.opened) << r.bridge.error();
  ASSERT_EQ(r.initStatus, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(r.filterStatus, NDIS_STATUS_SUCCESS);
  int probe = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (probe < 0) GTEST_SKIP() << "no raw ICMP socket: " << std::strerror(errno);
  ::close(probe);
  for (uint16_t seq = 1; seq <= 3; ++seq) {
    EXPECT_TRUE(KernelPing(HostIp(), 0x7AB0, seq, 5000)) << "seq " << seq;
  }
  EXPECT_EQ(r.stack->echoAnswered(), 3u);
  EXPECT_GE(r.stack->arpAnswered(), 1u);  // the kernel resolved it first
  r.bridge.Close();
  r.edge.Halt();
  EXPECT_TRUE(r.edge.ndis().CheckClean("tap"));
  EXPECT_FALSE(InterfaceExists(name));
  EXPECT_TRUE(NewBreaches().empty());
}

TEST_F(TapTest, MainJobPingsTheKernelOnTheTap) {
  UnloadDriverIfLoaded();  // the job loads and unloads it itself
  const std::string name = TapName("j");
  const std::string tapArg = name + "," + IpText(TapIp()) + "/24";
  std::ostringstream out, err;
  EXPECT_EQ(MainJobCommand({"--tap", tapArg, "--pings", "2"}, out, err), 0)
      << out.str() << err.str();
  const std::string o = out.str();
  EXPECT_NE(o.find("real clock"), std::string::npos) << o;
  EXPECT_NE(o.find("try `ping " + IpText(HostIp()) + "` or `tcpdump -i " +
                   name + "`"),
            std::string::npos)
      << o;
  EXPECT_NE(o.find("pings " + IpText(HostIp()) + " -> " + IpText(TapIp())),
            std::string::npos)
      << o;
  EXPECT_NE(o.find("2/2 answered"), std::string::npos) << o;
  EXPECT_NE(o.find("restart: NDIS_STATUS_SUCCESS (0x00000000); ping answered"),
            std::string::npos)
      << o;
  EXPECT_NE(o.find("after the reset: ping answered"), std::string::npos) << o;
  EXPECT_NE(o.find("verdict: clean"), std::string::npos) << o;
  EXPECT_EQ(o.find("remote station:"), std::string::npos) << o;
  EXPECT_FALSE(InterfaceExists(name));
  EXPECT_FALSE(tavmodel::DriverLoaded());
  // The job leaves the clock as it found it.
  EXPECT_EQ(tavmodel::GetClockMode(), tavmodel::ClockMode::Virtual);
  tavmodel::SetClockMode(tavmodel::ClockMode::Real);
}

// Needs no privilege: the refusal comes before /dev/net/tun is opened.
TEST(TapBridgeClockTest, RefusedOnTheVirtualClock) {
  ASSERT_EQ(tavmodel::GetClockMode(), tavmodel::ClockMode::Virtual);
  TapBridge b;
  TapConfig cfg;
  cfg.name = TapName("v");
  cfg.address = TapIp();
  EXPECT_FALSE(b.Open(cfg));
  EXPECT_NE(b.error().find("needs the real clock"), std::string::npos)
      << b.error();
  EXPECT_FALSE(b.IsOpen());
  EXPECT_FALSE(InterfaceExists(cfg.name));
  b.Close();  // harmless when never opened
}

}  // namespace
}  // namespace tavhost
