// The one road by which send NBLs go back to NDIS, and the queue flush.
#include "driver/tx/tx.h"

VOID TAVOMP_NdisMSendNetBufferListsComplete(PADAPTER Adapter,
                                            PNET_BUFFER_LIST NetBufferLists,
                                            NDIS_STATUS Status,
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

VOID TAVOMP_EmptyPacketQueue(PADAPTER Adapter, NDIS_STATUS Status) {
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY,
           "+TAVOMP_EmptyPacketQueue: pAdapter (%p), Status (0x%lx)\n", Adapter,
           Status);
  for (;;) {
    PNET_BUFFER_LIST nbl = TAVOMP_GetQueuedNetBuffList(Adapter);
    if (nbl == NULL) {
      break;
    }
    TAVOMP_NdisMSendNetBufferListsComplete(Adapter, nbl, Status, TRUE);
  }
}
