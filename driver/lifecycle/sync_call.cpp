// Synchronous lower-driver calls of initialization and halt: the caller
// resets an event, passes TAVOMP_SyncDone with the event as its context, and
// waits for the event; the completion leaves its status in StartStatus.
#include "driver/lifecycle/lifecycle.h"

VOID TAVOMP_SyncDone(PADAPTER Adapter, PVOID Context, ULONG Status,
                     UCHAR fIsDeferred) {
  UNREFERENCED_PARAMETER(fIsDeferred);
  // May run on any thread at DISPATCH_LEVEL: store and signal, nothing more.
  WriteULongRelease(&Adapter->StartStatus, Status);
  NdisSetEvent(static_cast<PNDIS_EVENT>(Context));
}

VOID TAVOMP_WaitSyncEvent(PNDIS_EVENT Event) {
  // No limit: the lower driver calls every completion routine exactly once.
  while (!NdisWaitEvent(Event, 1000)) {
  }
}
