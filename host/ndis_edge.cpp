/*
 * Takes one adapter through the lifecycle NDIS would give it, calling the handlers the driver
 * registered and reporting a breach when something is left over. The usual path of an entry is to
 * check the calling context and the state table, change the adapter's state, call the handler
 * inside an EntryScope and settle the state afterwards. Initialization ends in Paused, a
 * successful Restart makes it Running, and Halt pauses a running adapter before halting it. Reset
 * has two halves, the handler call and the wait for a completion, which comes in through
 * OnResetComplete and meets it in fields guarded by resetMu_. entryMu_ keeps a halt and a reset
 * call from being inside the miniport together.
 */
#include "host/ndis_edge.h"

#include "driver/frame/frame.h"
#include "platform/entry_scope.h"

namespace tavhost {

namespace {

// Ties the hold on sends to a scope, so that each return path releases it, including the early
// return in Reset when no call is made. It keeps a reference, so the sender has to outlive it.
struct SendsHeld {
  explicit SendsHeld(Sender& s) : sender(s) { sender.HoldSends(); }
  ~SendsHeld() { sender.ReleaseSends(); }
  Sender& sender;
};

}  // namespace

bool EnsureDriverLoaded() {
  if (tavmodel::DriverLoaded()) return true;
  NTSTATUS s = tavmodel::LoadDriver(DriverEntry, u"\\Driver\\tavondis");
  // A success status is not enough: the model must also say that the driver is loaded afterwards.
  return NT_SUCCESS(s) && tavmodel::DriverLoaded();
}

void UnloadDriverIfLoaded() {
  if (tavmodel::DriverLoaded()) tavmodel::UnloadDriver();
}

namespace {
using State = tavmodel::Adapter::State;

// Looked up for each call instead of being stored, so an adapter object does not hold on to the
// table of a driver that has since been unloaded and loaded again.
const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& Chars() {
  return tavmodel::Driver().chars;
}
}  // namespace

// The order follows the dependencies: the device is plugged in behind the adapter's handle, the
// wire needs the device, and the sender needs both the adapter and the builder. No miniport
// handler is called here; the driver is loaded at initialization.
NdisEdge::NdisEdge(EdgeConfig cfg)
    : ndis_(std::make_unique<tavmodel::Adapter>()) {
  ndis_->name = cfg.name;
  device_ = velkcr::PlugIn(ndis_->Handle(), cfg.device);
  wire_ = std::make_unique<Wire>(*device_);
  builder_ = std::make_unique<NblBuilder>();
  sender_ = std::make_unique<Sender>(*ndis_, *builder_);
  receiver_ = std::make_unique<Receiver>(*ndis_);
  status_ = std::make_unique<StatusListener>(*ndis_);
  oids_ = std::make_unique<OidRequester>(*ndis_);
  if (cfg.watchWire) sender_->WatchWire(*wire_);
  // The callback captures this, so it must not outlive the object; the destructor clears it before
  // taking the helpers apart.
  ndis_->onResetComplete = [this](NDIS_STATUS s, BOOLEAN a) {
    OnResetComplete(s, a);
  };
}

// Halt comes first because its checks still use the sender, the OID side and the device. After
// that, users go before what they use: the wire before the device, the sender before the builder.
// The adapter goes last, when the members are destroyed.
NdisEdge::~NdisEdge() {
  if (running_) Halt();
  ndis_->onResetComplete = nullptr;
  oids_.reset();
  status_.reset();
  receiver_.reset();
  sender_.reset();
  wire_.reset();
  if (device_ != nullptr) velkcr::Remove(device_);
  device_ = nullptr;
  builder_.reset();
}

// The assignment replaces the whole store, so keywords set earlier through ndis() do not survive
// it.
NDIS_STATUS NdisEdge::Initialize(const tavmodel::KeywordStore& keywords) {
  ndis_->keywords = keywords;
  return Initialize();
}

// When Restart is what fails, the adapter stays initialized and Paused, with running_ true, so it
// still has to be halted; the destructor does that if nobody else has.
NDIS_STATUS NdisEdge::Initialize() {
  NDIS_STATUS s = InitializePaused();
  if (s != NDIS_STATUS_SUCCESS) return s;
  // NDIS restarts an adapter that initialized, which is Paused until then.
  return Restart();
}

NDIS_STATUS NdisEdge::InitializePaused() {
  if (!EnsureDriverLoaded()) return NDIS_STATUS_FAILURE;
  tavmodel::CheckPassive("MiniportInitializeEx");
  tavmodel::CheckEntry(*ndis_, tavmodel::MiniportEntry::Initialize);
  NDIS_MINIPORT_INIT_PARAMETERS params{};
  params.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS;
  params.Header.Revision = NDIS_MINIPORT_INIT_PARAMETERS_REVISION_1;
  params.Header.Size = NDIS_SIZEOF_MINIPORT_INIT_PARAMETER_REVISION_1;
  // Changed after CheckEntry, which has to judge the state the call arrives in, and before the
  // handler, so that calls the driver makes from inside it find the adapter Initializing.
  ndis_->state = State::Initializing;
  NDIS_STATUS s;
  {
    tavmodel::EntryScope scope(*ndis_, tavmodel::MiniportEntry::Initialize);
    s = Chars().InitializeHandlerEx(ndis_->Handle(),
                                    tavmodel::Driver().driverContext, &params);
  }
  if (s == NDIS_STATUS_SUCCESS) {
    // If the context is still null, it is taken from the registration attributes the driver
    // supplied. The later handlers all receive it through context(), so it has to be in place
    // before any of them is called.
    if (ndis_->miniportContext == nullptr && ndis_->haveRegistration) {
      ndis_->miniportContext = ndis_->registration.MiniportAdapterContext;
    }
    ndis_->state = State::Paused;
    // running_ means initialized and not yet halted, so it is true for a Paused adapter too.
    // Clearing haltBegun_ lets Reset work again when an adapter is initialized after a halt.
    running_ = true;
    haltBegun_ = false;
  } else {
    // No halt follows a failed initialization, since running_ stays false and Halt returns at
    // once. The checks for leftovers are therefore made here.
    ndis_->state = State::Failed;
    ndis_->CheckClean("after the failed initialization");
    sender_->CheckNoneHeld("send.held_at_halt",
                           "after the failed initialization");
    if (device_->PostedReads() != 0) {
      tavmodel::ReportBreach("halt.reads_posted",
                             "adapter '%s': %zu read(s) still posted after "
                             "the failed initialization",
                             ndis_->name.c_str(), device_->PostedReads());
    }
  }
  return s;
}

void NdisEdge::Halt() {
  if (!running_) return;
  std::lock_guard<std::mutex> entry(entryMu_);
  // Set before the pause and the halt call, so a reset waiting for entryMu_ gives up once it gets
  // the lock, and one past its handler call does not send OID requests to an adapter on its way
  // down.
  haltBegun_ = true;
  // NDIS halts only a paused adapter: a running one is paused first.
  if (ndis_->state.load() == State::Running) (void)Pause();
  tavmodel::CheckPassive("MiniportHaltEx");
  tavmodel::CheckEntry(*ndis_, tavmodel::MiniportEntry::Halt);
  ndis_->state = State::Halting;
  {
    // The entry's deadline is the halt watchdog ("halt.late").
    tavmodel::EntryScope scope(*ndis_, tavmodel::MiniportEntry::Halt);
    tavmodel::HaltScope halting;
    Chars().HaltHandlerEx(context(), NdisHaltDeviceDisabled);
  }
  ndis_->state = State::Halted;
  running_ = false;
  const char* when = "when halt returned";
  // Leftovers are counted after the handler has returned, because until then it may still be
  // completing sends, OID requests and device transfers.
  sender_->CheckLate();
  ndis_->CheckClean(when);
  sender_->CheckNoneHeld("send.held_at_halt", when);
  oids_->CheckNonePending(when);
  if (device_->PostedReads() != 0) {
    tavmodel::ReportBreach("halt.reads_posted",
                           "adapter '%s': %zu read(s) still posted in the "
                           "device %s",
                           ndis_->name.c_str(), device_->PostedReads(), when);
  }
  if (device_->WritesOutstanding() != 0) {
    tavmodel::ReportBreach("halt.writes_outstanding",
                           "adapter '%s': %zu write(s) still out in the "
                           "device %s",
                           ndis_->name.c_str(), device_->WritesOutstanding(),
                           when);
  }
  sender_->VerifyWire();
}

// Halt calls this with entryMu_ held. Taking that mutex here would deadlock, as std::mutex is not
// recursive.
NDIS_STATUS NdisEdge::Pause(ULONG reason) {
  tavmodel::CheckPassive("MiniportPause");
  tavmodel::CheckEntry(*ndis_, tavmodel::MiniportEntry::Pause);
  NDIS_MINIPORT_PAUSE_PARAMETERS p{};
  p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  p.Header.Revision = NDIS_MINIPORT_PAUSE_PARAMETERS_REVISION_1;
  p.Header.Size = NDIS_SIZEOF_MINIPORT_PAUSE_PARAMETERS_REVISION_1;
  p.PauseReason = reason;
  // NDIS holds the protocols' sends back from here until the pause ends;
  // those it lets through afterwards it refuses itself.
  SendsHeld held(*sender_);
  ndis_->state = State::Pausing;
  NDIS_STATUS s;
  {
    // The entry's deadline is the pause watchdog ("pause.late").
    tavmodel::EntryScope scope(*ndis_, tavmodel::MiniportEntry::Pause);
    s = Chars().PauseHandler(context(), &p);
  }
  if (s == NDIS_STATUS_PENDING) {
    tavmodel::ReportBreach("pause.pending",
                           "adapter '%s': pause answered NDIS_STATUS_PENDING "
                           "but this NDIS has no NdisMPauseComplete",
                           ndis_->name.c_str());
  }
  // Paused is set whatever the handler answered, even after the breach for a pending answer; the
  // caller learns the answer from the return value alone.
  ndis_->state = State::Paused;
  sender_->CheckLate();
  // The hold on sends lasts until the function returns, so a new send from the protocols cannot be
  // mistaken for one the miniport kept.
  sender_->CheckNoneHeld("send.held_at_pause", "when the pause completed");
  return s;
}

NDIS_STATUS NdisEdge::Restart(PNDIS_RESTART_ATTRIBUTES attributes) {
  tavmodel::CheckPassive("MiniportRestart");
  tavmodel::CheckEntry(*ndis_, tavmodel::MiniportEntry::Restart);
  NDIS_MINIPORT_RESTART_PARAMETERS p{};
  p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  p.Header.Revision = NDIS_MINIPORT_RESTART_PARAMETERS_REVISION_1;
  p.Header.Size = NDIS_SIZEOF_MINIPORT_RESTART_PARAMETERS_REVISION_1;
  p.RestartAttributes = attributes;
  // From the call on the miniport is restarting: receives it indicates
  // before the handler returns (reads it posts may complete at once) are
  // legal; sends are still held back by the protocols until it returns.
  ndis_->state = State::Restarting;
  NDIS_STATUS s;
  {
    tavmodel::EntryScope scope(*ndis_, tavmodel::MiniportEntry::Restart);
    s = Chars().RestartHandler(context(), &p);
  }
  // Any answer but NDIS_STATUS_SUCCESS, a pending one included, puts the adapter back to Paused,
  // from where it can be restarted or halted.
  ndis_->state = s == NDIS_STATUS_SUCCESS ? State::Running : State::Paused;
  return s;
}

// The phase tells whether a completion is due. An accepted one raises the count and sets Idle, so
// for a pended reset completed twice the first call finds Pended and makes the count 1, and the
// second finds Idle with count 1 and is reported as a repeat without being counted.
void NdisEdge::OnResetComplete(NDIS_STATUS status, BOOLEAN addressing) {
  std::lock_guard<std::mutex> g(resetMu_);
  switch (resetPhase_) {
    case ResetPhase::Calling:
      // Completed before the handler returned; legal only if it pends.
      resetCompletedEarly_ = true;
      break;
    case ResetPhase::Pended:
      break;
    case ResetPhase::Idle:
      // Reset zeroes the count as it starts, so zero here means that no completion has been
      // accepted since then and none was due.
      if (resetCompletions_ > 0) {
        tavmodel::ReportBreach("reset.completed_twice",
                               "adapter '%s': NdisMResetComplete again after "
                               "the reset was completed",
                               ndis_->name.c_str());
      } else {
        tavmodel::ReportBreach("reset.complete_not_pended",
                               "adapter '%s': NdisMResetComplete for a reset "
                               "that was not pended",
                               ndis_->name.c_str());
      }
      return;
  }
  ++resetCompletions_;
  resetStatus_ = status;
  resetAddressing_ = addressing;
  resetPhase_ = ResetPhase::Idle;
}

size_t NdisEdge::ResetCompletions() const {
  std::lock_guard<std::mutex> g(resetMu_);
  return resetCompletions_;
}

NdisEdge::ResetOutcome NdisEdge::Reset(uint64_t limitMs) {
  ResetOutcome out;
  // NDIS holds the protocols' sends back until the reset is over.
  SendsHeld held(*sender_);
  BOOLEAN addressing = FALSE;
  {
    std::lock_guard<std::mutex> entry(entryMu_);
    // NDIS never calls MiniportResetEx once it has begun to halt the
    // adapter; a reset that loses the race for the miniport is not made.
    if (haltBegun_ || !running_) {
      out.called = false;
      return out;
    }
    {
      // This lock is released before the handler is called: the driver may complete the reset from
      // inside it, and OnResetComplete takes the same mutex.
      std::lock_guard<std::mutex> g(resetMu_);
      resetPhase_ = ResetPhase::Calling;
      resetCompletedEarly_ = false;
      resetCompletions_ = 0;
      resetStatus_ = NDIS_STATUS_PENDING;
    }
    tavmodel::CheckNoLockHeld("MiniportResetEx");
    tavmodel::CheckEntry(*ndis_, tavmodel::MiniportEntry::Reset);
    tavmodel::ResetHandlerScope inHandler(*ndis_);
    tavmodel::EntryScope scope(*ndis_, tavmodel::MiniportEntry::Reset);
    ++resetCalls_;
    out.returned = Chars().ResetHandlerEx(context(), &addressing);
  }
  bool early;
  {
    std::lock_guard<std::mutex> g(resetMu_);
    early = resetCompletedEarly_;
    if (out.returned == NDIS_STATUS_PENDING) {
      // After an early completion the phase is already Idle and must stay so. Setting Pended would
      // let a second completion pass as the first. The wait loop below then ends at its first
      // look, as the count is already 1.
      if (!early) resetPhase_ = ResetPhase::Pended;
    } else {
      resetPhase_ = ResetPhase::Idle;
      if (early) {
        tavmodel::ReportBreach("reset.complete_not_pended",
                               "adapter '%s': NdisMResetComplete during a "
                               "reset answered 0x%08X",
                               ndis_->name.c_str(),
                               static_cast<unsigned>(out.returned));
      }
    }
  }
  if (out.returned != NDIS_STATUS_PENDING) {
    out.addressingReset = addressing;
    // out.addressingReset reports the flag as the handler left it, but the filter and list are
    // sent again only after a success. Both locks are free by now, while the protocols' sends are
    // still held.
    if (out.returned == NDIS_STATUS_SUCCESS && addressing && !haltBegun_) {
      RestoreAddressing();
    }
    return out;
  }
  const uint64_t start = tavmodel::NowMs();
  // The count is looked at before the time, so a reset already completed succeeds even with a
  // limit of 0. In virtual time, with a limit of 3 and no completion, time advances at 0, 1 and 2
  // ms elapsed and the loop ends at 3.
  for (;;) {
    if (ResetCompletions() > 0) break;
    if (tavmodel::NowMs() - start >= limitMs) break;
    Run(1);
  }
  {
    std::lock_guard<std::mutex> g(resetMu_);
    // Read again under the lock, so a completion that arrives just after the loop gave up still
    // counts. On a real timeout the phase becomes Idle, and a later completion is reported as one
    // that was not pended.
    out.completed = resetCompletions_ > 0;
    out.completion = resetStatus_;
    out.addressingReset = resetAddressing_;
    if (!out.completed) {
      resetPhase_ = ResetPhase::Idle;
      tavmodel::ReportBreach("reset.never_completed",
                             "adapter '%s': pended reset not completed within "
                             "%llu ms",
                             ndis_->name.c_str(),
                             static_cast<unsigned long long>(limitMs));
    }
  }
  if (out.completed) {
    sender_->CheckNoneHeld("send.held_at_reset", "when the reset completed");
    // NDIS sends no OID request to an adapter it is halting.
    if (out.addressingReset && !haltBegun_) RestoreAddressing();
  }
  return out;
}

// Replays what the OID side recorded as accepted; a value that was never set successfully is left
// out. The statuses of these requests are ignored.
void NdisEdge::RestoreAddressing() {
  if (oids_->lastPacketFilter) oids_->SetPacketFilter(*oids_->lastPacketFilter);
  if (oids_->lastMulticastList) {
    oids_->SetMulticastList(*oids_->lastMulticastList);
  }
}

void NdisEdge::PnPEvent(NDIS_DEVICE_PNP_EVENT event) {
  NET_DEVICE_PNP_EVENT e{};
  e.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  e.Header.Revision = NET_DEVICE_PNP_EVENT_REVISION_1;
  e.Header.Size = NDIS_SIZEOF_NET_DEVICE_PNP_EVENT_REVISION_1;
  e.PortNumber = 0;
  e.DevicePnPEvent = event;
  tavmodel::CheckNoLockHeld("MiniportDevicePnPEventNotify");
  tavmodel::CheckEntry(*ndis_, tavmodel::MiniportEntry::DevicePnPEvent);
  // Set before the handler runs, so the model already treats the adapter as removed during the
  // notification.
  if (event == NdisDevicePnPEventSurpriseRemoved) ndis_->surpriseRemoved = true;
  tavmodel::EntryScope scope(*ndis_, tavmodel::MiniportEntry::DevicePnPEvent);
  Chars().DevicePnPEventNotifyHandler(context(), &e);
}

// running_ and the state are left alone, so a later Halt or the destructor still halts the
// adapter.
void NdisEdge::Shutdown(NDIS_SHUTDOWN_ACTION action) {
  tavmodel::CheckEntry(*ndis_, tavmodel::MiniportEntry::Shutdown);
  tavmodel::EntryScope scope(*ndis_, tavmodel::MiniportEntry::Shutdown);
  Chars().ShutdownHandlerEx(context(), action);
}

// A TRUE answer causes no reset here; calling Reset is up to the caller.
BOOLEAN NdisEdge::CheckForHang() {
  tavmodel::CheckNoLockHeld("MiniportCheckForHangEx");
  tavmodel::CheckEntry(*ndis_, tavmodel::MiniportEntry::CheckForHang);
  tavmodel::EntryScope scope(*ndis_, tavmodel::MiniportEntry::CheckForHang);
  return Chars().CheckForHangHandlerEx(context());
}

// The 1 ms between the two sides gives the driver time to act on the first notice before the
// second arrives. Unplug leaves the device object in place, as Halt still asks it for outstanding
// transfers; the destructor removes it.
void NdisEdge::SurpriseRemove(RemovalOrder order) {
  switch (order) {
    case RemovalOrder::LowerRemovedFirst:
      device_->Unplug(velkcr::UnplugOrder::RemovedCallbackFirst);
      Run(1);
      PnPEvent(NdisDevicePnPEventSurpriseRemoved);
      break;
    case RemovalOrder::LowerNotifyFirst:
      device_->Unplug(velkcr::UnplugOrder::NotifyFirst);
      Run(1);
      PnPEvent(NdisDevicePnPEventSurpriseRemoved);
      break;
    case RemovalOrder::NdisEventFirst:
      PnPEvent(NdisDevicePnPEventSurpriseRemoved);
      Run(1);
      device_->Unplug(velkcr::UnplugOrder::RemovedCallbackFirst);
      break;
  }
  // Time for work started by the removal to run before the adapter is paused and halted.
  Run(5);
  Halt();  // pauses first, as NDIS does after unbinding the protocols
}

void NdisEdge::Run(uint64_t ms) { tavmodel::AdvanceMs(ms); }

}  // namespace tavhost
