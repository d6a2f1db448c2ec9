// The transmit engine: a pass takes queued NBLs while transmit DBUFs last,
// buffers reserved all or none per NBL, one WdmWrite per NET_BUFFER. Passes are
// serialised by a request/in-progress pair under SendLock so that callers never
// wait for each other.
#include "driver/tx/transmit_list.h"

namespace {

// The engine's take: the head, marked as the NBL in progress in the same
// locked step.
FORCEINLINE PNET_BUFFER_LIST TavoTakeQueuedForSend(PADAPTER Adapter) {
  TavoLockGuard guard(&Adapter->SendQueueLock, &Adapter->SendQueueIrql);
  return TavoTakeQueueHeadLocked(Adapter, TRUE);
}

// Whether a pass may take one more list: the adapter is still open and out
// of reset, and no selective-suspend wake-up holds the writes (the pass that
// wakes the device writes one list only).
BOOLEAN TavoEngineMayGoOn(PADAPTER Adapter) {
  UCHAR open;
  UCHAR inReset;
  {
    TAVO_ADAPTER_LOCK(Adapter);
    open = Adapter->isOpen;
    inReset = Adapter->inReset;
  }
  return open && !inReset && !Adapter->bSSKeepWritesQueued;
}

// One pass, run by the request loop of TAVOMP_DoNextSend: takes queued
// lists while transmit DBUFs last and hands each to
// TAVOMP_SendNetBufferLists. Inline into the loop.
FORCEINLINE VOID TAVOMP_SendAQueuedNetBufferList(PADAPTER Adapter) {
  // One pass takes queued lists for as long as transmit DBUFs last: a pass
  // per list lets the queue outgrow the DBUFs under load, since concurrent
  // requests merge into one more pass.
  BOOLEAN first = TRUE;
  for (;;) {
    // An empty queue is seen without its lock: a list queued after this
    // read comes with its own request for a pass.
    PNET_BUFFER_LIST nbl = NULL;
    if (ReadULongNoFence(&Adapter->QueuedTxPackets) != 0) {
      if (!first && !TavoEngineMayGoOn(Adapter)) {
        return;
      }
      nbl = TavoTakeQueuedForSend(Adapter);
    }
    if (nbl == NULL) {
      TAVO_LOG(Adapter, TAVO_DBG_EXIT,
               "-TAVOMP_SendAQueuedNetBufferList: Exit with No Packets.\n");
      return;
    }
    first = FALSE;
    // Queued lists stand alone (Next NULL): a chain of one.
    NDIS_STATUS status = TAVOMP_SendNetBufferLists(Adapter, nbl);
    if (status == NDIS_STATUS_RESOURCES) {
      // Out of DBUFs or memory: first in line again, retried when buffers
      // come back.
      TAVOMP_PutFirstInNetBuffListQueue(Adapter, nbl);
      return;
    }
  }
}

}  // namespace

VOID TavoDoNextSendRequest(PADAPTER Adapter, UCHAR CalledFromDispatch) {
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY,
           "+TAVOMP_DoNextSend: CalledFromDispatch(%d), buffersPending=%d\n",
           CalledFromDispatch, Adapter->buffersPending);

  UCHAR isOpen;
  UCHAR inReset;
  {
    TAVO_ADAPTER_LOCK(Adapter);
    isOpen = Adapter->isOpen;
    inReset = Adapter->inReset;
  }
  if (!isOpen || inReset) {
    TAVO_LOG(Adapter, TAVO_DBG_EXIT,
             "-TAVOMP_DoNextSend: Adapter isn't open or is reset, "
             "buffersPending=%d\n",
             Adapter->buffersPending);
    return;
  }

  if (Adapter->bSSReceivedSSNotification == 1) {
    // This pass's write is what wakes the device; later sends wait for the
    // resume-writes notification.
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_DoNextSend: Adapter is in selective suspend.  Need to "
             "wake it up.\n");
    Adapter->bSSKeepWritesQueued = 1;
    Adapter->bSSWakeupFromWritesInProcess = 1;
    Adapter->bSSReceivedSSNotification = 0;
  } else if (Adapter->bSSKeepWritesQueued == 1) {
    TAVO_LOG(Adapter, TAVO_DBG_EXIT,
             "-TAVOMP_DoNextSend: Adapter is queuing writes, "
             "buffersPending=%d\n",
             Adapter->buffersPending);
    return;
  }

  Adapter->SendLockIrql = KeAcquireSpinLockRaiseToDpc(&Adapter->SendLock);
  Adapter->bSendRequested = 1;
  if (!Adapter->bSendInProgress) {
    // Written under SendLock, read without it by TavoNothingToSend.
    WriteUCharRelease(&Adapter->bSendInProgress, 1);
    while (Adapter->bSendRequested) {
      Adapter->bSendRequested = 0;
      KeReleaseSpinLock(&Adapter->SendLock, Adapter->SendLockIrql);
      TAVOMP_SendAQueuedNetBufferList(Adapter);
      Adapter->SendLockIrql = KeAcquireSpinLockRaiseToDpc(&Adapter->SendLock);
    }
    WriteUCharRelease(&Adapter->bSendInProgress, 0);
    KeReleaseSpinLock(&Adapter->SendLock, Adapter->SendLockIrql);
  } else {
    // The running loop sees bSendRequested and makes one more pass.
    KeReleaseSpinLock(&Adapter->SendLock, Adapter->SendLockIrql);
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_DoNextSend: reentered! just leave; buffersPending=%d.\n",
             Adapter->buffersPending);
  }

  TAVO_LOG(Adapter, TAVO_DBG_EXIT, "-TAVOMP_DoNextSend:  buffersPending=%d\n",
           Adapter->buffersPending);
}
