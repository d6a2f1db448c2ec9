// The protocol side of sends: hands NET_BUFFER_LIST chains to the miniport's
// send handler as NDIS does and holds the miniport to NDIS's rules for their
// return. Every list must come back exactly once through
// NdisMSendNetBufferListsComplete for this adapter ("send.completed_twice",
// "send.not_submitted"), carry a status ("send.no_status"), come back within
// the late limit (30 s unless set; "send.late"), be refused with
// NDIS_STATUS_PAUSED when sent while the adapter is pausing ("send.paused";
// NDIS itself refuses sends to a paused or restarting adapter, as modelled
// here), and not be held when a pause, reset or halt finishes (the caller
// names the rule). With a Wire attached it also checks that the frames on
// the device's wire are the frames sent, byte for byte and in order
// ("send.wire_frame", "send.wire_missing"). The order is the one NDIS
// guarantees: the frames of one send call in their order, and those of a
// call that returned before another began ahead of that one's; calls that
// overlap (concurrent senders) may interleave.
//
// Every operation costs the same however long the run has been going: the
// sender keeps a record of each list only until it is freed, a copy of a
// frame only until it is matched on the wire, and the lists still out in
// the order they were sent, so the late check looks only at the oldest.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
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
    uint64_t wireFrames = 0;        // frames seen on the wire from this sender
    uint64_t foreignFrames = 0;     // wire frames accepted by foreignFrame
    uint64_t wireUnexpected = 0;    // "send.wire_frame" reports
    uint64_t wireMissing = 0;       // frames passed over on the wire (lost or
                                    // overtaken) of lists that succeeded
    uint64_t wireLostCableOut = 0;  // missing, from lists that came back
                                    // while wire loss was allowed
    uint64_t lateSends = 0;         // "send.late" reports
    uint64_t longestSendMs = 0;     // send to completion, at most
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
  // The same for a protocol's send that NDIS holds back while a pause or a
  // reset is under way: it waits for HoldSends to be released. Sends made
  // on the model's own threads (the host stack's replies) take SendChain.
  void SendChainHeld(PNET_BUFFER_LIST head, KIRQL irql = PASSIVE_LEVEL);
  // NDIS holds sends back from the start of a pause or reset to its end:
  // waits for the held sends under way to return. Nests.
  void HoldSends();
  void ReleaseSends();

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

  // Lists out longer than this are late ("send.late"); 0 keeps the default.
  void SetLateLimitMs(uint64_t ms);
  uint64_t LateLimitMs() const;
  // While allowed (the cable is out), lists that come back with success may
  // have put nothing on the wire, as a NIC drops what it sends with no
  // link: their frames, when missing, are counted (wireLostCableOut), not
  // reported.
  void AllowWireLoss(bool on);
  // Lists that have come back are freed at the start of the next send (on
  // the sending thread, which the builder wants), and their records go:
  // a long run keeps only what is in flight.
  void SetRecycle(bool on);

  size_t Outstanding() const;
  // What the sender holds: records of lists (out, or back and not yet
  // freed), frame copies still awaited on the wire, and send calls with
  // frames owed. A long run holds only what is in flight.
  struct Held {
    size_t lists = 0;
    size_t frames = 0;
    size_t calls = 0;
  };
  Held HeldNow() const;
  // How long the oldest list not yet reported late has been out (0: none).
  uint64_t OldestOutstandingMs() const;
  bool IsCompleted(const NET_BUFFER_LIST* nbl) const;
  // The status the list came back with (kStatusNotStamped while out).
  NDIS_STATUS StatusOf(const NET_BUFFER_LIST* nbl) const;
  // Reports `rule` when lists are still out; returns true when none is.
  bool CheckNoneHeld(const char* rule, const char* when);
  // Reports "send.late" for every list out for longer than the late limit
  // (once each).
  void CheckLate();
  // Every frame of every list completed with success must have been seen on
  // the wire ("send.wire_missing"); call when no write is outstanding.
  bool VerifyWire();
  // Frees the lists that have come back since the last call, and forgets
  // them: a later completion of one is a "send.not_submitted".
  void FreeCompleted();
  // With no list out: checks the wire (VerifyWire, when watching it and
  // asked to), frees every list and forgets all history, so that a long run
  // keeps none. A list completed again afterwards is a "send.not_submitted".
  // Returns false when a list is out (nothing is forgotten) or the wire
  // check fails.
  bool ForgetSettled(bool verifyWire = true);
  Stats stats() const;

 private:
  struct Call;
  struct Record {
    const NET_BUFFER_LIST* nbl = nullptr;
    uint64_t submittedMs = 0;
    tavmodel::Adapter::State stateAtSubmit{};
    bool completed = false;
    bool lateReported = false;
    NDIS_STATUS status = kStatusNotStamped;
    // Its frames in its call's entries: [firstPos, firstPos + frames).
    Call* call = nullptr;
    uint64_t callGeneration = 0;
    uint64_t firstPos = 0;
    uint32_t frames = 0;
    uint32_t passedOver = 0;  // of them, passed over while it was out
    bool mayBeLost = false;   // came back while wire loss was allowed
    // The lists still out, oldest first (late ones leave it once reported).
    Record* older = nullptr;
    Record* newer = nullptr;
    bool inOutList = false;
  };
  enum class EntryState : uint8_t { Out, Succeeded, Failed };
  struct Entry {
    Bytes frame;
    const NET_BUFFER_LIST* nbl = nullptr;
    EntryState state = EntryState::Out;
  };
  // One send call, whose frames reach the wire in their order. Stamps order
  // the calls: one that returned before another started comes first. A
  // call leaves the search once it has returned and nothing of it is owed.
  struct Call {
    uint64_t generation = 0;  // bumped each time the record is reused
    uint64_t started = 0;
    uint64_t returned = 0;      // 0 while the miniport's handler runs
    std::deque<Entry> entries;  // frames still to come, in order
    uint64_t base = 0;          // position of entries.front()
    size_t live = 0;            // entries not failed
  };
  // A frame passed over on the wire, kept for VerifyWire.
  struct Missing {
    const NET_BUFFER_LIST* nbl = nullptr;
    size_t bytes = 0;
  };
  void OnComplete(PNET_BUFFER_LIST head, ULONG flags);
  void OnWire(const Bytes& frame);
  // Called with mu_ held.
  bool Precedes(const Call& first, const Call& then) const;
  void PassOver(Entry& e);
  void PopSettled(Call& c);
  void RetireIfDone(Call* c);
  void UnlinkOut(Record& r);
  void Remember(const Bytes& frame);
  bool Recent(const Bytes& frame) const;
  void FreeCompletedLocked(std::vector<PNET_BUFFER_LIST>* toFree);

  std::mutex gateMu_;
  std::condition_variable gateCv_;
  int holds_ = 0;
  int heldSendsUnderWay_ = 0;

  tavmodel::Adapter& adapter_;
  NblBuilder& builder_;
  MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER handler_ = nullptr;
  MINIPORT_CANCEL_SEND_HANDLER cancel_ = nullptr;
  NDIS_HANDLE context_ = nullptr;
  mutable std::mutex mu_;
  std::unordered_map<const NET_BUFFER_LIST*, Record> records_;
  std::vector<const NET_BUFFER_LIST*> completedUnfreed_;
  Record* oldestOut_ = nullptr;
  Record* newestOut_ = nullptr;
  size_t outstanding_ = 0;
  uint64_t lateLimitMs_ = kSendLateMs;
  bool recycle_ = false;
  bool wireLossAllowed_ = false;
  std::vector<Call*> active_;                 // in the order the calls started
  std::vector<std::unique_ptr<Call>> calls_;  // every call record made
  std::vector<Call*> spareCalls_;
  std::vector<Missing> missing_;
  std::vector<Missing> passedWhileOut_;
  // Fingerprints of frames lately matched or passed over, to tell a repeat
  // or reordering from a frame never sent.
  std::array<uint64_t, 1024> recent_{};
  size_t recentNext_ = 0;
  uint64_t stamp_ = 0;
  bool watchingWire_ = false;
  Stats stats_;
};

const char* NdisStatusName(NDIS_STATUS s);

}  // namespace tavhost
