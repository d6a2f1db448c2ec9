/*
 * Broadcasts one RARP request for the interface's own MAC address on a Linux packet socket and
 * waits for the matching reply. The socket is bound before the send, because the bind selects the
 * interface for both directions. A failure returns nullopt with *error set, while a timeout
 * returns nullopt with *error empty.
 */
#include "host/rarp_client.h"

#include <arpa/inet.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace tavhost {

namespace {

std::string ErrnoText(int err) {
  return std::string(std::strerror(err)) + " (errno " + std::to_string(err) +
         ")";
}

}  // namespace

std::optional<RarpReply> AskRarp(const std::string& ifname, int timeoutMs,
                                 std::string* error) {
  error->clear();
  const unsigned index = ::if_nametoindex(ifname.c_str());
  if (index == 0) {
    *error = "no interface " + ifname + ": " + ErrnoText(errno);
    return std::nullopt;
  }
  int s = ::socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, htons(kEtherTypeRarp));
  if (s < 0) {
    *error = "socket(AF_PACKET): " + ErrnoText(errno) +
             (errno == EPERM ? "; a raw packet socket needs CAP_NET_RAW" : "");
    return std::nullopt;
  }
  // Reads errno before close can change it.
  auto fail = [&](const std::string& step) {
    *error = step + ": " + ErrnoText(errno);
    ::close(s);
    return std::nullopt;
  };
  sockaddr_ll addr{};
  addr.sll_family = AF_PACKET;
  addr.sll_protocol = htons(kEtherTypeRarp);
  addr.sll_ifindex = static_cast<int>(index);
  if (::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    return fail("binding to " + ifname);
  }
  ifreq ifr{};
  // The structure is zeroed and its last byte left alone, so the name stays terminated.
  std::strncpy(ifr.ifr_name, ifname.c_str(), IFNAMSIZ - 1);
  if (::ioctl(s, SIOCGIFHWADDR, &ifr) != 0) {
    return fail("SIOCGIFHWADDR " + ifname);
  }
  Mac self;
  std::memcpy(self.data(), ifr.ifr_hwaddr.sa_data, 6);

  ArpPacket req;
  req.op = kRarpRequest;
  req.sha = self;
  // Sender and target are both this station: it asks for its own IP address, and the reply is
  // matched on the same target address below.
  req.tha = self;
  const Bytes frame = BuildArp(kBroadcastMac, self, kEtherTypeRarp, req);
  if (::send(s, frame.data(), frame.size(), 0) !=
      static_cast<ssize_t>(frame.size())) {
    return fail("sending the request on " + ifname);
  }

  const auto end =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    // Recomputed each round, so unrelated frames and signals do not extend the wait. Fractions of
    // a millisecond are cut off, and a timeout of zero or less sends the request but reads no
    // reply.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{s, POLLIN, 0};
    const int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno != EINTR) return fail("poll");
    // Covers a poll timeout and an interrupted poll; the deadline check above decides whether to
    // go on.
    if (r <= 0) continue;
    sockaddr_ll from{};
    socklen_t fromLen = sizeof(from);
    Bytes buf(2048);
    const ssize_t n = ::recvfrom(s, buf.data(), buf.size(), 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail("receiving on " + ifname);
    }
    // Our own request comes back as outgoing; only a reply counts.
    if (from.sll_pkttype == PACKET_OUTGOING) continue;
    buf.resize(static_cast<size_t>(n));
    auto eth = ParseEth(buf);
    auto body = ParseArp(buf, kEtherTypeRarp);
    // Malformed frames, other requests and replies meant for other stations are skipped rather
    // than treated as errors.
    if (!eth || !body || body->op != kRarpReply || body->tha != self) continue;
    ::close(s);
    return RarpReply{eth->src, *body};
  }
  ::close(s);
  return std::nullopt;
}

}  // namespace tavhost
