// NDIS's adapter state machine as one table: per state, the miniport entries
// NDIS calls and the indications and completions the miniport may make.
//
// After MiniportInitializeEx succeeds the adapter is Paused; MiniportRestart
// makes it Restarting and, when it returns, Running; MiniportPause makes it
// Pausing and, when it returns, Paused. NDIS halts only a Paused adapter.
// Receives are indicated from the restart's call to the pause's return; sends
// are taken and completed while Running and Pausing only; NDIS does not halt
// with an OID request or a send outstanding, so nothing but a reset's
// completion may come once halt begins. A reset leaves the state alone.
#include <cstdint>

#include "internal.h"

namespace tavmodel {
namespace {

using State = Adapter::State;
using E = MiniportEntry;
using C = MiniportCall;

constexpr uint32_t Bit(E e) { return 1u << static_cast<unsigned>(e); }
constexpr uint32_t Bit(C c) { return 1u << static_cast<unsigned>(c); }

struct Row {
  State state;
  uint32_t entries;  // what NDIS may call
  uint32_t calls;    // what the miniport may do
};

// Requests NDIS passes down in every state between initialization and halt.
constexpr uint32_t kRequests = Bit(E::OidRequest) | Bit(E::CancelOidRequest) |
                               Bit(E::Reset) | Bit(E::DevicePnPEvent) |
                               Bit(E::Shutdown) | Bit(E::CheckForHang);
constexpr uint32_t kDataPath =
    Bit(E::Send) | Bit(E::CancelSend) | Bit(E::ReturnNetBufferLists);
constexpr uint32_t kAnswers =
    Bit(C::StatusIndication) | Bit(C::OidComplete) | Bit(C::ResetComplete);

constexpr Row kTable[] = {
    {State::Created, Bit(E::Initialize), 0},
    // Status is legal once the registration attributes are set (CallAllowed).
    {State::Initializing, 0, Bit(C::SetAttributes) | Bit(C::StatusIndication)},
    {State::Paused, Bit(E::Restart) | Bit(E::Halt) | kRequests, kAnswers},
    // Receives may start as soon as the restart is called; sends come only
    // after it returns.
    {State::Restarting, Bit(E::ReturnNetBufferLists) | kRequests,
     kAnswers | Bit(C::ReceiveIndication)},
    {State::Running, Bit(E::Pause) | kDataPath | kRequests,
     kAnswers | Bit(C::ReceiveIndication) | Bit(C::SendComplete)},
    // Sends that still arrive are refused at once; outstanding ones and
    // receives drain.
    {State::Pausing, kDataPath | kRequests,
     kAnswers | Bit(C::ReceiveIndication) | Bit(C::SendComplete)},
    // A reset under way when halt begins still owes its completion.
    {State::Halting, 0, Bit(C::ResetComplete)},
    {State::Halted, Bit(E::Initialize), 0},
    {State::Failed, Bit(E::Initialize), 0},
};

// After a surprise removal NDIS unbinds the protocols, which pauses the
// adapter, and halts it: no restart, reset or second PnP event.
constexpr uint32_t kNotAfterRemoval = Bit(E::Restart) | Bit(E::Reset) |
                                      Bit(E::DevicePnPEvent) |
                                      Bit(E::Initialize);

// kTable's rows by state value, so that the check every call makes is one
// indexed load.
constexpr size_t kStates = sizeof(kTable) / sizeof(kTable[0]);
struct RowIndex {
  Row rows[kStates];
};
constexpr RowIndex IndexRows() {
  RowIndex index{};
  for (const Row& r : kTable) index.rows[static_cast<size_t>(r.state)] = r;
  return index;
}
constexpr RowIndex kRows = IndexRows();
constexpr bool EveryStateHasItsRow() {
  for (size_t i = 0; i < kStates; ++i) {
    if (static_cast<size_t>(kRows.rows[i].state) != i) return false;
  }
  return true;
}
static_assert(EveryStateHasItsRow(), "one row for each state, 0 to kStates");

const Row& RowOf(State s) {
  const auto i = static_cast<size_t>(s);
  return i < kStates ? kRows.rows[i] : kTable[0];
}

const char* CallName(C c) {
  switch (c) {
    case C::SetAttributes:
      return "NdisMSetMiniportAttributes";
    case C::SendComplete:
      return "NdisMSendNetBufferListsComplete";
    case C::ReceiveIndication:
      return "NdisMIndicateReceiveNetBufferLists";
    case C::StatusIndication:
      return "NdisMIndicateStatusEx";
    case C::OidComplete:
      return "NdisMOidRequestComplete";
    case C::ResetComplete:
      return "NdisMResetComplete";
  }
  return "?";
}

}  // namespace

const char* StateName(Adapter::State s) {
  switch (s) {
    case State::Created:
      return "Halted (never initialized)";
    case State::Initializing:
      return "Initializing";
    case State::Running:
      return "Running";
    case State::Pausing:
      return "Pausing";
    case State::Paused:
      return "Paused";
    case State::Restarting:
      return "Restarting";
    case State::Halting:
      return "Halting";
    case State::Halted:
      return "Halted";
    case State::Failed:
      return "Halted (initialization failed)";
  }
  return "?";
}

const char* EntryName(MiniportEntry e) {
  switch (e) {
    case E::Initialize:
      return "MiniportInitializeEx";
    case E::Halt:
      return "MiniportHaltEx";
    case E::Pause:
      return "MiniportPause";
    case E::Restart:
      return "MiniportRestart";
    case E::Send:
      return "MiniportSendNetBufferLists";
    case E::CancelSend:
      return "MiniportCancelSend";
    case E::ReturnNetBufferLists:
      return "MiniportReturnNetBufferLists";
    case E::OidRequest:
      return "MiniportOidRequest";
    case E::CancelOidRequest:
      return "MiniportCancelOidRequest";
    case E::Reset:
      return "MiniportResetEx";
    case E::DevicePnPEvent:
      return "MiniportDevicePnPEventNotify";
    case E::Shutdown:
      return "MiniportShutdownEx";
    case E::CheckForHang:
      return "MiniportCheckForHangEx";
  }
  return "?";
}

const char* EntryRule(MiniportEntry e) {
  switch (e) {
    case E::Initialize:
      return "state.entry.initialize";
    case E::Halt:
      return "state.entry.halt";
    case E::Pause:
      return "state.entry.pause";
    case E::Restart:
      return "state.entry.restart";
    case E::Send:
      return "state.entry.send";
    case E::CancelSend:
      return "state.entry.cancel_send";
    case E::ReturnNetBufferLists:
      return "state.entry.return_nbls";
    case E::OidRequest:
      return "state.entry.oid_request";
    case E::CancelOidRequest:
      return "state.entry.cancel_oid";
    case E::Reset:
      return "state.entry.reset";
    case E::DevicePnPEvent:
      return "state.entry.pnp_event";
    case E::Shutdown:
      return "state.entry.shutdown";
    case E::CheckForHang:
      return "state.entry.check_for_hang";
  }
  return "state.entry";
}

const char* CallRule(MiniportCall c) {
  switch (c) {
    case C::SetAttributes:
      return "attributes.not_initializing";
    case C::SendComplete:
      return "state.send_complete";
    case C::ReceiveIndication:
      return "state.receive";
    case C::StatusIndication:
      return "state.status";
    case C::OidComplete:
      return "state.oid_complete";
    case C::ResetComplete:
      return "state.reset_complete";
  }
  return "state.call";
}

bool EntryAllowed(const Adapter& a, MiniportEntry e) {
  uint32_t entries = RowOf(a.state.load()).entries;
  if (a.surpriseRemoved.load()) entries &= ~kNotAfterRemoval;
  return (entries & Bit(e)) != 0;
}

bool CallAllowed(const Adapter& a, MiniportCall c) {
  State s = a.state.load();
  if ((RowOf(s).calls & Bit(c)) == 0) return false;
  if (s == State::Initializing && c == C::StatusIndication) {
    return a.haveRegistration;
  }
  return true;
}

bool CheckEntry(Adapter& a, MiniportEntry e) {
  if (EntryAllowed(a, e)) return true;
  ReportBreach(EntryRule(e),
               "NDIS does not call %s for adapter '%s' while it is %s%s",
               EntryName(e), a.name.c_str(), StateName(a.state.load()),
               a.surpriseRemoved.load() ? " after a surprise removal" : "");
  return false;
}

bool CheckCall(Adapter& a, MiniportCall c) {
  // After halt returned every call is already "state.call_after_halt".
  if (a.state.load() == State::Halted) return false;
  if (CallAllowed(a, c)) return true;
  const char* why =
      a.state.load() == State::Initializing && c == C::StatusIndication
          ? " before its registration attributes are set"
          : "";
  ReportBreach(CallRule(c), "%s for adapter '%s' while it is %s%s", CallName(c),
               a.name.c_str(), StateName(a.state.load()), why);
  return false;
}

}  // namespace tavmodel
