// The two IP endpoints of the main job. RemoteStation sits at the far end of
// the device's wire: it answers ARP requests for its IPv4 address and ICMP
// echo requests sent to it (fresh IPv4 and ICMP checksums), can ask for its
// own address with RARP and notes the answer. HostStack is the OS stack
// above the adapter: it resolves the station with ARP, sends ICMP echo
// requests from the adapter's MAC and IP through the Sender, answers the
// station's ARP requests and echo requests sent to it, and matches echo
// replies.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "host/packets.h"

namespace tavhost {

class Wire;
class Sender;

// Runs the clock until pred() holds or limitMs pass (virtual: 1 ms steps;
// real: short sleeps). Returns pred().
bool RunUntil(const std::function<bool()>& pred, uint64_t limitMs);

class RemoteStation {
 public:
  struct Counters {
    uint64_t framesSeen = 0;
    uint64_t arpAnswered = 0;
    uint64_t arpUnheard = 0;  // requests for it left unanswered, see below
    uint64_t echoAnswered = 0;
    uint64_t badChecksums = 0;
    uint64_t ignored = 0;
    uint64_t rarpRequestsSent = 0;
    uint64_t rarpRepliesSeen = 0;
  };

  RemoteStation(const Mac& mac, const Ipv4& ip);
  ~RemoteStation();
  RemoteStation(const RemoteStation&) = delete;
  RemoteStation& operator=(const RemoteStation&) = delete;

  // Listens to frames leaving the device; answers go back through the wire
  // after replyDelayUs on the model's timeline. The wire must outlive the
  // station.
  void Attach(Wire& wire);
  uint64_t replyDelayUs = 250;
  // The first this many ARP requests for the station go unanswered, as when
  // a far end is still coming up. Set before traffic.
  uint64_t unheardArpRequests = 0;

  // The answer to a frame, if it deserves one (no side effects but the
  // counters and the RARP record).
  std::optional<Bytes> Answer(const Bytes& frame);

  // Broadcast RARP request for the station's own MAC.
  Bytes RarpRequest() const;
  void SendRarpRequest();
  // Broadcast ARP request for `target`.
  void SendArpRequest(const Ipv4& target);
  std::optional<Ipv4> RarpAssigned() const;
  // The MAC learnt from ARP replies/requests for an address.
  std::optional<Mac> Neighbour(const Ipv4& ip) const;

  Counters counters() const;
  const Mac& mac() const { return mac_; }
  const Ipv4& ip() const { return ip_; }

 private:
  void Deliver(const Bytes& frame);
  Mac mac_;
  Ipv4 ip_;
  Wire* wire_ = nullptr;
  std::shared_ptr<std::atomic<bool>> alive_;
  mutable std::mutex mu_;
  Counters counters_;
  std::optional<Ipv4> rarp_;
  std::map<uint32_t, Mac> neighbours_;
};

class HostStack {
 public:
  struct PingResult {
    uint16_t seq = 0;
    size_t frameBytes = 0;
    bool answered = false;
    uint64_t rttUs = 0;  // on the model's clock
    bool checksumsOk = false;
  };

  HostStack(Sender& sender, const Mac& mac, const Ipv4& ip);
  ~HostStack();
  HostStack(const HostStack&) = delete;
  HostStack& operator=(const HostStack&) = delete;

  // Feed every frame the adapter indicates.
  void OnFrame(const Bytes& frame);
  // ARP for target, asked again each second; waits up to timeoutMs.
  std::optional<Mac> Resolve(const Ipv4& target, uint64_t timeoutMs = 1000);
  // One echo request of `payload` data bytes; waits for the reply.
  PingResult Ping(const Ipv4& target, uint16_t seq, size_t payload = 56,
                  uint64_t timeoutMs = 1000);
  // Layout of the sent lists: headers in one MDL after a 32-byte backfill,
  // the payload in an MDL without a system address (a stack-like layout).
  bool splitLayout = true;

  uint64_t arpAnswered() const;
  uint64_t echoAnswered() const;
  uint64_t framesSeen() const;
  uint64_t ignored() const;

 private:
  void SendFrame(const Bytes& frame, size_t headerBytes);
  Sender& sender_;
  Mac mac_;
  Ipv4 ip_;
  std::shared_ptr<std::atomic<bool>> alive_;
  uint16_t echoId_ = 0x7A5E;
  uint16_t ipId_ = 1;
  mutable std::mutex mu_;
  std::map<uint32_t, Mac> neighbours_;
  std::map<uint16_t, std::pair<uint64_t, bool>> replies_;  // seq -> (us, ok)
  uint64_t arpAnswered_ = 0;
  uint64_t echoAnswered_ = 0;
  uint64_t framesSeen_ = 0;
  uint64_t ignored_ = 0;
};

}  // namespace tavhost
