#include "bench/datapath_rig.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "driver/notify/notify.h"

namespace tavbench {
namespace {

const uint8_t kPeer[6] = {0x02, 0x00, 0x00, 0xAA, 0xBB, 0xCC};

Bytes MakeFrame(size_t size, const uint8_t* dst, const uint8_t* src) {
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

SendRing::SendRing(DataPathRig& rig, const tavhost::NblSpec& spec, size_t lists)
    : rig_(rig) {
  for (size_t i = 0; i < lists; ++i) {
    PNET_BUFFER_LIST nbl = rig.edge().builder().Build(spec);
    RingOf(nbl) = this;
    nbl->Next = free_.load(std::memory_order_relaxed);
    free_.store(nbl, std::memory_order_relaxed);
  }
  freeCount_.store(lists, std::memory_order_relaxed);
}

SendRing::~SendRing() {
  // The builder frees the lists with the adapter; none may still be out.
  for (PNET_BUFFER_LIST nbl = free_.exchange(nullptr); nbl != nullptr;
       nbl = nbl->Next) {
    RingOf(nbl) = nullptr;
  }
}

size_t SendRing::Send(size_t n, bool dispatch) {
  if (n == 0 || freeCount_.load(std::memory_order_relaxed) == 0) return 0;
  PNET_BUFFER_LIST head = free_.exchange(nullptr, std::memory_order_acquire);
  if (head == nullptr) return 0;
  // Keep the first n; the rest go back.
  size_t taken = 1;
  PNET_BUFFER_LIST last = head;
  while (taken < n && last->Next != nullptr) {
    last = last->Next;
    ++taken;
  }
  if (PNET_BUFFER_LIST rest = last->Next; rest != nullptr) {
    last->Next = nullptr;
    PNET_BUFFER_LIST restTail = rest;
    while (restTail->Next != nullptr) restTail = restTail->Next;
    PNET_BUFFER_LIST top = free_.load(std::memory_order_relaxed);
    do {
      restTail->Next = top;
    } while (!free_.compare_exchange_weak(top, rest, std::memory_order_release,
                                          std::memory_order_relaxed));
  }
  freeCount_.fetch_sub(taken, std::memory_order_relaxed);
  MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER h =
      tavmodel::Driver().chars.SendNetBufferListsHandler;
  h(rig_.edge().context(), head, 0,
    dispatch ? NDIS_SEND_FLAGS_DISPATCH_LEVEL : 0);
  return taken;
}

void SendRing::Return(PNET_BUFFER_LIST nbl) {
  if (nbl->Status != NDIS_STATUS_SUCCESS) {
    failed_.fetch_add(1, std::memory_order_relaxed);
  }
  completed_.fetch_add(1, std::memory_order_relaxed);
  PNET_BUFFER_LIST top = free_.load(std::memory_order_relaxed);
  do {
    nbl->Next = top;
  } while (!free_.compare_exchange_weak(top, nbl, std::memory_order_release,
                                        std::memory_order_relaxed));
  freeCount_.fetch_add(1, std::memory_order_release);
}

size_t SendRing::FreeLists() const {
  return freeCount_.load(std::memory_order_acquire);
}

uint64_t SendRing::Completed() const {
  return completed_.load(std::memory_order_relaxed);
}

uint64_t SendRing::Failed() const {
  return failed_.load(std::memory_order_relaxed);
}

}  // namespace tavbench
