// Internal routines of the OID path: the forwarding bookkeeping shared by
// sets and statistics, the transport calls, their completion routines and
// the work functions that finally complete a request to NDIS.
#pragma once

#include "driver/notify/notify.h"
#include "driver/oid/oid.h"

// Bytes of TAVOMP_VendorDescription with its terminating zero.
#define TAVOMP_VENDOR_DESCRIPTION_SIZE 64u

// ---------------------------------------------------------------------------
// Forwarding a request to the lower driver.

// Raises OidsPending and records Request as the one pending request. Returns
// the new count.
ULONG TAVOMP_OidForwardBegin(PADAPTER Adapter, PNDIS_OID_REQUEST Request);
// Undoes TAVOMP_OidForwardBegin when the lower driver did not pend. Returns
// the new count.
ULONG TAVOMP_OidForwardAbandon(PADAPTER Adapter);
// TRUE while Request still is the pending request (same record, same
// RequestId). Once a cancel gave the request back to NDIS this is FALSE, and
// a late completion must leave the request alone. Asked, and the request
// written, under the adapter Lock, against a cancel in between.
BOOLEAN TAVOMP_OidIsStillPending(const ADAPTER* Adapter,
                                 const NDIS_OID_REQUEST* Request);
// Takes the pending request if it has RequestId: clears pPendingOidRequest
// and returns the request, which the caller must complete; NULL otherwise.
PNDIS_OID_REQUEST TAVOMP_OidTakePending(PADAPTER Adapter, PVOID RequestId);
// The end of every forwarded request, run from a work function: completes
// Request with Status if it still is pending, then lowers OidsPending and
// clears the pending request in every case. Returns the new count.
ULONG TAVOMP_OidForwardFinish(PADAPTER Adapter, PNDIS_OID_REQUEST Request,
                              NDIS_STATUS Status, PBOOLEAN pCompleted);

// ---------------------------------------------------------------------------
// Sets.

// Ready for the device: not in reset, connected and open.
BOOLEAN TAVOMP_IsReadyForDevice(const ADAPTER* Adapter);
// The not-ready answer of a filter or multicast set.
NDIS_STATUS TAVOMP_SetInformation_NotReady(PADAPTER Adapter);

// Each serves one OID of TAVOMP_SetInformation. *pDirect is set when the
// answer returns as it stands (pending or not ready) instead of going
// through the common ending.
NDIS_STATUS TAVOMP_SetInformation_PacketFilter(PADAPTER Adapter,
                                               PNDIS_OID_REQUEST OidRequest,
                                               PBOOLEAN pDirect);
NDIS_STATUS TAVOMP_SetInformation_MulticastList(PADAPTER Adapter,
                                                PNDIS_OID_REQUEST OidRequest,
                                                PBOOLEAN pDirect);

// NDIS packet-type bits to the device's Ethernet packet filter bitmap.
USHORT TAVOMP_MapPacketFilter(ULONG NdisFilter);
// Status of WdmSetPacketFilter, as it leaves the packet-filter transport.
NTSTATUS TAVOMP_MapPacketFilterStatus(NTSTATUS Status);

NTSTATUS TAVOMP_Xport_SetPacketFilter(PADAPTER Adapter, ULONG PacketFilter,
                                      XPORT_DONE Done, PVOID Context);
VOID TAVOMP_Xport_SetPacketFilter_Done(PADAPTER Adapter, PVOID Context,
                                       ULONG Status, UCHAR fIsDeferred);

VOID TAVOMP_SetInformation_SetPacketFilterDone(PADAPTER Adapter, ULONG Status,
                                               PVOID Context,
                                               UCHAR fIsDeferred);
VOID TAVOMP_SetInformation_SetMcastDone(PADAPTER Adapter, PVOID Context,
                                        ULONG Status, UCHAR fIsDeferred);
VOID TAVOMP_SetInformation_IndicateComplete(PADAPTER Adapter,
                                            PWORK_ITEM WorkItem, PVOID Context);

VOID TAVOMP_NdisXoids_SetInformation_PNPSetPowerDone1(PADAPTER Adapter,
                                                      ULONG Status,
                                                      PVOID Context,
                                                      UCHAR fIsDeferred);
VOID TAVOMP_NdisXoids_SetInformation_PNPSetPowerDone2(PADAPTER Adapter,
                                                      PVOID Context,
                                                      ULONG Status,
                                                      UCHAR fIsDeferred);
VOID TAVOMP_NdisXoids_SetInformation_IndicateComplete(PADAPTER Adapter,
                                                      PWORK_ITEM WorkItem,
                                                      PVOID Context);

// ---------------------------------------------------------------------------
// Statistics.

#define TAVOMP_STATISTICS_INFO_SUPPORTED 0x003F87FFu

// The lower driver's statistic identifier of one of the five single-counter
// OIDs: the OID's high 16 bits and the Ethernet statistics selector.
ULONG TAVOMP_StatisticIdentifier(NDIS_OID Oid);
// Status of a statistics transport completion, as the query reports it.
NDIS_STATUS TAVOMP_MapStatisticsStatus(NTSTATUS Status);

NTSTATUS TAVOMP_Xport_GetAllStatistics(PADAPTER Adapter,
                                       XPORT_ALL_STATISTICS_DONE Done,
                                       PVOID Context);
VOID TAVOMP_Xport_GetAllStatistics_Done(PADAPTER Adapter, PVOID Context,
                                        ULONG Status, UCHAR fIsDeferred);
NTSTATUS TAVOMP_Xport_GetStatistic(PADAPTER Adapter, NDIS_OID Oid,
                                   XPORT_STATISTIC_DONE Done, PVOID Context);
VOID TAVOMP_Xport_GetStatistic_Done(PADAPTER Adapter, PVOID Context,
                                    ULONG Status, UCHAR fIsDeferred);

VOID TAVOMP_QueryInformation_GetAllStatisticsDone(PADAPTER Adapter,
                                                  ULONG Status,
                                                  PWDM_STATISTICS Statistics,
                                                  PVOID Context,
                                                  UCHAR fIsDeferred);
VOID TAVOMP_QueryInformation_GetStatisticsDone(PADAPTER Adapter, ULONG Status,
                                               ULONG Value, PVOID Context,
                                               UCHAR fIsDeferred);
VOID TAVOMP_QueryInformation_IndicateComplete(PADAPTER Adapter,
                                              PWORK_ITEM WorkItem,
                                              PVOID Context);
