// The adapter's send queue: NBLs linked through their first miniport word,
// each standing alone (Next NULL), all under SendQueueLock.
#include "driver/frame/spinlock.h"
#include "driver/tx/tx.h"

// The whole chain goes in under one hold of the lock, so lists from another sender cannot land in
// its middle. If X is the tail and A, B arrive, X links to A, A links to B, B becomes the tail and
// the count rises by 2.
VOID TAVOMP_QueueNetBuffList(PADAPTER Adapter,
                             PNET_BUFFER_LIST NetBufferLists) {
  if (NetBufferLists == NULL) {
    return;
  }
  TavoLockGuard guard(&Adapter->SendQueueLock, &Adapter->SendQueueIrql);

  PNET_BUFFER_LIST last = NetBufferLists;
  TavoQueuedCountAdd(Adapter, 1);
  if (Adapter->pSendQueueTail == NULL) {
    Adapter->pSendQueueHead = last;
  } else {
    TAVO_NBL_QUEUE_LINK(Adapter->pSendQueueTail) = last;
  }

  PNET_BUFFER_LIST next = NET_BUFFER_LIST_NEXT_NBL(last);
  while (next != NULL) {
    TavoQueuedCountAdd(Adapter, 1);
    NET_BUFFER_LIST_NEXT_NBL(last) = NULL;
    TAVO_NBL_QUEUE_LINK(last) = next;
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_QueueNetBuffList: Queuing Net Buffer List (%p).\n", next);
    last = next;
    next = NET_BUFFER_LIST_NEXT_NBL(last);
  }
  TAVO_NBL_QUEUE_LINK(last) = NULL;
  Adapter->pSendQueueTail = last;
}

PNET_BUFFER_LIST TAVOMP_GetQueuedNetBuffList(PADAPTER Adapter) {
  TavoLockGuard guard(&Adapter->SendQueueLock, &Adapter->SendQueueIrql);
  return TavoTakeQueueHeadLocked(Adapter, FALSE);
}

// For lists that did not come through the engine's own take, which marks in the same locked step.
// Cancel reads the mark under this lock.
VOID TavoSetSendMark(PADAPTER Adapter, PNET_BUFFER_LIST Nbl) {
  TavoLockGuard guard(&Adapter->SendQueueLock, &Adapter->SendQueueIrql);
  TavoWriteSendMark(Adapter, Nbl);
}

VOID TAVOMP_PutFirstInNetBuffListQueue(PADAPTER Adapter,
                                       PNET_BUFFER_LIST NetBufferList) {
  TavoLockGuard guard(&Adapter->SendQueueLock, &Adapter->SendQueueIrql);

  TavoQueuedCountAdd(Adapter, 1);
  TAVO_NBL_QUEUE_LINK(NetBufferList) = Adapter->pSendQueueHead;
  Adapter->pSendQueueHead = NetBufferList;
  // In an empty queue the list is also the tail; left NULL, the next append would overwrite the
  // head and lose it.
  if (Adapter->pSendQueueTail == NULL) {
    Adapter->pSendQueueTail = NetBufferList;
  }
}
