// MiniportCancelOidRequest: gives the one pending request back to NDIS.
#include "driver/oid/oid_internal.h"

VOID TAVOMP_CancelOidRequest(NDIS_HANDLE MiniportAdapterContext,
                             PVOID RequestId) {
  PADAPTER Adapter = static_cast<PADAPTER>(MiniportAdapterContext);
  if (Adapter == NULL) {
    return;
  }
  PNDIS_OID_REQUEST Pending = Adapter->pPendingOidRequest;
  if (Pending == NULL || Pending->RequestId != RequestId) {
    return;
  }
  // OidsPending stays up: the lower driver still owes its completion, whose
  // work function finds nothing pending, completes nothing and lowers the
  // count. Clearing the pointer first is what tells that completion to keep
  // its hands off the request from now on.
  Adapter->pPendingOidRequest = NULL;
  NdisMOidRequestComplete(Adapter->MiniportAdapterHandle, Pending,
                          NDIS_STATUS_REQUEST_ABORTED);
}
