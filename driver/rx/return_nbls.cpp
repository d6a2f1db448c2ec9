// NDIS gives receive NBLs back here. Every indication carries the resources
// flag, so none is ever outstanding and there is nothing to free.
#include "driver/rx/rx.h"

VOID TAVOMP_ReturnNetBufferLists(NDIS_HANDLE MiniportAdapterContext,
                                 PNET_BUFFER_LIST NetBufferLists,
                                 ULONG ReturnFlags) {
  (void)ReturnFlags;
  PADAPTER adapter = (PADAPTER)MiniportAdapterContext;
  TAVO_LOG(adapter, TAVO_DBG_ENTRY,
           "+TAVOMP_ReturnNetBufferLists : Adapter 0x%p.\n", adapter);
  for (PNET_BUFFER_LIST nbl = NetBufferLists; nbl != NULL;
       nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
    TAVO_LOG(adapter, TAVO_DBG_INFO,
             " TAVOMP_ReturnNetBufferLists : Adapter 0x%p. NDIS returned net "
             "buffer list %p, Status 0x%x\n.",
             adapter, nbl, NET_BUFFER_LIST_STATUS(nbl));
  }
  TAVO_LOG(adapter, TAVO_DBG_EXIT, "-TAVOMP_ReturnNetBufferLists.\n");
}
