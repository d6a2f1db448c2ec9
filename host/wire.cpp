/*
 * Shows each frame to the listeners and counts it by direction. Frames from the device arrive
 * through its transmit hook, frames towards it through the two send methods.
 */
#include "host/wire.h"

#include "lowerdrv/velkcr.h"

namespace tavhost {

Wire::Wire(velkcr::Device& device) : device_(device) {
  device_.onWireTransmit = [this](const std::vector<uint8_t>& frame) {
    Deliver(WireDirection::FromDevice, frame);
  };
}

// The hook captures this, so it must not outlive the wire.
Wire::~Wire() { device_.onWireTransmit = nullptr; }

void Wire::Listen(Listener l) {
  std::lock_guard<std::mutex> g(mu_);
  listeners_.push_back(std::move(l));
}

void Wire::SendToDevice(const Bytes& frame) {
  Deliver(WireDirection::ToDevice, frame);
  device_.ReceiveFromWire(frame);
}

void Wire::SendBurstToDevice(const std::vector<Bytes>& frames) {
  // Listeners see the whole burst before the device gets its first frame.
  for (const Bytes& f : frames) Deliver(WireDirection::ToDevice, f);
  device_.ReceiveBurstFromWire(frames);
}

uint64_t Wire::FramesFromDevice() const {
  std::lock_guard<std::mutex> g(mu_);
  return fromDevice_;
}

uint64_t Wire::FramesToDevice() const {
  std::lock_guard<std::mutex> g(mu_);
  return toDevice_;
}

void Wire::Deliver(WireDirection dir, const Bytes& frame) {
  std::vector<Listener> ls;
  {
    std::lock_guard<std::mutex> g(mu_);
    (dir == WireDirection::FromDevice ? fromDevice_ : toDevice_)++;
    // Listeners run on a copy with mu_ free, so one may call back into the wire; a listener added
    // meanwhile starts with the next frame.
    ls = listeners_;
  }
  for (auto& l : ls) l(dir, frame);
}

}  // namespace tavhost
