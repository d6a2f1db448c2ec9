// The cable behind a simulated NCM device: frames the device transmits fan
// out to every listener (the sender's wire check, a pcap capture, the remote
// station); frames sent towards the device are shown to the listeners of
// that direction and handed to velkcr::Device::ReceiveFromWire.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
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

  // A fault of the cable: a frame from the device for which this returns
  // true is lost on the way (no listener sees it). Set before traffic.
  std::function<bool(const Bytes&)> loseFromDevice;

  uint64_t FramesFromDevice() const;
  uint64_t FramesToDevice() const;
  velkcr::Device& device() { return device_; }

 private:
  using Listeners = std::vector<Listener>;
  // The listeners, counted as `n` frames going `dir`.
  const Listeners& Count(WireDirection dir, uint64_t n);
  void Deliver(WireDirection dir, const Bytes& frame);
  velkcr::Device& device_;
  std::mutex mu_;  // serialises Listen
  // Each Listen publishes a new list whole, and the lists it replaced stay
  // until the wire goes (a delivery in flight may still walk one), so a
  // delivery reads them with one load and takes no lock.
  std::vector<std::unique_ptr<const Listeners>> lists_;
  std::atomic<const Listeners*> listeners_;
  std::atomic<uint64_t> fromDevice_{0};
  std::atomic<uint64_t> toDevice_{0};
};

}  // namespace tavhost
