// MiniportCancelOidRequest: gives the one pending or held request back to
// NDIS.
#include "driver/oid/oid_internal.h"

VOID TAVOMP_CancelOidRequest(NDIS_HANDLE MiniportAdapterContext,
                             PVOID RequestId) {
  PADAPTER Adapter = static_cast<PADAPTER>(MiniportAdapterContext);
  if (Adapter == NULL) {
    return;
  }
  // OidsPending stays up: the lower driver still owes its answer, whose
  // work function finds nothing pending, completes nothing and lowers the
  // count. Taking the request is what tells that answer to keep its hands
  // off it from now on.
  PNDIS_OID_REQUEST Pending = TAVOMP_OidTakePending(Adapter, RequestId);
  if (Pending == NULL) {
    // A held request never reached the lower driver: forgetting it is all.
    Pending = TAVOMP_OidTakeHeld(Adapter, RequestId);
  }
  if (Pending == NULL) {
    return;
  }
  NdisMOidRequestComplete(Adapter->MiniportAdapterHandle, Pending,
                          NDIS_STATUS_REQUEST_ABORTED);
}
