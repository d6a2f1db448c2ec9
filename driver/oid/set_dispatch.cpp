// Set requests: the Plug and Play set first, then the OIDs this adapter
// lets NDIS change. Filter and multicast sets go to the device while the
// adapter is ready for it.
#include "driver/oid/oid_internal.h"

namespace {

PCSTR TrueFalse(BOOLEAN Value) { return Value ? "TRUE" : "FALSE"; }

NDIS_STATUS SetLookahead(PADAPTER Adapter, PNDIS_OID_REQUEST OidRequest) {
  auto& Set = OidRequest->DATA.SET_INFORMATION;
  if (Set.InformationBufferLength != sizeof(ULONG)) {
    TAVO_LOG(Adapter, TAVO_DBG_FAILURE,
             " TAVOMP_SetInformation : OID_GEN_CURRENT_LOOKAHEAD\n");
    Set.BytesRead = 0;
    Set.BytesNeeded = sizeof(ULONG);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  ULONG Lookahead;
  NdisMoveMemory(&Lookahead, Set.InformationBuffer, sizeof(Lookahead));
  TAVO_LOG(Adapter, TAVO_DBG_FAILURE,
           " TAVOMP_SetInformation : OID_GEN_CURRENT_LOOKAHEAD($%x)\n",
           Lookahead);
  if (Lookahead > Adapter->MaxLookahead) {
    return NDIS_STATUS_INVALID_LENGTH;
  }
  Adapter->CurrentLookahead = Lookahead;
  return NDIS_STATUS_SUCCESS;
}

}  // namespace

// A look at three fields without taking a lock here, so the answer holds for that moment only. The
// filter and multicast sets each ask once, before claiming the set context.
BOOLEAN TAVOMP_IsReadyForDevice(const ADAPTER* Adapter) {
  return !Adapter->inReset && Adapter->WdmConnectionHandle != NULL &&
         Adapter->isOpen;
}

// The last two values are logged negated, so each TRUE names a reason the device was not used.
// NDIS gets success all the same; whether the value was kept is up to the calling handler.
NDIS_STATUS TAVOMP_SetInformation_NotReady(PADAPTER Adapter) {
  TAVO_LOG(Adapter, TAVO_DBG_EXIT,
           "-TAVOMP_SetInformation: Adapter is inReset(%s), has no "
           "WdmConnectionHandle(%s), or is not Open(%s). Returning "
           "STATUS_SUCCESS.\n",
           TrueFalse(Adapter->inReset),
           TrueFalse(Adapter->WdmConnectionHandle == NULL),
           TrueFalse(!Adapter->isOpen));
  return NDIS_STATUS_SUCCESS;
}

NDIS_STATUS TAVOMP_SetInformation(PADAPTER Adapter,
                                  PNDIS_OID_REQUEST OidRequest) {
  // INVALID_OID means the power handler did not recognise the request. Its other results are
  // final, including pending, where the request may already be finished elsewhere and must not be
  // touched again.
  NDIS_STATUS Status = TAVOMP_NdisXOids_SetInformation(Adapter, OidRequest);
  if (Status != NDIS_STATUS_INVALID_OID) {
    return Status;
  }

  auto& Set = OidRequest->DATA.SET_INFORMATION;
  // A handler sets this when its status must go back as it is, with the request left alone from
  // then on.
  BOOLEAN Direct = FALSE;

  switch (Set.Oid) {
    case OID_GEN_CURRENT_PACKET_FILTER:
      Status = TAVOMP_SetInformation_PacketFilter(Adapter, OidRequest, &Direct);
      break;

    case OID_802_3_MULTICAST_LIST:
      Status =
          TAVOMP_SetInformation_MulticastList(Adapter, OidRequest, &Direct);
      break;

    case OID_GEN_CURRENT_LOOKAHEAD:
      Status = SetLookahead(Adapter, OidRequest);
      break;

    case OID_GEN_INTERRUPT_MODERATION:
      // The adapter has no interrupts to moderate.
      TAVO_LOG(Adapter, TAVO_DBG_INFO, "OID_GEN_INTERRUPT_MODERATION\n");
      Status = NDIS_STATUS_INVALID_DATA;
      break;

    default:
      TAVO_LOG(Adapter, TAVO_DBG_FAILURE, "**UNKNOWN OID:%x ***\n", Set.Oid);
      Set.BytesRead = 0;
      Set.BytesNeeded = 0;
      Status = NDIS_STATUS_INVALID_OID;
      break;
  }

  // A pending or cancelled request may already be back with NDIS, so writing its byte counts below
  // could touch memory that is no longer ours.
  if (Direct) {
    return Status;
  }
  if (Status == NDIS_STATUS_SUCCESS) {
    Set.BytesRead = Set.InformationBufferLength;
    Set.BytesNeeded = 0;
  }
  TAVO_LOG(Adapter, TAVO_DBG_EXIT, "-TAVOMP_SetInformation: Status = %x\n",
           Status);
  return Status;
}
