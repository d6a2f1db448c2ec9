/*
 * Simulates the two ends of a ping through the adapter: a station on the wire and the host's own
 * small IP stack. RemoteStation listens to the wire, works out ARP and echo answers in Answer and
 * sends them after a delay through Deliver. HostStack sends through the Sender and must be given
 * the received frames in OnFrame, which fills the neighbour and reply tables that Resolve and Ping
 * wait on. Each class guards its tables with mu_, and its destructor clears a shared flag that
 * scheduled callbacks check before they send.
 */
#include "host/remote_station.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "host/sender.h"
#include "host/wire.h"
#include "platform/model.h"

namespace tavhost {

// How long an ARP request waits for its answer before it is sent again.
constexpr uint64_t kArpRetryMs = 1000;

// Polls pred about once a millisecond. On the virtual clock this loop itself moves time on, which
// lets scheduled frames arrive. The predicates used here lock mu_, so a caller must not hold it.
// At the limit pred is tested once more, so a condition that came true just before the clock was
// read still counts.
bool RunUntil(const std::function<bool()>& pred, uint64_t limitMs) {
  const uint64_t start = tavmodel::NowMs();
  while (!pred()) {
    if (tavmodel::NowMs() - start >= limitMs) return pred();
    if (tavmodel::GetClockMode() == tavmodel::ClockMode::Virtual) {
      tavmodel::AdvanceMs(1);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return true;
}

RemoteStation::RemoteStation(const Mac& mac, const Ipv4& ip)
    : mac_(mac), ip_(ip), alive_(std::make_shared<std::atomic<bool>>(true)) {}

RemoteStation::~RemoteStation() { alive_->store(false); }

void RemoteStation::Attach(Wire& wire) {
  wire_ = &wire;
  wire.Listen([this](WireDirection dir, const Bytes& frame) {
    if (dir != WireDirection::FromDevice) return;
    if (auto reply = Answer(frame)) Deliver(*reply);
  });
}

void RemoteStation::Deliver(const Bytes& frame) {
  if (wire_ == nullptr) return;
  // The callback captures the flag, the wire and a copy of the frame but not the station, so a
  // station destroyed before the delay ends just sends nothing. The wire must still exist then.
  std::weak_ptr<std::atomic<bool>> alive = alive_;
  Wire* wire = wire_;
  tavmodel::ScheduleAfterUs(
      replyDelayUs,
      [alive, wire, frame] {
        auto a = alive.lock();
        if (a && a->load()) wire->SendToDevice(frame);
      },
      DISPATCH_LEVEL);
}

std::optional<Bytes> RemoteStation::Answer(const Bytes& frame) {
  std::lock_guard<std::mutex> g(mu_);
  ++counters_.framesSeen;
  auto eth = ParseEth(frame);
  if (!eth) {
    ++counters_.ignored;
    return std::nullopt;
  }
  const bool forUs = eth->dst == mac_ || eth->dst == kBroadcastMac;
  if (eth->type == kEtherTypeArp) {
    auto a = ParseArp(frame, kEtherTypeArp);
    if (a && a->htype == 1 && a->ptype == kEtherTypeIpv4) {
      // Learned from requests and replies alike, whoever they were meant for; a later packet
      // replaces the older entry.
      neighbours_[IpToU32(a->spa)] = a->sha;
      // Plays a station that misses the first requests. With unheardArpRequests at 2, the first
      // two raise arpUnheard to 1 and 2 and get no answer, and the third is answered.
      if (a->op == kArpRequest && a->tpa == ip_ && forUs &&
          counters_.arpUnheard < unheardArpRequests) {
        ++counters_.arpUnheard;
      } else if (a->op == kArpRequest && a->tpa == ip_ && forUs) {
        ArpPacket r;
        r.op = kArpReply;
        r.sha = mac_;
        r.spa = ip_;
        r.tha = a->sha;
        r.tpa = a->spa;
        ++counters_.arpAnswered;
        return BuildArp(a->sha, mac_, kEtherTypeArp, r);
      }
    }
    // A reply has nothing to be answered, so it is not counted as ignored. A request left without
    // an answer is, also one counted in arpUnheard.
    if (!(a && a->op == kArpReply)) ++counters_.ignored;
    return std::nullopt;
  }
  if (eth->type == kEtherTypeRarp) {
    auto a = ParseArp(frame, kEtherTypeRarp);
    // Matched on the hardware address in the body, not on the Ethernet destination; tpa then
    // carries the address assigned to it.
    if (a && a->op == kRarpReply && a->tha == mac_) {
      ++counters_.rarpRepliesSeen;
      rarp_ = a->tpa;
    } else {
      ++counters_.ignored;
    }
    return std::nullopt;
  }
  if (eth->type == kEtherTypeIpv4 && forUs) {
    auto ip = ParseIpv4(frame);
    if (ip && ip->dst == ip_ && ip->protocol == kIpProtoIcmp) {
      auto e = ParseIcmpEcho(ip->payload);
      if (!ip->checksumOk || (e && !e->checksumOk)) {
        ++counters_.badChecksums;
        return std::nullopt;
      }
      if (e && e->type == kIcmpEchoRequest) {
        // Starting from a copy keeps the id, sequence number and data, by which the sender matches
        // the answer to its request.
        IcmpEcho reply = *e;
        reply.type = kIcmpEchoReply;
        ++counters_.echoAnswered;
        return BuildEchoFrame(eth->src, mac_, ip_, ip->src, reply, ip->id);
      }
    }
  }
  ++counters_.ignored;
  return std::nullopt;
}

Bytes RemoteStation::RarpRequest() const {
  ArpPacket r;
  r.op = kRarpRequest;
  // Sender and target are both this station, since it asks for its own address. The IP fields stay
  // zero because it does not know one yet.
  r.sha = mac_;
  r.tha = mac_;
  return BuildArp(kBroadcastMac, mac_, kEtherTypeRarp, r);
}

void RemoteStation::SendRarpRequest() {
  {
    std::lock_guard<std::mutex> g(mu_);
    ++counters_.rarpRequestsSent;
  }
  Deliver(RarpRequest());
}

void RemoteStation::SendArpRequest(const Ipv4& target) {
  ArpPacket r;
  r.op = kArpRequest;
  r.sha = mac_;
  r.spa = ip_;
  r.tpa = target;
  Deliver(BuildArp(kBroadcastMac, mac_, kEtherTypeArp, r));
}

std::optional<Ipv4> RemoteStation::RarpAssigned() const {
  std::lock_guard<std::mutex> g(mu_);
  return rarp_;
}

std::optional<Mac> RemoteStation::Neighbour(const Ipv4& ip) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = neighbours_.find(IpToU32(ip));
  if (it == neighbours_.end()) return std::nullopt;
  return it->second;
}

RemoteStation::Counters RemoteStation::counters() const {
  std::lock_guard<std::mutex> g(mu_);
  return counters_;
}

// ---------------------------------------------------------------------------

HostStack::HostStack(Sender& sender, const Mac& mac, const Ipv4& ip)
    : sender_(sender),
      mac_(mac),
      ip_(ip),
      alive_(std::make_shared<std::atomic<bool>>(true)) {}

HostStack::~HostStack() { alive_->store(false); }

void HostStack::SendFrame(const Bytes& frame, size_t headerBytes) {
  NblSpec spec;
  // Puts the headers and the rest into separate MDLs. An echo with 56 data bytes is 98 bytes long,
  // 42 of them headers: the first MDL has 32 + 42 = 74 bytes with the frame starting at offset 32,
  // the second has 56. A caller passing the whole length as headerBytes gets the simple layout, as
  // nothing would be left for a second MDL.
  if (splitLayout && frame.size() > headerBytes) {
    constexpr ULONG kBackfill = 32;
    NbSpec nb;
    nb.frame = frame;
    nb.dataOffset = kBackfill;
    nb.mdls.push_back(
        {static_cast<ULONG>(kBackfill + headerBytes), MdlMapping::NonPaged});
    nb.mdls.push_back(
        {static_cast<ULONG>(frame.size() - headerBytes), MdlMapping::Unmapped});
    spec.nbs.push_back(std::move(nb));
  } else {
    spec.nbs.push_back(SimpleNb(frame));
  }
  sender_.Send({spec});
}

void HostStack::OnFrame(const Bytes& frame) {
  std::optional<Bytes> reply;
  {
    std::lock_guard<std::mutex> g(mu_);
    ++framesSeen_;
    auto eth = ParseEth(frame);
    if (!eth || (eth->dst != mac_ && eth->dst != kBroadcastMac)) {
      ++ignored_;
      return;
    }
    if (eth->type == kEtherTypeArp) {
      auto a = ParseArp(frame, kEtherTypeArp);
      if (!a) {
        ++ignored_;
        return;
      }
      neighbours_[IpToU32(a->spa)] = a->sha;
      if (a->op == kArpRequest && a->tpa == ip_) {
        ArpPacket r;
        r.op = kArpReply;
        r.sha = mac_;
        r.spa = ip_;
        r.tha = a->sha;
        r.tpa = a->spa;
        reply = BuildArp(a->sha, mac_, kEtherTypeArp, r);
        ++arpAnswered_;
      }
    } else if (auto ip = ParseIpv4(frame)) {
      if (ip->dst == ip_ && ip->protocol == kIpProtoIcmp) {
        auto e = ParseIcmpEcho(ip->payload);
        if (e && e->type == kIcmpEchoReply && e->id == echoId_) {
          // In microseconds, from units of 100 ns. An answer with a bad checksum is stored too, so
          // that Ping can report it as answered but damaged.
          replies_[e->seq] = {tavmodel::Now100ns() / 10,
                              ip->checksumOk && e->checksumOk};
        } else if (e && e->type == kIcmpEchoRequest && ip->checksumOk &&
                   e->checksumOk && eth->dst == mac_) {
          // Someone on the wire (a real ping over a TAP) pings the stack.
          IcmpEcho answer = *e;
          answer.type = kIcmpEchoReply;
          reply = BuildEchoFrame(eth->src, mac_, ip_, ip->src, answer, ip->id);
          ++echoAnswered_;
        } else {
          ++ignored_;
        }
      } else {
        ++ignored_;
      }
    } else {
      ++ignored_;
    }
  }
  if (reply) {
    // Answer outside the indication, as the stack's own send would.
    Bytes r = *reply;
    // This callback uses the stack itself, so the flag must be checked before SendFrame is
    // reached.
    std::weak_ptr<std::atomic<bool>> alive = alive_;
    tavmodel::ScheduleAfterUs(
        50,
        [this, alive, r] {
          auto a = alive.lock();
          if (a && a->load()) SendFrame(r, r.size());
        },
        PASSIVE_LEVEL);
  }
}

std::optional<Mac> HostStack::Resolve(const Ipv4& target, uint64_t timeoutMs) {
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = neighbours_.find(IpToU32(target));
    // A known neighbour is returned at once, with no request sent.
    if (it != neighbours_.end()) return it->second;
  }
  ArpPacket r;
  r.op = kArpRequest;
  r.sha = mac_;
  r.spa = ip_;
  r.tpa = target;
  Bytes f = BuildArp(kBroadcastMac, mac_, kEtherTypeArp, r);
  auto known = [&] {
    std::lock_guard<std::mutex> g(mu_);
    return neighbours_.count(IpToU32(target)) != 0;
  };
  // Asked again each second while the time lasts, as a stack does: on a
  // real wire one request can be lost (a TAP whose far side is still coming
  // up), and a single try would fail the whole ping.
  const uint64_t start = tavmodel::NowMs();
  for (;;) {
    SendFrame(f, f.size());
    const uint64_t spent = tavmodel::NowMs() - start;
    // Kept from going below zero, which would wrap to a huge wait. If sending takes no time, a
    // timeout of 2500 ms gives waits of 1000, 1000 and 500 ms, so three requests. A timeout of 0
    // still sends one.
    const uint64_t left = timeoutMs > spent ? timeoutMs - spent : 0;
    if (RunUntil(known, std::min(left, kArpRetryMs))) break;
    if (tavmodel::NowMs() - start >= timeoutMs) return std::nullopt;
  }
  std::lock_guard<std::mutex> g(mu_);
  return neighbours_[IpToU32(target)];
}

HostStack::PingResult HostStack::Ping(const Ipv4& target, uint16_t seq,
                                      size_t payload, uint64_t timeoutMs) {
  PingResult res;
  res.seq = seq;
  // Resolving and waiting for the echo each get the full timeoutMs, so a ping can take about twice
  // as long.
  auto mac = Resolve(target, timeoutMs);
  if (!mac) return res;
  IcmpEcho e;
  e.type = kIcmpEchoRequest;
  e.id = echoId_;
  e.seq = seq;
  e.data.resize(payload);
  for (size_t i = 0; i < payload; ++i) {
    // A counting pattern that wraps at a byte: index 0 gives 0x10 and index 240 gives 0.
    e.data[i] = static_cast<uint8_t>(0x10 + i);
  }
  Bytes f = BuildEchoFrame(*mac, mac_, ip_, target, e, ipId_++);
  res.frameBytes = f.size();
  {
    // A late answer to an earlier ping with this number is not this one's.
    std::lock_guard<std::mutex> g(mu_);
    replies_.erase(seq);
  }
  // Read before the send, so the round trip includes the time spent in SendFrame.
  const uint64_t sent = tavmodel::Now100ns() / 10;
  SendFrame(f, kEthHeader + 20 + 8);
  auto answered = [&] {
    std::lock_guard<std::mutex> g(mu_);
    return replies_.count(seq) != 0;
  };
  if (RunUntil(answered, timeoutMs)) {
    std::lock_guard<std::mutex> g(mu_);
    res.answered = true;
    res.rttUs = replies_[seq].first - sent;
    res.checksumsOk = replies_[seq].second;
    replies_.erase(seq);  // a long run keeps no answers
  }
  return res;
}

uint64_t HostStack::echoAnswered() const {
  std::lock_guard<std::mutex> g(mu_);
  return echoAnswered_;
}

uint64_t HostStack::arpAnswered() const {
  std::lock_guard<std::mutex> g(mu_);
  return arpAnswered_;
}

uint64_t HostStack::framesSeen() const {
  std::lock_guard<std::mutex> g(mu_);
  return framesSeen_;
}

uint64_t HostStack::ignored() const {
  // ARP packets that could be parsed are not in this count, even when they ask for another
  // address.
  std::lock_guard<std::mutex> g(mu_);
  return ignored_;
}

}  // namespace tavhost
