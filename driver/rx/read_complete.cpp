// Read completion: every frame of a completed read is offered to the RARP
// server and indicated to NDIS in place; the DBUF then goes back to the
// receive pool and the read engine posts it again.
#include "driver/frame/flags.h"
#include "driver/frame/spinlock.h"
#include "driver/notify/notify.h"
#include "driver/rx/rx.h"

namespace {

// A frame as its log lines and its dump describe it: the Ethernet header
// and what follows. Only logging needs it; the frame is indicated whole.
struct FrameParts {
  ULONG hdrLen;
  PUCHAR packetBuf;
  ULONG packetLen;
};

FrameParts SplitFrame(const RX_PACKET* Packet) {
  if (Packet->nRead >= 14) {
    return {14, Packet->Buffer + 14, Packet->nRead - 14};
  }
  return {Packet->nRead, NULL, 0};
}

// One frame, in place: an MDL over its bytes and a one-NET_BUFFER NBL,
// both freed as soon as the indication returns.
VOID TavoIndicateFrame(PADAPTER Adapter, PRX_PACKET Packet) {
  PMDL mdl = NdisAllocateMdl(Adapter->MiniportAdapterHandle, Packet->Buffer,
                             Packet->nRead);
  PNET_BUFFER_LIST nbl = NULL;
  if (mdl != NULL) {
    nbl = NdisAllocateNetBufferAndNetBufferList(Adapter->NetBufferListPool, 0,
                                                0, mdl, 0, 0);
  }
  if (nbl != NULL) {
    PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl);
    NET_BUFFER_NEXT_NB(nb) = NULL;
    NET_BUFFER_DATA_LENGTH(nb) = Packet->nRead;
    NET_BUFFER_LIST_NEXT_NBL(nbl) = NULL;
    NET_BUFFER_LIST_STATUS(nbl) = NDIS_STATUS_RESOURCES;
    TAVONDIS_MIndicateReceiveNetBufferLists(Adapter, nbl);
  }
  if (nbl != NULL) {
    NdisFreeNetBufferList(nbl);
  }
  if (mdl != NULL) {
    NdisFreeMdl(mdl);
  }
}

// Processes one completed read, the DBUF back in the pool and the reads
// posted again, and then, as its very last step, stops counting the read in
// buffersPending: a halt waiting for that count may free the adapter as soon
// as it drops. Inline into the read completion.
FORCEINLINE VOID TAVOMP_ProcessRxPacket(PADAPTER Adapter, PDBUF Dbuf) {
  UCHAR isPausing;
  UCHAR inPause;
  {
    // The pause test and the mark that a run is under way are one step, so
    // that a pause either finds this run marked or this run finds the pause.
    // The mark counts the runs: one finishing must not unmark another.
    TAVO_ADAPTER_LOCK(Adapter);
    isPausing = Adapter->isPausing;
    inPause = Adapter->inPause;
    if (!isPausing && !inPause) {
      Adapter->bInRxProcessing++;
    }
  }
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY,
           "+TAVOMP_ProcessRxPacket: Adapter(0x%p) In Pause(%d) or "
           "Pasuing(%d).\n",
           Adapter, inPause, isPausing);

  if (isPausing || inPause) {
    // Dropped unseen and not posted again: the restart starts the reads.
    TAVO_LOG(Adapter, TAVO_DBG_EXIT,
             "-TAVOMP_ProcessRxPacket: Adapter(0x%p) In Pause(%d) or "
             "Pasuing(%d).\n",
             Adapter, inPause, isPausing);
    TAVOMP_PutRxDbuf(Adapter, Dbuf);
    TAVO_INTERLOCKED_DEC(Adapter, &Adapter->buffersPending);
    return;
  }

  ULONG processed = 0;

  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_ProcessRxPacket: Adapter(0x%p), pPacketList(0x%x). "
           "Processing dbuffer(0x%p), nPackets(0x%x/%d), WdmStatus(0x%x).\n",
           Adapter, (ULONG)(ULONG_PTR)Dbuf->pPacketList, Dbuf, Dbuf->nPackets,
           Dbuf->nPackets, Dbuf->WdmStatus);

  if ((NTSTATUS)Dbuf->WdmStatus < 0 || Dbuf->nPackets == 0) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_ProcessRxPacket: dbuffer(0x%p), error status $%x or "
             "invalid length $%x, discarding\n",
             Dbuf, Dbuf->WdmStatus, 0);
  } else {
    for (PRX_PACKET packet = Dbuf->pPacketList; packet != NULL;
         packet = packet->pNext) {
      if (TavoLogOn(Adapter, TAVO_DBG_INFO | TAVO_DBG_DUMP)) {
        const FrameParts f = SplitFrame(packet);
        TAVO_LOG(Adapter, TAVO_DBG_INFO,
                 " TAVOMP_ProcessRxPacket: dbuffer(0x%p), hdrLen(0x%x/%d), "
                 "packetBuf(0x%p), packetLen(0x%x/%d), nRead(0x%x/%d).\n",
                 Dbuf, f.hdrLen, f.hdrLen, f.packetBuf, f.packetLen,
                 f.packetLen, packet->nRead, packet->nRead);
        if (TavoLogOn(Adapter, TAVO_DBG_DUMP)) {
          TAVO_LOG(Adapter, TAVO_DBG_DUMP,
                   " TAVOMP_ProcessRxPacket: Packet @ %p of size %x.\n",
                   f.packetBuf, f.packetLen);
          TAVOMP_PacketDump(Adapter, f.packetBuf, f.packetLen);
        }
      }

      // Looked at afresh for every frame, without the lock: a reset that
      // starts during a long read stops indication from the next frame on.
      if (TavoPeekFlag(&Adapter->inReset)) {
        TAVO_LOG(Adapter, TAVO_DBG_INFO,
                 " TAVOMP_ProcessRxPacket: dbuffer(0x%p), Buffer "
                 "(0x%p),adapter in reset, discarding.\n",
                 Dbuf, packet->Buffer);
        continue;
      }

      BOOLEAN indicate = TRUE;
      if (Adapter->EnableDriverRARPServer) {
        indicate = !TAVONDIS_FilterRARPRequest(Adapter, Dbuf, packet->Buffer,
                                               packet->nRead);
      }
      if (indicate) {
        if (TavoLogOn(Adapter, TAVO_DBG_INFO)) {
          const FrameParts f = SplitFrame(packet);
          TAVO_LOG(Adapter, TAVO_DBG_INFO,
                   " TAVOMP_ProcessRxPacket: Calling "
                   "TAVONDIS_MIndicateReceiveNetBufferLists: "
                   "MiniportAdapterHandle(0x%p), Db:%p Hb:%p Hl:%x Pb:%p "
                   "Pl:%x\n",
                   Adapter->MiniportAdapterHandle, Dbuf, packet->Buffer,
                   f.hdrLen, f.packetBuf, f.packetLen);
        }
        TavoIndicateFrame(Adapter, packet);
      }
      processed++;
    }
  }

  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_ProcessRxPacket: Processed dbuffer(0x%p).\n", Dbuf);
  TAVOMP_PutRxDbuf(Adapter, Dbuf);
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_ProcessRxPacket: RxPendCounter = 0x%X\n",
           ReadULongNoFence(&Adapter->RxPendCounter));

  if (processed != 0) {
    TAVOMP_StartReads(Adapter);
  }

  TAVO_LOG(Adapter, TAVO_DBG_EXIT,
           "-TAVOMP_ProcessRxPacket: Adapter(0x%p). Exit.\n", Adapter);
  {
    TAVO_ADAPTER_LOCK(Adapter);
    Adapter->bInRxProcessing--;
  }
  TAVO_INTERLOCKED_DEC(Adapter, &Adapter->buffersPending);
}

}  // namespace

VOID TAVOMP_MportReadComplete(PADAPTER Adapter, PUCHAR Buffer, ULONG ByteCount,
                              PRX_PACKET PacketList, ULONG nPackets,
                              ULONG Status) {
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY,
           "+TAVOMP_MportReadComplete: Adapter(0x%p), Packets(0x%p), nPackets "
           "(0x%x), Status(0x%x).\n",
           Adapter, PacketList, nPackets, Status);
  // The exit trace comes after the adapter may be gone: its gate is read
  // now.
  const BOOLEAN exitTrace = TavoLogOn(Adapter, TAVO_DBG_EXIT);

  PDBUF dbuf = DBUF_FROM_DATA(Buffer);
  dbuf->ReadLength = ByteCount;
  dbuf->pPacketList = PacketList;
  dbuf->nPackets = nPackets;
  dbuf->WdmStatus = Status;
  TAVOMP_ProcessRxPacket(Adapter, dbuf);

  if (exitTrace) {
    DbgPrint("%s: ", (PCSTR)TAVOMP_LogPrefix);
    DbgPrint(
        "-TAVOMP_MportReadComplete: Exit. Adapter(0x%p), Buffer(0x%p), "
        "Status(0x%x).\n",
        Adapter, Buffer, Status);
  }
}
