// The cable behind a simulated NCM device: frames the device transmits fan
// out to every listener (the sender's wire check, a pcap capture, the remote
// station); frames sent towards the device are shown to the listeners of
// that direction and handed to velkcr::Device::ReceiveFromWire.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "host/packets.h"

namespace velkcr {
class Device;
}

namespace tavhost {

enum class WireDirection { FromDevice, ToDevice };

class Wire {
 public:
  using Listener = std::function<void(WireDirection, const Bytes&)>;

  // Takes over device.onWireTransmit.
  explicit Wire(velkcr::Device& device);
  ~Wire();
  Wire(const Wire&) = delete;
  Wire& operator=(const Wire&) = delete;

  // Listeners see both directions, in the order they were added.
  void Listen(Listener l);
  // A frame arriving at the device from the far end.
  void SendToDevice(const Bytes& frame);
  // Frames arriving back to back, packed together into the device's reads.
  void SendBurstToDevice(const std::vector<Bytes>& frames);

  uint64_t FramesFromDevice() const;
  uint64_t FramesToDevice() const;
  velkcr::Device& device() { return device_; }

 private:
  void Deliver(WireDirection dir, const Bytes& frame);
  velkcr::Device& device_;
  mutable std::mutex mu_;
  std::vector<Listener> listeners_;
  uint64_t fromDevice_ = 0;
  uint64_t toDevice_ = 0;
};

}  // namespace tavhost
