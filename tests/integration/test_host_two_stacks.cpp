// Two Linux network stacks through the driver: the adapter's OS side on one
// TAP in the test's own namespace, the device's wire on another TAP in a
// second namespace of the test's, on the real clock. TCP and UDP cross both
// ways, datagrams keep their order through both bridges, and the OS side's
// carrier follows a cable pull. Skipped where a namespace or a TAP cannot be
// made (no /dev/net/tun, no root).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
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

const char kOsIp[] = "10.77.0.1";
const char kWireIp[] = "10.77.0.2";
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

sockaddr_in Addr(const char* ip, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  return a;
}

int Socket(int type, const char* bindIp, uint16_t port) {
  int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  timeval tv{kWaitMs / 1000, 0};
  ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  int one = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in a = Addr(bindIp, port);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Sends `bytes` of a counting pattern over TCP from `fromIp` to a listener
// at `toIp`; the receiving side checks every byte. Returns bytes received
// intact.
size_t TcpTransfer(const SecondNamespace& wire, bool osSends, size_t bytes) {
  const char* listenIp = osSends ? kWireIp : kOsIp;
  const char* connectFrom = osSends ? kOsIp : kWireIp;
  std::atomic<int> listener{-1};
  std::atomic<bool> ready{false};
  size_t got = 0;
  auto serve = [&] {
    int l = Socket(SOCK_STREAM, listenIp, 5201);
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
    int s = Socket(SOCK_STREAM, connectFrom, 0);
    sockaddr_in to = Addr(listenIp, 5201);
    if (::connect(s, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0) {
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

// Datagrams numbered 0..count-1 in windows of `window`: each window is sent
// at once and received before the next. Returns the numbers as received.
std::vector<uint32_t> UdpInOrder(const SecondNamespace& wire, bool osSends,
                                 uint32_t count, uint32_t window) {
  const char* rxIp = osSends ? kWireIp : kOsIp;
  const char* txIp = osSends ? kOsIp : kWireIp;
  std::vector<uint32_t> seen;
  std::atomic<bool> ready{false};
  std::atomic<uint32_t> received{0};
  auto rx = [&] {
    int s = Socket(SOCK_DGRAM, rxIp, 5202);
    int big = 4 << 20;
    ::setsockopt(s, SOL_SOCKET, SO_RCVBUF, &big, sizeof(big));
    ready = true;
    uint8_t buf[2048];
    while (seen.size() < count) {
      ssize_t n = ::recv(s, buf, sizeof(buf), 0);
      if (n < 4) break;  // timed out: something is missing
      uint32_t v;
      std::memcpy(&v, buf, 4);
      seen.push_back(v);
      ++received;
    }
    ::close(s);
  };
  auto tx = [&] {
    while (!ready) std::this_thread::yield();
    int s = Socket(SOCK_DGRAM, txIp, 0);
    sockaddr_in to = Addr(rxIp, 5202);
    uint8_t buf[1200] = {};
    for (uint32_t i = 0; i < count; ++i) {
      std::memcpy(buf, &i, 4);
      ::sendto(s, buf, sizeof(buf), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof(to));
      if ((i + 1) % window == 0) {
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
    velkcr::ResetAll();
    netns_.Leave();
  }
  // Starts the job with both TAPs; it runs until Stop.
  void Start(const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"--upper-tap", "tavos0,10.77.0.1/24"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    ASSERT_TRUE(ParseMainJobArgs(args, &opt_, &error)) << error;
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
    EXPECT_EQ(TcpTransfer(wire_, w.osSends, 2 << 20), size_t{2} << 20)
        << w.name;
    std::vector<uint32_t> seen = UdpInOrder(wire_, w.osSends, 4096, 64);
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

TEST_F(TwoStacksTest, CarrierFollowsACablePull) {
  // The simulated station at the far end: only the OS side is a TAP.
  Start({"--stages", "oids,cable-pull,statistics", "--traffic-seconds", "0"});
  job_.join();
  EXPECT_EQ(rc_, 0) << text_.str();
  ASSERT_TRUE(report_.upper);
  const std::vector<CarrierChange>& c = report_.upper->carrier;
  ASSERT_EQ(c.size(), 3u) << text_.str();
  const bool want[] = {true, false, true};
  for (size_t i = 0; i < c.size(); ++i) {
    EXPECT_EQ(c[i].on, want[i]) << i;
    EXPECT_TRUE(c[i].applied) << "TUNSETCARRIER, change " << i;
  }
}

}  // namespace
}  // namespace tavhost
