// The queue flush: every queued NBL back to NDIS with one status.
#include "driver/tx/tx.h"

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
