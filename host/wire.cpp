#include "host/wire.h"

#include "lowerdrv/velkcr.h"

namespace tavhost {

Wire::Wire(velkcr::Device& device) : device_(device) {
  device_.onWireTransmit = [this](const std::vector<uint8_t>& frame) {
    if (loseFromDevice && loseFromDevice(frame)) return;
    Deliver(WireDirection::FromDevice, frame);
  };
}

Wire::~Wire() { device_.onWireTransmit = nullptr; }

void Wire::Listen(Listener l) {
  std::lock_guard<std::mutex> g(mu_);
  auto more = std::make_shared<Listeners>(*listeners_);
  more->push_back(std::move(l));
  listeners_ = std::move(more);
}

void Wire::SendToDevice(const Bytes& frame) {
  Deliver(WireDirection::ToDevice, frame);
  device_.ReceiveFromWire(frame);
}

void Wire::SendBurstToDevice(const std::vector<Bytes>& frames) {
  const auto ls = Count(WireDirection::ToDevice, frames.size());
  for (const Bytes& f : frames) {
    for (const auto& l : *ls) l(WireDirection::ToDevice, f);
  }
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

std::shared_ptr<const Wire::Listeners> Wire::Count(WireDirection dir,
                                                   uint64_t n) {
  std::lock_guard<std::mutex> g(mu_);
  (dir == WireDirection::FromDevice ? fromDevice_ : toDevice_) += n;
  return listeners_;
}

void Wire::Deliver(WireDirection dir, const Bytes& frame) {
  const auto ls = Count(dir, 1);
  for (const auto& l : *ls) l(dir, frame);
}

}  // namespace tavhost
