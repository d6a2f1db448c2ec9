// The multicast address list: kept in the adapter whatever the state, and
// sent to the device while it is ready.
#include "driver/frame/spinlock.h"
#include "driver/oid/oid_internal.h"

#define ETH_ADDRESS_LENGTH 6

namespace {
// Stores the list NDIS gave. One that goes to the device keeps the list in
// force before it, so that a refusal can give it back.
VOID TavoStoreMulticastList(PADAPTER Adapter, PVOID Addresses, ULONG Count,
                            BOOLEAN ToDevice) {
  TAVO_ADAPTER_LOCK(Adapter);
  if (ToDevice) {
    Adapter->MulticastCountBefore = Adapter->MulticastListCount;
    if (Adapter->MulticastListCount != 0) {
      NdisMoveMemory(Adapter->MulticastListBefore, Adapter->MulticastList,
                     Adapter->MulticastListCount * ETH_ADDRESS_LENGTH);
    }
  }
  if (Count != 0) {
    NdisMoveMemory(Adapter->MulticastList, Addresses,
                   Count * ETH_ADDRESS_LENGTH);
  }
  Adapter->MulticastListCount = Count;
  Adapter->MulticastListStores++;
  if (ToDevice) {
    Adapter->MulticastStoreAsked = Adapter->MulticastListStores;
  }
}

// The device refused the list a set asked for, so the one before it is still
// in force: that is what the next return to D0 sends. Only while nothing has
// stored another list since (a set that comes while a cancelled one still
// waits for its answer).
VOID TavoRestoreRefusedMulticastList(PADAPTER Adapter) {
  TAVO_ADAPTER_LOCK(Adapter);
  if (Adapter->MulticastListStores != Adapter->MulticastStoreAsked) {
    return;
  }
  if (Adapter->MulticastCountBefore != 0) {
    NdisMoveMemory(Adapter->MulticastList, Adapter->MulticastListBefore,
                   Adapter->MulticastCountBefore * ETH_ADDRESS_LENGTH);
  }
  Adapter->MulticastListCount = Adapter->MulticastCountBefore;
  Adapter->MulticastListStores++;
}
}  // namespace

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
  TavoStoreMulticastList(Adapter, Set.InformationBuffer, Count, Ready);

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
    if (TAVOMP_SetDeviceAnswerStatus(WdmStatus) != NDIS_STATUS_SUCCESS) {
      TavoRestoreRefusedMulticastList(Adapter);
    }
    if (Cancelled) {
      // NDIS has it back, aborted.
      Status = NDIS_STATUS_PENDING;
      *pDirect = TRUE;
    } else {
      // A failure is the set's answer.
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
  if (TAVOMP_SetDeviceAnswerStatus((NTSTATUS)Status) != NDIS_STATUS_SUCCESS) {
    TavoRestoreRefusedMulticastList(Adapter);
  }
  TAVOMP_SetInformation_Answered(Adapter, (NTSTATUS)Status);
}
