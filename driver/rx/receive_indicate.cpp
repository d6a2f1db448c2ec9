// Indication of one received NBL. NDIS_RECEIVE_FLAGS_RESOURCES: NDIS copies
// what it keeps before returning, so the NBL, its MDL and the frame bytes
// are ours again when the call returns.
#include "driver/rx/rx.h"

VOID TAVONDIS_MIndicateReceiveNetBufferLists(PADAPTER Adapter,
                                             PNET_BUFFER_LIST NetBufferList) {
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY,
           "+TAVONDIS_MIndicateReceiveNetBufferLists - pNetBuffList : %p, and "
           "Next is %p, pAdapter : %p.\n",
           NetBufferList, NET_BUFFER_LIST_NEXT_NBL(NetBufferList), Adapter);
  // Every line of the listing is an entry, information or exit trace.
  if (TavoLogOn(Adapter, TAVO_DBG_ENTRY | TAVO_DBG_INFO | TAVO_DBG_EXIT)) {
    DumpNetBufferListInfo(Adapter, NetBufferList);
  }

  ULONG flags = NDIS_RECEIVE_FLAGS_RESOURCES;
  if (KeGetCurrentIrql() == DISPATCH_LEVEL) {
    flags |= NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL;
  }
  NdisMIndicateReceiveNetBufferLists(Adapter->MiniportAdapterHandle,
                                     NetBufferList, 0, 1, flags);

  TAVO_LOG(Adapter, TAVO_DBG_EXIT,
           "-TAVONDIS_MIndicateReceiveNetBufferLists - pNetBuffList : %p, "
           "pAdapter : %p.\n",
           NetBufferList, Adapter);
}
