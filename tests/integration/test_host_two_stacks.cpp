// Two Linux network stacks through the driver: the adapter's OS side on one
// TAP in the test's own namespace, the device's wire on another TAP in a
// second namespace of the test's, on the real clock. TCP and UDP over IPv4
// and IPv6 cross both ways, IP fragments too, datagrams keep their order
// through both bridges, and the OS side's carrier follows a cable pull. Skipped
// where a namespace or a TAP cannot be made (no /dev/net/tun, no root).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/ipv6.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <thread>

#include "host/job/report.h"
#include "host/main_job.h"
#include "host/tap_bridge.h"
#include "lowerdrv/velkcr.h"
#include "platform/model.h"
#include "tests/support/net_namespace.h"

namespace tavhost {
namespace {

// One address family's pair of addresses: the OS side's TAP and the wire's.
struct Net {
  int family;
  const char* os;
  const char* wire;
  const char* name;
};
const Net kIpv4{AF_INET, "10.77.0.1", "10.77.0.2", "IPv4"};
const Net kIpv6{AF_INET6, "fd77::1", "fd77::2", "IPv6"};
constexpr int kWaitMs = 20000;  // a loaded machine's worst, not a verdict

// A second namespace of the test's, held by an fd.
class SecondNamespace {
 public:
  bool Make(std::string* why) {
    std::thread t([&] {
      tavtest::PrivateNetNamespace ns;
      if (!ns.Enter(why)) return;
      fd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    });
    t.join();
    return fd_ >= 0;
  }
  ~SecondNamespace() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }
  // Runs fn on a thread inside the namespace.
  std::thread Run(std::function<void()> fn) const {
    return std::thread([this, fn] {
      if (::setns(fd_, CLONE_NEWNET) == 0) fn();
    });
  }

 private:
  int fd_ = -1;
};

bool Running(const char* ifname) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  bool up =
      ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags & IFF_RUNNING);
  ::close(s);
  return up;
}

struct SockAddr {
  sockaddr_storage ss{};
  socklen_t len = 0;
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&ss); }
};

SockAddr Addr(int family, const char* ip, uint16_t port) {
  SockAddr a;
  if (family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, ip, &s6->sin6_addr);
    a.len = sizeof(sockaddr_in6);
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&a.ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &s4->sin_addr);
    a.len = sizeof(sockaddr_in);
  }
  return a;
}

int Socket(int family, int type, const char* bindIp, uint16_t port) {
  int s = ::socket(family, type | SOCK_CLOEXEC, 0);
  timeval tv{kWaitMs / 1000, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  SockAddr a = Addr(family, bindIp, port);
  if (::bind(s, a.get(), a.len) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Gives the calling thread's interface `ifname` the IPv6 address ip/64 with
// duplicate address detection off, and waits until the address can be bound
// (no longer tentative). False with `why`.
bool AddIpv6(const char* ifname, const char* ip, std::string* why) {
  std::ofstream(std::string("/proc/sys/net/ipv6/conf/") + ifname +
                "/accept_dad")
      << "0\n";
  int s = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    *why = std::string("no IPv6 socket: ") + std::strerror(errno);
    return false;
  }
  in6_ifreq r{};
  ::inet_pton(AF_INET6, ip, &r.ifr6_addr);
  r.ifr6_prefixlen = 64;
  r.ifr6_ifindex = static_cast<int>(::if_nametoindex(ifname));
  const bool added = ::ioctl(s, SIOCSIFADDR, &r) == 0;
  if (!added) {
    *why = std::string("SIOCSIFADDR ") + ip + " on " + ifname + ": " +
           std::strerror(errno);
  }
  ::close(s);
  for (int i = 0; added && i < kWaitMs; ++i) {
    int b = Socket(AF_INET6, SOCK_DGRAM, ip, 0);
    if (b >= 0) {
      ::close(b);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (added) *why = std::string(ip) + " stayed tentative on " + ifname;
  return false;
}

// A TCP connection from `fromIp` to ip:port, or -1. A first attempt can fail
// with no fault of the driver's: neighbour discovery gives up after three
// unanswered solicitations, and the kernel then fails the connect with
// EHOSTUNREACH. So it tries again, a fresh resolution each time, up to
// kWaitMs.
int Connect(int family, const char* fromIp, const char* ip, uint16_t port) {
  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  SockAddr to = Addr(family, ip, port);
  for (;;) {
    int s = Socket(family, SOCK_STREAM, fromIp, 0);
    if (s >= 0 && ::connect(s, to.get(), to.len) == 0) return s;
    if (s >= 0) ::close(s);
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Sends `bytes` of a counting pattern over TCP from one side to a listener
// on the other; the receiving side checks every byte. Returns bytes received
// intact.
size_t TcpTransfer(const SecondNamespace& wire, const Net& net, bool osSends,
                   size_t bytes) {
  const char* listenIp = osSends ? net.wire : net.os;
  const char* connectFrom = osSends ? net.os : net.wire;
  std::atomic<int> listener{-1};
  std::atomic<bool> ready{false};
  size_t got = 0;
  auto serve = [&] {
    int l = Socket(net.family, SOCK_STREAM, listenIp, 5201);
    listener = l;
    ::listen(l, 1);
    ready = true;
    int c = ::accept(l, nullptr, nullptr);
    uint8_t buf[65536];
    for (;;) {
      ssize_t n = ::recv(c, buf, sizeof(buf), 0);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != static_cast<uint8_t>((got + i) * 7)) return;
      }
      got += static_cast<size_t>(n);
    }
    ::close(c);
    ::close(l);
  };
  auto send = [&] {
    while (!ready) std::this_thread::yield();
    int s = Connect(net.family, connectFrom, listenIp, 5201);
    if (s >= 0) {
      std::vector<uint8_t> data(bytes);
      for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 7);
      size_t off = 0;
      while (off < bytes) {
        ssize_t n = ::send(s, data.data() + off, bytes - off, MSG_NOSIGNAL);
        if (n <= 0) break;
        off += static_cast<size_t>(n);
      }
    }
    ::close(s);
  };
  std::thread a = osSends ? wire.Run(serve) : std::thread(serve);
  std::thread b = osSends ? std::thread(send) : wire.Run(send);
  b.join();
  a.join();
  return got;
}

// Datagrams of `size` bytes numbered 0..count-1 in windows of `window` (but
// the first, which goes alone): each window is sent at once and received
// before the next. Every byte after the number follows a pattern of the
// number, checked on receipt. Returns the numbers of the datagrams received
// intact, in the order received.
std::vector<uint32_t> UdpInOrder(const SecondNamespace& wire, const Net& net,
                                 bool osSends, uint32_t count, uint32_t window,
                                 size_t size = 1200) {
  const char* rxIp = osSends ? net.wire : net.os;
  const char* txIp = osSends ? net.os : net.wire;
  auto fill = [](uint8_t* buf, size_t n, uint32_t v) {
    std::memcpy(buf, &v, 4);
    for (size_t i = 4; i < n; ++i) buf[i] = static_cast<uint8_t>(v + i * 13);
  };
  std::vector<uint32_t> seen;
  std::atomic<bool> ready{false};
  std::atomic<uint32_t> received{0};
  auto rx = [&] {
    int s = Socket(net.family, SOCK_DGRAM, rxIp, 5202);
    int big = 4 << 20;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    ready = true;
    std::vector<uint8_t> buf(size + 1), want(size);
    while (seen.size() < count) {
      ssize_t n = ::recv(s, buf.data(), buf.size(), 0);
      if (n < 4) break;  // timed out: something is missing
      uint32_t v;
      std::memcpy(&v, buf.data(), 4);
      fill(want.data(), size, v);
      if (static_cast<size_t>(n) != size ||
          std::memcmp(buf.data(), want.data(), size) != 0) {
        break;  // damaged or cut short
      }
      seen.push_back(v);
      ++received;
    }
    ::close(s);
  };
  auto tx = [&] {
    while (!ready) std::this_thread::yield();
    int s = Socket(net.family, SOCK_DGRAM, txIp, 0);
    SockAddr to = Addr(net.family, rxIp, 5202);
    std::vector<uint8_t> buf(size);
    for (uint32_t i = 0; i < count; ++i) {
      fill(buf.data(), size, i);
      ::sendto(s, buf.data(), size, 0, to.get(), to.len);
      // The first datagram goes alone: while the sender's kernel is still
      // resolving the neighbour it queues the datagrams, and once the answer
      // comes one sent meanwhile can overtake those it is flushing.
      if (i == 0 || (i + 1) % window == 0) {
        for (int w = 0; w < kWaitMs && received < i + 1; ++w) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    }
    ::close(s);
  };
  std::thread a = osSends ? wire.Run(rx) : std::thread(rx);
  std::thread b = osSends ? std::thread(tx) : wire.Run(tx);
  b.join();
  a.join();
  return seen;
}

class TwoStacksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!netns_.Enter(&why) || !wire_.Make(&why)) {
      GTEST_SKIP() << "no network namespace of its own can be made here: "
                   << why;
    }
    if (!TapBridge::CanCreateTap(&why)) {
      GTEST_SKIP() << "no TAP interface can be created here: " << why;
    }
    velkcr::ResetAll();
  }
  void TearDown() override {
    // A test that stopped at a fatal failure still has the job running: it
    // ends here, and its report shows what it saw.
    if (job_.joinable()) Stop();
    if (HasFailure()) std::cerr << text_.str();
    velkcr::ResetAll();
    netns_.Leave();
  }
  // Starts the job with both TAPs; it runs until Stop.
  void Start(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--upper-tap", "tavos0,10.77.0.1/24"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    ASSERT_TRUE(ParseMainJobArgs(args, &opt_, &error)) << error;
    // Nothing here may depend on the machine's speed: a send is late only
    // past NDIS's own 30 s, not the job's 2 s for a person watching, and the
    // memory bound (checked only after 20 s, which these runs reach only on
    // a loaded machine) is the benchmarks' to check, not these tests'.
    opt_.sendLateMs = 30000;
    opt_.rssGrowthMb = 0;
    job_ = std::thread([this] { rc_ = RunMainJob(opt_, text_, &report_); });
    for (int i = 0; i < kWaitMs && !Running("tavos0"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  void Stop() {
    StopMainJobTraffic();
    job_.join();
  }
  tavtest::PrivateNetNamespace netns_;
  SecondNamespace wire_;
  MainJobOptions opt_;
  std::ostringstream text_;
  JobReport report_;
  int rc_ = -1;
  std::thread job_;
};

TEST_F(TwoStacksTest, TcpAndUdpCrossTheDriverBothWaysInOrder) {
  Start({"--tap", "tavw0,10.77.0.2/24", "--tap-netns", wire_.path()});
  ASSERT_TRUE(Running("tavos0")) << text_.str();
  struct Way {
    bool osSends;
    const char* name;
  };
  for (Way w : {Way{true, "OS side to wire"}, Way{false, "wire to OS side"}}) {
    EXPECT_EQ(TcpTransfer(wire_, kIpv4, w.osSends, 2 << 20), size_t{2} << 20)
        << w.name;
    std::vector<uint32_t> seen = UdpInOrder(wire_, kIpv4, w.osSends, 4096, 64);
    ASSERT_EQ(seen.size(), 4096u) << w.name;
    for (uint32_t i = 0; i < seen.size(); ++i) {
      ASSERT_EQ(seen[i], i) << w.name << ": datagram out of order";
    }
  }
  Stop();
  EXPECT_EQ(rc_, 0) << text_.str();
  ASSERT_TRUE(report_.traffic && report_.counts);
  const TrafficRecord& t = *report_.traffic;
  EXPECT_GT(t.bytesOsToWire, 2u << 20);
  EXPECT_GT(t.bytesWireToOs, 2u << 20);
  EXPECT_EQ(t.tapWriteErrors, 0u);
  EXPECT_EQ(t.sendsFailed, 0u);
  EXPECT_GT(t.deepestSendQueue, 0u);
  EXPECT_GT(t.longestSendUs, 0u);
  // Every frame the OS side sent reached the wire byte for byte.
  EXPECT_EQ(report_.counts->wireMatched, report_.counts->nblsSubmitted);
  EXPECT_TRUE(report_.breaches.empty());
}

// IPv6 needs neighbour discovery through the driver: solicitations go to
// multicast groups the adapter's receive filter must let through. The wire
// speaks first, so its solicitation, not one the OS side sent, finds the OS
// side. Datagrams larger than the MTU cross as IP fragments, each reassembled
// byte for byte.
TEST_F(TwoStacksTest, Ipv6AndFragmentsCrossTheDriverBothWays) {
  if (::access("/proc/net/if_inet6", F_OK) != 0) {
    GTEST_SKIP() << "no IPv6 in this kernel";
  }
  Start({"--tap", "tavw0,10.77.0.2/24", "--tap-netns", wire_.path()});
  ASSERT_TRUE(Running("tavos0")) << text_.str();
  std::string why;
  ASSERT_TRUE(AddIpv6("tavos0", kIpv6.os, &why)) << why;
  bool wireAdded = false;
  wire_
      .Run([&] {
        for (int i = 0; i < kWaitMs && !Running("tavw0"); ++i) {
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        wireAdded = AddIpv6("tavw0", kIpv6.wire, &why);
      })
      .join();
  ASSERT_TRUE(wireAdded) << why;

  struct Case {
    const Net& net;
    bool tcp;
    size_t size;  // TCP: bytes in all; UDP: bytes a datagram
    uint32_t count, window;
  };
  const Case cases[] = {
      {kIpv6, true, 1 << 20, 0, 0},
      {kIpv6, false, 1200, 1024, 64},
      {kIpv4, false, 4000, 256, 16},  // three fragments each
      {kIpv6, false, 4000, 256, 16},
      {kIpv4, false, 65000, 16, 1},  // the largest, 45 fragments
  };
  for (bool osSends : {false, true}) {
    for (const Case& c : cases) {
      std::ostringstream name;
      name << c.net.name << (c.tcp ? " TCP " : " UDP ") << c.size
           << (osSends ? " bytes, OS side to wire" : " bytes, wire to OS side");
      if (c.tcp) {
        EXPECT_EQ(TcpTransfer(wire_, c.net, osSends, c.size), c.size)
            << name.str();
        continue;
      }
      std::vector<uint32_t> seen =
          UdpInOrder(wire_, c.net, osSends, c.count, c.window, c.size);
      ASSERT_EQ(seen.size(), c.count) << name.str();
      for (uint32_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i], i) << name.str() << ": datagram out of order";
      }
    }
  }
  Stop();
  EXPECT_EQ(rc_, 0) << text_.str();
  ASSERT_TRUE(report_.traffic && report_.counts);
  const TrafficRecord& t = *report_.traffic;
  // 65000-byte datagrams only cross as fragments: 16 of them are 720 frames.
  EXPECT_GT(t.framesOsToWire, 720u);
  EXPECT_GT(t.framesWireToOs, 720u);
  EXPECT_EQ(t.tapWriteErrors, 0u);
  EXPECT_EQ(t.sendsFailed, 0u);
  EXPECT_EQ(report_.counts->wireMatched, report_.counts->nblsSubmitted);
  EXPECT_TRUE(report_.breaches.empty());
}

// A pause, a reset and a cable pull, scheduled during one traffic stage
// while UDP streams run both ways: each event shows its gap (the pause's
// and the pull's at least their 500 ms), the pause the sends NDIS refused,
// traffic comes back after each, and every frame the OS side sent with
// success reached the wire byte for byte and in order.
TEST_F(TwoStacksTest, EventsUnderTrafficShowTheirGapsRefusalsAndAnExactWire) {
  // One round of the schedule: how many events would fit in a fixed time
  // depends on how fast each runs.
  Start({"--tap", "tavw0,10.77.0.2/24", "--tap-netns", wire_.path(), "--stages",
         "traffic", "--schedule", "pause,reset,cable-pull", "--schedule-every",
         "2", "--schedule-rounds", "1"});
  ASSERT_TRUE(Running("tavos0")) << text_.str();
  std::atomic<bool> stop{false};
  auto stream = [&stop](const char* from, const char* to) {
    int s = Socket(AF_INET, SOCK_DGRAM, from, 0);
    SockAddr a = Addr(AF_INET, to, 5300);
    std::vector<uint8_t> buf(200, 0x5A);
    while (!stop) {
      ::sendto(s, buf.data(), buf.size(), 0, a.get(), a.len);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::close(s);
  };
  auto sink = [&stop](const char* at) {
    int s = Socket(AF_INET, SOCK_DGRAM, at, 5300);
    timeval tv{0, 100000};
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::vector<uint8_t> buf(2048);
    while (!stop) (void)::recv(s, buf.data(), buf.size(), 0);
    ::close(s);
  };
  std::vector<std::thread> t;
  t.push_back(wire_.Run([&] { sink(kIpv4.wire); }));
  t.emplace_back([&] { sink(kIpv4.os); });
  t.emplace_back([&] { stream(kIpv4.os, kIpv4.wire); });
  t.push_back(wire_.Run([&] { stream(kIpv4.wire, kIpv4.os); }));
  job_.join();
  stop = true;
  for (std::thread& x : t) x.join();

  EXPECT_EQ(rc_, 0) << text_.str();
  ASSERT_EQ(report_.events.size(), 3u) << text_.str();
  const char* names[] = {"pause", "reset", "cable-pull"};
  for (size_t i = 0; i < 3; ++i) {
    const EventRecord& e = report_.events[i];
    EXPECT_EQ(e.name, names[i]);
    EXPECT_TRUE(e.ok) << e.name << ": " << e.outcome;
    // Traffic came back well before the settling time was over.
    EXPECT_LT(e.gapOsToWireMs + 100, e.spanMs) << e.name;
    EXPECT_LT(e.gapWireToOsMs + 100, e.spanMs) << e.name;
  }
  // With the cable in, nothing is lost.
  EXPECT_EQ(report_.events[0].lostOsToWire, 0u);
  EXPECT_EQ(report_.events[1].lostOsToWire, 0u);
  const EventRecord& pause = report_.events[0];
  EXPECT_GE(pause.gapOsToWireMs, 500u);
  EXPECT_GT(pause.refusedOsToWire, 0u);
  uint64_t refusedPaused = 0;
  for (const auto& [s, n] : pause.completedByStatus) {
    if (s == NDIS_STATUS_PAUSED) refusedPaused = n;
  }
  EXPECT_EQ(refusedPaused, pause.refusedOsToWire);
  EXPECT_GE(report_.events[2].gapOsToWireMs, 500u);
  // The exact wire check: every list that came back with success had its
  // frame on the wire, but for those the driver dropped with the cable out
  // (as a NIC does), and nothing else came from the OS side.
  ASSERT_TRUE(report_.counts);
  EXPECT_TRUE(report_.breaches.empty());
  uint64_t succeeded = 0;
  for (const auto& [s, n] : report_.counts->completedByStatus) {
    if (s == NDIS_STATUS_SUCCESS) succeeded = n;
  }
  EXPECT_GT(succeeded, 1000u);
  EXPECT_EQ(report_.counts->wireMatched + report_.events[2].lostOsToWire,
            succeeded);
  EXPECT_FALSE(report_.intervals.empty());
}

TEST_F(TwoStacksTest, CarrierFollowsACablePull) {
  // The simulated station at the far end: only the OS side is a TAP.
  Start({"--stages", "oids,cable-pull,statistics", "--traffic-seconds", "0"});
  job_.join();
  EXPECT_EQ(rc_, 0) << text_.str();
  ASSERT_TRUE(report_.upper);
  const std::vector<CarrierChange>& c = report_.upper->carrier;
  // Up, the pull, back, and off as the job tells the OS side's clients the
  // link is going before the interface goes.
  ASSERT_EQ(c.size(), 4u) << text_.str();
  const bool want[] = {true, false, true, false};
  for (size_t i = 0; i < c.size(); ++i) {
    EXPECT_EQ(c[i].on, want[i]) << i;
    EXPECT_TRUE(c[i].applied) << "TUNSETCARRIER, change " << i;
  }
}

}  // namespace
}  // namespace tavhost
