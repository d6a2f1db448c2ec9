// One running adapter for measuring the data path: the whole driver on the
// model, a simulated device behind it, and sends made from lists that are
// built once and sent again each time the miniport gives them back, so the
// OS side neither builds nor frees a list per frame.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "driver/frame/adapter.h"
#include "host/ndis_edge.h"

namespace tavbench {

using tavhost::Bytes;

struct RigOptions {
  velkcr::DeviceConfig device;
  tavmodel::ClockMode clock = tavmodel::ClockMode::Virtual;
};

class DataPathRig {
 public:
  explicit DataPathRig(const RigOptions& options = {});
  ~DataPathRig();
  DataPathRig(const DataPathRig&) = delete;
  DataPathRig& operator=(const DataPathRig&) = delete;

  // A frame of `size` bytes from a peer to this adapter, and one from this
  // adapter to the peer.
  Bytes FrameToUs(size_t size) const;
  Bytes FrameFromUs(size_t size) const;

  // One deferred-work pass, as the receive timer runs it.
  void DeferredPass();

  tavhost::NdisEdge& edge() { return *edge_; }
  PADAPTER adapter() const { return adapter_; }

 private:
  std::unique_ptr<tavhost::NdisEdge> edge_;
  PADAPTER adapter_ = nullptr;
};

// A fixed set of lists of one shape. Send() chains free lists and hands the
// chain to the miniport's send handler on the calling thread; a completed
// list is free again. Lists that come back with a failure are counted.
class SendRing {
 public:
  SendRing(DataPathRig& rig, const tavhost::NblSpec& spec, size_t lists);
  ~SendRing();
  SendRing(const SendRing&) = delete;
  SendRing& operator=(const SendRing&) = delete;

  // Sends up to n free lists as one chain; returns how many went.
  // `dispatch`: the caller runs at DISPATCH_LEVEL (the flag NDIS passes).
  size_t Send(size_t n, bool dispatch);
  size_t FreeLists() const;
  uint64_t Completed() const;
  uint64_t Failed() const;

 private:
  friend class DataPathRig;
  void Return(PNET_BUFFER_LIST nbl);

  DataPathRig& rig_;
  mutable std::mutex mu_;
  std::vector<PNET_BUFFER_LIST> free_;
  uint64_t completed_ = 0;
  uint64_t failed_ = 0;
};

}  // namespace tavbench
