// The bookkeeping of a request that waits for the lower driver.
//
// pPendingOidRequest is claimed under the adapter Lock by whoever finishes
// the request: the cancel handler or the work function of the lower
// driver's answer. Whoever takes it completes it, so a request is completed
// once however the two cross; and a completion routine writes its results
// into the request under the same Lock, only while the request still is
// pending, so it never writes into a request NDIS already has back.
#include "driver/frame/spinlock.h"
#include "driver/oid/oid_internal.h"

ULONG TAVOMP_OidForwardBegin(PADAPTER Adapter, PNDIS_OID_REQUEST Request) {
  ULONG Count = TAVO_INTERLOCKED_INC(Adapter, &Adapter->OidsPending);
  {
    TAVO_ADAPTER_LOCK(Adapter);
    Adapter->pPendingOidRequest = Request;
  }
  return Count;
}

ULONG TAVOMP_OidForwardAbandon(PADAPTER Adapter) {
  ULONG Count = TAVO_INTERLOCKED_DEC(Adapter, &Adapter->OidsPending);
  {
    TAVO_ADAPTER_LOCK(Adapter);
    Adapter->pPendingOidRequest = NULL;
  }
  return Count;
}

BOOLEAN TAVOMP_OidIsStillPending(const ADAPTER* Adapter,
                                 const NDIS_OID_REQUEST* Request) {
  const NDIS_OID_REQUEST* Pending = Adapter->pPendingOidRequest;
  return Request != NULL && Pending == Request &&
         Pending->RequestId == Request->RequestId;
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

ULONG TAVOMP_OidForwardFinish(PADAPTER Adapter, PNDIS_OID_REQUEST Request,
                              NDIS_STATUS Status, PBOOLEAN pCompleted) {
  // Taken before NDIS hears of it: NDIS may hand over the next request from
  // inside the completion. A pending request that is not this one (a cancel
  // gave ours back and NDIS has sent another since) stays in place:
  // clearing it would strand that request, whose own answer would then find
  // nothing to complete.
  PNDIS_OID_REQUEST Taken =
      Request != NULL ? TAVOMP_OidTakePending(Adapter, Request->RequestId)
                      : NULL;
  if (Taken != NULL) {
    NdisMOidRequestComplete(Adapter->MiniportAdapterHandle, Taken, Status);
  }
  ULONG Count = TAVO_INTERLOCKED_DEC(Adapter, &Adapter->OidsPending);
  if (pCompleted != NULL) {
    *pCompleted = Taken != NULL;
  }
  return Count;
}
