// The statistics transport: asks the lower driver for its counters.
#include "driver/oid/oid_internal.h"

// Ethernet statistics feature selectors, in the low 16 bits of an identifier.
#define ETHERNET_STATISTIC_SELECTOR_MASK 0x00FFu

ULONG TAVOMP_StatisticIdentifier(NDIS_OID Oid) {
  // 0x00020101..0x00020105 become selectors 1..5 under the OID's high half.
  return (Oid & 0xFFFF0000u) | (Oid & ETHERNET_STATISTIC_SELECTOR_MASK);
}

NDIS_STATUS TAVOMP_MapStatisticsStatus(NTSTATUS Status) {
  switch (Status) {
    case STATUS_SUCCESS:
    case STATUS_INSUFFICIENT_RESOURCES:
      return Status;
    default:
      // Failures, STATUS_UNSUCCESSFUL among them, are refusals here. A
      // completion that still claims to be pending is no answer either, and
      // must never reach NDIS as the final status of a request.
      return NDIS_STATUS_NOT_ACCEPTED;
  }
}

NTSTATUS TAVOMP_Xport_GetAllStatistics(PADAPTER Adapter,
                                       XPORT_ALL_STATISTICS_DONE Done,
                                       PVOID Context) {
  Adapter->pXportDone = reinterpret_cast<PVOID>(Done);
  NdisZeroMemory(&Adapter->StatisticsBuffer, sizeof(Adapter->StatisticsBuffer));
  if (Adapter->WdmConnectionHandle != NULL) {
    Adapter->WdmSwitch->WdmGetAllStatistics(
        Adapter->WdmHandle, &Adapter->StatisticsBuffer,
        TAVOMP_Xport_GetAllStatistics_Done, Context);
  } else {
    // No device to ask: the query completes with every counter zero.
    Done(Adapter, STATUS_SUCCESS, &Adapter->StatisticsBuffer, Context, 0);
    TAVO_LOG(Adapter, TAVO_DBG_EXIT,
             "-TAVOMP_Xport_GetAllStatistics. - Adapter->WdmConnectionHandle "
             "is NULL, Exit status 0x%x.\n",
             STATUS_PENDING);
  }
  return STATUS_PENDING;
}

VOID TAVOMP_Xport_GetAllStatistics_Done(PADAPTER Adapter, PVOID Context,
                                        ULONG Status, UCHAR fIsDeferred) {
  // pXportDone is shared with the other transport calls: after a cancel,
  // the request NDIS sent next may have replaced it. Only the routine of
  // this call's own shape may receive its answer.
  XPORT_ALL_STATISTICS_DONE Done =
      reinterpret_cast<XPORT_ALL_STATISTICS_DONE>(Adapter->pXportDone);
  if (Done != TAVOMP_QueryInformation_GetAllStatisticsDone) {
    Done = TAVOMP_QueryInformation_GetAllStatisticsDone;
  }
  Done(Adapter, (ULONG)TAVOMP_MapStatisticsStatus((NTSTATUS)Status),
       &Adapter->StatisticsBuffer, Context, fIsDeferred);
}

NTSTATUS TAVOMP_Xport_GetStatistic(PADAPTER Adapter, NDIS_OID Oid,
                                   XPORT_STATISTIC_DONE Done, PVOID Context) {
  Adapter->pXportDone = reinterpret_cast<PVOID>(Done);
  Adapter->StatisticResult = 0;
  if (Adapter->WdmConnectionHandle != NULL) {
    Adapter->WdmSwitch->WdmGetStatistic(
        Adapter->WdmHandle, TAVOMP_StatisticIdentifier(Oid),
        &Adapter->StatisticResult, TAVOMP_Xport_GetStatistic_Done, Context);
    TAVO_LOG(Adapter, TAVO_DBG_EXIT,
             "-TAVOMP_Xport_GetStatistic: Oid(%x) result (%p), Exit status "
             "0x%x.\n",
             Oid, &Adapter->StatisticResult, STATUS_PENDING);
  } else {
    Done(Adapter, STATUS_SUCCESS, 0, Context, 0);
  }
  return STATUS_PENDING;
}

VOID TAVOMP_Xport_GetStatistic_Done(PADAPTER Adapter, PVOID Context,
                                    ULONG Status, UCHAR fIsDeferred) {
  XPORT_STATISTIC_DONE Done =
      reinterpret_cast<XPORT_STATISTIC_DONE>(Adapter->pXportDone);
  if (Done != TAVOMP_QueryInformation_GetStatisticsDone) {
    Done = TAVOMP_QueryInformation_GetStatisticsDone;  // see above
  }
  Done(Adapter, (ULONG)TAVOMP_MapStatisticsStatus((NTSTATUS)Status),
       Adapter->StatisticResult, Context, fIsDeferred);
}
