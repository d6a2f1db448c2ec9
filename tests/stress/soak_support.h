// Shared pieces of the real-time soaks: waiting on the real clock, frames
// with a sequence number, and a fixture that runs the model on the real
// clock for one edge.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

#include "host/ndis_edge.h"
#include "platform/model.h"

namespace tavsoak {

using tavhost::Bytes;

// Polls `done` while the real clock runs, for at most limitMs.
template <typename F>
bool WaitFor(F done, int limitMs) {
  auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A frame of `size` bytes (at least 14) of a local experimental EtherType
// that nobody answers, carrying `seq` after the header when there is room
// and a pattern after that, so a reordered or damaged frame is told apart.
inline Bytes SeqFrame(const uint8_t* dst, const uint8_t* src, size_t size,
                      uint32_t seq) {
  Bytes f(size);
  std::memcpy(f.data(), dst, 6);
  std::memcpy(f.data() + 6, src, 6);
  f[12] = 0x88;
  f[13] = 0xB5;
  for (size_t i = 14; i < size; ++i) f[i] = static_cast<uint8_t>(seq * 7 + i);
  if (size >= 14 + sizeof(seq)) std::memcpy(&f[14], &seq, sizeof(seq));
  return f;
}

class RealClockSoak : public ::testing::Test {
 protected:
  void SetUp() override { tavmodel::SetClockMode(tavmodel::ClockMode::Real); }
  void TearDown() override {
    edge_.reset();
    tavhost::UnloadDriverIfLoaded();
    tavmodel::SetClockMode(tavmodel::ClockMode::Virtual);
  }
  std::unique_ptr<tavhost::NdisEdge> edge_;
};

}  // namespace tavsoak
