/*
 * Brings up one adapter on a freshly reset model and cycles a fixed set of send lists through it.
 * Send takes lists off a ring's free vector and passes them to the miniport; the send-complete
 * callback finds each list's ring through the pointer stored in the list and calls Return. A mutex
 * per ring guards its free vector and counters, so completions may come on another thread. Rings
 * must be destroyed before their rig, whose builder owns the lists.
 */
#include "bench/datapath_rig.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "driver/notify/notify.h"

namespace tavbench {
namespace {

const uint8_t kPeer[6] = {0x02, 0x00, 0x00, 0xAA, 0xBB, 0xCC};

Bytes MakeFrame(size_t size, const uint8_t* dst, const uint8_t* src) {
  // At least 14 bytes, so both addresses and the EtherType fit: size 10 gives a 14-byte frame.
  Bytes f(std::max<size_t>(size, 14), 0x5A);
  std::copy(dst, dst + 6, f.begin());
  std::copy(src, src + 6, f.begin() + 6);
  f[12] = 0x88;  // local experimental EtherType
  f[13] = 0xB5;
  f.resize(size < 14 ? 14 : size);
  return f;
}

// The ring a list belongs to rides in the protocol's own reserved word.
SendRing*& RingOf(PNET_BUFFER_LIST nbl) {
  return reinterpret_cast<SendRing*&>(nbl->ProtocolReserved[0]);
}

}  // namespace

DataPathRig::DataPathRig(const RigOptions& options) {
  tavmodel::ResetModel();
  if (options.clock != tavmodel::ClockMode::Virtual) {
    tavmodel::SetClockMode(options.clock);
  }
  tavhost::EdgeConfig cfg;
  cfg.name = "bench";
  cfg.watchWire = false;
  cfg.device = options.device;
  edge_ = std::make_unique<tavhost::NdisEdge>(cfg);
  if (edge_->Initialize() != NDIS_STATUS_SUCCESS) {
    std::fprintf(stderr, "bench: the adapter did not initialize\n");
    std::abort();
  }
  edge_->receiver().SetKeepFrames(false);
  adapter_ = static_cast<PADAPTER>(edge_->context());
  // Lists sent through a SendRing go back to it; nothing else sends here.
  edge_->ndis().onSendComplete = [](PNET_BUFFER_LIST head, ULONG) {
    while (head != nullptr) {
      // Read before Return, which clears Next and frees the list for another thread's Send to
      // relink.
      PNET_BUFFER_LIST next = head->Next;
      RingOf(head)->Return(head);
      head = next;
    }
  };
}

DataPathRig::~DataPathRig() {
  edge_->Halt();
  edge_.reset();
  tavhost::UnloadDriverIfLoaded();
  if (tavmodel::GetClockMode() != tavmodel::ClockMode::Virtual) {
    tavmodel::SetClockMode(tavmodel::ClockMode::Virtual);
  }
}

Bytes DataPathRig::FrameToUs(size_t size) const {
  return MakeFrame(size, adapter_->CurrentAddress, kPeer);
}

Bytes DataPathRig::FrameFromUs(size_t size) const {
  return MakeFrame(size, kPeer, adapter_->CurrentAddress);
}

void DataPathRig::DeferredPass() { TAVOMP_ProcessDeferredWork(adapter_); }

SendRing::SendRing(DataPathRig& rig, const tavhost::NblSpec& spec,
                   size_t lists)
    : rig_(rig) {
  // Return never outgrows this capacity, so a completion does not reallocate.
  free_.reserve(lists);
  for (size_t i = 0; i < lists; ++i) {
    PNET_BUFFER_LIST nbl = rig.edge().builder().Build(spec);
    RingOf(nbl) = this;
    free_.push_back(nbl);
  }
}

SendRing::~SendRing() {
  // The builder frees the lists with the adapter; none may still be out.
  std::lock_guard<std::mutex> g(mu_);
  // A list still out would keep pointing at the destroyed ring, and its completion would call
  // Return on it.
  for (PNET_BUFFER_LIST nbl : free_) RingOf(nbl) = nullptr;
}

size_t SendRing::Send(size_t n, bool dispatch) {
  PNET_BUFFER_LIST head = nullptr;
  size_t taken = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    // With A, B, C free and n = 2, the chain is B then C, and A stays.
    while (taken < n && !free_.empty()) {
      PNET_BUFFER_LIST nbl = free_.back();
      free_.pop_back();
      nbl->Next = head;
      head = nbl;
      ++taken;
    }
  }
  if (head == nullptr) return 0;
  // Called with mu_ released: an inline completion enters Return on this thread and would deadlock
  // on it.
  MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER h =
      tavmodel::Driver().chars.SendNetBufferListsHandler;
  h(rig_.edge().context(), head, 0, dispatch ? NDIS_SEND_FLAGS_DISPATCH_LEVEL : 0);
  return taken;
}

void SendRing::Return(PNET_BUFFER_LIST nbl) {
  std::lock_guard<std::mutex> g(mu_);
  ++completed_;
  // A failed list counts as completed too, and is reused like the others.
  if (nbl->Status != NDIS_STATUS_SUCCESS) ++failed_;
  nbl->Next = nullptr;
  free_.push_back(nbl);
}

size_t SendRing::FreeLists() const {
  std::lock_guard<std::mutex> g(mu_);
  return free_.size();
}

uint64_t SendRing::Completed() const {
  std::lock_guard<std::mutex> g(mu_);
  return completed_;
}

uint64_t SendRing::Failed() const {
  std::lock_guard<std::mutex> g(mu_);
  return failed_;
}

}  // namespace tavbench
