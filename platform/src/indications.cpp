// Send completion, receive and status indications, OID and reset completion:
// the model's argument checks, then the adapter's hook (the OS side).
#include <thread>

#include "internal.h"
#include "platform/trace.h"
#include "thread_state.h"

namespace tavmodel {
namespace {

// Common entry of every indication: a live adapter, no lock held, IRQL at
// most DISPATCH_LEVEL.
__attribute__((always_inline)) inline Adapter* Enter(NDIS_HANDLE h,
                                                     const char* call) {
  ExplorePoint(Point::Indication);
  detail::CheckAtMostDispatchNoLock(call);
  // Null comes back only for a handle that is not live, already reported by then. A halted adapter
  // goes through CheckAlive and is still returned, and an IRQL or lock breach does not stop the
  // call, so callers need only test for null.
  return detail::AdapterForCall(h, call);
}

// The call's trace event: the caller's IRQL and the adapter's state.
trace::Args& Describe(trace::Span& span, const Adapter& a) {
  // Returns the span's argument list so that each caller can chain its own fields after these
  // three.
  return span.args()
      .Uint("irql", detail::t_thread.irql)
      .Str("state", StateName(a.state.load()))
      .Str("adapter", a.name);
}

// A null chain counts as 0, which matters because the trace path calls this before SendComplete
// has refused a null list. The chain must end in a null Next.
ULONG ChainLength(PNET_BUFFER_LIST n) {
  ULONG count = 0;
  for (; n != nullptr; n = n->Next) ++count;
  return count;
}

// Compares two booleans, so the bit must be set at DISPATCH_LEVEL and clear at any other IRQL.
// With flags 0, PASSIVE_LEVEL gives false == false and matches; DISPATCH_LEVEL gives false == true
// and does not.
bool DispatchFlagMatches(ULONG flags, ULONG bit) {
  return ((flags & bit) != 0) == (detail::t_thread.irql == DISPATCH_LEVEL);
}

__attribute__((always_inline)) inline void SendComplete(
    NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
    ULONG SendCompleteFlags) {
  const char* call = "NdisMSendNetBufferListsComplete";
  Adapter* a = Enter(MiniportAdapterHandle, call);
  if (a == nullptr) return;
  // A null list ends the call here, so neither the state check nor the hook sees it.
  if (NetBufferLists == nullptr) {
    ReportBreach("send.null_list", "%s with a NULL list", call);
    return;
  }
  CheckCall(*a, MiniportCall::SendComplete);
  // A wrong flag is reported but does not stop the completion: the lists still go back, with the
  // flags exactly as the miniport passed them.
  if (!DispatchFlagMatches(SendCompleteFlags,
                           NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL)) {
    ReportBreach("send.flags",
                 "%s with flags 0x%X at IRQL %u: "
                 "NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL must be set exactly "
                 "when the caller runs at DISPATCH_LEVEL",
                 call, SendCompleteFlags, static_cast<unsigned>(CurrentIrql()));
  }
  // Handing over the lists is the last step, and nothing here reads them afterwards. With no hook
  // set, the call ends after its checks.
  if (a->onSendComplete) a->onSendComplete(NetBufferLists, SendCompleteFlags);
}

// Inlined into the exported call: the data path pays one call, and its
// cost is counted as the export's.
__attribute__((always_inline)) inline void Receive(
    NDIS_HANDLE MiniportAdapterHandle, PNET_BUFFER_LIST NetBufferLists,
    NDIS_PORT_NUMBER PortNumber, ULONG NumberOfNetBufferLists,
    ULONG ReceiveFlags) {
  const char* call = "NdisMIndicateReceiveNetBufferLists";
  Adapter* a = Enter(MiniportAdapterHandle, call);
  if (a == nullptr) return;
  if (NetBufferLists == nullptr) {
    ReportBreach("recv.null_list", "%s with a NULL list", call);
    return;
  }
  CheckCall(*a, MiniportCall::ReceiveIndication);
  if (!DispatchFlagMatches(ReceiveFlags, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL)) {
    ReportBreach("recv.flags",
                 "%s with flags 0x%X at IRQL %u: "
                 "NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL must be set exactly when "
                 "the caller runs at DISPATCH_LEVEL",
                 call, ReceiveFlags, static_cast<unsigned>(CurrentIrql()));
  }
  // The walk runs to the end even after a bad list, because the length is needed for the count
  // check, while sourceOk limits the source breach to one per call. In a chain of three whose
  // second and third lists are foreign, only number 2 is reported and length still reaches 3.
  ULONG length = 0;
  bool sourceOk = true;
  for (PNET_BUFFER_LIST n = NetBufferLists; n != nullptr; n = n->Next) {
    ++length;
    // Ownership is tested against the adapter's own handle, so a live list from another adapter's
    // pool is a breach too.
    if (sourceOk && !detail::NblFromPoolOf(n, a->Handle())) {
      ReportBreach("recv.source",
                   "%s: list %p (number %u of the chain) is not a live list "
                   "from a pool of adapter '%s'",
                   call, static_cast<void*>(n), length, a->name.c_str());
      sourceOk = false;
    }
  }
  // A mismatch is only reported. The receiver below gets the miniport's number, not the length
  // walked here.
  if (length != NumberOfNetBufferLists) {
    ReportBreach("recv.count",
                 "%s with NumberOfNetBufferLists %u for a chain of %u list(s)",
                 call, NumberOfNetBufferLists, length);
  }
  // The hook takes precedence: the registered receive handler runs only when no hook is set, so
  // one indication never reaches both. Both get the same chain, port, count and flags.
  if (a->onReceive) {
    a->onReceive(NetBufferLists, PortNumber, NumberOfNetBufferLists,
                 ReceiveFlags);
  } else if (a->receiveHandler != nullptr) {
    a->receiveHandler(a->receiveContext, NetBufferLists, PortNumber,
                      NumberOfNetBufferLists, ReceiveFlags);
  }
}

// The data path's calls keep their trace events out of line: off, a call
// pays one test and no span.
__attribute__((noinline)) void TracedSendComplete(NDIS_HANDLE h,
                                                  PNET_BUFFER_LIST lists,
                                                  ULONG flags) {
  // The span stays in scope until the function returns, so it covers the checks and the hook as
  // well.
  trace::Span span(trace::kNdis, "NdisMSendNetBufferListsComplete");
  if (span.on()) {
    // LookupAdapter reports nothing, so a bad handle just leaves these fields out and the breach
    // is raised once, by Enter inside SendComplete.
    if (const Adapter* a = detail::LookupAdapter(h)) Describe(span, *a);
    span.args().Uint("lists", ChainLength(lists)).Hex("flags", flags);
    // The lists are read for the trace before SendComplete, since its hook receives them and may
    // reuse or free them.
    trace::NblsCompleted(lists);
  }
  SendComplete(h, lists, flags);
}

__attribute__((noinline)) void TracedReceive(NDIS_HANDLE h,
                                             PNET_BUFFER_LIST lists,
                                             NDIS_PORT_NUMBER port, ULONG count,
                                             ULONG flags) {
  trace::Span span(trace::kNdis, "NdisMIndicateReceiveNetBufferLists");
  if (span.on()) {
    if (const Adapter* a = detail::LookupAdapter(h)) Describe(span, *a);
    // This is the count the caller claimed, not a walked length, so it can differ from the chain
    // when recv.count is reported.
    span.args().Uint("lists", count).Hex("flags", flags);
  }
  Receive(h, lists, port, count, flags);
}

}  // namespace
}  // namespace tavmodel

extern "C" {

VOID NdisMSendNetBufferListsComplete(NDIS_HANDLE MiniportAdapterHandle,
                                     PNET_BUFFER_LIST NetBufferLists,
                                     ULONG SendCompleteFlags) {
  using namespace tavmodel;
  // Both branches run the same checks and hook; the traced one only adds the span around them.
  if (trace::On()) [[unlikely]] {
    TracedSendComplete(MiniportAdapterHandle, NetBufferLists,
                       SendCompleteFlags);
  } else {
    SendComplete(MiniportAdapterHandle, NetBufferLists, SendCompleteFlags);
  }
}

VOID NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE MiniportAdapterHandle,
                                        PNET_BUFFER_LIST NetBufferLists,
                                        NDIS_PORT_NUMBER PortNumber,
                                        ULONG NumberOfNetBufferLists,
                                        ULONG ReceiveFlags) {
  using namespace tavmodel;
  if (trace::On()) [[unlikely]] {
    TracedReceive(MiniportAdapterHandle, NetBufferLists, PortNumber,
                  NumberOfNetBufferLists, ReceiveFlags);
  } else {
    Receive(MiniportAdapterHandle, NetBufferLists, PortNumber,
            NumberOfNetBufferLists, ReceiveFlags);
  }
}

VOID NdisMIndicateStatusEx(NDIS_HANDLE MiniportAdapterHandle,
                           PNDIS_STATUS_INDICATION StatusIndication) {
  using namespace tavmodel;
  const char* call = "NdisMIndicateStatusEx";
  trace::Span span(trace::kNdis, call);
  Adapter* a = Enter(MiniportAdapterHandle, call);
  if (a == nullptr) return;
  // StatusCode is read ahead of the null check below, so this test has to guard against a null
  // indication itself.
  if (span.on() && StatusIndication != nullptr) [[unlikely]] {
    Describe(span, *a).Status("status", StatusIndication->StatusCode);
  }
  if (StatusIndication == nullptr) {
    ReportBreach("status.header", "%s with a NULL indication", call);
    return;
  }
  CheckCall(*a, MiniportCall::StatusIndication);
  // The header is checked before any later field is relied on. HeaderIs reports the breach itself,
  // so a mismatch just returns.
  if (!detail::HeaderIs("status.header", call, StatusIndication->Header,
                        NDIS_OBJECT_TYPE_STATUS_INDICATION,
                        NDIS_STATUS_INDICATION_REVISION_1,
                        NDIS_SIZEOF_STATUS_INDICATION_REVISION_1)) {
    return;
  }
  if (StatusIndication->SourceHandle != MiniportAdapterHandle) {
    ReportBreach("status.header",
                 "%s: SourceHandle %p is not the adapter handle %p", call,
                 StatusIndication->SourceHandle, MiniportAdapterHandle);
    return;
  }
  // A null buffer is accepted with size 0; only a nonzero size with nothing behind it is refused.
  if (StatusIndication->StatusBufferSize != 0 &&
      StatusIndication->StatusBuffer == nullptr) {
    ReportBreach("status.header",
                 "%s: StatusBufferSize %u with a NULL StatusBuffer", call,
                 StatusIndication->StatusBufferSize);
    return;
  }
  // Unlike a wrong dispatch flag on the data path, a malformed indication has returned by now and
  // never reaches the hook.
  if (a->onStatus) a->onStatus(StatusIndication);
}

VOID NdisMOidRequestComplete(NDIS_HANDLE MiniportAdapterHandle,
                             PNDIS_OID_REQUEST OidRequest, NDIS_STATUS Status) {
  using namespace tavmodel;
  const char* call = "NdisMOidRequestComplete";
  trace::Span span(trace::kNdis, call);
  Adapter* a = Enter(MiniportAdapterHandle, call);
  if (a == nullptr) return;
  if (span.on()) [[unlikely]] {
    // This runs before the null check, which works because only the request's address is passed on
    // and no field of it is read here.
    Describe(span, *a).Ptr("request", OidRequest).Status("status", Status);
  }
  if (OidRequest == nullptr) {
    ReportBreach("oid.null_request", "%s with a NULL request", call);
    return;
  }
  CheckCall(*a, MiniportCall::OidComplete);
  // The breach does not return: the ledger check below still gets the request with this status and
  // decides whether the completion goes further.
  if (Status == NDIS_STATUS_PENDING) {
    ReportBreach("oid.pending_status",
                 "%s with NDIS_STATUS_PENDING: a completion needs the final "
                 "status",
                 call);
  }
  // A completion the ledger refuses stops here, so it is neither traced as answered nor passed to
  // the issuer.
  if (!detail::CheckOidComplete(*a, OidRequest, Status)) return;
  // Traced before the hook runs, because the issuer may reuse the request once it has its answer.
  if (span.on()) [[unlikely]]
    trace::OidAnswered(OidRequest, Status, true);
  if (a->onOidComplete) a->onOidComplete(OidRequest, Status);
}

VOID NdisMResetComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status,
                        BOOLEAN AddressingReset) {
  using namespace tavmodel;
  const char* call = "NdisMResetComplete";
  trace::Span span(trace::kNdis, call);
  Adapter* a = Enter(MiniportAdapterHandle, call);
  if (a == nullptr) return;
  if (span.on()) [[unlikely]] {
    Describe(span, *a)
        .Status("status", Status)
        .Uint("addressing_reset", AddressingReset);
  }
  CheckCall(*a, MiniportCall::ResetComplete);
  // NdisMResetComplete completes a reset the miniport already answered
  // NDIS_STATUS_PENDING; from inside MiniportResetEx it has answered nothing.
  if (a->resetHandlerThread.load() == std::this_thread::get_id()) {
    // The match is by thread: it holds only when the thread completing the reset is the one
    // recorded as running the handler.
    ReportBreach("reset.complete_in_handler",
                 "%s for adapter '%s' inside its MiniportResetEx, before the "
                 "reset was answered NDIS_STATUS_PENDING",
                 call, a->name.c_str());
  }
  if (Status == NDIS_STATUS_PENDING) {
    ReportBreach("reset.pending_status",
                 "%s with NDIS_STATUS_PENDING: a completion needs the final "
                 "status",
                 call);
  }
  // Neither breach above stops the completion, so the hook gets the status as given, even
  // NDIS_STATUS_PENDING.
  if (a->onResetComplete) a->onResetComplete(Status, AddressingReset);
}

}  // extern "C"
