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
    // Reset before the look, outside the spin lock: a release after the
    // reset sets the event again, so the wait below cannot miss it.
    NdisResetEvent(&Lock->Event);
    BOOLEAN taken = FALSE;
    {
      TavoLockGuard guard(&Lock->SpinLock, &Lock->Irql);
      if (Lock->Busy == 0) {
        Lock->Busy = 1;
        taken = TRUE;
      }
    }
    if (taken) {
      return;
    }
    (void)NdisWaitEvent(&Lock->Event, 100);
  }
}

VOID TAVONDIS_ReleaseInitLock(PINIT_LOCK Lock) {
  {
    TavoLockGuard guard(&Lock->SpinLock, &Lock->Irql);
    Lock->Busy = 0;
  }
  // The lock is driver-wide and outlives every waiter: the signal needs no
  // spin lock around it.
  NdisSetEvent(&Lock->Event);
}
