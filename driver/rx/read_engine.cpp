// The read engine: every free receive DBUF is kept posted to the lower
// driver, and the RxPend timer, the driver's heartbeat, is armed once.
#include "driver/frame/flags.h"
#include "driver/frame/spinlock.h"
#include "driver/notify/notify.h"
#include "driver/rx/rx.h"

VOID TAVOMP_StartReads(PADAPTER Adapter) {
  // At most one post per receive DBUF per call: a lower driver that fails a
  // read inside WdmRead hands the DBUF straight back to the pool, and an
  // unbounded loop would then post it again forever at DISPATCH_LEVEL.
  for (ULONG attempts = 0; attempts < Adapter->NumRxBuffers; ++attempts) {
    PDBUF dbuf = TAVOMP_TakeRxDbuf(Adapter);
    if (dbuf == NULL) {
      break;
    }
    BOOLEAN post;
    {
      TAVO_ADAPTER_LOCK(Adapter);
      post = Adapter->isOpen && !Adapter->inReset &&
             Adapter->WdmConnectionHandle != NULL;
      if (post) {
        // Counted under the lock so that reset and halt, which test the
        // state under the same lock, never miss a read about to be posted.
        TAVO_INTERLOCKED_INC(Adapter, &Adapter->buffersPending);
      }
    }
    if (!post) {
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_StartReads: NOT OPEN OR IN RESET\n");
      TAVOMP_PutRxDbuf(Adapter, dbuf);
      break;
    }
    // Answered by exactly one read completion, whatever this returns.
    (void)Adapter->WdmSwitch->WdmRead(Adapter->WdmHandle, DBUF_DATA(dbuf),
                                      Adapter->RxBufferDataSize);
  }

  // Nearly every call finds the timer running: that needs no lock, and a
  // timer stopping meanwhile is one this call would not have armed either.
  if (TavoPeekFlag(&Adapter->bRxTimerRunning)) {
    return;
  }
  BOOLEAN claimed = FALSE;
  {
    // A Paused adapter runs its passes too: NDIS sends it OID requests, and
    // the ones the lower driver answers later complete from a pass. Only
    // indication waits for the restart (read completion drops the frames).
    TAVO_ADAPTER_LOCK(Adapter);
    if (!Adapter->bRxTimerRunning && Adapter->isOpen && !Adapter->inReset &&
        !Adapter->isPausing) {
      // The claim: a concurrent caller now finds the timer running. A stop
      // request made from here on is seen by the first expiry.
      TavoSetFlag(&Adapter->bRxTimerRunning, 1);
      Adapter->bRxTimerStop = 0;
      claimed = TRUE;
    }
  }
  if (!claimed) {
    return;
  }

  NDIS_STATUS status = TAVOMP_IncrementDriverLock(Adapter);
  if (status != NDIS_STATUS_SUCCESS) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_StartReads: can't start read timer (inc driver lock "
             "failed $%lx)\n",
             status);
    TAVO_ADAPTER_LOCK(Adapter);
    TavoSetFlag(&Adapter->bRxTimerRunning, 0);
    return;
  }

  TAVO_LOG(Adapter, TAVO_DBG_INFO, " TAVOMP_StartReads: start read timer\n");
  LARGE_INTEGER dueTime;
  dueTime.QuadPart = -((LONGLONG)TAVOMP_RXPEND_FIRST_MS * 10000);
  NdisSetTimerObject(Adapter->RxPendTimer, dueTime, 0, NULL);
}
