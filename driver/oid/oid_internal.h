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

// Raises OidsPending and records Request as the one pending request, under
// the next forward number, which goes to *pForwardSeq (the context's
// ForwardSeq). Returns the new count.
ULONG TAVOMP_OidForwardBegin(PADAPTER Adapter, PNDIS_OID_REQUEST Request,
                             PULONG pForwardSeq);
// Undoes TAVOMP_OidForwardBegin when the lower driver did not pend; a
// pending request of another forward stays. *pCancelled is set when a
// cancel took the request in between and NDIS already has it back
// aborted: the caller then answers NDIS_STATUS_PENDING, or it would be
// answered twice. Returns the new count.
ULONG TAVOMP_OidForwardAbandon(PADAPTER Adapter, ULONG ForwardSeq,
                               PBOOLEAN pCancelled);
// TRUE while the request of forward ForwardSeq still is the pending one.
// Once a cancel gave it back to NDIS this is FALSE for good, even when NDIS
// sends its next request in the same record, and a late completion must
// leave the request alone. Asked, and the request written, under the
// adapter Lock, against a cancel in between.
BOOLEAN TAVOMP_OidIsStillPending(const ADAPTER* Adapter, ULONG ForwardSeq);
// Takes the pending request if it has RequestId: clears pPendingOidRequest
// and returns the request, which the caller must complete; NULL otherwise.
PNDIS_OID_REQUEST TAVOMP_OidTakePending(PADAPTER Adapter, PVOID RequestId);
// The end of every forwarded request, run from a work function: completes
// the request of forward ForwardSeq with Status if it still is pending,
// then lowers OidsPending in every case; the answer owed through
// *pAnswerOwed is in, and a request held for that context is started before
// the count goes down. Returns the new count.
ULONG TAVOMP_OidForwardFinish(PADAPTER Adapter, ULONG ForwardSeq,
                              NDIS_STATUS Status, PBOOLEAN pCompleted,
                              PUCHAR pAnswerOwed);

// ---------------------------------------------------------------------------
// A context owes the lower driver's answer from the forwarded call until the
// work function that consumes it has run; its WORK_ITEM, its fields and
// pXportDone are that answer's until then. A request that needs the context
// meanwhile is held (one at a time: NDIS sends no other until it is done).

// The AnswerOwed flag of the context a request of this type goes through.
PUCHAR TAVOMP_OidAnswerOwedOf(PADAPTER Adapter,
                              const NDIS_OID_REQUEST* Request);
// TRUE: the context was free and now owes Request's answer; the caller
// forwards (or gives the context back with TAVOMP_OidContextDone). FALSE:
// an answer still is owed; Request is held and the caller answers
// NDIS_STATUS_PENDING without touching the context.
BOOLEAN TAVOMP_OidClaimContext(PADAPTER Adapter, PNDIS_OID_REQUEST Request);
// The context's answer is in (or was never asked for): the context is free
// again, and the request held for it, if any, starts now as if NDIS had just
// sent it; during a halt it is completed NDIS_STATUS_REQUEST_ABORTED.
VOID TAVOMP_OidContextDone(PADAPTER Adapter, PUCHAR pAnswerOwed);
// Takes the held request if it has RequestId; NULL otherwise.
PNDIS_OID_REQUEST TAVOMP_OidTakeHeld(PADAPTER Adapter, PVOID RequestId);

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

// The final status of a filter or multicast set the device answered with
// DeviceStatus: its failures as the packet-filter transport maps them.
NDIS_STATUS TAVOMP_SetDeviceAnswerStatus(NTSTATUS DeviceStatus);
// The device has answered a pended filter or multicast set: fill the request
// (while it is still pending) and queue its completion with the status the
// device's answer maps to.
VOID TAVOMP_SetInformation_Answered(PADAPTER Adapter, NTSTATUS DeviceStatus);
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
