// Debugger aids of the receive path: a hexadecimal dump of frame bytes and
// a listing of NBLs with their NET_BUFFERs.
#include "driver/rx/rx.h"

// Nothing is read or printed unless the adapter exists and its DebugLevel has the dump bit. A
// Length of zero prints nothing either, so the receive path may pass a NULL Data for frames
// shorter than 14 bytes.
VOID TAVOMP_PacketDump(PADAPTER Adapter, PUCHAR Data, ULONG Length) {
  if (Adapter == NULL || !(Adapter->DebugLevel & TAVO_DBG_DUMP)) {
    return;
  }
  for (ULONG offset = 0; offset < Length; offset += 16) {
    // The last row takes what is left: a Length of 20 gives rows at 0 and 16 with 16 and 4 bytes.
    ULONG lineLength = Length - offset < 16 ? Length - offset : 16;
    TAVO_LOG(Adapter, TAVO_DBG_DUMP,
             "+TAVOMP_PacketDump Adapter 0x%p : %04x:", Adapter, offset);
    for (ULONG i = 0; i < lineLength; i++) {
      DbgPrint(" %02x", Data[offset + i]);
    }
    DbgPrint("\n");
  }
}

// Must run while the chain still belongs to the driver, since it follows the live links. It walks
// the list at every debug level, so the indication path tests the level before calling.
VOID DumpNetBufferListInfo(PADAPTER Adapter, PNET_BUFFER_LIST NetBufferLists) {
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY,
           "+DumpNetBufferListInfo - pAdapter : %p, pNetBuffList : %p.\n",
           Adapter, NetBufferLists);
  for (PNET_BUFFER_LIST nbl = NetBufferLists; nbl != NULL;
       nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO, " DumpNetBufferListInfo : %p\n", nbl);
    for (PNET_BUFFER nb = NET_BUFFER_LIST_FIRST_NB(nbl); nb != NULL;
         nb = NET_BUFFER_NEXT_NB(nb)) {
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               "\tDumpNetBufferListInfo : NetBuffer %p, MDL is %p, Offset is "
               "%d, DataLen is %d.\n",
               nb, NET_BUFFER_FIRST_MDL(nb), NET_BUFFER_DATA_OFFSET(nb),
               NET_BUFFER_DATA_LENGTH(nb));
    }
  }
  TAVO_LOG(Adapter, TAVO_DBG_EXIT,
           "-DumpNetBufferListInfo - pNetBuffList : %p,pAdapter : %p.\n",
           NetBufferLists, Adapter);
}
