// The protocol side of sends: hands NET_BUFFER_LIST chains to the miniport's
// send handler as NDIS does and holds the miniport to NDIS's rules for their
// return. Every list must come back exactly once through
// NdisMSendNetBufferListsComplete for this adapter ("send.completed_twice",
// "send.not_submitted"), carry a status ("send.no_status"), come back within
// 30 s ("send.late"), be refused with NDIS_STATUS_PAUSED when sent while the
// adapter is pausing ("send.paused"; NDIS itself refuses sends to a paused
// or restarting adapter, as modelled here), and not be held when a pause,
// reset or halt finishes (the caller names the rule). With a Wire attached
// it also checks that the frames on the device's wire are the frames sent,
// byte for byte and in order ("send.wire_frame", "send.wire_missing"). The
// order is the one NDIS guarantees: the frames of one send call in their
// order, and those of a call that returned before another began ahead of
// that one's; calls that overlap (concurrent senders) may interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "host/nbl_builder.h"
#include "platform/model.h"

#ifndef NDIS_SEND_FLAGS_DISPATCH_LEVEL
#define NDIS_SEND_FLAGS_DISPATCH_LEVEL 0x00000001
#endif

namespace tavhost {

class Wire;

// Status written into each list before it is sent; a list that comes back
// with it was completed without a status.
constexpr NDIS_STATUS kStatusNotStamped = static_cast<NDIS_STATUS>(0x7A5E0001);
constexpr uint64_t kSendLateMs = 30000;

class Sender {
 public:
  struct Stats {
    uint64_t nblsSubmitted = 0;
    uint64_t nblsCompleted = 0;
    uint64_t netBuffersSubmitted = 0;
    uint64_t bytesSubmitted = 0;
    uint64_t wireFrames = 0;     // frames seen on the wire from this sender
    uint64_t foreignFrames = 0;  // wire frames accepted by foreignFrame
    std::map<NDIS_STATUS, uint64_t> byStatus;  // per completed list
  };

  // Installs adapter.onSendComplete; the builder owns the lists sent.
  Sender(tavmodel::Adapter& adapter, NblBuilder& builder);
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // The handler and context to call. Unset: the registered driver's
  // SendNetBufferListsHandler and adapter.miniportContext at each send.
  void SetMiniport(MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER handler,
                   NDIS_HANDLE context);

  // Builds the lists, chains them and sends the chain at `irql` (PASSIVE or
  // DISPATCH). Returns the head.
  PNET_BUFFER_LIST Send(const std::vector<NblSpec>& specs,
                        KIRQL irql = PASSIVE_LEVEL);
  // One simple list per frame, all in one chain.
  PNET_BUFFER_LIST SendFrames(const std::vector<Bytes>& frames,
                              KIRQL irql = PASSIVE_LEVEL);
  // Sends a chain built with the builder.
  void SendChain(PNET_BUFFER_LIST head, KIRQL irql = PASSIVE_LEVEL);

  // MiniportCancelSend for every list sent with this cancel ID.
  void CancelSends(PVOID cancelId);
  void SetCancelHandler(MINIPORT_CANCEL_SEND_HANDLER handler);

  // Checks the frames the device puts on its wire against the frames sent.
  void WatchWire(Wire& wire);
  // Wire frames that do not come from this sender (e.g. the miniport's own
  // replies) and are not to be matched; others are a "send.wire_frame".
  std::function<bool(const Bytes&)> foreignFrame;
  // Called after the checks for every completed list of this sender.
  std::function<void(PNET_BUFFER_LIST, NDIS_STATUS)> onComplete;

  size_t Outstanding() const;
  bool IsCompleted(const NET_BUFFER_LIST* nbl) const;
  // The status the list came back with (kStatusNotStamped while out).
  NDIS_STATUS StatusOf(const NET_BUFFER_LIST* nbl) const;
  // Reports `rule` when lists are still out; returns true when none is.
  bool CheckNoneHeld(const char* rule, const char* when);
  // Reports "send.late" for every list out for more than 30 s (once each).
  void CheckLate();
  // Every frame of every list completed with success must have been seen on
  // the wire ("send.wire_missing"); call when no write is outstanding.
  bool VerifyWire();
  // Frees the lists that have come back (their records stay, so a second
  // completion is still recognised unless the address is reused).
  void FreeCompleted();
  // With no list out: checks the wire (VerifyWire, when watching it and
  // asked to), frees every list and forgets all history, so that a long run
  // keeps none. A list completed again afterwards is a "send.not_submitted".
  // Returns false when a list is out (nothing is forgotten) or the wire
  // check fails.
  bool ForgetSettled(bool verifyWire = true);
  Stats stats() const;

 private:
  struct Record {
    uint64_t submittedMs = 0;
    tavmodel::Adapter::State stateAtSubmit{};
    bool completed = false;
    bool lateReported = false;
    NDIS_STATUS status = kStatusNotStamped;
    std::vector<size_t> wireEntries;  // indexes into wire_
  };
  struct WireEntry {
    Bytes frame;
    const NET_BUFFER_LIST* nbl = nullptr;
    size_t call = 0;  // index into calls_
    size_t pos = 0;   // place among its call's entries
    bool seen = false;
  };
  // One send call, whose frames reach the wire in their order. Stamps order
  // the calls: one that returned before another started comes first.
  struct Call {
    uint64_t started = 0;
    uint64_t returned = 0;        // 0 while the miniport's handler runs
    std::vector<size_t> entries;  // indexes into wire_
    size_t cursor = 0;            // entries before it are seen or passed over
  };
  void OnComplete(PNET_BUFFER_LIST head, ULONG flags);
  void OnWire(const Bytes& frame);
  // Called with mu_ held.
  bool Failed(const WireEntry& e) const;
  bool Precedes(const Call& first, const Call& then) const;
  bool HasRemaining(const Call& c) const;

  tavmodel::Adapter& adapter_;
  NblBuilder& builder_;
  MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER handler_ = nullptr;
  MINIPORT_CANCEL_SEND_HANDLER cancel_ = nullptr;
  NDIS_HANDLE context_ = nullptr;
  mutable std::mutex mu_;
  std::map<const NET_BUFFER_LIST*, Record> records_;
  std::vector<WireEntry> wire_;
  std::vector<Call> calls_;
  std::vector<size_t> activeCalls_;  // calls with entries still to come
  uint64_t stamp_ = 0;
  bool watchingWire_ = false;
  Stats stats_;
};

const char* NdisStatusName(NDIS_STATUS s);

}  // namespace tavhost
