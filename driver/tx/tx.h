// Send entry and queue, transmit engine, write completion.
#pragma once

#include "driver/frame/frame.h"

// Miniport-reserved words of a send NBL and its NET_BUFFERs. Each word is a
// PVOID and is only ever accessed as one: the pointers are stored in it as
// they are, the counts as pointer-sized integers.
#define TAVO_NBL_QUEUE_LINK(nbl) \
  (*(PNET_BUFFER_LIST*)&NET_BUFFER_LIST_MINIPORT_RESERVED(nbl)[0])
#define TAVO_NB_OWNER(nb) \
  (*(PNET_BUFFER_LIST*)&NET_BUFFER_MINIPORT_RESERVED(nb)[0])
#define TAVO_NB_DBUF(nb) (*(PDBUF*)&NET_BUFFER_MINIPORT_RESERVED(nb)[1])
#define TAVO_NB_PACKET_INFO(nb) \
  (*(PPACKET_INFO*)&NET_BUFFER_MINIPORT_RESERVED(nb)[2])

// The NBL's count of NET_BUFFERs still out with the lower driver.
inline LONG TavoNblOutstanding(PNET_BUFFER_LIST Nbl) {
  return (LONG)(LONG_PTR)ReadPointerNoFence(
      &NET_BUFFER_LIST_MINIPORT_RESERVED(Nbl)[1]);
}
#define TAVO_NBL_OUTSTANDING(nbl) TavoNblOutstanding(nbl)
inline VOID TavoSetNblOutstanding(PNET_BUFFER_LIST Nbl, LONG Count) {
  WritePointerNoFence(&NET_BUFFER_LIST_MINIPORT_RESERVED(Nbl)[1],
                      (PVOID)(LONG_PTR)Count);
}
// Completions of one list may arrive on several processors at once. Returns
// the count left.
inline LONG TavoNblOutstandingDecrement(PNET_BUFFER_LIST Nbl) {
  PVOID volatile* word = &NET_BUFFER_LIST_MINIPORT_RESERVED(Nbl)[1];
  PVOID seen = ReadPointerNoFence(word);
  for (;;) {
    PVOID left = (PVOID)((LONG_PTR)seen - 1);
    PVOID found = InterlockedCompareExchangePointer(word, left, seen);
    if (found == seen) {
      return (LONG)(LONG_PTR)left;
    }
    seen = found;
  }
}

// The allocated size of the NET_BUFFER's PACKET_INFO.
inline ULONG TavoNbPacketInfoSize(PNET_BUFFER Nb) {
  return (ULONG)(ULONG_PTR)NET_BUFFER_MINIPORT_RESERVED(Nb)[3];
}
inline VOID TavoSetNbPacketInfoSize(PNET_BUFFER Nb, ULONG Size) {
  NET_BUFFER_MINIPORT_RESERVED(Nb)[3] = (PVOID)(ULONG_PTR)Size;
}

// The allocated size of the PACKET_INFO written with a transmit DBUF, kept in
// the DBUF header's driver-only bytes. The write completion frees the record
// with it: by then the send completion has cleared pNdisPacket, so the
// NET_BUFFER's own copy is out of reach, and nBuffer undercounts a record
// sized for more pages than fragments were used.
inline ULONG TAVO_TxDbufPacketInfoSize(const DBUF* Dbuf) {
  ULONG size;
  RtlCopyMemory(&size, Dbuf->Reserved, sizeof(size));
  return size;
}
inline VOID TAVO_SetTxDbufPacketInfoSize(PDBUF Dbuf, ULONG Size) {
  RtlCopyMemory(Dbuf->Reserved, &Size, sizeof(Size));
}

// QueuedTxPackets changes under SendQueueLock but is read without it by the
// deferred-work pass, so every change is one atomic step.
inline VOID TavoQueuedCountAdd(PADAPTER Adapter, LONG Delta) {
  (void)InterlockedExchangeAdd((LONG volatile*)&Adapter->QueuedTxPackets,
                               Delta);
}

// Status an NBL is completed with when one of its NET_BUFFERs can never fit
// a transmit DBUF, and when its pages cannot be mapped for the write.
#define TAVOMP_OVERSIZE_SEND_STATUS NDIS_STATUS_INVALID_LENGTH
#define TAVOMP_UNMAPPABLE_SEND_STATUS NDIS_STATUS_FAILURE

VOID TAVOMP_SendBufferListsHandler(NDIS_HANDLE MiniportAdapterContext,
                                   PNET_BUFFER_LIST NetBufferLists,
                                   NDIS_PORT_NUMBER PortNumber,
                                   ULONG SendFlags);
VOID TAVOMP_NdisMSendNetBufferListsComplete(PADAPTER Adapter,
                                            PNET_BUFFER_LIST NetBufferLists,
                                            NDIS_STATUS Status,
                                            BOOLEAN bSetStatus);
VOID TAVOMP_EmptyPacketQueue(PADAPTER Adapter, NDIS_STATUS Status);
VOID TAVOMP_QueueNetBuffList(PADAPTER Adapter, PNET_BUFFER_LIST NetBufferLists);
PNET_BUFFER_LIST TAVOMP_GetQueuedNetBuffList(PADAPTER Adapter);
VOID TAVOMP_PutFirstInNetBuffListQueue(PADAPTER Adapter,
                                       PNET_BUFFER_LIST NetBufferList);
ULONG TAVOMP_GetNetBuffListCount(PADAPTER Adapter,
                                 PNET_BUFFER_LIST NetBufferLists);
VOID TAVOMP_CancelSend(NDIS_HANDLE MiniportAdapterContext, PVOID CancelId);

VOID TAVOMP_DoNextSend(PADAPTER Adapter, UCHAR CalledFromDispatch);
VOID TAVOMP_SendAQueuedNetBufferList(PADAPTER Adapter);
[[nodiscard]] NDIS_STATUS TAVOMP_SendNetBufferLists(
    PADAPTER Adapter, PNET_BUFFER_LIST NetBufferLists);
[[nodiscard]] NDIS_STATUS TAVOMP_AllocTxBuffsForEachNetBuff(
    PADAPTER Adapter, PNET_BUFFER_LIST NetBufferList);
VOID TAVOMP_SendANetBufferList(PADAPTER Adapter,
                               PNET_BUFFER_LIST NetBufferList);
NTSTATUS TAVOMP_SendANetBuffer(PADAPTER Adapter, PNET_BUFFER NetBuffer);

VOID TAVOMP_MportWriteComplete(PADAPTER Adapter, PPACKET_INFO PacketList,
                               ULONG nPackets, ULONG Status);
VOID TAVOMP_ProcessTxDoneQueue(PADAPTER Adapter);
VOID TAVOMP_ReplyWriteComplete(PADAPTER Adapter, PPACKET_INFO PacketInfo,
                               ULONG Count, ULONG Status);
