// Shared pieces of the end-to-end tests: one adapter driven through the OS
// side on the virtual clock, the addresses the tests use and recognisable
// test frames.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "host/ndis_edge.h"

namespace tavhost {
namespace e2e {

// The far end of the wire, another station and three group addresses.
inline const Mac kStationMac = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x02};
inline const Mac kOtherMac = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x09};
inline const Mac kGroupA = {0x01, 0x00, 0x5E, 0x01, 0x02, 0x03};
inline const Mac kGroupB = {0x33, 0x33, 0x00, 0x00, 0x00, 0x01};
inline const Mac kGroupC = {0x01, 0x00, 0x5E, 0x7F, 0x00, 0x09};  // unlisted
// IEEE local experimental EtherType: nothing on either side answers it.
constexpr uint16_t kTestEtherType = 0x88B5;

// dst, the station as source, the test EtherType, then `tag`-seeded bytes
// up to `length`, so that any two test frames differ.
inline Bytes TestFrame(const Mac& dst, size_t length, uint8_t tag,
                       const Mac& src = kStationMac) {
  Bytes f(length, 0);
  for (size_t i = 0; i < length; ++i) {
    f[i] = static_cast<uint8_t>(tag * 31 + i * 7);
  }
  std::copy(dst.begin(), dst.end(), f.begin());
  std::copy(src.begin(), src.end(), f.begin() + 6);
  f[12] = kTestEtherType >> 8;
  f[13] = kTestEtherType & 0xFF;
  return f;
}

inline std::vector<Bytes> FramesOf(const std::vector<ReceivedFrame>& got) {
  std::vector<Bytes> out;
  for (const ReceivedFrame& r : got) out.push_back(r.bytes);
  return out;
}

class E2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velkcr::ResetAll();
    ASSERT_TRUE(EnsureDriverLoaded());
  }
  void TearDown() override {
    edge_.reset();  // halts a running adapter
    UnloadDriverIfLoaded();
    velkcr::ResetAll();
  }

  // Creates the adapter; keywords go into edge().ndis().keywords before
  // Start.
  NdisEdge& Make(EdgeConfig cfg = {}) {
    cfg.name = "tav0";
    edge_ = std::make_unique<NdisEdge>(cfg);
    return *edge_;
  }
  // Initializes, brings the link up and lets the driver settle.
  void Start() {
    if (!edge_) Make();
    ASSERT_EQ(edge_->Initialize(), NDIS_STATUS_SUCCESS);
    const auto& g = edge_->ndis().general;
    std::copy(g.CurrentMacAddress, g.CurrentMacAddress + 6, ours_.begin());
    edge_->device().LinkUp(100000000, 100000000);
    edge_->Run(20);
  }
  NdisEdge& edge() { return *edge_; }
  const Mac& ours() const { return ours_; }

  std::unique_ptr<NdisEdge> edge_;
  Mac ours_{};
};

}  // namespace e2e
}  // namespace tavhost
