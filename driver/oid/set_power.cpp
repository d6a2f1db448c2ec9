// The device power state. Leaving D0 needs nothing from the device; the
// road back to D0 restarts the reads and gives the device its packet filter
// and multicast list again before NDIS hears that the set is done.
#include "driver/oid/oid_internal.h"
#include "driver/rx/rx.h"

NDIS_STATUS TAVOMP_NdisXOids_SetInformation(PADAPTER Adapter,
                                            PNDIS_OID_REQUEST OidRequest) {
  auto& Set = OidRequest->DATA.SET_INFORMATION;
  if (Set.Oid != OID_PNP_SET_POWER) {
    return NDIS_STATUS_INVALID_OID;
  }

  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_NdisXOids_SetInformation: OID_PNP_SET_POWER (len=$%x)\n",
           Set.InformationBufferLength);
  if (Set.InformationBufferLength != sizeof(ULONG)) {
    Set.BytesRead = 0;
    Set.BytesNeeded = sizeof(ULONG);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  ULONG PowerState;
  NdisMoveMemory(&PowerState, Set.InformationBuffer, sizeof(PowerState));
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_NdisXOids_SetInformation: Set power state ($%x)\n",
           PowerState);

  if (PowerState != NdisDeviceStateD0) {
    Set.BytesRead = sizeof(ULONG);
    Set.BytesNeeded = 0;
    return NDIS_STATUS_SUCCESS;
  }

  // Back to D0. This road uses neither OidsPending nor pPendingOidRequest,
  // so it cannot be cancelled; it always ends in the work function. It goes
  // through the set context, and waits while a cancelled set's answer is
  // still owed there.
  if (!TAVOMP_OidClaimContext(Adapter, OidRequest)) {
    return NDIS_STATUS_PENDING;
  }
  Adapter->SetOidContext.pOidRequest = OidRequest;
  TAVOMP_StartReads(Adapter);
  NTSTATUS FilterStatus = TAVOMP_Xport_SetPacketFilter(
      Adapter, Adapter->CurrentPacketFilter,
      TAVOMP_NdisXoids_SetInformation_PNPSetPowerDone1,
      &Adapter->SetOidContext);
  if (FilterStatus != STATUS_PENDING) {
    // Stored without a connection, refused, or answered at once: no routine
    // will run for this step, so take the next one here.
    TAVOMP_NdisXoids_SetInformation_PNPSetPowerDone1(
        Adapter, (ULONG)FilterStatus, &Adapter->SetOidContext, FALSE);
  }
  return NDIS_STATUS_PENDING;
}

VOID TAVOMP_NdisXoids_SetInformation_PNPSetPowerDone1(PADAPTER Adapter,
                                                      ULONG Status,
                                                      PVOID Context,
                                                      UCHAR fIsDeferred) {
  if (Adapter->WdmConnectionHandle == NULL) {
    TAVOMP_NdisXoids_SetInformation_PNPSetPowerDone2(Adapter, Context, Status,
                                                     fIsDeferred);
    return;
  }
  NTSTATUS WdmStatus = Adapter->WdmSwitch->WdmSetMulticastList(
      Adapter->WdmHandle, (USHORT)Adapter->MulticastListCount,
      Adapter->MulticastList, TAVOMP_NdisXoids_SetInformation_PNPSetPowerDone2,
      Adapter);
  if (WdmStatus != STATUS_PENDING) {
    // Answered at once: its routine will not run.
    TAVOMP_NdisXoids_SetInformation_PNPSetPowerDone2(
        Adapter, Context, (ULONG)WdmStatus, fIsDeferred);
  }
}

VOID TAVOMP_NdisXoids_SetInformation_PNPSetPowerDone2(PADAPTER Adapter,
                                                      PVOID Context,
                                                      ULONG Status,
                                                      UCHAR fIsDeferred) {
  UNREFERENCED_PARAMETER(Context);
  UNREFERENCED_PARAMETER(Status);
  UNREFERENCED_PARAMETER(fIsDeferred);
  // What the device made of the filter and the list is not NDIS's concern:
  // the adapter is back at full power either way.
  POID_SET_CONTEXT SetContext = &Adapter->SetOidContext;
  PNDIS_OID_REQUEST Request = SetContext->pOidRequest;
  Request->DATA.SET_INFORMATION.BytesRead =
      Request->DATA.SET_INFORMATION.InformationBufferLength;
  Request->DATA.SET_INFORMATION.BytesNeeded = 0;
  SetContext->Status = NDIS_STATUS_SUCCESS;
  TAVONDIS_QueueWorkItem(Adapter, &SetContext->WorkItem,
                         TAVOMP_NdisXoids_SetInformation_IndicateComplete,
                         SetContext);
}

VOID TAVOMP_NdisXoids_SetInformation_IndicateComplete(PADAPTER Adapter,
                                                      PWORK_ITEM WorkItem,
                                                      PVOID Context) {
  UNREFERENCED_PARAMETER(WorkItem);
  POID_SET_CONTEXT SetContext = static_cast<POID_SET_CONTEXT>(Context);
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY,
           "+TAVOMP_NdisXoids_SetInformation_IndicateComplete (status %x)\n",
           SetContext->Status);
  PNDIS_OID_REQUEST Request = SetContext->pOidRequest;
  NDIS_STATUS Status = SetContext->Status;
  // Free before NDIS hears of it: the next request may come from inside the
  // completion. Nothing can be held here (this request cannot be cancelled,
  // so NDIS sends no other meanwhile).
  TAVOMP_OidContextDone(Adapter, &SetContext->AnswerOwed);
  NdisMOidRequestComplete(Adapter->MiniportAdapterHandle, Request, Status);
}
