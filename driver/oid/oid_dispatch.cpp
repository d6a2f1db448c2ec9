// MiniportOidRequest: classifies a request by its type and hands it on.
#include "driver/frame/spinlock.h"
#include "driver/oid/oid_internal.h"

// Sends a request down the query or set path by its type and returns that path's status unchanged.
// A request held for a busy context comes through here again when it is started, so the removal
// check runs anew for it.
NDIS_STATUS TAVOMP_NdisOidRequest(NDIS_HANDLE MiniportAdapterContext,
                                  PNDIS_OID_REQUEST OidRequest) {
  PADAPTER Adapter = static_cast<PADAPTER>(MiniportAdapterContext);
  if (Adapter == NULL || OidRequest == NULL) {
    return NDIS_STATUS_INVALID_PARAMETER;
  }

  BOOLEAN Removed;
  {
    // The inner braces end the lock before a handler runs, because the forwarding code takes the
    // same lock itself.
    TAVO_ADAPTER_LOCK(Adapter);
    Removed = Adapter->inSurpriseRemoval;
  }
  if (Removed) {
    // The device is gone: nothing is looked at, not even the request type.
    TAVO_LOG(Adapter, TAVO_DBG_EXIT,
             "-TAVOMP_NdisOidRequest: pAdapter(0x%p), pOidRequest(0x%p), In "
             "Surprise Removal, Exit status (0x%x)\n",
             Adapter, OidRequest, NDIS_STATUS_NOT_ACCEPTED);
    return NDIS_STATUS_NOT_ACCEPTED;
  }

  switch (OidRequest->RequestType) {
    case NdisRequestQueryInformation:
    // Shares the query path, which picks out the statistics OIDs by their number, not by this
    // request type.
    case NdisRequestQueryStatistics:
      return TAVOMP_QueryInformation(Adapter, OidRequest);
    case NdisRequestSetInformation:
      return TAVOMP_SetInformation(Adapter, OidRequest);
    default:
      TAVO_LOG(Adapter, TAVO_DBG_FAILURE,
               "+TAVOMP_NdisOidRequest : **UNKNOWN REQUEST TYPE:0x%x ***\n",
               (ULONG)OidRequest->RequestType);
      return NDIS_STATUS_INVALID_OID;
  }
}
