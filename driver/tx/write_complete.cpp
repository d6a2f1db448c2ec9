// Write completion: release what each record held. Completing the NBL to
// NDIS is the send-complete notification's job, which comes first.
#include "driver/notify/notify.h"
#include "driver/tx/tx.h"

VOID TAVOMP_MportWriteComplete(PADAPTER Adapter, PPACKET_INFO PacketList,
                               ULONG nPackets, ULONG Status) {
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY,
           "+TAVOMP_MportWriteComplete: pPacketList(%p)  nPackets(%d) "
           "Status(0x%x), buffersPending(%d).\n",
           PacketList, nPackets, Status, Adapter->buffersPending);

  PPACKET_INFO packetInfo = PacketList;
  for (ULONG i = 0; i < nPackets && packetInfo != NULL; i++) {
    PDBUF dbuf = DBUF_FROM_DATA(packetInfo->pTxBuff);
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_MPortWriteComplete: Processing pPacketInfo(%p) with "
             "dbuffer(%p).\n",
             packetInfo, dbuf);
    // Read everything the DBUF tells about the record before letting the
    // DBUF go: it may be taken for a new frame the moment it is released.
    ULONG packetInfoSize = TAVO_TxDbufPacketInfoSize(dbuf);
    PPACKET_INFO next = packetInfo->pNext;
    const BOOLEAN last = i + 1 == nPackets || next == NULL;

    DBUF_COMPLETION completion = dbuf->pfnCompletion;
    if (completion != NULL) {
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_MportWriteComplete: Calling embedded completion "
               "function.\n");
      dbuf->pfnCompletion = NULL;
    } else {
      TAVO_LOG(Adapter, TAVO_DBG_INFO, " %s : Requeuing TX dbuffer(0x%p).\n",
               "TAVOMP_MportWriteComplete", dbuf);
    }

    if (completion == NULL) {
      // The record goes first: halt waits for the DBUF's count to drop and
      // may free the adapter the moment it does.
      if (packetInfo->pExtra != NULL) {
        TAVONDIS_FreeMemory(packetInfo->pExtra, packetInfo->ExtraSize,
                            TAVOMP_MEMORY_TAG);
      }
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_MportWriteComplete: Freeing pPacketInfo(%p) with %d "
               "bytes.\n",
               packetInfo, packetInfoSize);
      TAVONDIS_FreeMemory(packetInfo, packetInfoSize, TAVOMP_MEMORY_TAG);
    }
    if (last) {
      TAVO_LOG(Adapter, TAVO_DBG_EXIT,
               "-TAVOMP_MportWriteComplete:BuffersPending(%d), Exit.\n",
               Adapter->buffersPending);
    }

    if (completion != NULL) {
      // The routine owns the DBUF and frees the record; this call touches
      // neither afterwards.
      completion(Adapter, packetInfo, 1, Status);
    } else if (Adapter->DeviceInfo.bRequeueTxOnWriteComplete) {
      TAVOMP_PutTxDbuf(Adapter, dbuf);
      TAVO_INTERLOCKED_DEC(Adapter, &Adapter->buffersPending);
    } else {
      // Stays counted in buffersPending until the deferred work recycles it.
      dbuf->Flink = dbuf;
      dbuf->Blink = dbuf;
      TAVOMP_PutQeToChain(Adapter, (PVOID*)&Adapter->pTxDoneChain, dbuf);
    }
    packetInfo = next;
  }
}

VOID TAVOMP_ReplyWriteComplete(PADAPTER Adapter, PPACKET_INFO PacketInfo,
                               ULONG Count, ULONG Status) {
  (void)Count;
  (void)Status;
  // The reply lies inside the DBUF's data area; only the DBUF goes back,
  // after its record: the count's drop is the last touch of the adapter.
  PDBUF dbuf = DBUF_FROM_DATA(PacketInfo->pTxBuff);
  ULONG packetInfoSize = TAVO_TxDbufPacketInfoSize(dbuf);
  if (PacketInfo->pExtra != NULL) {
    TAVONDIS_FreeMemory(PacketInfo->pExtra, PacketInfo->ExtraSize,
                        TAVOMP_MEMORY_TAG);
  }
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_MportWriteComplete: Freeing pPacketInfo(%p) with %d "
           "bytes.\n",
           PacketInfo, packetInfoSize);
  TAVONDIS_FreeMemory(PacketInfo, packetInfoSize, TAVOMP_MEMORY_TAG);
  TAVOMP_PutTxDbuf(Adapter, dbuf);
  TAVO_INTERLOCKED_DEC(Adapter, &Adapter->buffersPending);
}
