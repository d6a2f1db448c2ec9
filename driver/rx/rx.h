// Read engine and timer, receive processing and indication, RARP server.
#pragma once

#include "driver/frame/frame.h"

#define TAVOMP_RXPEND_FIRST_MS 10
#define TAVOMP_RXPEND_PERIOD_MS 1

VOID TAVOMP_StartReads(PADAPTER Adapter);
VOID TAVOMP_Receive_RxPendTimer(PVOID SystemSpecific1, PVOID FunctionContext,
                                PVOID SystemSpecific2, PVOID SystemSpecific3);
VOID TAVOMP_Receive_StopTimer(PADAPTER Adapter);

VOID TAVOMP_MportReadComplete(PADAPTER Adapter, PUCHAR Buffer, ULONG ByteCount,
                              PRX_PACKET PacketList, ULONG nPackets,
                              ULONG Status);
VOID TAVONDIS_MIndicateReceiveNetBufferLists(PADAPTER Adapter,
                                             PNET_BUFFER_LIST NetBufferList);
VOID TAVOMP_ReturnNetBufferLists(NDIS_HANDLE MiniportAdapterContext,
                                 PNET_BUFFER_LIST NetBufferLists,
                                 ULONG ReturnFlags);
VOID TAVOMP_PacketDump(PADAPTER Adapter, PUCHAR Data, ULONG Length);
VOID DumpNetBufferListInfo(PADAPTER Adapter, PNET_BUFFER_LIST NetBufferLists);

// Offered each received frame (its bytes and length inside the read buffer)
// while the server is enabled; TRUE when the server took the frame.
UCHAR TAVONDIS_FilterRARPRequest(PADAPTER Adapter, PDBUF RxDbuf, PUCHAR Frame,
                                 ULONG64 Length);
