/*
 * Makes a Linux TAP interface act as the operating system's side of the driver: frames the kernel
 * sends become NET_BUFFER_LIST chains for the edge's Sender, and frames the driver indicates are
 * written to the TAP. Open creates the interface without carrier, Start configures it and installs
 * the callbacks, and then Pump moves frames, on the caller's thread or on one of its own. mu_
 * guards the counters, send times and carrier history, and fdMu_ keeps the descriptor open while
 * callbacks use it; mu_ is taken first. Atomic times record the longest silence in each direction.
 */
#include "host/upper_tap.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "host/ndis_edge.h"

namespace tavhost {

namespace {

// Real monotonic time, independent of the model's clock, so gaps and send times are true
// microseconds.
uint64_t SteadyUs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// The zeroed struct keeps the name terminated after a cut at IFNAMSIZ - 1; an empty name in Open
// leaves the choice to the kernel.
ifreq Named(const std::string& name) {
  ifreq ifr;
  std::memset(&ifr, 0, sizeof(ifr));
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  return ifr;
}

bool SetIpv4(int sock, const std::string& name, unsigned long req,
             uint32_t host) {
  ifreq ifr = Named(name);
  sockaddr_in sin;
  std::memset(&sin, 0, sizeof(sin));
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(host);
  std::memcpy(&ifr.ifr_addr, &sin, sizeof(sin));
  return ::ioctl(sock, req, &ifr) == 0;
}

// A frame got through at `now`: the gap since the last one counts.
void NoteFrame(std::atomic<uint64_t>& last, std::atomic<uint64_t>& gap,
               uint64_t now) {
  // `last` only moves forward. With last 1000 and now 1500, the exchange leaves prev at 1000 and
  // the gap is 500. A thread that lost the race to a later time ends with now <= prev and counts
  // nothing.
  uint64_t prev = last.load(std::memory_order_relaxed);
  while (prev < now &&
         !last.compare_exchange_weak(prev, now, std::memory_order_relaxed)) {
  }
  // Zero means no frame or mark yet, so there is no start to measure from.
  if (prev == 0 || now <= prev) return;
  uint64_t g = gap.load(std::memory_order_relaxed);
  // Only raises the maximum; a failed exchange reloads g and compares again.
  while (g < now - prev &&
         !gap.compare_exchange_weak(g, now - prev, std::memory_order_relaxed)) {
  }
}

// The most frames one send chain carries.
constexpr size_t kBatch = 64;

}  // namespace

UpperTap::~UpperTap() { Close(); }

bool UpperTap::Fail(const std::string& step) {
  // Reads errno itself, so it must directly follow the failed call. It closes nothing: what Open
  // had opened stays until Close.
  const int e = errno;
  error_ = step + ": " + std::strerror(e) + " (errno " + std::to_string(e) +
           ")" +
           (e == EPERM || e == EACCES
                ? "; creating and configuring a TAP needs root or "
                  "CAP_NET_ADMIN"
                : "");
  return false;
}

bool UpperTap::Open(const TapConfig& cfg) {
  cfg_ = cfg;
  fd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) return Fail("cannot open /dev/net/tun");
  ifreq ifr = Named(cfg.name);
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (::ioctl(fd_, TUNSETIFF, &ifr) < 0) return Fail("TUNSETIFF " + cfg.name);
  name_ = ifr.ifr_name;
  sock_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock_ < 0) return Fail("socket(AF_INET)");
  int off = 0;
  // No carrier until Start sets it from the adapter's link state.
  if (::ioctl(fd_, TUNSETCARRIER, &off) < 0) return Fail("TUNSETCARRIER");
  // Written under both locks, so holding either one is enough to read open_.
  std::lock_guard<std::mutex> g(mu_);
  std::unique_lock<std::shared_mutex> w(fdMu_);
  open_ = true;
  return true;
}

bool UpperTap::Start(NdisEdge& edge, const Mac& adapterMac, bool connected) {
  // The interface takes the adapter's own address, so the kernel sends with it as source and
  // accepts the frames addressed to the adapter.
  ifreq hw = Named(name_);
  hw.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  std::memcpy(hw.ifr_hwaddr.sa_data, adapterMac.data(), 6);
  if (::ioctl(sock_, SIOCSIFHWADDR, &hw) < 0) {
    return Fail("SIOCSIFHWADDR " + MacText(adapterMac) + " on " + name_);
  }
  if (cfg_.address) {
    const uint32_t mask = ~uint32_t{0} << (32 - cfg_.prefix);
    if (!SetIpv4(sock_, name_, SIOCSIFADDR, IpToU32(*cfg_.address)) ||
        !SetIpv4(sock_, name_, SIOCSIFNETMASK, mask)) {
      return Fail("setting " + IpText(*cfg_.address) + " on " + name_);
    }
  }
  ifreq fl = Named(name_);
  if (::ioctl(sock_, SIOCGIFFLAGS, &fl) < 0) return Fail("SIOCGIFFLAGS");
  fl.ifr_flags = static_cast<short>(fl.ifr_flags | IFF_UP);
  if (::ioctl(sock_, SIOCSIFFLAGS, &fl) < 0) return Fail("SIOCSIFFLAGS up");
  // Set only once the interface is configured; StartPumping does nothing while it is null.
  edge_ = &edge;
  SetCarrier(connected);
  edge.receiver().SetKeepFrames(false);  // the interface has them
  // This and the callbacks below capture `this`, and Close does not remove them, so the object
  // must outlive the last call to any of them.
  edge.receiver().onFrame = [this](const Bytes& f) { OnIndicated(f); };
  edge.status().onLink = [this](const LinkEvent& l) {
    SetCarrier(l.connect == MediaConnectStateConnected);
  };
  // What reaches the device's wire (the OS side's frames, and the few the
  // driver makes itself) shows when traffic gets through that way.
  edge.wire().Listen([this](WireDirection dir, const Bytes&) {
    // Frames going to the device say nothing about the sending direction.
    if (dir == WireDirection::FromDevice) OnWireFrame();
  });
  edge.sender().onComplete = [this](PNET_BUFFER_LIST nbl, NDIS_STATUS s) {
    OnSendComplete(nbl, s == NDIS_STATUS_SUCCESS);
  };
  return true;
}

void UpperTap::SetCarrier(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  std::shared_lock<std::shared_mutex> f(fdMu_);
  if (!open_) return;
  int v = on ? 1 : 0;
  CarrierChange c;
  c.atMs = tavmodel::NowMs();
  c.on = on;
  // A change is recorded even when the ioctl fails, with `applied` false; after Close nothing is
  // recorded.
  c.applied = ::ioctl(fd_, TUNSETCARRIER, &v) == 0;
  carrier_.push_back(c);
}

void UpperTap::OnIndicated(const Bytes& frame) {
  const uint64_t now = SteadyUs();
  std::shared_lock<std::shared_mutex> g(fdMu_);
  if (!open_) return;
  // Noted before the write, so the gap measures when the driver delivered a frame, even if the
  // write then fails.
  NoteFrame(lastToOsUs_, gapToOsUs_, now);
  if (::write(fd_, frame.data(), frame.size()) ==
      static_cast<ssize_t>(frame.size())) {
    framesToOs_.fetch_add(1, std::memory_order_relaxed);
    bytesToOs_.fetch_add(frame.size(), std::memory_order_relaxed);
  } else {
    writeErrors_.fetch_add(1, std::memory_order_relaxed);
  }
}

void UpperTap::OnWireFrame() {
  const uint64_t now = SteadyUs();
  std::shared_lock<std::shared_mutex> g(fdMu_);
  if (!open_) return;
  NoteFrame(lastFromOsUs_, gapFromOsUs_, now);
}

void UpperTap::OnSendComplete(const void* nbl, bool ok) {
  const uint64_t now = SteadyUs();
  std::lock_guard<std::mutex> g(mu_);
  // The pointer is just a key here and is not dereferenced.
  auto it = sentAtUs_.find(nbl);
  if (it == sentAtUs_.end()) return;  // not one of the interface's
  counters_.longestSendUs = std::max(counters_.longestSendUs, now - it->second);
  longestSendSinceTakeUs_ = std::max(longestSendSinceTakeUs_, now - it->second);
  // Erased because the builder may reuse the list, whose next send needs a time of its own.
  sentAtUs_.erase(it);
  ++counters_.sendsCompleted;
  if (!ok) ++counters_.sendsFailed;
}

size_t UpperTap::ReadBatch(std::vector<Bytes>* frames) {
  Bytes& buf = readBuf_;
  // `frames` should come in empty, since the limit counts what it already holds. Each read gives
  // one frame, and EAGAIN ends the batch.
  while (frames->size() < kBatch) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) {
        std::lock_guard<std::mutex> g(mu_);
        ++counters_.readErrors;
      }
      break;
    }
    frames->emplace_back(buf.begin(), buf.begin() + n);
  }
  return frames->size();
}

void UpperTap::SendBatch(std::vector<Bytes>* frames) {
  // The lists Linux's earlier frames rode in, for the builder to reuse.
  edge_->sender().FreeCompleted();
  std::vector<NblSpec> specs;
  specs.reserve(frames->size());
  for (Bytes& f : *frames) {
    // One list with one NET_BUFFER per frame, which is why the first buffer's length below is the
    // whole frame. The payload is moved out of `frames`.
    specs.emplace_back().nbs.push_back(SimpleNb(std::move(f)));
  }
  PNET_BUFFER_LIST head = edge_->builder().BuildChain(specs);
  const uint64_t now = SteadyUs();
  {
    std::lock_guard<std::mutex> g(mu_);
    for (PNET_BUFFER_LIST n = head; n != nullptr;
         n = NET_BUFFER_LIST_NEXT_NBL(n)) {
      // Must be stored before the chain is sent: a completion that found no entry would be
      // ignored.
      sentAtUs_[n] = now;
      ++counters_.framesFromOs;
      counters_.bytesFromOs +=
          NET_BUFFER_DATA_LENGTH(NET_BUFFER_LIST_FIRST_NB(n));
    }
  }
  // Measured as the chain is handed over: the driver may complete it before
  // SendChain returns, and the depth must not depend on how fast it does.
  const uint64_t out = edge_->sender().Outstanding() + frames->size();
  // mu_ must not be held here, as a completion on this same thread enters OnSendComplete, which
  // locks it. The call also waits while a pause or reset holds sends back.
  edge_->sender().SendChainHeld(head);
  std::lock_guard<std::mutex> g(mu_);
  // With 10 lists still out and a batch of 3, the depth is 13.
  counters_.deepestSendQueue = std::max(counters_.deepestSendQueue, out);
  frames->clear();
}

void UpperTap::Pump(uint64_t ms, const std::atomic<bool>& stop,
                    const std::function<void(uint64_t)>& tick) {
  const uint64_t start = SteadyUs();
  uint64_t lastTick = start, lastCheck = start;
  std::vector<Bytes> frames;
  // ms * 1000 must fit in 64 bits.
  while (!stop.load() && SteadyUs() - start < ms * 1000) {
    pollfd p{fd_, POLLIN, 0};
    // The 10 ms timeout bounds how long an idle interface delays noticing `stop` and the periodic
    // work below.
    if (::poll(&p, 1, 10) > 0 && ReadBatch(&frames) > 0) SendBatch(&frames);
    const uint64_t now = SteadyUs();
    // Every 100 ms, so that lists are freed and late ones reported even when the kernel sends
    // nothing.
    if (now - lastCheck >= 100000) {
      edge_->sender().FreeCompleted();
      edge_->sender().CheckLate();
      lastCheck = now;
    }
    if (tick && now - lastTick >= 1000000) {
      // The next tick is due a second after this one, so a late tick is not made up. At 2,300,000
      // us the callback gets 2.
      lastTick = now;
      tick((now - start) / 1000000);
    }
  }
}

void UpperTap::StartPumping() {
  if (pump_.joinable() || edge_ == nullptr) return;
  // Cleared before the thread starts, or a flag left by an earlier StopPumping would end it at
  // once.
  stopPump_ = false;
  pump_ = std::thread([this] {
    pthread_setname_np(pthread_self(), "tav-upper-pump");
    // The largest time whose product with 1000 in Pump does not overflow, so in practice it runs
    // until stopPump_.
    Pump(UINT64_MAX / 1000, stopPump_, nullptr);
  });
}

void UpperTap::StopPumping() {
  stopPump_ = true;
  // Must not run on the pump thread, which would be joining itself. If the pump is waiting in a
  // held send, this returns only after the hold is released.
  if (pump_.joinable()) pump_.join();
}

uint64_t UpperTap::CloseGracefully(uint64_t waitMs) {
  const uint64_t start = SteadyUs();
  if (edge_ != nullptr && fd_ >= 0) {
    SetCarrier(false);
    // What the clients still send goes through meanwhile (with no carrier
    // the kernel stops handing the interface frames, and its queue drains).
    const bool own = !pumping();
    // The queue drains only while something reads it, so a pump is started when none runs.
    if (own) StartPumping();
    uint64_t quietSince = SteadyUs();
    uint64_t lastFrames = counters().framesFromOs;
    // Ends after 200 ms without a new frame: if the last one is seen at 130 ms, at about 330 ms.
    // waitMs caps the wait while frames keep coming.
    while (SteadyUs() - start < waitMs * 1000) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      const uint64_t frames = counters().framesFromOs;
      if (frames != lastFrames) {
        lastFrames = frames;
        quietSince = SteadyUs();
      } else if (SteadyUs() - quietSince >= 200000) {
        break;
      }
    }
  }
  StopPumping();
  Close();
  return (SteadyUs() - start) / 1000;
}

void UpperTap::MarkGaps() {
  const uint64_t now = SteadyUs();
  // The first gap after the mark starts at the mark.
  gapFromOsUs_ = 0;
  gapToOsUs_ = 0;
  // A non-zero time makes NoteFrame count the first frame after the mark instead of taking it as
  // the first ever.
  lastFromOsUs_ = now;
  lastToOsUs_ = now;
}

UpperTap::Gaps UpperTap::GapsSinceMark() const {
  const uint64_t now = SteadyUs();
  Gaps gaps;
  // A frame may arrive after `now` was read; the unsigned difference would wrap, so it counts as
  // 0.
  auto since = [now](uint64_t last) { return now > last ? now - last : 0; };
  // Includes the silence still running: with a longest finished gap of 300 ms and the last frame
  // 900 ms ago, the result is 900.
  gaps.fromOsMs =
      std::max(gapFromOsUs_.load(), since(lastFromOsUs_.load())) / 1000;
  gaps.toOsMs = std::max(gapToOsUs_.load(), since(lastToOsUs_.load())) / 1000;
  return gaps;
}

uint64_t UpperTap::TakeLongestSendUs() {
  std::lock_guard<std::mutex> g(mu_);
  // Reading also resets, so each call covers the time since the one before; the overall maximum in
  // counters_ stays.
  return std::exchange(longestSendSinceTakeUs_, 0);
}

void UpperTap::Close() {
  // The pump goes first because it uses fd_ without a lock. The exclusive lock then waits for
  // callbacks still writing, and later ones see open_ false and leave the descriptor alone.
  StopPumping();
  {
    std::lock_guard<std::mutex> g(mu_);
    std::unique_lock<std::shared_mutex> w(fdMu_);
    open_ = false;
  }
  if (fd_ >= 0) ::close(fd_);
  if (sock_ >= 0) ::close(sock_);
  // Marks both as closed, so a second Close, such as the destructor's, does not close them again.
  fd_ = sock_ = -1;
}

UpperTap::Counters UpperTap::counters() const {
  std::lock_guard<std::mutex> g(mu_);
  Counters c = counters_;
  // Kept apart as atomics because OnIndicated counts without mu_.
  c.framesToOs = framesToOs_.load(std::memory_order_relaxed);
  c.bytesToOs = bytesToOs_.load(std::memory_order_relaxed);
  c.writeErrors = writeErrors_.load(std::memory_order_relaxed);
  return c;
}

std::vector<CarrierChange> UpperTap::carrier() const {
  std::lock_guard<std::mutex> g(mu_);
  return carrier_;
}

}  // namespace tavhost
