// The deferred-work pass: the driver's main loop. One pass at a time per
// adapter; a caller that finds a pass running leaves a rerun request and
// returns, and the running caller does exactly one more pass for all such
// requests.
#include "driver/frame/spinlock.h"
#include "driver/notify/notify.h"
#include "driver/tx/tx.h"

namespace {

// About one second of receive-timer ticks.
const LONG kHeldSendPassLimit = 1000;

PCSTR TrueFalse(UCHAR b) { return b ? "True" : "False"; }

// Sends are due, held for a selective-suspend wake-up, or absent.
VOID DeferredSends(PADAPTER Adapter) {
  ULONG queued = ReadULongNoFence(&Adapter->QueuedTxPackets);
  if (queued == 0) {
    Adapter->QueuedTxStallCount = 0;
    return;
  }
  if (!Adapter->bSSKeepWritesQueued) {
    Adapter->QueuedTxStallCount = 0;
    TAVOMP_DoNextSend(Adapter, FALSE);
    return;
  }

  LONG stalled =
      (LONG)TAVO_INTERLOCKED_INC(Adapter, &Adapter->QueuedTxStallCount);
  if (stalled < kHeldSendPassLimit) {
    return;
  }
  // The device never woke up for the write: give the held sends back.
  TAVO_LOG(Adapter, TAVO_DBG_FAILURE,
           " TAVOMP_ProcessDeferredWork: inSurpriseRemoval(%s), "
           "bSSReceivedSSNotification(%s), "
           "bSSWakeupFromWritesInProcess(%s).\n",
           TrueFalse(Adapter->inSurpriseRemoval),
           TrueFalse(Adapter->bSSReceivedSSNotification),
           TrueFalse(Adapter->bSSWakeupFromWritesInProcess));
  TAVO_LOG(Adapter, TAVO_DBG_FAILURE,
           " TAVOMP_ProcessDeferredWork: Possible surprise removal pending. "
           "Completing %d queued packets.\n",
           (int)ReadULongNoFence(&Adapter->QueuedTxPackets));
  PNET_BUFFER_LIST nbl;
  while ((nbl = TAVOMP_GetQueuedNetBuffList(Adapter)) != NULL) {
    TAVOMP_NdisMSendNetBufferListsComplete(Adapter, nbl,
                                           NDIS_STATUS_REQUEST_ABORTED, TRUE);
  }
  Adapter->QueuedTxStallCount = 0;
}

}  // namespace

VOID TAVOMP_ProcessDeferredWork(PADAPTER Adapter) {
  {
    TavoLockGuard guard(&Adapter->DeferredWorkLock, &Adapter->DeferredWorkIrql);
    if (Adapter->DeferredWorkRunning) {
      Adapter->DeferredWorkRerun = 1;
      return;
    }
    Adapter->DeferredWorkRunning = 1;
  }

  // An empty chain has nothing to recycle or run: the idle pass, once a
  // millisecond, only reads the heads.
  for (;;) {
    DeferredSends(Adapter);
    if (!TavoChainIsEmpty((PVOID*)&Adapter->pTxDoneChain)) {
      TAVOMP_ProcessTxDoneQueue(Adapter);
    }
    TAVOMP_ProcessNotifications(Adapter);
    if (!TavoChainIsEmpty((PVOID*)&Adapter->WorkItemChain)) {
      TAVOMP_RunWorkItems(Adapter);
    }
    // DBUFs that completed while the notifications and work items ran.
    if (!TavoChainIsEmpty((PVOID*)&Adapter->pTxDoneChain)) {
      TAVOMP_ProcessTxDoneQueue(Adapter);
    }

    UCHAR rerun;
    {
      TavoLockGuard guard(&Adapter->DeferredWorkLock,
                          &Adapter->DeferredWorkIrql);
      rerun = Adapter->DeferredWorkRerun;
      Adapter->DeferredWorkRerun = 0;
      if (!rerun) {
        Adapter->DeferredWorkRunning = 0;
      }
    }
    if (!rerun) {
      break;
    }
  }
}
