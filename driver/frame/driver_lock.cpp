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
  LONG count;
  {
    TAVO_ADAPTER_LOCK(Adapter);
    Adapter->DriverLockCount--;
    count = (LONG)Adapter->DriverLockCount;
  }
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY,
           "+TAVOMP_DecrementDriverLock (count now %ld)\n", count);
  if (count <= 0) {
    NdisSetEvent(&Adapter->DriverLockEvent);
  }
}
