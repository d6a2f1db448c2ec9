// Fragment list of one NET_BUFFER: (address, length) pairs pointing into its
// own pages, so that no frame byte is copied on the way to the lower driver.
#include "driver/tx/fragments.h"

#include "driver/notify/notify.h"

namespace {

// The system address of an MDL's first byte, mapping the pages with normal
// priority when nobody has yet. NULL when the mapping fails.
PUCHAR TavoMdlSystemAddress(PMDL Mdl) {
  if (Mdl->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) {
    return (PUCHAR)Mdl->MappedSystemVa;
  }
  return (PUCHAR)MmMapLockedPagesSpecifyCache(Mdl, KernelMode, MmCached, NULL,
                                              FALSE, NormalPagePriority);
}

}  // namespace

ULONG TavoTxCountFragments(PNET_BUFFER NetBuffer) {
  ULONG count = 0;
  ULONG offset = NET_BUFFER_DATA_OFFSET(NetBuffer);
  ULONG remaining = NET_BUFFER_DATA_LENGTH(NetBuffer);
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
    remaining -= length;
    offset = 0;
    count++;
  }
  return count;
}

BOOLEAN TavoTxBuildFragments(PADAPTER Adapter, PNET_BUFFER NetBuffer,
                             PPACKET_INFO PacketInfo, ULONG Capacity) {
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
    // Only MDLs that hold data are mapped: a header MDL skipped by the data
    // offset is never touched.
    PUCHAR address = TavoMdlSystemAddress(mdl);
    if (address == NULL) {
      TAVO_LOG(Adapter, TAVO_DBG_ERROR,
               " TAVOMP_AllocTxBuffsForEachNetBuff: Cannot map MDL(0x%p) of "
               "NetBuff(0x%p) to system space.\n",
               mdl, NetBuffer);
      PacketInfo->nBuffer = 0;
      return FALSE;
    }
    if (nFragments == Capacity) {
      // The record was sized from the same walk; this cannot happen unless
      // the chain changed under us.
      PacketInfo->nBuffer = 0;
      return FALSE;
    }
    address += offset;
    length -= offset;
    if (length > remaining) {
      length = remaining;
    }
    PacketInfo->Fragments[nFragments].Address = address;
    PacketInfo->Fragments[nFragments].Length = length;
    nFragments++;
    remaining -= length;
    offset = 0;
  }
  PacketInfo->nBuffer = nFragments;
  return TRUE;
}

NTSTATUS TAVOMP_SendANetBuffer(PADAPTER Adapter, PNET_BUFFER NetBuffer) {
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
  ULONG totalBytes = 0;
  for (ULONG i = 0; i < packetInfo->nBuffer; i++) {
    totalBytes += packetInfo->Fragments[i].Length;
  }

  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_SendANetBuffer: pPacketList(0x%p), dbuffer(0x%p), "
           "pNext(0x%p), pTxBuff(0x%p), TxBuffSize(0x%x), pNdisPacket(0x%p), "
           "nPacket(0x%x), TotalBytes(0x%x), nBuffer(0x%x).\n",
           packetInfo, dbuf, packetInfo->pNext, packetInfo->pTxBuff,
           packetInfo->TxBuffSize, packetInfo->pNdisPacket, packetInfo->nPacket,
           packetInfo->TotalBytes, packetInfo->nBuffer);

  if (totalBytes != 0) {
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
