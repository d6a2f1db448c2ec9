/*
 * Carries Ethernet frames between a Wire and a Linux TAP interface and parses the option text that
 * names the interface. Open creates and configures the interface, Attach then connects both
 * directions, and Close ends them. Device frames are written to the TAP straight from a wire
 * listener, while a reader thread polls the TAP and passes batches through an ordered feed to the
 * device. The listener holds only a weak reference to the shared State, so it can outlast the
 * bridge. Where both locks are needed, mu is taken before fdMu.
 */
#include "host/tap_bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "host/wire.h"
#include "platform/model.h"

namespace tavhost {

namespace {

const char kTunPath[] = "/dev/net/tun";
// Frames the reader takes from the TAP at one wake-up, at most.
constexpr size_t kReadBatch = 64;

std::string ErrnoText(int err) {
  return std::string(std::strerror(err)) + " (errno " + std::to_string(err) +
         ")";
}

// What a failed open or ioctl usually means here.
std::string Hint(int err) {
  // Each text brings its own leading "; " because Fail and CanCreateTap append it straight after
  // the errno text; an errno with no hint adds nothing.
  switch (err) {
    case ENOENT:
    case ENODEV:
    case ENXIO:
      return "; the kernel has no TUN/TAP support here (load the tun module, "
             "or give the container /dev/net/tun)";
    case EPERM:
    case EACCES:
      return "; creating and configuring a TAP needs root or CAP_NET_ADMIN";
    case EBUSY:
      return "; the interface is in use by another process";
    default:
      return "";
  }
}

// Opens /dev/net/tun and makes the TAP; returns the fd or -1 with `step` and
// errno set.
int OpenTap(const std::string& wanted, std::string* actual, std::string* step) {
  int fd = ::open(kTunPath, O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    *step = std::string("cannot open ") + kTunPath;
    return -1;
  }
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof(ifr));
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  // The zeroed struct and the limit of IFNAMSIZ - 1 keep the name terminated. An empty name lets
  // the kernel choose one, and TUNSETIFF writes the name in use back into ifr, which is why the
  // caller gets it from there.
  std::strncpy(ifr.ifr_name, wanted.c_str(), IFNAMSIZ - 1);
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    // close may overwrite errno, and the callers build their message from it, so it is saved and
    // put back.
    int e = errno;
    ::close(fd);
    errno = e;
    *step =
        "TUNSETIFF " + (wanted.empty() ? std::string("(any tapN)") : wanted);
    return -1;
  }
  *actual = ifr.ifr_name;
  return fd;
}

// Serves both SIOCSIFADDR and SIOCSIFNETMASK, since the address and the mask travel in the same
// place of the ifreq; `host` is in host byte order.
bool SetAddr(int sock, const char* ifname, unsigned long req, uint32_t host) {
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof(ifr));
  std::strncpy(ifr.ifr_name, ifname, IFNAMSIZ - 1);
  struct sockaddr_in sin;
  std::memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(host);
  std::memcpy(&ifr.ifr_addr, &sin, sizeof(sin));
  return ::ioctl(sock, req, &ifr) == 0;
}

bool ParseDecimal(const std::string& s, long lo, long hi, long* v) {
  // Nine digits stay below 1,000,000,000, so strtol cannot overflow even a 32-bit long. Testing
  // for digits first also refuses the signs and spaces strtol would accept; leading zeros pass, so
  // "024" gives 24.
  if (s.empty() || s.size() > 9) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  *v = std::strtol(s.c_str(), nullptr, 10);
  return *v >= lo && *v <= hi;
}

}  // namespace

bool ParseTapOption(const std::string& text, TapConfig* cfg,
                    std::string* error) {
  // Parsed into a local copy, so `cfg` stays as it was on every failure. Without a comma the whole
  // text is the name, and the address stays unset.
  TapConfig c;
  const size_t comma = text.find(',');
  c.name = text.substr(0, comma);
  if (c.name.empty()) {
    *error = "--tap needs an interface name, as in tav0 or tav0,192.168.7.2/24";
    return false;
  }
  // IFNAMSIZ counts the terminating zero, so a longer name would be cut by the strncpy calls and
  // name another interface.
  if (c.name.size() >= IFNAMSIZ) {
    *error = "--tap interface name " + c.name + " is longer than " +
             std::to_string(IFNAMSIZ - 1) + " characters";
    return false;
  }
  for (char ch : c.name) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                    (ch >= '0' && ch <= '9') || ch == '-' || ch == '_' ||
                    ch == '.';
    if (!ok) {
      *error = "--tap interface name " + c.name +
               " may only hold letters, digits, '-', '_' and '.'";
      return false;
    }
  }
  // Both pass the character test above, but the kernel does not take them as interface names.
  if (c.name == "." || c.name == "..") {
    *error = "--tap interface name " + c.name + " is not a valid name";
    return false;
  }
  if (comma != std::string::npos) {
    const std::string addr = text.substr(comma + 1);
    if (addr.empty()) {
      *error = "--tap " + text + ": the address after the comma is missing";
      return false;
    }
    const size_t slash = addr.find('/');
    if (slash == std::string::npos) {
      *error = "--tap address " + addr +
               " needs a prefix length, as in 192.168.7.2/24";
      return false;
    }
    auto ip = ParseIp(addr.substr(0, slash));
    if (!ip) {
      *error = "--tap address " + addr.substr(0, slash) +
               " is not a dotted IPv4 address";
      return false;
    }
    long prefix = 0;
    // The lower bound also keeps the shift below defined: a prefix of 0 would shift a 32-bit value
    // by 32.
    if (!ParseDecimal(addr.substr(slash + 1), 1, 30, &prefix)) {
      *error = "--tap prefix length " + addr.substr(slash + 1) +
               " must be a number from 1 to 30";
      return false;
    }
    const uint32_t a = IpToU32(*ip);
    const uint32_t mask = ~uint32_t{0} << (32 - prefix);
    // Refuses 0.x.x.x, loopback, and everything from 224 up, which is multicast and reserved
    // space.
    if ((*ip)[0] == 0 || (*ip)[0] == 127 || (*ip)[0] >= 224) {
      *error = "--tap address " + IpText(*ip) +
               " is not a unicast address an interface can have";
      return false;
    }
    if ((a & ~mask) == 0 || (a & ~mask) == ~mask) {
      *error = "--tap address " + IpText(*ip) +
               " is the network or broadcast "
               "address of its /" +
               std::to_string(prefix) + " subnet";
      return false;
    }
    c.address = *ip;
    c.prefix = static_cast<int>(prefix);
  }
  *cfg = c;
  return true;
}

// What the bridge shares with its wire listener. The bridge owns it, the listener locks a weak_ptr
// for each frame, and a new Open replaces it.
struct TapBridge::State {
  std::mutex mu;
  // fd and open change under both locks. The device's frames are written
  // under the shared one alone: a write into the TAP runs the kernel's
  // receive of the frame, and the reader's counts must not wait for it.
  std::shared_mutex fdMu;
  int fd = -1;
  bool open = false;
  // Set once by Attach; non-null makes a further Attach on this State do nothing.
  Wire* wire = nullptr;
  Counters counters;  // the reader's side
  // Atomic because the listener counts while holding fdMu only shared, without mu.
  std::atomic<uint64_t> framesToTap{0}, bytesToTap{0}, writeErrors{0};
};

// A State exists from the start, so IsOpen, counters and Close work before the first Open.
TapBridge::TapBridge() : state_(std::make_shared<State>()) {}

TapBridge::~TapBridge() { Close(); }

// Takes the errno as an argument because callers close descriptors first, which may change it.
// Always returns false, so a caller can return its result directly.
bool TapBridge::Fail(const std::string& step, int err) {
  error_ = step + ": " + ErrnoText(err) + Hint(err);
  return false;
}

bool TapBridge::CanCreateTap(std::string* why) {
  std::string name, step;
  // Tests by really creating an interface under a name the kernel picks, so missing support and
  // missing rights both show.
  int fd = OpenTap("", &name, &step);
  if (fd < 0) {
    int e = errno;
    *why = step + ": " + ErrnoText(e) + Hint(e);
    return false;
  }
  ::close(fd);  // the interface goes with it
  return true;
}

bool TapBridge::Open(const TapConfig& cfg) {
  if (IsOpen()) {
    error_ = "the bridge is already open on " + name_;
    return false;
  }
  if (tavmodel::GetClockMode() != tavmodel::ClockMode::Real) {
    error_ =
        "the TAP bridge needs the real clock (tavmodel::SetClockMode(Real)): "
        "the kernel answers in real time, which the virtual clock does not "
        "wait for";
    return false;
  }
  // The fresh State also starts the counters at zero and has no wire, so Attach must be called
  // again after each Open.
  state_ = std::make_shared<State>();  // listeners of an earlier run go quiet
  std::string step;
  int fd = OpenTap(cfg.name, &name_, &step);
  if (fd < 0) return Fail(step, errno);

  if (cfg.address || cfg.bringUp) {
    // The socket carries no traffic; the interface ioctls just need one to be issued on.
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
      int e = errno;
      ::close(fd);
      return Fail("socket(AF_INET)", e);
    }
    // Saves errno before the two closes, so the message names the failure of the ioctl.
    auto bad = [&](const std::string& what) {
      int e = errno;
      ::close(sock);
      ::close(fd);
      return Fail(what + " " + name_, e);
    };
    if (cfg.address) {
      // Prefix 24 shifts by 8 and gives 255.255.255.0. The prefix must be 1 to 32 here, which
      // ParseTapOption's range keeps.
      const uint32_t mask = ~uint32_t{0} << (32 - cfg.prefix);
      // The address goes first: the kernel gives a new address a default mask, which the second
      // call replaces.
      if (!SetAddr(sock, name_.c_str(), SIOCSIFADDR, IpToU32(*cfg.address))) {
        return bad("SIOCSIFADDR " + IpText(*cfg.address) + " on");
      }
      if (!SetAddr(sock, name_.c_str(), SIOCSIFNETMASK, mask)) {
        return bad("SIOCSIFNETMASK /" + std::to_string(cfg.prefix) + " on");
      }
    }
    if (cfg.bringUp) {
      struct ifreq ifr;
      std::memset(&ifr, 0, sizeof(ifr));
      std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
      // The present flags are read first so that only IFF_UP is added and the others stay.
      if (::ioctl(sock, SIOCGIFFLAGS, &ifr) < 0) return bad("SIOCGIFFLAGS");
      ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
      if (::ioctl(sock, SIOCSIFFLAGS, &ifr) < 0) return bad("SIOCSIFFLAGS up");
    }
    ::close(sock);
  }

  int flags = ::fcntl(fd, F_GETFL);
  int pipefd[2];
  // The reader drains the TAP until EAGAIN, which needs a non-blocking descriptor; a blocking one
  // would hold it in read, where the wake pipe cannot reach it.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0 ||
      ::pipe2(pipefd, O_CLOEXEC | O_NONBLOCK) < 0) {
    int e = errno;
    ::close(fd);
    return Fail("preparing the TAP fd", e);
  }
  wakeRead_ = pipefd[0];
  wakeWrite_ = pipefd[1];
  // The descriptor is published last, under both locks, so whoever sees `open` set finds the
  // interface fully configured.
  std::lock_guard<std::mutex> g(state_->mu);
  std::unique_lock<std::shared_mutex> w(state_->fdMu);
  state_->fd = fd;
  state_->open = true;
  error_.clear();
  return true;
}

bool TapBridge::IsOpen() const {
  std::lock_guard<std::mutex> g(state_->mu);
  return state_->open;
}

void TapBridge::Attach(Wire& wire) {
  {
    std::lock_guard<std::mutex> g(state_->mu);
    if (!state_->open || state_->wire != nullptr) return;
    state_->wire = &wire;
  }
  // What the reader found at one wake-up reaches the device as one burst,
  // packed into its reads as a device packs frames that wait.
  feed_ =
      std::make_unique<OrderedFeed>([&wire](const std::vector<Bytes>& frames) {
        wire.SendBurstToDevice(frames);
      });
  std::weak_ptr<State> weak = state_;
  wire.Listen([weak](WireDirection dir, const Bytes& frame) {
    // Passing on the other direction would hand the kernel its own frames back.
    if (dir != WireDirection::FromDevice) return;
    auto s = weak.lock();
    if (!s) return;
    // Held across the write, so Close, which needs the lock exclusively, cannot close the
    // descriptor in the middle of it.
    std::shared_lock<std::shared_mutex> g(s->fdMu);
    if (!s->open) return;
    ssize_t n = ::write(s->fd, frame.data(), frame.size());
    // One write is one frame, so anything but the full length counts as an error, and the frame is
    // not retried.
    if (n == static_cast<ssize_t>(frame.size())) {
      s->framesToTap.fetch_add(1, std::memory_order_relaxed);
      s->bytesToTap.fetch_add(frame.size(), std::memory_order_relaxed);
    } else {
      s->writeErrors.fetch_add(1, std::memory_order_relaxed);
    }
  });
  // Started last, because ReadLoop uses feed_ without a lock.
  reader_ = std::thread([this] { ReadLoop(); });
}

void TapBridge::ReadLoop() {
  int fd;
  {
    std::lock_guard<std::mutex> g(state_->mu);
    // The copy stays valid for the whole loop, since Close joins this thread before it closes the
    // descriptor.
    fd = state_->fd;
  }
  pthread_setname_np(pthread_self(), "tav-tap-read");
  Bytes buf(65536);
  std::vector<Bytes> frames;
  for (;;) {
    struct pollfd p[2] = {{fd, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
    // No timeout: on an idle interface the wake pipe is what ends the wait.
    int r = ::poll(p, 2, -1);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::lock_guard<std::mutex> g(state_->mu);
      ++state_->counters.readErrors;
      return;
    }
    // Looked at before the TAP, so steady traffic cannot put off the stop.
    if (p[1].revents != 0) return;  // Close asked us to stop
    // Such a condition would show again at every poll, so the loop ends instead of spinning.
    if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      std::lock_guard<std::mutex> g(state_->mu);
      ++state_->counters.readErrors;
      return;
    }
    if ((p[0].revents & POLLIN) == 0) continue;
    // Everything the kernel has queued, up to a batch: a TAP gives one
    // frame a read.
    uint64_t bytes = 0, errors = 0;
    while (frames.size() < kReadBatch) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0) {
        // EAGAIN means the queue is drained. After EINTR the remaining frames make the next poll
        // return at once. The frames read before an error still go on.
        if (errno != EAGAIN && errno != EINTR) ++errors;
        break;
      }
      frames.emplace_back(buf.begin(), buf.begin() + n);
      bytes += static_cast<uint64_t>(n);
    }
    const size_t count = frames.size();
    {
      std::lock_guard<std::mutex> g(state_->mu);
      state_->counters.framesFromTap += count;
      state_->counters.bytesFromTap += bytes;
      state_->counters.readErrors += errors;
    }
    if (count == 0) continue;
    // Onto the model's timeline in the order the kernel wrote them: a wire
    // keeps its order.
    if (!feed_->PutAll(frames)) {
      // A refused batch counts in both places: five frames add 5 to framesFromTap above and 5 to
      // droppedAfterClose here.
      frames.clear();
      std::lock_guard<std::mutex> g(state_->mu);
      state_->counters.droppedAfterClose += count;
    }
  }
}

void TapBridge::Close() {
  // The order matters: wake and join the reader so that nothing more enters the feed, close the
  // feed, and only then shut the TAP. Until that last step the listener still writes device frames
  // to it.
  if (wakeWrite_ >= 0) {
    const char b = 1;
    ssize_t ignored = ::write(wakeWrite_, &b, 1);
    (void)ignored;
  }
  if (reader_.joinable()) reader_.join();
  const size_t dropped = feed_ ? feed_->Close() : 0;
  int fd = -1;
  {
    // Waits for listener writes under way. Later ones find `open` false, so the descriptor can be
    // closed after the locks are released.
    std::unique_lock<std::mutex> g(state_->mu);
    std::unique_lock<std::shared_mutex> w(state_->fdMu);
    state_->open = false;
    state_->counters.droppedAfterClose += dropped;
    fd = state_->fd;
    state_->fd = -1;
  }
  if (fd >= 0) ::close(fd);
  if (wakeRead_ >= 0) ::close(wakeRead_);
  if (wakeWrite_ >= 0) ::close(wakeWrite_);
  wakeRead_ = wakeWrite_ = -1;
}

std::optional<Mac> TapBridge::mac() const {
  // Asks by name over a socket of its own, so it does not depend on the TAP descriptor. name_
  // outlives Close; once the interface is gone the ioctl fails and the result is empty.
  if (name_.empty()) return std::nullopt;
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return std::nullopt;
  struct ifreq ifr;
  std::memset(&ifr, 0, sizeof(ifr));
  std::strncpy(ifr.ifr_name, name_.c_str(), IFNAMSIZ - 1);
  std::optional<Mac> m;
  if (::ioctl(sock, SIOCGIFHWADDR, &ifr) == 0) {
    Mac v;
    std::memcpy(v.data(), ifr.ifr_hwaddr.sa_data, 6);
    m = v;
  }
  ::close(sock);
  return m;
}

TapBridge::Counters TapBridge::counters() const {
  std::lock_guard<std::mutex> g(state_->mu);
  Counters c = state_->counters;
  // These are read one by one while the listener may be counting, so frames and bytes can briefly
  // disagree.
  c.framesToTap = state_->framesToTap.load(std::memory_order_relaxed);
  c.bytesToTap = state_->bytesToTap.load(std::memory_order_relaxed);
  c.writeErrors = state_->writeErrors.load(std::memory_order_relaxed);
  return c;
}

}  // namespace tavhost
