// One adapter driven as NDIS drives it: the model's adapter object, a
// simulated NCM device plugged in behind it with its wire, the send,
// receive, status and OID sides, and the lifecycle calls (initialize, halt,
// pause, restart, reset, PnP events, surprise removal) with the checks NDIS
// makes around each of them.
//
// Every entry is checked against the model's state table first
// (tavmodel::CheckEntry). Rules added here: "pause.late" (pause returned after
// more than 30 s), "pause.pending" (this NDIS has no NdisMPauseComplete),
// "send.held_at_pause", "send.held_at_reset", "send.held_at_halt",
// "reset.complete_not_pended", "reset.completed_twice",
// "reset.never_completed", "halt.reads_posted", "halt.writes_outstanding",
// "halt.late", "oid.pending_at_halt"; the model's Adapter::CheckClean after
// halt or a failed initialization.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "host/nbl_builder.h"
#include "host/oid_requester.h"
#include "host/receiver.h"
#include "host/sender.h"
#include "host/wire.h"
#include "lowerdrv/velkcr.h"
#include "platform/model.h"

namespace tavhost {

// A pause or a halt running longer than its entry deadline is reported
// ("pause.late" after 30 s, "halt.late" after 60 s; platform/entry_scope.h),
// at once if it is still waiting then: the driver's own waits are unbounded.

// Loads the driver into the model unless it is loaded; true when loaded.
bool EnsureDriverLoaded();
// Unloads the driver when it is loaded (the model checks what is left).
void UnloadDriverIfLoaded();

struct EdgeConfig {
  std::string name = "adapter";
  velkcr::DeviceConfig device;
  bool watchWire = true;  // the sender's wire check
};

class NdisEdge {
 public:
  struct ResetOutcome {
    NDIS_STATUS returned = NDIS_STATUS_SUCCESS;  // the handler's answer
    BOOLEAN addressingReset = FALSE;  // from the answer or the completion
    bool completed = false;           // NdisMResetComplete came (pended resets)
    NDIS_STATUS completion = NDIS_STATUS_PENDING;
    // False when NDIS had begun to halt the adapter: it makes no reset call
    // then, and nothing above is an answer.
    bool called = true;
  };
  enum class RemovalOrder {
    LowerRemovedFirst,  // device removed callback, lower PnP notify, NDIS
    LowerNotifyFirst,   // lower PnP notify, removed callback, NDIS
    NdisEventFirst,     // NDIS surprise removal, then the lower driver's two
  };

  explicit NdisEdge(EdgeConfig cfg = {});
  ~NdisEdge();  // halts a running adapter and removes the device
  NdisEdge(const NdisEdge&) = delete;
  NdisEdge& operator=(const NdisEdge&) = delete;

  // Keywords go in ndis().keywords before Initialize, or come with it.
  // Initialize is NDIS's road to a running adapter: MiniportInitializeEx,
  // then MiniportRestart; it answers the first failure.
  NDIS_STATUS Initialize();
  NDIS_STATUS Initialize(const tavmodel::KeywordStore& keywords);
  // MiniportInitializeEx only: the adapter is left Paused.
  NDIS_STATUS InitializePaused();
  // Pauses a running adapter first, as NDIS does, then halts it.
  void Halt();
  NDIS_STATUS Pause(ULONG reason = 0x2);
  NDIS_STATUS Restart(PNDIS_RESTART_ATTRIBUTES attributes = nullptr);
  // Calls the reset handler; a pended reset is waited for (virtual time
  // advances) up to limitMs. With AddressingReset TRUE the last packet
  // filter and multicast list are set again through OID requests, unless
  // halt has begun meanwhile. Once halt has begun there is no reset call.
  ResetOutcome Reset(uint64_t limitMs = 60000);
  // MiniportResetEx calls made so far (counted as each call is entered).
  uint64_t ResetCalls() const { return resetCalls_.load(); }
  void PnPEvent(NDIS_DEVICE_PNP_EVENT event);
  // MiniportShutdownEx as at system shutdown (the adapter stays as it is).
  void Shutdown(NDIS_SHUTDOWN_ACTION action = NdisShutdownPowerOff);
  // NDIS's periodic MiniportCheckForHangEx; its answer.
  BOOLEAN CheckForHang();
  // The device goes away in the given order, then NDIS halts the adapter.
  void SurpriseRemove(RemovalOrder order = RemovalOrder::LowerRemovedFirst);
  // Lets virtual time run (real mode: sleeps).
  void Run(uint64_t ms);

  bool running() const { return running_; }
  NDIS_HANDLE context() const { return ndis_->miniportContext; }
  tavmodel::Adapter& ndis() { return *ndis_; }
  velkcr::Device& device() { return *device_; }
  Wire& wire() { return *wire_; }
  NblBuilder& builder() { return *builder_; }
  Sender& sender() { return *sender_; }
  Receiver& receiver() { return *receiver_; }
  StatusListener& status() { return *status_; }
  OidRequester& oids() { return *oids_; }
  size_t ResetCompletions() const;

 private:
  void OnResetComplete(NDIS_STATUS status, BOOLEAN addressing);
  void RestoreAddressing();

  std::unique_ptr<tavmodel::Adapter> ndis_;
  velkcr::Device* device_ = nullptr;
  std::unique_ptr<Wire> wire_;
  std::unique_ptr<NblBuilder> builder_;
  std::unique_ptr<Sender> sender_;
  std::unique_ptr<Receiver> receiver_;
  std::unique_ptr<StatusListener> status_;
  std::unique_ptr<OidRequester> oids_;
  bool running_ = false;

  enum class ResetPhase { Idle, Calling, Pended };
  mutable std::mutex resetMu_;
  // NDIS makes one reset or halt call into the miniport at a time: a halt
  // waits for a reset call still inside the miniport (not for its
  // completion).
  std::mutex entryMu_;
  std::atomic<bool> haltBegun_{false};  // set under entryMu_
  std::atomic<uint64_t> resetCalls_{0};
  ResetPhase resetPhase_ = ResetPhase::Idle;
  bool resetCompletedEarly_ = false;
  size_t resetCompletions_ = 0;
  NDIS_STATUS resetStatus_ = NDIS_STATUS_PENDING;
  BOOLEAN resetAddressing_ = FALSE;
};

}  // namespace tavhost
