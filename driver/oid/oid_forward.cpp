// The bookkeeping of a request that waits for the lower driver.
#include "driver/oid/oid_internal.h"

ULONG TAVOMP_OidForwardBegin(PADAPTER Adapter, PNDIS_OID_REQUEST Request) {
  ULONG Count = TAVO_INTERLOCKED_INC(Adapter, &Adapter->OidsPending);
  Adapter->pPendingOidRequest = Request;
  return Count;
}

ULONG TAVOMP_OidForwardAbandon(PADAPTER Adapter) {
  ULONG Count = TAVO_INTERLOCKED_DEC(Adapter, &Adapter->OidsPending);
  Adapter->pPendingOidRequest = NULL;
  return Count;
}

BOOLEAN TAVOMP_OidIsStillPending(const ADAPTER* Adapter,
                                 const NDIS_OID_REQUEST* Request) {
  const NDIS_OID_REQUEST* Pending = Adapter->pPendingOidRequest;
  return Request != NULL && Pending == Request &&
         Pending->RequestId == Request->RequestId;
}

ULONG TAVOMP_OidForwardFinish(PADAPTER Adapter, PNDIS_OID_REQUEST Request,
                              NDIS_STATUS Status, PBOOLEAN pCompleted) {
  PNDIS_OID_REQUEST Pending = Adapter->pPendingOidRequest;
  BOOLEAN Complete = Pending != NULL && Request != NULL &&
                     Pending->RequestId == Request->RequestId;
  if (Complete) {
    // Clear before NDIS hears of it: NDIS may hand over the next request
    // from inside the completion.
    Adapter->pPendingOidRequest = NULL;
    NdisMOidRequestComplete(Adapter->MiniportAdapterHandle, Pending, Status);
  }
  // A pending request that is not this one (a cancel gave ours back and NDIS
  // has sent another since) is left in place: clearing it would strand that
  // request, whose own completion would then find nothing to complete.
  ULONG Count = TAVO_INTERLOCKED_DEC(Adapter, &Adapter->OidsPending);
  if (pCompleted != NULL) {
    *pCompleted = Complete;
  }
  return Count;
}
