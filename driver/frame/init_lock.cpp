// The driver-wide initialization lock: adapters initialise one at a time.
// Used at PASSIVE_LEVEL only; a waiter retries when the holder releases, and
// the 100 ms bound covers a release between its check and its wait.
#include "driver/frame/frame.h"
#include "driver/frame/spinlock.h"

VOID TAVONDIS_InitializeInitLock(PINIT_LOCK Lock) {
  KeInitializeSpinLock(&Lock->SpinLock);
  Lock->Busy = 0;
  NdisInitializeEvent(&Lock->Event);
}

VOID TAVONDIS_AcquireInitLock(PINIT_LOCK Lock) {
  for (;;) {
    BOOLEAN taken = FALSE;
    {
      TavoLockGuard guard(&Lock->SpinLock, &Lock->Irql);
      if (Lock->Busy == 0) {
        Lock->Busy = 1;
        taken = TRUE;
      } else {
        NdisResetEvent(&Lock->Event);
      }
    }
    if (taken) {
      return;
    }
    (void)NdisWaitEvent(&Lock->Event, 100);
  }
}

VOID TAVONDIS_ReleaseInitLock(PINIT_LOCK Lock) {
  TavoLockGuard guard(&Lock->SpinLock, &Lock->Irql);
  Lock->Busy = 0;
  NdisSetEvent(&Lock->Event);
}
