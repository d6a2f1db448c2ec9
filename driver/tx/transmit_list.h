// The transmit engine's routines for one NBL: its buffers reserved all or
// none, then one write per NET_BUFFER. Inline into the engine's pass, once
// per sent list.
#pragma once

#include "driver/frame/spinlock.h"
#include "driver/notify/notify.h"
#include "driver/tx/fragments.h"

// The NET_BUFFERs of the list from Nb on, and the Counted before it.
inline ULONG TavoNetBufferCount(PNET_BUFFER Nb, ULONG Counted) {
  for (; Nb != NULL; Nb = NET_BUFFER_NEXT_NB(Nb)) {
    Counted++;
  }
  return Counted;
}

// A zeroed PACKET_INFO of Size bytes.
FORCEINLINE PPACKET_INFO TavoAllocPacketInfo(PADAPTER Adapter, ULONG Size) {
  NDIS_STATUS allocStatus;
  return (PPACKET_INFO)TAVONDIS_AllocateZeroedMemory(
      &allocStatus, Adapter->MiniportAdapterHandle, Size, TAVOMP_MEMORY_TAG);
}

// Reserves a DBUF and a PACKET_INFO for each NET_BUFFER of the list, all or
// none. Inline into TAVOMP_SendNetBufferLists.
FORCEINLINE NDIS_STATUS TAVOMP_AllocTxBuffsForEachNetBuff(
    PADAPTER Adapter, PNET_BUFFER_LIST NetBufferList) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  ULONG prepared = 0;

  for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(NetBufferList); nb != NULL;
       nb = NET_BUFFER_NEXT_NB(nb)) {
    ULONG dataLength = NET_BUFFER_DATA_LENGTH(nb);
    if ((ULONG64)dataLength + Adapter->DeviceInfo.TxHeaderReserve >
        Adapter->DeviceInfo.TxBufferDataSize) {
      TAVO_LOG(Adapter, TAVO_DBG_ERROR,
               " TAVOMP_AllocTxBuffsForEachNetBuff: Over size packet, "
               "NetBuff(0x%p)NetBuff len (0x%x), Header Reserve bytes (0x%x), "
               "Tx desired buffer size (0x%x).\n",
               nb, dataLength, Adapter->DeviceInfo.TxHeaderReserve,
               Adapter->DeviceInfo.TxBufferDataSize);
      status = NDIS_STATUS_BUFFER_OVERFLOW;
      break;
    }

    PDBUF dbuf = TAVOMP_TakeTxDbuf(Adapter);
    if (dbuf == NULL) {
      // A list with more NET_BUFFERs than the pool has DBUFs could never be
      // reserved all at once; put back, it would block the queue for good.
      // Only a list that ran out of DBUFs can be one.
      ULONG nNetBuffers = TavoNetBufferCount(nb, prepared);
      if (nNetBuffers > Adapter->NumTxTransportBuffers) {
        TAVO_LOG(Adapter, TAVO_DBG_ERROR,
                 " TAVOMP_AllocTxBuffsForEachNetBuff: NetBufferList(0x%p) has "
                 "%d net buffers, more than the %d transmit buffers.\n",
                 NetBufferList, nNetBuffers, Adapter->NumTxTransportBuffers);
        status = NDIS_STATUS_BUFFER_OVERFLOW;
        break;
      }
      TAVO_LOG(Adapter, TAVO_DBG_ERROR,
               " TAVOMP_AllocTxBuffsForEachNetBuff: Failed to allocating a "
               "Dbuf.\n");
      status = NDIS_STATUS_RESOURCES;
      break;
    }

    // Room for one entry per physical page, and never fewer than the walk
    // fills: a record that turns out too small is made again with room for
    // every fragment.
    ULONG nEntries = NdisQueryNetBufferPhysicalCount(nb);
    if (nEntries < 1) {
      nEntries = 1;
    }
    ULONG size;
    PPACKET_INFO packetInfo;
    ULONG nFragments;
    for (;;) {
      size = PACKET_INFO_SIZE(nEntries);
      packetInfo = TavoAllocPacketInfo(Adapter, size);
      if (packetInfo == NULL) {
        break;
      }
      nFragments = TavoTxBuildFragments(Adapter, nb, packetInfo, nEntries);
      if (nFragments == TAVO_TX_UNMAPPABLE || nFragments <= nEntries) {
        break;
      }
      TAVONDIS_FreeMemory(packetInfo, size, TAVOMP_MEMORY_TAG);
      nEntries = nFragments;
    }
    if (packetInfo == NULL) {
      TAVO_LOG(Adapter, TAVO_DBG_ERROR,
               " TAVOMP_AllocTxBuffsForEachNetBuff: Failed to allocate memory "
               "for packet list.\n");
      TAVOMP_PutTxDbuf(Adapter, dbuf);
      status = NDIS_STATUS_RESOURCES;
      break;
    }
    if (nFragments == TAVO_TX_UNMAPPABLE) {
      TAVONDIS_FreeMemory(packetInfo, size, TAVOMP_MEMORY_TAG);
      TAVOMP_PutTxDbuf(Adapter, dbuf);
      status = NDIS_STATUS_FAILURE;
      break;
    }

    TAVO_NB_PACKET_INFO(nb) = packetInfo;
    TavoSetNbPacketInfoSize(nb, size);
    TAVO_NB_DBUF(nb) = dbuf;
    TAVO_SetTxDbufPacketInfoSize(dbuf, size);
    prepared++;
    TAVO_INTERLOCKED_INC(Adapter, &Adapter->buffersPending);
  }

  if (status != NDIS_STATUS_SUCCESS) {
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(NetBufferList);
    for (ULONG i = 0; i < prepared; i++, nb = NET_BUFFER_NEXT_NB(nb)) {
      TAVONDIS_FreeMemory(TAVO_NB_PACKET_INFO(nb), TavoNbPacketInfoSize(nb),
                          TAVOMP_MEMORY_TAG);
      TAVOMP_PutTxDbuf(Adapter, TAVO_NB_DBUF(nb));
      TAVO_INTERLOCKED_DEC(Adapter, &Adapter->buffersPending);
      TAVO_NB_PACKET_INFO(nb) = NULL;
      TavoSetNbPacketInfoSize(nb, 0);
      TAVO_NB_DBUF(nb) = NULL;
    }
    prepared = 0;
  }

  TavoSetNblOutstanding(NetBufferList, (LONG)prepared);
  // The list's Status keeps the first failure its NET_BUFFERs come back with.
  NET_BUFFER_LIST_STATUS(NetBufferList) = NDIS_STATUS_SUCCESS;
  TAVO_LOG(Adapter, TAVO_DBG_EXIT,
           "-TAVOMP_AllocTxBuffsForEachNetBuff: pAdapter (%p), pNetBufferList "
           "(%p), Net buffer count is %d.\n",
           Adapter, NetBufferList, prepared);
  return status;
}

// Writes one NBL marked as the one in progress. Its buffers are reserved
// all or none; once they are, it can no longer go back to the queue, and the
// mark goes before the first write (after which the NBL may be back with
// NDIS and sent again).
FORCEINLINE NDIS_STATUS TavoSendMarkedNbl(PADAPTER Adapter,
                                          PNET_BUFFER_LIST Nbl) {
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_SendNetBufferLists: pAdapter (%p), Sending "
           "pCurrNetBuffList (%p).\n",
           Adapter, Nbl);

  NDIS_STATUS status = TAVOMP_AllocTxBuffsForEachNetBuff(Adapter, Nbl);
  if (status != NDIS_STATUS_SUCCESS) {
    TAVO_LOG(Adapter, TAVO_DBG_ERROR,
             " TAVOMP_SendNetBufferLists: Cannot allocated buffers, status "
             "(0x%x).\n",
             status);
    if (status != NDIS_STATUS_RESOURCES) {
      // It will never go out: over size, more NET_BUFFERs than DBUFs, or
      // pages that cannot be mapped.
      // Back to NDIS with a failure, and no longer the NBL in progress.
      NDIS_STATUS completion = status == NDIS_STATUS_BUFFER_OVERFLOW
                                   ? TAVOMP_OVERSIZE_SEND_STATUS
                                   : TAVOMP_UNMAPPABLE_SEND_STATUS;
      TavoClearSendMark(Adapter);
      NET_BUFFER_LIST_NEXT_NBL(Nbl) = NULL;
      TAVOMP_NdisMSendNetBufferListsComplete(Adapter, Nbl, completion, TRUE);
    }
    // Out of buffers: pCurrentSendNbl stays on this NBL, which the caller
    // puts back first in the queue, so a cancel leaves it alone.
    return status;
  }
  TavoClearSendMark(Adapter);

  if (TAVO_NBL_OUTSTANDING(Nbl) == 0) {
    // An NBL without NET_BUFFERs has nothing to wait for.
    NET_BUFFER_LIST_NEXT_NBL(Nbl) = NULL;
    TAVOMP_NdisMSendNetBufferListsComplete(Adapter, Nbl, NDIS_STATUS_SUCCESS,
                                           TRUE);
    return NDIS_STATUS_SUCCESS;
  }

  // Counted before the first write: the send completion that brings
  // OutstandingNetBuffers to 0 takes it off again.
  TAVO_INTERLOCKED_INC(Adapter, &Adapter->SendNblsOutstanding);
  TAVOMP_SendANetBufferList(Adapter, Nbl);
  return NDIS_STATUS_SUCCESS;
}

// Reserves buffers for and writes every NBL of a chain linked by Next; the
// pass hands it the one NBL it took (queued NBLs stand alone).
FORCEINLINE NDIS_STATUS
TAVOMP_SendNetBufferLists(PADAPTER Adapter, PNET_BUFFER_LIST NetBufferLists) {
  if (Adapter == NULL || NetBufferLists == NULL) {
    DbgPrint(
        "-TAVOMP_SendNetBufferLists: Invalid ParameterpAdapter (%p), "
        "pNetBuffList (%p).\n",
        Adapter, NetBufferLists);
    return STATUS_INVALID_PARAMETER;
  }

  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  PNET_BUFFER_LIST nbl = NetBufferLists;
  while (nbl != NULL) {
    // A list the pass took from the queue was marked by that take, in the
    // same locked step; the engine alone marks, so the mark reads true here.
    if (TavoReadSendMark(Adapter) != nbl) {
      TavoSetSendMark(Adapter, nbl);
    }
    // Read first: once written the NBL may already be back with NDIS.
    PNET_BUFFER_LIST next = NET_BUFFER_LIST_NEXT_NBL(nbl);
    status = TavoSendMarkedNbl(Adapter, nbl);
    if (status != NDIS_STATUS_SUCCESS) {
      return status;
    }
    nbl = next;
  }
  return status;
}
