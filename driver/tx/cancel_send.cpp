// NDIS cancel-send: only NBLs still waiting in the queue can be cancelled;
// written ones come back through the send completion.
#include "driver/frame/spinlock.h"
#include "driver/tx/tx.h"

// Queued lists hold no DBUFs or packet records, since a failed reservation frees both, so
// cancelling one takes only an unlink and a count. With A(7), B(9), C(7) queued, cancelling 7
// makes B both head and tail, then completes A and C in that order.
VOID TAVOMP_CancelSend(NDIS_HANDLE MiniportAdapterContext, PVOID CancelId) {
  PADAPTER adapter = (PADAPTER)MiniportAdapterContext;
  if (adapter == NULL) {
    DbgPrint("-TAVOMP_CancelSend: Invalid ParameterpAdapter (%p).\n", adapter);
    return;
  }

  PNET_BUFFER_LIST cancelledHead = NULL;
  PNET_BUFFER_LIST cancelledTail = NULL;
  {
    TavoLockGuard guard(&adapter->SendQueueLock, &adapter->SendQueueIrql);
    PNET_BUFFER_LIST previous = NULL;
    PNET_BUFFER_LIST nbl = adapter->pSendQueueHead;
    while (nbl != NULL) {
      PNET_BUFFER_LIST next = TAVO_NBL_QUEUE_LINK(nbl);
      // A list put back for want of buffers sits in the queue still marked as the one in progress,
      // and is skipped even when its ID matches.
      if (NDIS_GET_NET_BUFFER_LIST_CANCEL_ID(nbl) == CancelId &&
          nbl != TavoReadSendMark(adapter)) {
        if (previous == NULL) {
          adapter->pSendQueueHead = next;
        } else {
          TAVO_NBL_QUEUE_LINK(previous) = next;
        }
        // Removing the sole entry leaves the tail NULL, which is how the next append recognises an
        // empty queue.
        if (adapter->pSendQueueTail == nbl) {
          adapter->pSendQueueTail = previous;
        }
        TavoQueuedCountAdd(adapter, -1);
        TAVO_NBL_QUEUE_LINK(nbl) = NULL;
        NET_BUFFER_LIST_NEXT_NBL(nbl) = NULL;
        if (cancelledTail == NULL) {
          cancelledHead = nbl;
        } else {
          NET_BUFFER_LIST_NEXT_NBL(cancelledTail) = nbl;
        }
        cancelledTail = nbl;
      } else {
        previous = nbl;
      }
      nbl = next;
    }
  }

  // One completion per NBL, in queue order, outside the lock.
  while (cancelledHead != NULL) {
    PNET_BUFFER_LIST nbl = cancelledHead;
    cancelledHead = NET_BUFFER_LIST_NEXT_NBL(nbl);
    NET_BUFFER_LIST_NEXT_NBL(nbl) = NULL;
    TAVOMP_NdisMSendNetBufferListsComplete(adapter, nbl,
                                           NDIS_STATUS_SEND_ABORTED, TRUE);
  }
}
