// OID dispatch, queries, sets and statistics.
#pragma once

#include "driver/frame/frame.h"

// Routes NDIS OID requests from one dispatch entry to the query or set path. A query is offered to
// TAVOMP_NdisXOids_QueryInformation first, then served from the adapter record or passed to
// TAVOMP_QueryStatistics. A request may stay pending for the lower driver, and the cancel entry
// can give it back before that answer arrives.
#define TAVOMP_SUPPORTED_OID_COUNT 36
extern const ULONG SupportedOidTable[TAVOMP_SUPPORTED_OID_COUNT];
extern const char TAVOMP_VendorDescription[];

NDIS_STATUS TAVOMP_NdisOidRequest(NDIS_HANDLE MiniportAdapterContext,
                                  PNDIS_OID_REQUEST OidRequest);
// Matches by RequestId, the pending request first and the held one second; when neither matches,
// nothing is completed.
VOID TAVOMP_CancelOidRequest(NDIS_HANDLE MiniportAdapterContext,
                             PVOID RequestId);
NDIS_STATUS TAVOMP_QueryInformation(PADAPTER Adapter,
                                    PNDIS_OID_REQUEST OidRequest);
// NDIS_STATUS_INVALID_OID makes TAVOMP_QueryInformation go on looking; it returns any other status
// as final.
NDIS_STATUS TAVOMP_NdisXOids_QueryInformation(PADAPTER Adapter, NDIS_OID Oid,
                                              PVOID InformationBuffer,
                                              ULONG InformationBufferLength,
                                              PUINT BytesWritten,
                                              PUINT BytesNeeded);
NDIS_STATUS TAVOMP_NdisXOids_FilterOidList(PADAPTER Adapter,
                                           const ULONG* OidList,
                                           ULONG OidListLength,
                                           PULONG Destination,
                                           PULONG DestinationLength);

NDIS_STATUS TAVOMP_SetInformation(PADAPTER Adapter,
                                  PNDIS_OID_REQUEST OidRequest);
NDIS_STATUS TAVOMP_NdisXOids_SetInformation(PADAPTER Adapter,
                                            PNDIS_OID_REQUEST OidRequest);
NDIS_STATUS TAVOMP_QueryStatistics(PADAPTER Adapter,
                                   PNDIS_OID_REQUEST OidRequest);
