// The protocol side of receives and status indications. The model already
// checks the source pool, the list count, the DISPATCH_LEVEL flag and
// indications while paused; the receiver adds what a protocol relies on:
// NDIS_RECEIVE_FLAGS_RESOURCES ("recv.flags"), a readable first NET_BUFFER
// per list ("recv.data"), and copies each frame (the miniport gets the list
// back as soon as the indication returns). The status listener checks the
// NDIS_LINK_STATE buffer of every NDIS_STATUS_LINK_STATE indication
// ("status.link_state") and keeps the link history.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "host/nbl_builder.h"
#include "platform/model.h"

namespace tavhost {

struct ReceivedFrame {
  Bytes bytes;
  ULONG flags = 0;
  uint64_t atMs = 0;
};

class Receiver {
 public:
  // Installs itself as the adapter's receive handler.
  explicit Receiver(tavmodel::Adapter& adapter);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Called for every received frame (outside the receiver's lock).
  std::function<void(const Bytes&)> onFrame;
  // Keep copies in frames() (default true).
  void SetKeepFrames(bool keep);

  std::vector<ReceivedFrame> frames() const;
  uint64_t FrameCount() const;
  uint64_t IndicationCount() const;
  uint64_t ByteCount() const;
  void Clear();

 private:
  void OnReceive(PNET_BUFFER_LIST head, NDIS_PORT_NUMBER port, ULONG count,
                 ULONG flags);
  void Count(uint64_t frames, uint64_t bytes);
  tavmodel::Adapter& adapter_;
  mutable std::mutex mu_;
  std::atomic<bool> keep_{true};
  std::vector<ReceivedFrame> frames_;
  std::atomic<uint64_t> frameCount_{0};
  std::atomic<uint64_t> indications_{0};
  std::atomic<uint64_t> bytes_{0};
};

struct LinkEvent {
  uint64_t atMs = 0;
  NDIS_MEDIA_CONNECT_STATE connect = MediaConnectStateUnknown;
  NDIS_MEDIA_DUPLEX_STATE duplex = MediaDuplexStateUnknown;
  ULONG64 xmitSpeed = 0;
  ULONG64 rcvSpeed = 0;
  ULONG pauseFunctions = 0;
  ULONG autoNegotiationFlags = 0;
};

struct StatusEvent {
  uint64_t atMs = 0;
  NDIS_STATUS code = 0;
  Bytes buffer;
};

class StatusListener {
 public:
  explicit StatusListener(tavmodel::Adapter& adapter);  // installs onStatus
  ~StatusListener();
  StatusListener(const StatusListener&) = delete;
  StatusListener& operator=(const StatusListener&) = delete;

  std::function<void(const LinkEvent&)> onLink;
  std::vector<LinkEvent> links() const;
  std::vector<StatusEvent> all() const;
  // Forgets the indications seen so far (long runs keep no history).
  void Clear();

 private:
  void OnStatus(PNDIS_STATUS_INDICATION s);
  tavmodel::Adapter& adapter_;
  mutable std::mutex mu_;
  std::vector<LinkEvent> links_;
  std::vector<StatusEvent> all_;
};

}  // namespace tavhost
