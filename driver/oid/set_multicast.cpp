// The multicast address list: kept in the adapter whatever the state, and
// sent to the device while it is ready.
#include "driver/frame/spinlock.h"
#include "driver/oid/oid_internal.h"

#define ETH_ADDRESS_LENGTH 6

NDIS_STATUS TAVOMP_SetInformation_MulticastList(PADAPTER Adapter,
                                                PNDIS_OID_REQUEST OidRequest,
                                                PBOOLEAN pDirect) {
  auto& Set = OidRequest->DATA.SET_INFORMATION;
  TAVO_LOG(Adapter, TAVO_DBG_INFO, "OID_802_3_MULTICAST_LIST\n");

  // The list in the adapter has room for TAVOMP_MAX_MULTICAST addresses,
  // whatever size the device lets us offer NDIS.
  const ULONG MaxCount = Adapter->MaxMulticastList < TAVOMP_MAX_MULTICAST
                             ? Adapter->MaxMulticastList
                             : TAVOMP_MAX_MULTICAST;
  if (Set.InformationBufferLength % ETH_ADDRESS_LENGTH != 0) {
    // The size the set needs: the whole addresses it began, as many as the
    // list takes.
    ULONG Needed = Set.InformationBufferLength / ETH_ADDRESS_LENGTH + 1;
    if (Needed > MaxCount) {
      Needed = MaxCount;
    }
    Set.BytesRead = 0;
    Set.BytesNeeded = Needed * ETH_ADDRESS_LENGTH;
    return NDIS_STATUS_INVALID_LENGTH;
  }
  ULONG Count = Set.InformationBufferLength / ETH_ADDRESS_LENGTH;
  if (Count > MaxCount) {
    Set.BytesRead = 0;
    Set.BytesNeeded = 0;
    return NDIS_STATUS_MULTICAST_FULL;
  }

  // While the device is ready the list goes to it through the set context:
  // held before anything changes if that context still owes an answer.
  const BOOLEAN Ready = TAVOMP_IsReadyForDevice(Adapter);
  if (Ready && !TAVOMP_OidClaimContext(Adapter, OidRequest)) {
    *pDirect = TRUE;
    return NDIS_STATUS_PENDING;
  }
  if (Count != 0) {
    NdisMoveMemory(Adapter->MulticastList, Set.InformationBuffer,
                   Count * ETH_ADDRESS_LENGTH);
  }
  Adapter->MulticastListCount = Count;

  if (!Ready) {
    // Kept: the next return to D0 sends it.
    *pDirect = TRUE;
    return TAVOMP_SetInformation_NotReady(Adapter);
  }

  Adapter->SetOidContext.pOidRequest = OidRequest;
  ULONG Pending = TAVOMP_OidForwardBegin(Adapter, OidRequest,
                                         &Adapter->SetOidContext.ForwardSeq);
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_SetInformation: Incremented OidsPending to (0x%x).\n",
           Pending);
  // The adapter's copy: after a cancel NDIS's buffer is no longer ours to
  // lend.
  NTSTATUS WdmStatus = Adapter->WdmSwitch->WdmSetMulticastList(
      Adapter->WdmHandle, (USHORT)Count, Adapter->MulticastList,
      TAVOMP_SetInformation_SetMcastDone, Adapter);

  NDIS_STATUS Status;
  if (WdmStatus == STATUS_PENDING) {
    Status = NDIS_STATUS_PENDING;
    *pDirect = TRUE;
  } else {
    BOOLEAN Cancelled;
    Pending = TAVOMP_OidForwardAbandon(
        Adapter, Adapter->SetOidContext.ForwardSeq, &Cancelled);
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_SetInformation: Decremented OidsPending to (0x%x).\n",
             Pending);
    TAVOMP_OidContextDone(Adapter, &Adapter->SetOidContext.AnswerOwed);
    if (Cancelled) {
      // NDIS has it back, aborted.
      Status = NDIS_STATUS_PENDING;
      *pDirect = TRUE;
    } else {
      // The list stays the adapter's; a failure is the set's answer.
      Status = TAVOMP_SetDeviceAnswerStatus(WdmStatus);
      if (Status != NDIS_STATUS_SUCCESS) {
        Set.BytesRead = 0;
        Set.BytesNeeded = 0;
      }
    }
  }
  TAVO_LOG(Adapter, TAVO_DBG_EXIT,
           "-TAVOMP_SetInformation: SetMCastFilter: WdmStatus = 0x%x, "
           "returning NDIS Status = 0x%x\n",
           WdmStatus, Status);
  return Status;
}

VOID TAVOMP_SetInformation_SetMcastDone(PADAPTER Adapter, PVOID Context,
                                        ULONG Status, UCHAR fIsDeferred) {
  UNREFERENCED_PARAMETER(Context);
  UNREFERENCED_PARAMETER(fIsDeferred);
  TAVOMP_SetInformation_Answered(Adapter, (NTSTATUS)Status);
}
