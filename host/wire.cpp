/*
 * Carries frames between the simulated device and the listeners, both ways. Each frame is counted
 * first and then shown to the listeners on the calling thread; one going to the device is handed
 * over only after they have seen it. Listen copies the newest list, adds to the copy and publishes
 * it with a release store, which pairs with the acquire load in Count.
 */
#include "host/wire.h"

#include "lowerdrv/velkcr.h"

namespace tavhost {

Wire::Wire(velkcr::Device& device) : device_(device) {
  lists_.push_back(std::make_unique<const Listeners>());
  listeners_.store(lists_.back().get(), std::memory_order_release);
  device_.onWireTransmit = [this](const std::vector<uint8_t>& frame) {
    // A lost frame is not counted either, since counting happens in Deliver.
    if (loseFromDevice && loseFromDevice(frame)) return;
    Deliver(WireDirection::FromDevice, frame);
  };
}

// The hook captures this, so it must not outlive the wire.
Wire::~Wire() { device_.onWireTransmit = nullptr; }

void Wire::Listen(Listener l) {
  std::lock_guard<std::mutex> g(mu_);
  auto more = std::make_unique<Listeners>(*lists_.back());
  more->push_back(std::move(l));
  lists_.push_back(std::move(more));
  listeners_.store(lists_.back().get(), std::memory_order_release);
}

void Wire::SendToDevice(const Bytes& frame) {
  Deliver(WireDirection::ToDevice, frame);
  device_.ReceiveFromWire(frame);
}

void Wire::SendBurstToDevice(const std::vector<Bytes>& frames) {
  const Listeners& ls = Count(WireDirection::ToDevice, frames.size());
  for (const Bytes& f : frames) {
    for (const auto& l : ls) l(WireDirection::ToDevice, f);
  }
  device_.ReceiveBurstFromWire(frames);
}

uint64_t Wire::FramesFromDevice() const {
  return fromDevice_.load(std::memory_order_acquire);
}

uint64_t Wire::FramesToDevice() const {
  return toDevice_.load(std::memory_order_acquire);
}

const Wire::Listeners& Wire::Count(WireDirection dir, uint64_t n) {
  (dir == WireDirection::FromDevice ? fromDevice_ : toDevice_)
      .fetch_add(n, std::memory_order_acq_rel);
  return *listeners_.load(std::memory_order_acquire);
}

void Wire::Deliver(WireDirection dir, const Bytes& frame) {
  for (const auto& l : Count(dir, 1)) l(dir, frame);
}

}  // namespace tavhost
