// The driver lock: a count of activities (receive timer, reset) that halt
// must wait out. No new holder is admitted once halt or pause has begun.
#include "driver/frame/frame.h"
#include "driver/frame/spinlock.h"

NDIS_STATUS TAVOMP_IncrementDriverLock(PADAPTER Adapter) {
  NDIS_STATUS status;
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY, "+TAVOMP_IncremementDriverLock\n");
  {
    TAVO_ADAPTER_LOCK(Adapter);
    if (Adapter->isHalting || Adapter->isPausing) {
      status = NDIS_STATUS_RESET_IN_PROGRESS;
    } else {
      Adapter->DriverLockCount++;
      status = NDIS_STATUS_SUCCESS;
    }
  }
  TAVO_LOG(Adapter, TAVO_DBG_EXIT,
           "-TAVOMP_IncremementDriverLock: status $%x\n", status);
  return status;
}

VOID TAVOMP_DecrementDriverLock(PADAPTER Adapter) {
  // Halt reads the count under Lock and frees the adapter once it sees 0,
  // so the line and the event come before Lock is let go: releasing it is
  // the last touch of the adapter. The event is the one NDIS call made
  // under a lock (driver/frame/spinlock.h says why it is safe).
  TAVO_ADAPTER_LOCK(Adapter);
  Adapter->DriverLockCount--;
  LONG count = (LONG)Adapter->DriverLockCount;
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY,
           "+TAVOMP_DecrementDriverLock (count now %ld)\n", count);
  if (count <= 0) {
    NdisSetEvent(&Adapter->DriverLockEvent);
  }
}
