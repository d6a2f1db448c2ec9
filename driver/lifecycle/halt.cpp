// Halt: stop the adapter in an order that lets everything out in the lower
// driver or in the deferred-work loop come back first, then tear it down.
// The receive timer that normally drives the deferred-work loop is stopped,
// so every wait here runs the passes itself.
#include "driver/frame/flags.h"
#include "driver/frame/spinlock.h"
#include "driver/lifecycle/lifecycle.h"
#include "driver/notify/notify.h"
#include "driver/rx/rx.h"
#include "driver/tx/tx.h"

namespace {

ULONG TAVOMP_ReadDriverLockCount(PADAPTER Adapter) {
  TAVO_ADAPTER_LOCK(Adapter);
  return Adapter->DriverLockCount;
}

ULONG TAVOMP_ReadCounter(const ULONG* Counter) {
  return ReadULongAcquire(Counter);
}

UCHAR TAVOMP_ReadIsOpen(PADAPTER Adapter) {
  TAVO_ADAPTER_LOCK(Adapter);
  return Adapter->isOpen;
}

// Waits until no activity (receive timer, reset) holds the driver lock,
// with the line of the road halt set out on and the device's state as a
// running reset leaves it at each step.
VOID TAVOMP_WaitForDriverLock(PADAPTER Adapter, PCSTR WaitingMessage) {
  NdisResetEvent(&Adapter->DriverLockEvent);
  while (TAVOMP_ReadDriverLockCount(Adapter) != 0) {
    TAVOMP_ProcessDeferredWork(Adapter);
    TAVO_LOG(Adapter, TAVO_DBG_INFO, WaitingMessage,
             TAVOMP_ReadIsOpen(Adapter));
    NdisWaitEvent(&Adapter->DriverLockEvent, 1000);
    NdisResetEvent(&Adapter->DriverLockEvent);
  }
}

// Sleeps 250 ms and runs a pass until the counter is back to 0.
VOID TAVOMP_PollUntilZero(PADAPTER Adapter, const ULONG* Counter) {
  while (TAVOMP_ReadCounter(Counter) != 0) {
    NdisMSleep(250 * 1000);
    TAVOMP_ProcessDeferredWork(Adapter);
  }
}

}  // namespace

DECLSPEC_NOINLINE VOID TAVOMP_HaltAdapter(PADAPTER Adapter) {
  BOOLEAN openAtStart;
  {
    TAVO_ADAPTER_LOCK(Adapter);
    openAtStart = Adapter->isOpen;
    Adapter->isHalting = TRUE;
    Adapter->inSurpriseRemoval = FALSE;
    // From here on sends are held back, received frames are dropped and
    // OID sets stay away from the lower driver. isOpen stays as it is: a
    // running reset may still close or reopen the device.
    TavoSetFlag(&Adapter->inReset, TRUE);
    Adapter->inPause = FALSE;
    Adapter->isPausing = FALSE;
  }

  if (!openAtStart) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO, " TAVOMP_HaltEx: already closed\n");
  }

  TAVOMP_Receive_StopTimer(Adapter);
  TAVOMP_WaitForDriverLock(
      Adapter,
      openAtStart
          ? " TAVOMP_HaltEx: waiting for driver state lock. isOpen(0x%x).\n"
          : " TAVMP_Halt: waiting for driver state lock. isOpen(0x%x).\n");

  // No reset runs any more and none can start: isOpen is the device's own
  // state, and only a device that is open is aborted and closed.
  BOOLEAN wasOpen;
  {
    TAVO_ADAPTER_LOCK(Adapter);
    wasOpen = Adapter->isOpen;
    Adapter->isOpen = FALSE;
  }
  if (!wasOpen) {
    if (openAtStart) {
      // The reset that held the driver lock closed the device meanwhile.
      TAVO_LOG(Adapter, TAVO_DBG_INFO, " TAVOMP_HaltEx: already closed\n");
    }
    return;
  }

  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_HaltEx: Completing queued send packets\n");
  TAVOMP_EmptyPacketQueue(Adapter, NDIS_STATUS_RESET_IN_PROGRESS);

  Adapter->WdmSwitch->WdmAbortPendingIo(Adapter->WdmHandle);
  TAVOMP_ProcessDeferredWork(Adapter);

  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_HaltEx: Waiting for buffersPending(%p) to decrement from "
           "%d to 0.\n",
           &Adapter->buffersPending,
           TAVOMP_ReadCounter(&Adapter->buffersPending));
  TAVOMP_PollUntilZero(Adapter, &Adapter->buffersPending);

  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_HaltEx: Waiting for OidsPending(%p) to decrement from %d "
           "to 0.\n",
           &Adapter->OidsPending, TAVOMP_ReadCounter(&Adapter->OidsPending));
  TAVOMP_PollUntilZero(Adapter, &Adapter->OidsPending);

  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_HaltEx: Close adapter. Calling WdmClose.\n");
  NdisInitializeEvent(&Adapter->CloseEvent);
  NdisResetEvent(&Adapter->CloseEvent);
  Adapter->WdmSwitch->WdmClose(Adapter->WdmHandle, 0, TAVOMP_SyncDone,
                               &Adapter->CloseEvent);
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_HaltEx: wait for close to finish\n");
  // The close's status is not looked at: the adapter goes either way.
  TAVOMP_WaitSyncEvent(&Adapter->CloseEvent);
  TAVO_LOG(Adapter, TAVO_DBG_INFO, " TAVOMP_HaltEx: close complete\n");
}

// NDIS calls it at PASSIVE_LEVEL only.
PAGED_CODE_SEG VOID TAVOMP_HaltEx(NDIS_HANDLE MiniportAdapterContext,
                                  NDIS_HALT_ACTION HaltAction) {
  PAGED_CODE();
  PADAPTER adapter = static_cast<PADAPTER>(MiniportAdapterContext);
  // The exit trace comes after the record is gone.
  ULONG debugLevel = adapter->DebugLevel;
  const DRIVER_CONFIG* config = adapter->pDriverConfig;

  TAVO_LOG(adapter, TAVO_DBG_ENTRY | TAVO_DBG_EXIT,
           "+TAVOMP_HaltEx(%p), HaltAction(0x%x).\n", adapter, HaltAction);
  TAVOMP_HaltAdapter(adapter);
  TAVOMP_TeardownAdapter(adapter);

  if (debugLevel & TAVO_DBG_EXIT) {
    DbgPrint("%s: ", config->DriverName);
    DbgPrint("%s: -TAVOMP_HaltEx\n", config->DriverName);
  }
}
