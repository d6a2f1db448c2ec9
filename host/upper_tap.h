// The adapter's upper edge on a Linux TAP interface: the interface is what
// the OS would make of the adapter. Frames Linux sends on it become send
// NET_BUFFER_LISTs through the driver, every frame the driver indicates is
// written to it, its carrier follows NDIS_STATUS_LINK_STATE, and its MAC is
// the adapter's current address. Frames keep their order both ways; a frame
// the interface will not take is counted, never dropped unseen. Sends are
// built, sent and freed on the thread that calls Pump, as the builder wants
// one thread. Creating the interface needs root or CAP_NET_ADMIN.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/packets.h"
#include "host/tap_bridge.h"

namespace tavhost {

class NdisEdge;

struct CarrierChange {
  uint64_t atMs = 0;
  bool on = false;
  bool applied = false;  // TUNSETCARRIER took it
};

class UpperTap {
 public:
  struct Counters {
    uint64_t framesFromOs = 0;  // read from the TAP and sent
    uint64_t bytesFromOs = 0;
    uint64_t framesToOs = 0;  // indicated and written to the TAP
    uint64_t bytesToOs = 0;
    uint64_t writeErrors = 0;  // indicated frames the TAP did not take
    uint64_t readErrors = 0;
    uint64_t sendsCompleted = 0;
    uint64_t sendsFailed = 0;  // completed with a status other than success
    uint64_t deepestSendQueue = 0;  // lists out at once, at most
    uint64_t longestSendUs = 0;     // send to completion, at most
  };

  UpperTap() = default;
  ~UpperTap();  // Close()
  UpperTap(const UpperTap&) = delete;
  UpperTap& operator=(const UpperTap&) = delete;

  // Creates the interface in the calling thread's namespace, down and
  // without carrier. False with error().
  bool Open(const TapConfig& cfg);
  // Gives the interface the adapter's address (and cfg's IPv4 address),
  // brings it up and starts both ways: indications are written to it, link
  // indications set its carrier. The carrier starts as `connected` says.
  bool Start(NdisEdge& edge, const Mac& adapterMac, bool connected);
  // Sends what Linux puts on the interface, for `ms` of real time or until
  // `stop`; `tick` is called about once a second with the seconds passed.
  void Pump(uint64_t ms, const std::atomic<bool>& stop,
            const std::function<void(uint64_t)>& tick);
  // The same on a thread of its own until StopPumping, so that lifecycle
  // events meet the traffic; sends wait while NDIS holds them back (a pause
  // or reset under way), and a paused adapter's are refused.
  void StartPumping();
  void StopPumping();
  bool pumping() const { return pump_.joinable(); }
  // The interface's clients are told the link is going (carrier off), and
  // its frames still go through until it has been quiet for a while or
  // `waitMs` have passed; then as Close. Returns how long it waited.
  uint64_t CloseGracefully(uint64_t waitMs);
  // The indications stop reaching the interface and it is removed. Call
  // before the adapter halts; the adapter's edge must not outlive the
  // bridge, whose callbacks it holds. Idempotent.
  void Close();

  // The longest time without a frame getting through each way since
  // MarkGaps (a frame on the device's wire; an indication written to the
  // interface), the time since the last one counting as one, in ms.
  void MarkGaps();
  struct Gaps {
    uint64_t fromOsMs = 0;
    uint64_t toOsMs = 0;
  };
  Gaps GapsSinceMark() const;
  // The longest send to completion since the last call, and starts again.
  uint64_t TakeLongestSendUs();

  const std::string& name() const { return name_; }
  const std::string& error() const { return error_; }
  Counters counters() const;
  std::vector<CarrierChange> carrier() const;

 private:
  bool Fail(const std::string& step);
  void SetCarrier(bool on);
  void OnIndicated(const Bytes& frame);
  void OnWireFrame();
  void OnSendComplete(const void* nbl, bool ok);
  size_t ReadBatch(std::vector<Bytes>* frames);
  void SendBatch(std::vector<Bytes>* frames);

  TapConfig cfg_;
  std::string name_;
  std::string error_;
  int fd_ = -1;
  int sock_ = -1;  // in the interface's namespace, for its ioctls
  NdisEdge* edge_ = nullptr;
  mutable std::mutex mu_;
  // open_ and fd_ change under both locks; indications are written and the
  // carrier set under the shared one alone, so that a write into the TAP
  // (the kernel's receive of the frame runs in it) holds up no one.
  std::shared_mutex fdMu_;
  bool open_ = false;
  Counters counters_;  // under mu_, but for the three below
  std::atomic<uint64_t> framesToOs_{0}, bytesToOs_{0}, writeErrors_{0};
  std::vector<CarrierChange> carrier_;
  std::unordered_map<const void*, uint64_t> sentAtUs_;  // lists out
  // The last frame each way and the longest gap, updated by whichever
  // thread carries a frame.
  std::atomic<uint64_t> lastFromOsUs_{0}, lastToOsUs_{0};
  std::atomic<uint64_t> gapFromOsUs_{0}, gapToOsUs_{0};
  uint64_t longestSendSinceTakeUs_ = 0;
  std::atomic<bool> stopPump_{false};
  std::thread pump_;
  Bytes readBuf_ = Bytes(65536);
};

}  // namespace tavhost
