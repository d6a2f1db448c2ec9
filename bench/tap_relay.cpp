// A bare user-space relay between two TAP interfaces, the anchor the job's
// two-stack throughput is measured against: one thread each way, one read
// and one write per frame, nothing else.
//
//   tav_tap_relay NAME_A NAME_B
//
// Creates both TAPs (IFF_TAP | IFF_NO_PI), prints "ready" once they exist,
// and relays until SIGINT or SIGTERM. Moving an interface to another network
// namespace (ip link set NAME netns NS) keeps it working here. Needs root
// or CAP_NET_ADMIN.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

namespace {

int OpenTap(const char* name) {
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return -1;
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof(ifr));
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

// Frames from one TAP to the other until a read or write fails for good.
void Relay(int from, int to) {
  static thread_local unsigned char frame[65536];
  for (;;) {
    const ssize_t n = ::read(from, frame, sizeof frame);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    // A write refused (the other side not up yet, a full queue) drops the
    // frame, as a wire would.
    (void)!::write(to, frame, static_cast<size_t>(n));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s NAME_A NAME_B\n", argv[0]);
    return 2;
  }
  const int a = OpenTap(argv[1]);
  const int b = a < 0 ? -1 : OpenTap(argv[2]);
  if (a < 0 || b < 0) {
    std::fprintf(stderr, "tav_tap_relay: cannot create the TAPs: %s\n",
                 std::strerror(errno));
    return 1;
  }
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // the relay threads inherit it
  std::thread ab(Relay, a, b);
  std::thread ba(Relay, b, a);
  ab.detach();
  ba.detach();
  std::printf("ready\n");
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  // The interfaces go with the descriptors at exit.
  return 0;
}
