// The device's wire on a real Linux TAP interface, on the real clock: the
// kernel answers the host stack's ARP and echo requests through the driver,
// and a raw ICMP socket pings the host stack from the kernel's side. Each
// test runs in a network namespace of its own, so its TAP, addresses and
// packets never reach the machine's. Skipped where a namespace or a TAP
// cannot be made (no CAP_SYS_ADMIN, no /dev/net/tun, no CAP_NET_ADMIN).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/main_job.h"
#include "host/ndis_edge.h"
#include "host/rarp_client.h"
#include "host/remote_station.h"
#include "host/tap_bridge.h"
#include "lowerdrv/velkcr.h"
#include "platform/model.h"
#include "tests/support/net_namespace.h"

namespace tavhost {
namespace {

using tavtest::InterfaceExists;

// Each test's namespace is its own, so fixed names and addresses are safe.
std::string TapName(const char* tag) { return std::string("tav") + tag; }
Ipv4 TapIp() { return {198, 18, 7, 2}; }
Ipv4 HostIp() { return {198, 18, 7, 1}; }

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
    if (!netns_.Enter(&why)) {
      GTEST_SKIP() << "no network namespace of its own can be made here: "
                   << why;
    }
    if (!TapBridge::CanCreateTap(&why)) {
      GTEST_SKIP() << "no TAP interface can be created here: " << why;
    }
    velkcr::ResetAll();
    tavmodel::SetClockMode(tavmodel::ClockMode::Real);
    ASSERT_TRUE(EnsureDriverLoaded());
    breachesBefore_ = tavmodel::Breaches().size();
  }
  void TearDown() override {
    if (!IsSkipped()) {
      UnloadDriverIfLoaded();
      tavmodel::SetClockMode(tavmodel::ClockMode::Virtual);
      velkcr::ResetAll();
    }
    netns_.Leave();
  }
  std::vector<tavmodel::Breach> NewBreaches() const {
    auto all = tavmodel::Breaches();
    return {all.begin() + std::min(breachesBefore_, all.size()), all.end()};
  }
  tavtest::PrivateNetNamespace netns_;
  size_t breachesBefore_ = 0;
};

// The adapter running with its wire on a TAP, the host stack above it;
// `configure` sets the keywords before it initializes.
struct TapRig {
  explicit TapRig(const std::string& name,
                  const std::function<void(NdisEdge&)>& configure = {}) {
    if (configure) configure(edge);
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
    EXPECT_FALSE(netns_.ExistsAtHome(name));  // only in the test's namespace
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

// A RARP client on the kernel's side of the wire, asking from a raw socket
// on the TAP for the TAP's own MAC, gets the driver's RARP server's answer;
// the request never reaches the host stack above the adapter.
TEST_F(TapTest, ARarpClientOnTheTapGetsTheDriversAnswer) {
  const Ipv4 kAssigned = {198, 18, 7, 42};
  const std::string name = TapName("r");
  TapRig r(name, [&](NdisEdge& e) {
    e.ndis().keywords.SetInteger("EnableDriverRARPServer", 1);
    e.ndis().keywords.SetHex("DriverRARPIpAddress", IpToU32(kAssigned));
    // The server's replies reach the wire without a send.
    e.sender().foreignFrame = [](const Bytes& f) {
      auto eth = ParseEth(f);
      return eth && eth->type == kEtherTypeRarp;
    };
  });
  ASSERT_TRUE(r.opened) << r.bridge.error();
  ASSERT_EQ(r.initStatus, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(r.filterStatus, NDIS_STATUS_SUCCESS);
  std::string why;
  auto reply = AskRarp(name, 5000, &why);
  if (!reply && why.find("CAP_NET_RAW") != std::string::npos) {
    GTEST_SKIP() << why;
  }
  ASSERT_TRUE(reply.has_value()) << (why.empty() ? "no answer" : why);
  auto tapMac = r.bridge.mac();
  ASSERT_TRUE(tapMac.has_value());
  Mac adapterMac;
  const auto& g = r.edge.ndis().general;
  std::copy(g.CurrentMacAddress, g.CurrentMacAddress + 6, adapterMac.begin());
  EXPECT_EQ(reply->assigned(), kAssigned);
  EXPECT_EQ(reply->from, adapterMac);
  EXPECT_EQ(reply->body.sha, adapterMac);
  EXPECT_EQ(reply->body.tha, *tapMac);
  for (const ReceivedFrame& f : r.edge.receiver().frames()) {
    auto eth = ParseEth(f.bytes);
    EXPECT_FALSE(eth && eth->type == kEtherTypeRarp)
        << "the host stack was given " << DescribeFrame(f.bytes);
  }
  r.bridge.Close();
  r.edge.Halt();
  EXPECT_TRUE(r.edge.ndis().CheckClean("tap rarp"));
  EXPECT_TRUE(NewBreaches().empty());
}

TEST_F(TapTest, MainJobAsksRarpOnTheTap) {
  UnloadDriverIfLoaded();  // the job loads and unloads it itself
  const std::string name = TapName("q");
  std::ostringstream out, err;
  const int rc = MainJobCommand(
      {"--tap", name + "," + IpText(TapIp()) + "/24", "--rarp", "--pings", "1"},
      out, err);
  const std::string o = out.str();
  if (o.find("CAP_NET_RAW") != std::string::npos) GTEST_SKIP() << o;
  EXPECT_EQ(rc, 0) << o << err.str();
  EXPECT_NE(o.find("DriverRARPIpAddress=0xC6120702"), std::string::npos) << o;
  EXPECT_NE(o.find(" asked, driver answered " + IpText(TapIp())),
            std::string::npos)
      << o;
  EXPECT_NE(o.find("verdict: clean"), std::string::npos) << o;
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

// How the run below fails once its TAP is up inside its namespace.
enum class Failure { Assertion, Abort, Kill };

const char kReportFdEnv[] = "TAVONDIS_NETNS_REPORT_FD";
const char kGoFdEnv[] = "TAVONDIS_NETNS_GO_FD";
const char kFailureEnv[] = "TAVONDIS_NETNS_FAILURE";
const char kFailingRun[] = "TapTest.DISABLED_FailingRunWithTheTapUp";

// Run only by NothingIsLeftBehindByAFailingRun, as a process of its own: it
// brings the adapter up on a TAP in its namespace, reports where it is,
// waits for the word and then fails as it is told.
TEST_F(TapTest, DISABLED_FailingRunWithTheTapUp) {
  const char* report = std::getenv(kReportFdEnv);
  const char* go = std::getenv(kGoFdEnv);
  const char* how = std::getenv(kFailureEnv);
  ASSERT_TRUE(report && go && how) << "run by NothingIsLeftBehind only";
  const std::string name = TapName("f");
  TapRig r(name);
  ASSERT_TRUE(r.opened) << r.bridge.error();
  ASSERT_EQ(r.initStatus, NDIS_STATUS_SUCCESS);
  const std::string line = std::to_string(netns_.inode()) + " " +
                           std::to_string(netns_.cookie()) + " " + name + "\n";
  ASSERT_EQ(::write(std::atoi(report), line.data(), line.size()),
            static_cast<ssize_t>(line.size()));
  char word = 0;
  ASSERT_EQ(::read(std::atoi(go), &word, 1), 1);  // killed here for Kill
  if (std::string(how) == "abort") {
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    std::abort();
  }
  FAIL() << "failing on purpose with the TAP up";
}

struct FailureCase {
  const char* name;
  Failure failure;
};

class TapLeftoverTest : public ::testing::TestWithParam<FailureCase> {};

// A run that fails with its TAP up, by a failed assertion, an abort or
// SIGKILL, leaves no interface and no namespace: the namespace has no name,
// so it goes with the last task in it.
TEST_P(TapLeftoverTest, NothingIsLeftBehindByAFailingRun) {
  {
    tavtest::PrivateNetNamespace probe;
    std::string why;
    if (!probe.Enter(&why)) {
      GTEST_SKIP() << "no network namespace of its own can be made here: "
                   << why;
    }
    if (!TapBridge::CanCreateTap(&why)) {
      GTEST_SKIP() << "no TAP interface can be created here: " << why;
    }
  }
  int report[2], go[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(go, O_CLOEXEC), 0);
  char outPath[] = "/tmp/tavondis_leftover_XXXXXX";
  const int outFd = ::mkstemp(outPath);
  ASSERT_GE(outFd, 0);
  ::unlink(outPath);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  posix_spawn_file_actions_adddup2(&fa, outFd, 2);
  posix_spawn_file_actions_adddup2(&fa, report[1], 3);
  posix_spawn_file_actions_adddup2(&fa, go[0], 4);
  std::string filter = std::string("--gtest_filter=") + kFailingRun;
  std::vector<std::string> argv = {"/proc/self/exe", filter,
                                   "--gtest_also_run_disabled_tests"};
  std::vector<std::string> env = {
      std::string(kReportFdEnv) + "=3", std::string(kGoFdEnv) + "=4",
      std::string(kFailureEnv) + "=" +
          (GetParam().failure == Failure::Abort ? "abort" : "assert")};
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  for (auto& e : env) ev.push_back(e.data());
  av.push_back(nullptr);
  ev.push_back(nullptr);
  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(report[1]);
  ::close(go[0]);
  ASSERT_EQ(spawned, 0) << std::strerror(spawned);
  auto childOutput = [outFd] {
    std::string text;
    char buf[4096];
    ssize_t n;
    ::lseek(outFd, 0, SEEK_SET);
    while ((n = ::read(outFd, buf, sizeof(buf))) > 0) text.append(buf, n);
    return text;
  };

  // Blocks until the child has its TAP up; end of file if it died first.
  std::string line;
  char c;
  while (::read(report[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(report[0]);
  std::istringstream fields(line);
  uint64_t inode = 0, cookie = 0;
  std::string name;
  fields >> inode >> cookie >> name;
  if (inode == 0) {
    ::close(go[1]);
    ::waitpid(pid, nullptr, 0);
    FAIL() << "the run never had its TAP up:\n" << childOutput();
  }

  // While it runs: its TAP is in its namespace, the namespace is alive and
  // the TAP is nowhere in the machine's own.
  EXPECT_TRUE(tavtest::NetNamespaceAlive(inode, cookie));
  EXPECT_FALSE(InterfaceExists(name));
  {
    const std::string nsPath = "/proc/" + std::to_string(pid) + "/ns/net";
    const int nsFd = ::open(nsPath.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(nsFd, 0) << nsPath;
    bool there = false;
    std::thread([&] {
      if (::setns(nsFd, CLONE_NEWNET) == 0) there = InterfaceExists(name);
    }).join();
    ::close(nsFd);
    EXPECT_TRUE(there) << name << " not in the run's namespace";
  }

  if (GetParam().failure == Failure::Kill) {
    ::kill(pid, SIGKILL);
  } else {
    const char word = 1;
    EXPECT_EQ(::write(go[1], &word, 1), 1);
  }
  ::close(go[1]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  const std::string output = childOutput();
  ::close(outFd);
  switch (GetParam().failure) {
    case Failure::Assertion:
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0) << output;
      EXPECT_NE(output.find("failing on purpose"), std::string::npos) << output;
      break;
    case Failure::Abort:
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT) << output;
      break;
    case Failure::Kill:
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << output;
      break;
  }
  EXPECT_FALSE(tavtest::NetNamespaceAlive(inode, cookie))
      << "net:[" << inode << "] outlived its run";
  EXPECT_FALSE(InterfaceExists(name));
}

INSTANTIATE_TEST_SUITE_P(Failures, TapLeftoverTest,
                         ::testing::Values(FailureCase{"Assertion",
                                                       Failure::Assertion},
                                           FailureCase{"Abort", Failure::Abort},
                                           FailureCase{"Kill", Failure::Kill}),
                         [](const ::testing::TestParamInfo<FailureCase>& i) {
                           return std::string(i.param.name);
                         });

}  // namespace
}  // namespace tavhost
