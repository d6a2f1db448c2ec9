// The transmit engine's view of a NET_BUFFER's MDL chain, its fragment list
// ((address, length) pairs into its own pages: no frame byte is copied on the
// way to the lower driver), and the writes. Inline: once per sent frame.
#pragma once

#include "driver/notify/notify.h"
#include "driver/tx/tx.h"

// Returned by TavoTxBuildFragments when an MDL holding data cannot be mapped.
#define TAVO_TX_UNMAPPABLE ((ULONG)-1)

// The system address of an MDL's first byte, mapping the pages with normal
// priority when nobody has yet. NULL when the mapping fails.
FORCEINLINE PUCHAR TavoMdlSystemAddress(PMDL Mdl) {
  if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
    return (PUCHAR)Mdl->MappedSystemVa;
  }
  return (PUCHAR)MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, NULL,
                                              FALSE, NormalPagePriority);
}

// Fills PacketInfo's fragment entries with the data of NetBuffer, mapping
// MDLs that have no system address yet, and sets nBuffer. Returns the number
// of fragments the data makes (MDLs that hold at least one of its bytes).
// When that is more than Capacity, no entry counts (nBuffer 0) and the record
// must be built again with room for all of them. Returns TAVO_TX_UNMAPPABLE
// when an MDL holding data cannot be mapped; the record is then not to be
// written. Inline, into the reservation of each NET_BUFFER.
FORCEINLINE ULONG TavoTxBuildFragments(PADAPTER Adapter, PNET_BUFFER NetBuffer,
                                       PPACKET_INFO PacketInfo,
                                       ULONG Capacity) {
  ULONG offset = NET_BUFFER_DATA_OFFSET(NetBuffer);
  ULONG remaining = NET_BUFFER_DATA_LENGTH(NetBuffer);
  ULONG nFragments = 0;

  for (PMDL mdl = NET_BUFFER_FIRST_MDL(NetBuffer); mdl != NULL && remaining > 0;
       mdl = mdl->Next) {
    ULONG length = MmGetMdlByteCount(mdl);
    if (length == 0) {
      continue;
    }
    if (length <= offset) {
      offset -= length;
      continue;
    }
    length -= offset;
    if (length > remaining) {
      length = remaining;
    }
    if (nFragments < Capacity) {
      // Only MDLs that hold data are mapped: a header MDL skipped by the
      // data offset is never touched.
      PUCHAR address = TavoMdlSystemAddress(mdl);
      if (address == NULL) {
        TAVO_LOG(Adapter, TAVO_DBG_ERROR,
                 " TAVOMP_AllocTxBuffsForEachNetBuff: Cannot map MDL(0x%p) of "
                 "NetBuff(0x%p) to system space.\n",
                 mdl, NetBuffer);
        PacketInfo->nBuffer = 0;
        return TAVO_TX_UNMAPPABLE;
      }
      PacketInfo->Fragments[nFragments].Address = address + offset;
      PacketInfo->Fragments[nFragments].Length = length;
    }
    nFragments++;
    remaining -= length;
    offset = 0;
  }
  PacketInfo->nBuffer = nFragments <= Capacity ? nFragments : 0;
  return nFragments;
}

// The write of one NET_BUFFER. Inline into the list's loop.
FORCEINLINE NTSTATUS TAVOMP_SendANetBuffer(PADAPTER Adapter,
                                           PNET_BUFFER NetBuffer) {
  PDBUF dbuf = TAVO_NB_DBUF(NetBuffer);
  PPACKET_INFO packetInfo = TAVO_NB_PACKET_INFO(NetBuffer);
  ULONG packetInfoSize = TavoNbPacketInfoSize(NetBuffer);
  ULONG dataLength = NET_BUFFER_DATA_LENGTH(NetBuffer);
  NTSTATUS status;

  packetInfo->pNext = NULL;
  packetInfo->pTxBuff = DBUF_DATA(dbuf);
  packetInfo->TxBuffSize = Adapter->TxBufferDataSize;
  packetInfo->pNdisPacket = NetBuffer;
  packetInfo->nPacket = dataLength;
  packetInfo->TotalBytes = dataLength;

  // The fragments were laid out while the buffers were reserved, so that an
  // MDL that cannot be mapped fails the whole NBL before anything is written.
  // Every fragment holds at least one byte: there are bytes to send exactly
  // when there is a fragment.
  const BOOLEAN hasBytes = packetInfo->nBuffer != 0;

  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_SendANetBuffer: pPacketList(0x%p), dbuffer(0x%p), "
           "pNext(0x%p), pTxBuff(0x%p), TxBuffSize(0x%x), pNdisPacket(0x%p), "
           "nPacket(0x%x), TotalBytes(0x%x), nBuffer(0x%x).\n",
           packetInfo, dbuf, packetInfo->pNext, packetInfo->pTxBuff,
           packetInfo->TxBuffSize, packetInfo->pNdisPacket, packetInfo->nPacket,
           packetInfo->TotalBytes, packetInfo->nBuffer);

  if (hasBytes) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_SendANetBuffer: Transmit NDIS NET_BUFFER(%p) using "
             "pDbuf(%p) buffersPending=%d, QueuedTxPackets=%d\n",
             NetBuffer, dbuf, Adapter->buffersPending,
             ReadULongNoFence(&Adapter->QueuedTxPackets));
    // From here the NET_BUFFER and its NBL may be completed at any moment.
    status = Adapter->WdmSwitch->WdmWrite(Adapter->WdmHandle, packetInfo, 1);
  } else {
    // Nothing to put on the wire: complete it the way the lower driver
    // would, send completion first, then release what the write held.
    TAVOMP_MportNotify(Adapter, MPORT_NOTIFY_PACKET_SEND_COMPLETE, 1,
                       STATUS_SUCCESS, packetInfo);
    TAVONDIS_FreeMemory(packetInfo, packetInfoSize, TAVOMP_MEMORY_TAG);
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_SendANetBuffer: NDATA: NDIS pNetBuff(%p) "
             "buffersPending=%d.\n",
             NetBuffer, Adapter->buffersPending - 1);
    TAVOMP_PutTxDbuf(Adapter, dbuf);
    TAVO_INTERLOCKED_DEC(Adapter, &Adapter->buffersPending);
    status = NDIS_STATUS_FAILURE;
  }

  TAVO_LOG(Adapter, TAVO_DBG_EXIT,
           "-TAVOMP_SendANetBuffer: pAdapter (%p), pNetBuff (%p), Exit Status "
           "(0x%x).\n",
           Adapter, NetBuffer, status);
  return status;
}

// Writes each NET_BUFFER of the list. Inline into the engine's per-list
// step.
FORCEINLINE VOID TAVOMP_SendANetBufferList(PADAPTER Adapter,
                                           PNET_BUFFER_LIST NetBufferList) {
  PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(NetBufferList);
  while (nb != NULL) {
    // Read before the write: once its last NET_BUFFER is written the NBL
    // may already be back with NDIS.
    PNET_BUFFER next = NET_BUFFER_NEXT_NB(nb);
    TAVO_NB_OWNER(nb) = NetBufferList;
    (void)TAVOMP_SendANetBuffer(Adapter, nb);
    nb = next;
  }
}
