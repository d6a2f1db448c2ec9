// The bookkeeping of a request that waits for the lower driver.
//
// pPendingOidRequest is claimed under the adapter Lock by whoever finishes
// the request: the cancel handler or the work function of the lower
// driver's answer. Whoever takes it completes it, so a request is completed
// once however the two cross; and a completion routine writes its results
// into the request under the same Lock, only while the request still is
// pending, so it never writes into a request NDIS already has back.
//
// The answer knows its request by the forward's number, never by address
// or RequestId: once a cancel gave a request back, NDIS may send the next
// one in the same record with the same RequestId.
#include "driver/frame/spinlock.h"
#include "driver/oid/oid_internal.h"

ULONG TAVOMP_OidForwardBegin(PADAPTER Adapter, PNDIS_OID_REQUEST Request,
                             PULONG pForwardSeq) {
  ULONG Count = TAVO_INTERLOCKED_INC(Adapter, &Adapter->OidsPending);
  {
    TAVO_ADAPTER_LOCK(Adapter);
    const ULONG Seq = ++Adapter->OidForwardSeq;
    *pForwardSeq = Seq;
    Adapter->PendingOidSeq = Seq;
    Adapter->pPendingOidRequest = Request;
  }
  return Count;
}

ULONG TAVOMP_OidForwardAbandon(PADAPTER Adapter, ULONG ForwardSeq,
                               PBOOLEAN pCancelled) {
  ULONG Count = TAVO_INTERLOCKED_DEC(Adapter, &Adapter->OidsPending);
  {
    // A cancel may have given ours back, and NDIS sent the next one since.
    TAVO_ADAPTER_LOCK(Adapter);
    *pCancelled = !TAVOMP_OidIsStillPending(Adapter, ForwardSeq);
    if (!*pCancelled) {
      Adapter->pPendingOidRequest = NULL;
    }
  }
  return Count;
}

BOOLEAN TAVOMP_OidIsStillPending(const ADAPTER* Adapter, ULONG ForwardSeq) {
  return Adapter->pPendingOidRequest != NULL &&
         Adapter->PendingOidSeq == ForwardSeq;
}

PNDIS_OID_REQUEST TAVOMP_OidTakePending(PADAPTER Adapter, PVOID RequestId) {
  TAVO_ADAPTER_LOCK(Adapter);
  PNDIS_OID_REQUEST Pending = Adapter->pPendingOidRequest;
  if (Pending == NULL || Pending->RequestId != RequestId) {
    return NULL;
  }
  Adapter->pPendingOidRequest = NULL;
  return Pending;
}

namespace {

// Takes the pending request only when it is the one this forward
// published; the request itself is never looked into: after a cancel NDIS
// may already have freed it.
PNDIS_OID_REQUEST TakePendingIfItIs(PADAPTER Adapter, ULONG ForwardSeq) {
  TAVO_ADAPTER_LOCK(Adapter);
  if (!TAVOMP_OidIsStillPending(Adapter, ForwardSeq)) {
    return NULL;
  }
  PNDIS_OID_REQUEST Pending = Adapter->pPendingOidRequest;
  Adapter->pPendingOidRequest = NULL;
  return Pending;
}

// Frees the context and takes the request held for it, if any.
PNDIS_OID_REQUEST ReleaseContext(PADAPTER Adapter, PUCHAR pAnswerOwed,
                                 PBOOLEAN pHalting) {
  TAVO_ADAPTER_LOCK(Adapter);
  *pAnswerOwed = FALSE;
  *pHalting = Adapter->isHalting;
  PNDIS_OID_REQUEST Held = Adapter->pHeldOidRequest;
  if (Held == NULL || TAVOMP_OidAnswerOwedOf(Adapter, Held) != pAnswerOwed) {
    return NULL;
  }
  Adapter->pHeldOidRequest = NULL;
  return Held;
}

VOID StartHeld(PADAPTER Adapter, PNDIS_OID_REQUEST Held, BOOLEAN Halting) {
  if (Held == NULL) {
    return;
  }
  NDIS_STATUS Status;
  if (Halting) {
    // Nothing goes to the lower driver any more; NDIS gets it back before
    // the halt's wait for the OIDs ends.
    Status = NDIS_STATUS_REQUEST_ABORTED;
  } else {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_OidContextDone: starting held pOidRequest(0x%p).\n",
             Held);
    Status = TAVOMP_NdisOidRequest(Adapter, Held);
    if (Status == NDIS_STATUS_PENDING) {
      return;  // its own answer completes it
    }
  }
  NdisMOidRequestComplete(Adapter->MiniportAdapterHandle, Held, Status);
}

}  // namespace

PUCHAR TAVOMP_OidAnswerOwedOf(PADAPTER Adapter,
                              const NDIS_OID_REQUEST* Request) {
  // Queries reach the lower driver only for statistics, sets only through
  // the set context.
  return Request->RequestType == NdisRequestSetInformation
             ? &Adapter->SetOidContext.AnswerOwed
             : &Adapter->QueryOidContext.AnswerOwed;
}

BOOLEAN TAVOMP_OidClaimContext(PADAPTER Adapter, PNDIS_OID_REQUEST Request) {
  PUCHAR pAnswerOwed = TAVOMP_OidAnswerOwedOf(Adapter, Request);
  {
    TAVO_ADAPTER_LOCK(Adapter);
    if (!*pAnswerOwed) {
      *pAnswerOwed = TRUE;
      return TRUE;
    }
    Adapter->pHeldOidRequest = Request;
  }
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_OidClaimContext: pOidRequest(0x%p) held until the lower "
           "driver's previous answer is in.\n",
           Request);
  return FALSE;
}

VOID TAVOMP_OidContextDone(PADAPTER Adapter, PUCHAR pAnswerOwed) {
  BOOLEAN Halting;
  PNDIS_OID_REQUEST Held = ReleaseContext(Adapter, pAnswerOwed, &Halting);
  StartHeld(Adapter, Held, Halting);
}

PNDIS_OID_REQUEST TAVOMP_OidTakeHeld(PADAPTER Adapter, PVOID RequestId) {
  TAVO_ADAPTER_LOCK(Adapter);
  PNDIS_OID_REQUEST Held = Adapter->pHeldOidRequest;
  if (Held == NULL || Held->RequestId != RequestId) {
    return NULL;
  }
  Adapter->pHeldOidRequest = NULL;
  return Held;
}

ULONG TAVOMP_OidForwardFinish(PADAPTER Adapter, ULONG ForwardSeq,
                              NDIS_STATUS Status, PBOOLEAN pCompleted,
                              PUCHAR pAnswerOwed) {
  // Taken before NDIS hears of it: NDIS may hand over the next request from
  // inside the completion. A pending request that is not this one (a cancel
  // gave ours back and NDIS has sent another since) stays in place:
  // clearing it would strand that request, whose own answer would then find
  // nothing to complete.
  PNDIS_OID_REQUEST Taken = TakePendingIfItIs(Adapter, ForwardSeq);
  // The answer is consumed: the context is free before NDIS hears of it,
  // for the same reason. A held request exists only when ours was
  // cancelled, so at most one of the two reaches NDIS here.
  BOOLEAN Halting;
  PNDIS_OID_REQUEST Held = ReleaseContext(Adapter, pAnswerOwed, &Halting);
  if (Taken != NULL) {
    NdisMOidRequestComplete(Adapter->MiniportAdapterHandle, Taken, Status);
  }
  // Started, or aborted in a halt, while the count still covers this
  // answer: the halt's wait for the OIDs cannot end in between.
  StartHeld(Adapter, Held, Halting);
  ULONG Count = TAVO_INTERLOCKED_DEC(Adapter, &Adapter->OidsPending);
  if (pCompleted != NULL) {
    *pCompleted = Taken != NULL;
  }
  return Count;
}
