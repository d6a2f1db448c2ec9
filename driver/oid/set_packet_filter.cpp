// The receive packet filter: NDIS packet types mapped to the device's
// Ethernet packet filter and sent through the lower driver.
#include "driver/frame/spinlock.h"
#include "driver/oid/oid_internal.h"

// Device bitmap of the Ethernet packet filter request.
#define DEVICE_FILTER_PROMISCUOUS 0x01
#define DEVICE_FILTER_ALL_MULTICAST 0x02
#define DEVICE_FILTER_DIRECTED 0x04
#define DEVICE_FILTER_BROADCAST 0x08
#define DEVICE_FILTER_MULTICAST 0x10

USHORT TAVOMP_MapPacketFilter(ULONG NdisFilter) {
  USHORT Device = 0;
  if (NdisFilter & NDIS_PACKET_TYPE_PROMISCUOUS) {
    Device |= DEVICE_FILTER_PROMISCUOUS;
  }
  if (NdisFilter & NDIS_PACKET_TYPE_ALL_MULTICAST) {
    Device |= DEVICE_FILTER_ALL_MULTICAST;
  }
  if (NdisFilter & NDIS_PACKET_TYPE_DIRECTED) {
    Device |= DEVICE_FILTER_DIRECTED;
  }
  if (NdisFilter & NDIS_PACKET_TYPE_BROADCAST) {
    Device |= DEVICE_FILTER_BROADCAST;
  }
  if (NdisFilter & NDIS_PACKET_TYPE_MULTICAST) {
    Device |= DEVICE_FILTER_MULTICAST;
  }
  return Device;
}

NTSTATUS TAVOMP_MapPacketFilterStatus(NTSTATUS Status) {
  switch (Status) {
    case STATUS_PENDING:
    case STATUS_SUCCESS:
    case STATUS_INSUFFICIENT_RESOURCES:
    case STATUS_UNSUCCESSFUL:
      return Status;
    default:
      return NDIS_STATUS_NOT_ACCEPTED;
  }
}

NDIS_STATUS TAVOMP_SetDeviceAnswerStatus(NTSTATUS Status) {
  // A completion that still claims to be pending is no answer, and must
  // never reach NDIS as the final status of a request.
  if (Status == STATUS_PENDING) {
    return NDIS_STATUS_NOT_ACCEPTED;
  }
  return (NDIS_STATUS)TAVOMP_MapPacketFilterStatus(Status);
}

// The device refused the filter a set asked for, so the one before it is
// still in force: that is what a query answers and what the next return to
// D0 sends. Only while nothing has stored another filter since.
namespace {
VOID TavoRestoreRefusedFilter(PADAPTER Adapter) {
  const POID_SET_CONTEXT SetContext = &Adapter->SetOidContext;
  (void)InterlockedCompareExchange(
      reinterpret_cast<LONG volatile*>(&Adapter->CurrentPacketFilter),
      (LONG)SetContext->FilterBefore, (LONG)SetContext->FilterAsked);
}
}  // namespace

NTSTATUS TAVOMP_Xport_SetPacketFilter(PADAPTER Adapter, ULONG PacketFilter,
                                      XPORT_DONE Done, PVOID Context) {
  if (PacketFilter & ~Adapter->SupportedPacketFilters) {
    return NDIS_STATUS_NOT_SUPPORTED;
  }
  // Stored before the device answers: the filter in force is the one NDIS
  // asked for (unless the device refuses it), and the next return to D0
  // sends it again.
  Adapter->CurrentPacketFilter = PacketFilter;
  if (Adapter->WdmConnectionHandle == NULL) {
    return STATUS_SUCCESS;
  }
  Adapter->pXportDone = reinterpret_cast<PVOID>(Done);
  NTSTATUS Status = Adapter->WdmSwitch->WdmSetPacketFilter(
      Adapter->WdmHandle, TAVOMP_MapPacketFilter(PacketFilter),
      TAVOMP_Xport_SetPacketFilter_Done, Context);
  return TAVOMP_MapPacketFilterStatus(Status);
}

VOID TAVOMP_Xport_SetPacketFilter_Done(PADAPTER Adapter, PVOID Context,
                                       ULONG Status, UCHAR fIsDeferred) {
  XPORT_DONE Done = reinterpret_cast<XPORT_DONE>(Adapter->pXportDone);
  // pXportDone is shared with the statistics calls. When a filter set was
  // cancelled, NDIS may have started a statistics query since, which
  // replaced it; this late answer still belongs to the cancelled set, and
  // the set's own routine leaves that request alone.
  if (Done != TAVOMP_SetInformation_SetPacketFilterDone &&
      Done != TAVOMP_NdisXoids_SetInformation_PNPSetPowerDone1) {
    Done = TAVOMP_SetInformation_SetPacketFilterDone;
  }
  Done(Adapter, (ULONG)TAVOMP_MapPacketFilterStatus((NTSTATUS)Status), Context,
       fIsDeferred);
}

NDIS_STATUS TAVOMP_SetInformation_PacketFilter(PADAPTER Adapter,
                                               PNDIS_OID_REQUEST OidRequest,
                                               PBOOLEAN pDirect) {
  auto& Set = OidRequest->DATA.SET_INFORMATION;
  if (Set.InformationBufferLength != sizeof(ULONG)) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO, "OID_GEN_CURRENT_PACKET_FILTER\n");
    Set.BytesRead = 0;
    Set.BytesNeeded = sizeof(ULONG);
    return NDIS_STATUS_INVALID_LENGTH;
  }
  ULONG Filter;
  NdisMoveMemory(&Filter, Set.InformationBuffer, sizeof(Filter));
  TAVO_LOG(Adapter, TAVO_DBG_INFO, "OID_GEN_CURRENT_PACKET_FILTER($%x)\n",
           Filter);

  if (!TAVOMP_IsReadyForDevice(Adapter)) {
    // Not stored: the filter in force stays what the device last had.
    *pDirect = TRUE;
    return TAVOMP_SetInformation_NotReady(Adapter);
  }

  // A filter the adapter does not support is refused without the device,
  // so it never waits for the context.
  const BOOLEAN Claimed = (Filter & ~Adapter->SupportedPacketFilters) == 0;
  if (Claimed && !TAVOMP_OidClaimContext(Adapter, OidRequest)) {
    *pDirect = TRUE;
    return NDIS_STATUS_PENDING;
  }
  // A refused filter is answered by this call's return alone, so it is
  // counted but never published as pending: neither a cancel nor the late
  // answer of a cancelled set may find it there and complete it too.
  ULONG Count;
  if (Claimed) {
    Adapter->SetOidContext.pOidRequest = OidRequest;
    Adapter->SetOidContext.FilterAsked = Filter;
    Adapter->SetOidContext.FilterBefore = Adapter->CurrentPacketFilter;
    Count = TAVOMP_OidForwardBegin(Adapter, OidRequest,
                                   &Adapter->SetOidContext.ForwardSeq);
  } else {
    Count = TAVO_INTERLOCKED_INC(Adapter, &Adapter->OidsPending);
  }
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_SetInformation: Incremented OidsPending to (0x%x).\n",
           Count);
  NTSTATUS WdmStatus = TAVOMP_Xport_SetPacketFilter(
      Adapter, Filter, TAVOMP_SetInformation_SetPacketFilterDone,
      &Adapter->SetOidContext);
  if (WdmStatus == STATUS_PENDING) {
    TAVO_LOG(Adapter, TAVO_DBG_EXIT,
             "-TAVOMP_SetInformation: SetPacketFilter: WdmStatus = %x, "
             "returning NDIS Status = 0x%x\n",
             WdmStatus, NDIS_STATUS_PENDING);
    *pDirect = TRUE;
    return NDIS_STATUS_PENDING;
  }

  // Answered at once: the set is done. A filter the adapter does not
  // support is answered success without being applied; what the device
  // answered is the set's own status.
  BOOLEAN Cancelled = FALSE;
  if (Claimed) {
    Count = TAVOMP_OidForwardAbandon(Adapter, Adapter->SetOidContext.ForwardSeq,
                                     &Cancelled);
  } else {
    Count = TAVO_INTERLOCKED_DEC(Adapter, &Adapter->OidsPending);
  }
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_SetInformation: Decremented OidsPending to (0x%x).\n",
           Count);
  if (Claimed) {
    TAVOMP_OidContextDone(Adapter, &Adapter->SetOidContext.AnswerOwed);
  }
  // A cancel that came in between has given it back aborted already.
  if (Claimed &&
      TAVOMP_SetDeviceAnswerStatus(WdmStatus) != NDIS_STATUS_SUCCESS) {
    TavoRestoreRefusedFilter(Adapter);
  }
  NDIS_STATUS Status = NDIS_STATUS_SUCCESS;
  if (Cancelled) {
    Status = NDIS_STATUS_PENDING;
  } else if (Claimed) {
    Status = TAVOMP_SetDeviceAnswerStatus(WdmStatus);
  }
  if (Status != NDIS_STATUS_SUCCESS && !Cancelled) {
    Set.BytesRead = 0;
    Set.BytesNeeded = 0;
  }
  *pDirect = Cancelled;
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_SetInformation: SetPacketFilter: WdmStatus = %x, "
           "returning NDIS Status = 0x%x\n",
           WdmStatus, Status);
  return Status;
}

VOID TAVOMP_SetInformation_Answered(PADAPTER Adapter, NTSTATUS DeviceStatus) {
  POID_SET_CONTEXT SetContext = &Adapter->SetOidContext;
  // A set the device failed is not in force: NDIS is told so.
  const NDIS_STATUS Status = TAVOMP_SetDeviceAnswerStatus(DeviceStatus);
  {
    // A cancelled request is NDIS's again: only the bookkeeping goes on.
    TAVO_ADAPTER_LOCK(Adapter);
    if (TAVOMP_OidIsStillPending(Adapter, SetContext->ForwardSeq)) {
      PNDIS_OID_REQUEST Request = SetContext->pOidRequest;
      Request->DATA.SET_INFORMATION.BytesRead =
          Status == NDIS_STATUS_SUCCESS
              ? Request->DATA.SET_INFORMATION.InformationBufferLength
              : 0;
      Request->DATA.SET_INFORMATION.BytesNeeded = 0;
    }
  }
  SetContext->Status = Status;
  TAVONDIS_QueueWorkItem(Adapter, &SetContext->WorkItem,
                         TAVOMP_SetInformation_IndicateComplete, SetContext);
}

VOID TAVOMP_SetInformation_SetPacketFilterDone(PADAPTER Adapter, ULONG Status,
                                               PVOID Context,
                                               UCHAR fIsDeferred) {
  UNREFERENCED_PARAMETER(fIsDeferred);
  UNREFERENCED_PARAMETER(Context);  // always the adapter's SetOidContext
  if (TAVOMP_SetDeviceAnswerStatus((NTSTATUS)Status) != NDIS_STATUS_SUCCESS) {
    TavoRestoreRefusedFilter(Adapter);
  }
  TAVOMP_SetInformation_Answered(Adapter, (NTSTATUS)Status);
}

VOID TAVOMP_SetInformation_IndicateComplete(PADAPTER Adapter,
                                            PWORK_ITEM WorkItem,
                                            PVOID Context) {
  UNREFERENCED_PARAMETER(WorkItem);
  POID_SET_CONTEXT SetContext = static_cast<POID_SET_CONTEXT>(Context);
  BOOLEAN Completed = FALSE;
  ULONG Count = TAVOMP_OidForwardFinish(Adapter, SetContext->ForwardSeq,
                                        SetContext->Status, &Completed,
                                        &SetContext->AnswerOwed);
  if (Completed) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             "+TAVOMP_SetInformation_IndicateComplete: Oid Complete.\n");
  }
  TAVO_LOG(Adapter, TAVO_DBG_EXIT,
           "-TAVOMP_SetInformation_IndicateComplete: Exit. Decremented "
           "OidsPending to (0x%x).\n",
           Count);
}
