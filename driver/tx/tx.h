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

// The NBL the transmit engine is sending (pCurrentSendNbl), which a cancel
// leaves alone. Set under SendQueueLock, with the take that hands the NBL to
// the engine; cleared without it once the NBL's buffers are reserved, when
// it can no longer be in the queue, so every access is one atomic step.
inline PNET_BUFFER_LIST TavoReadSendMark(PADAPTER Adapter) {
  return (PNET_BUFFER_LIST)ReadPointerNoFence(
      (PVOID*)&Adapter->pCurrentSendNbl);
}
inline VOID TavoWriteSendMark(PADAPTER Adapter, PNET_BUFFER_LIST Nbl) {
  WritePointerNoFence((PVOID*)&Adapter->pCurrentSendNbl, Nbl);
}
inline VOID TavoClearSendMark(PADAPTER Adapter) {
  TavoWriteSendMark(Adapter, NULL);
}

// Takes the head under the held SendQueueLock; the NBL leaves marked as the
// one in progress (Mark TRUE) or unmarked.
FORCEINLINE PNET_BUFFER_LIST TavoTakeQueueHeadLocked(PADAPTER Adapter,
                                                     BOOLEAN Mark) {
  PNET_BUFFER_LIST nbl = Adapter->pSendQueueHead;
  if (nbl == NULL) {
    return NULL;
  }
  TavoQueuedCountAdd(Adapter, -1);
  Adapter->pSendQueueHead = TAVO_NBL_QUEUE_LINK(nbl);
  if (Adapter->pSendQueueTail == nbl) {
    Adapter->pSendQueueTail = NULL;
  }
  TAVO_NBL_QUEUE_LINK(nbl) = NULL;
  if (Mark) {
    TavoWriteSendMark(Adapter, nbl);
  } else if (TavoReadSendMark(Adapter) == nbl) {
    // An NBL put back after running out of buffers stays marked as the one
    // in progress; taken by a flush it goes back to NDIS, so the mark must
    // not outlive it here.
    TavoWriteSendMark(Adapter, NULL);
  }
  return nbl;
}

// Status an NBL is completed with when one of its NET_BUFFERs can never fit
// a transmit DBUF, and when its pages cannot be mapped for the write.
#define TAVOMP_OVERSIZE_SEND_STATUS NDIS_STATUS_INVALID_LENGTH
#define TAVOMP_UNMAPPABLE_SEND_STATUS NDIS_STATUS_FAILURE

VOID TAVOMP_SendBufferListsHandler(NDIS_HANDLE MiniportAdapterContext,
                                   PNET_BUFFER_LIST NetBufferLists,
                                   NDIS_PORT_NUMBER PortNumber,
                                   ULONG SendFlags);
// The one road by which send NBLs go back to NDIS. Inline: every sent list
// takes it once.
FORCEINLINE VOID TAVOMP_NdisMSendNetBufferListsComplete(
    PADAPTER Adapter, PNET_BUFFER_LIST NetBufferLists, NDIS_STATUS Status,
    BOOLEAN bSetStatus) {
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY,
           "+TAVOMP_NdisMSendNetBufferListsComplete: Completing pkt(%p), "
           "Status (0x%lx)\n",
           NetBufferLists, Status);

  if (bSetStatus) {
    for (PNET_BUFFER_LIST nbl = NetBufferLists; nbl != NULL;
         nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
      NET_BUFFER_LIST_STATUS(nbl) = Status;
    }
  }

  ULONG flags = KeGetCurrentIrql() == DISPATCH_LEVEL
                    ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL
                    : 0;
  // The NBLs belong to NDIS from here on; nothing in them is read again.
  NdisMSendNetBufferListsComplete(Adapter->MiniportAdapterHandle,
                                  NetBufferLists, flags);
}
VOID TAVOMP_EmptyPacketQueue(PADAPTER Adapter, NDIS_STATUS Status);
VOID TAVOMP_QueueNetBuffList(PADAPTER Adapter, PNET_BUFFER_LIST NetBufferLists);
PNET_BUFFER_LIST TAVOMP_GetQueuedNetBuffList(PADAPTER Adapter);
VOID TAVOMP_PutFirstInNetBuffListQueue(PADAPTER Adapter,
                                       PNET_BUFFER_LIST NetBufferList);
// The mark alone, under the queue's lock.
VOID TavoSetSendMark(PADAPTER Adapter, PNET_BUFFER_LIST Nbl);
ULONG TAVOMP_GetNetBuffListCount(PADAPTER Adapter,
                                 PNET_BUFFER_LIST NetBufferLists);
VOID TAVOMP_CancelSend(NDIS_HANDLE MiniportAdapterContext, PVOID CancelId);

// The whole request for transmit passes, with its traces and locks.
VOID TavoDoNextSendRequest(PADAPTER Adapter, UCHAR CalledFromDispatch);
// No pass is running and nothing is queued. The in-progress flag is read
// first, with acquire: a pass that has ended has put back whatever it took,
// so the count read after it includes that list. A list queued after the
// count was read comes with its own request.
FORCEINLINE BOOLEAN TavoNothingToSend(PADAPTER Adapter) {
  return !ReadUCharAcquire(&Adapter->bSendInProgress) &&
         ReadULongNoFence(&Adapter->QueuedTxPackets) == 0;
}
// Inline: most requests (each recycling of transmit DBUFs) find no pass
// running and nothing queued. Then the state tests change nothing and differ
// only in their traces; with the traces off none of them is needed, nor any
// lock.
FORCEINLINE VOID TAVOMP_DoNextSend(PADAPTER Adapter, UCHAR CalledFromDispatch) {
  if (TavoLogOn(Adapter, TAVO_DBG_ENTRY | TAVO_DBG_EXIT) ||
      Adapter->bSSReceivedSSNotification == 1 || !TavoNothingToSend(Adapter)) {
    TavoDoNextSendRequest(Adapter, CalledFromDispatch);
  }
}

VOID TAVOMP_MportWriteComplete(PADAPTER Adapter, PPACKET_INFO PacketList,
                               ULONG nPackets, ULONG Status);
VOID TAVOMP_ProcessTxDoneQueue(PADAPTER Adapter);
VOID TAVOMP_ReplyWriteComplete(PADAPTER Adapter, PPACKET_INFO PacketInfo,
                               ULONG Count, ULONG Status);
