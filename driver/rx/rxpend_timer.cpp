// The RxPend timer: one-shot, re-armed by its own callback every
// millisecond, holding one driver-lock reference while it runs.
#include "driver/frame/flags.h"
#include "driver/frame/spinlock.h"
#include "driver/notify/notify.h"
#include "driver/rx/rx.h"

VOID TAVOMP_Receive_RxPendTimer(PVOID SystemSpecific1, PVOID FunctionContext,
                                PVOID SystemSpecific2, PVOID SystemSpecific3) {
  (void)SystemSpecific1;
  (void)SystemSpecific2;
  (void)SystemSpecific3;
  PADAPTER adapter = (PADAPTER)FunctionContext;

  // The only writer; others read it for their log lines without a lock.
  InterlockedIncrement((LONG volatile*)&adapter->RxPendCounter);
  TAVOMP_ProcessDeferredWork(adapter);

  BOOLEAN rearm;
  {
    TAVO_ADAPTER_LOCK(adapter);
    if (adapter->bRxTimerStop || adapter->isHalting) {
      adapter->bRxTimerStop = 1;
      TavoSetFlag(&adapter->bRxTimerRunning, 0);
    }
    rearm = adapter->bRxTimerRunning;
  }

  if (rearm) {
    // A stop requested after the decision above finds the timer waiting and
    // cancels it, or is seen by the next expiry.
    LARGE_INTEGER dueTime;
    dueTime.QuadPart = -((LONGLONG)TAVOMP_RXPEND_PERIOD_MS * 10000);
    NdisSetTimerObject(adapter->RxPendTimer, dueTime, 0, NULL);
  } else {
    TAVO_LOG(adapter, TAVO_DBG_INFO,
             " TAVOMP_Receive_RxPendTimer:  stopping.\n");
    TAVOMP_DecrementDriverLock(adapter);
  }
}

VOID TAVOMP_Receive_StopTimer(PADAPTER Adapter) {
  {
    TAVO_ADAPTER_LOCK(Adapter);
    Adapter->bRxTimerStop = 1;
  }
  if (NdisCancelTimerObject(Adapter->RxPendTimer)) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_Receive_StopTimer:  now stopped.\n");
    {
      TAVO_ADAPTER_LOCK(Adapter);
      TavoSetFlag(&Adapter->bRxTimerRunning, 0);
    }
    TAVOMP_DecrementDriverLock(Adapter);
  }
  // Not waiting: either never armed (no reference held), or its callback is
  // running and releases the reference itself when it sees bRxTimerStop.
}
