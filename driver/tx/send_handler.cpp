// NDIS send entry: decides from one snapshot of the adapter state whether a
// chain is refused, completed at once or queued for the transmit engine.
#include "driver/frame/spinlock.h"
#include "driver/tx/tx.h"

namespace {

// Any nonzero flag byte reads as TRUE.
PCSTR TavoBoolText(UCHAR value) { return value ? "TRUE" : "FALSE"; }

}  // namespace

// Follows the Next links, so the count is right only before TAVOMP_QueueNetBuffList cuts them: a
// chain of three counts 3 before queuing and 1 after. NULL counts 0.
ULONG TAVOMP_GetNetBuffListCount(PADAPTER Adapter,
                                 PNET_BUFFER_LIST NetBufferLists) {
  (void)Adapter;
  ULONG count = 0;
  for (PNET_BUFFER_LIST nbl = NetBufferLists; nbl != NULL;
       nbl = NET_BUFFER_LIST_NEXT_NBL(nbl)) {
    count++;
  }
  return count;
}

// Each path hands the whole chain on exactly once, to a completion or to the queue, and the
// completion status is the only result the sender gets. The order of the tests decides which
// status wins when several states hold: an adapter that is both in reset and pausing answers
// NDIS_STATUS_RESET_IN_PROGRESS, not NDIS_STATUS_PAUSED.
VOID TAVOMP_SendBufferListsHandler(NDIS_HANDLE MiniportAdapterContext,
                                   PNET_BUFFER_LIST NetBufferLists,
                                   NDIS_PORT_NUMBER PortNumber,
                                   ULONG SendFlags) {
  (void)PortNumber;
  (void)SendFlags;
  PADAPTER adapter = (PADAPTER)MiniportAdapterContext;

  TAVO_LOG(adapter, TAVO_DBG_ENTRY,
           "+TAVOMP_SendBufferListsHandler: pAdapter(0x%p), pNetBufferLists "
           "(%p) (%d NBLs).\n",
           adapter, NetBufferLists,
           TAVOMP_GetNetBuffListCount(adapter, NetBufferLists));

  UCHAR inSurpriseRemoval;
  UCHAR bSleeping;
  UCHAR inReset;
  UCHAR isPausing;
  UCHAR inPause;
  BOOLEAN openAndConnected;
  {
    // The flags are copied together so that the branches below judge one consistent state. The
    // lock is dropped before completing or sending because the engine takes it too. The state may
    // change in between, so TavoDoNextSendRequest checks isOpen and inReset again.
    TAVO_ADAPTER_LOCK(adapter);
    inSurpriseRemoval = adapter->inSurpriseRemoval;
    bSleeping = adapter->bSleeping;
    inReset = adapter->inReset;
    isPausing = adapter->isPausing;
    inPause = adapter->inPause;
    openAndConnected = adapter->isOpen && adapter->WdmConnectionHandle != NULL;
  }

  if (inSurpriseRemoval || bSleeping) {
    TAVO_LOG(adapter, TAVO_DBG_INFO,
             " TAVOMP_SendBufferListsHandler: pAdapter(0x%p), In Surprise "
             "Removal(%s), bSleeping(%s) status (0x%x)\n",
             adapter, TavoBoolText(inSurpriseRemoval), TavoBoolText(bSleeping),
             NDIS_STATUS_NOT_ACCEPTED);
    TAVOMP_NdisMSendNetBufferListsComplete(adapter, NetBufferLists,
                                           NDIS_STATUS_NOT_ACCEPTED, TRUE);
  } else if (inReset) {
    TAVO_LOG(adapter, TAVO_DBG_INFO,
             " TAVOMP_SendBufferListsHandler: adapter in reset, discarding\n");
    TAVOMP_NdisMSendNetBufferListsComplete(adapter, NetBufferLists,
                                           NDIS_STATUS_RESET_IN_PROGRESS, TRUE);
  } else if (!openAndConnected) {
    // The sender sees the same status as for a reset; only the log line tells the two apart.
    TAVO_LOG(adapter, TAVO_DBG_INFO,
             " TAVOMP_SendBufferListsHandler: adapter not open, discarding\n");
    TAVOMP_NdisMSendNetBufferListsComplete(adapter, NetBufferLists,
                                           NDIS_STATUS_RESET_IN_PROGRESS, TRUE);
  } else if (isPausing || inPause) {
    TAVO_LOG(adapter, TAVO_DBG_INFO,
             " TAVOMP_SendBufferListsHandler: adapter is in pausing or in "
             "pause.\n");
    TAVOMP_NdisMSendNetBufferListsComplete(adapter, NetBufferLists,
                                           NDIS_STATUS_PAUSED, TRUE);
  } else if (adapter->MediaConnectState == MediaConnectStateConnected) {
    // From here the chain belongs to the queue: a running pass or a cancel may complete its lists
    // at any moment, so the code below touches only the adapter.
    TAVOMP_QueueNetBuffList(adapter, NetBufferLists);
    // Selective-suspend flags are single bytes written without a lock; a
    // change racing with this send only decides whether it waits.
    UCHAR keepQueued = adapter->bSSKeepWritesQueued;
    TAVO_LOG(adapter, TAVO_DBG_INFO,
             " TAVOMP_SendBufferListsHandler: QueuedTxPackets=%d. "
             "bSSKeepWritesQueued(%s), bSSReceivedSSNotification(%s).\n",
             ReadULongNoFence(&adapter->QueuedTxPackets),
             TavoBoolText(keepQueued),
             TavoBoolText(adapter->bSSReceivedSSNotification));
    // The first send after a suspend notification still finds this flag clear and goes through.
    // TavoDoNextSendRequest then sets it, so later sends stop here and stay queued.
    if (!keepQueued) {
      TAVO_LOG(adapter, TAVO_DBG_INFO,
               "+TAVOMP_DoNextSend: Performing default send.\n");
      TAVOMP_DoNextSend(adapter, TRUE);
    }
  } else {
    TAVO_LOG(adapter, TAVO_DBG_INFO,
             " TAVOMP_SendBufferListsHandler: Adapter is not connected to "
             "network. Completing Net Buffer List with NDIS_STATUS_SUCCESS.");
    // Without a link the lists are completed unsent instead of being queued, so nothing builds up
    // while the medium is disconnected.
    TAVOMP_NdisMSendNetBufferListsComplete(adapter, NetBufferLists,
                                           NDIS_STATUS_SUCCESS, TRUE);
  }

  TAVO_LOG(adapter, TAVO_DBG_EXIT,
           "-TAVOMP_SendBufferListsHandler: NDIS_STATUS (%x)\n",
           NDIS_STATUS_PENDING);
}
