// Pause and restart of the data path. Both complete synchronously.
#include "driver/frame/spinlock.h"
#include "driver/lifecycle/lifecycle.h"
#include "driver/notify/notify.h"
#include "driver/rx/rx.h"
#include "driver/tx/tx.h"

namespace {

ULONG TAVOMP_SendsOutstanding(PADAPTER Adapter) {
  return ReadULongAcquire(&Adapter->SendNblsOutstanding);
}

ULONG TAVOMP_SendsQueued(PADAPTER Adapter) {
  return ReadULongAcquire(&Adapter->QueuedTxPackets);
}

// Holds the transmit engine for the pause: with no pass running and none able
// to start, no send can be between the queue and the lower driver, so the
// queue and SendNblsOutstanding account for every send the miniport holds.
// A DoNextSend meanwhile only leaves its request, as it does while a pass
// runs.
BOOLEAN TAVOMP_Pause_TryHoldEngine(PADAPTER Adapter) {
  TavoLockGuard guard(&Adapter->SendLock, &Adapter->SendLockIrql);
  if (Adapter->bSendInProgress) {
    return FALSE;
  }
  WriteUCharRelease(&Adapter->bSendInProgress, 1);
  return TRUE;
}

VOID TAVOMP_Pause_ReleaseEngine(PADAPTER Adapter) {
  TavoLockGuard guard(&Adapter->SendLock, &Adapter->SendLockIrql);
  WriteUCharRelease(&Adapter->bSendInProgress, 0);
}

// Abandons the lower driver's transfers once the wait for the sends has run
// out: every write it gives up still comes back through its completion, so
// the sends return, failed. Reads it gives up go back to the pool; the
// restart posts them again.
VOID TAVOMP_Pause_AbortSends(PADAPTER Adapter) {
  BOOLEAN open;
  {
    TAVO_ADAPTER_LOCK(Adapter);
    open = Adapter->isOpen && Adapter->WdmSwitch != NULL;
  }
  if (open) {
    Adapter->WdmSwitch->WdmAbortPendingIo(Adapter->WdmHandle);
  }
}

// When pause returns NDIS requires that the miniport holds no send NBL:
// give back what is queued and wait for the lower driver to report the
// sends it was handed. A lower driver that keeps a write past the bound has
// its transfers abandoned, and the pause waits for what that gives back.
DECLSPEC_NOINLINE VOID TAVOMP_Pause_DrainSends(PADAPTER Adapter) {
  TAVOMP_EmptyPacketQueue(Adapter, NDIS_STATUS_PAUSED);
  BOOLEAN engineHeld = FALSE;
  BOOLEAN aborted = FALSE;
  ULONG waitedMs = 0;
  for (;;) {
    TAVOMP_ProcessDeferredWork(Adapter);
    if (!engineHeld) {
      engineHeld = TAVOMP_Pause_TryHoldEngine(Adapter);
    }
    if (engineHeld) {
      if (TAVOMP_SendsQueued(Adapter) != 0) {
        // A list the transmit engine found no buffers for went back to the
        // head of the queue before the engine was held.
        TAVOMP_EmptyPacketQueue(Adapter, NDIS_STATUS_PAUSED);
      }
      if (TAVOMP_SendsOutstanding(Adapter) == 0) {
        break;
      }
    }
    if (!aborted && waitedMs >= TAVOMP_PAUSE_SEND_DRAIN_MS) {
      TAVO_LOG(Adapter, TAVO_DBG_ERROR,
               " TAVOMP_Pause: 0x%x sends still out in the lower driver.\n",
               TAVOMP_SendsOutstanding(Adapter));
      TAVOMP_Pause_AbortSends(Adapter);
      aborted = TRUE;
      continue;
    }
    NdisMSleep(TAVOMP_PAUSE_SEND_POLL_MS * 1000);
    waitedMs += TAVOMP_PAUSE_SEND_POLL_MS;
  }
  if (engineHeld) {
    TAVOMP_Pause_ReleaseEngine(Adapter);
  }
}

// NDIS requires every receive indication to have returned before pause
// does. Read completions that began before isPausing was set are counted in
// bInRxProcessing; they may go on indicating meanwhile (the adapter is
// Pausing), and one that begins now drops its frames. Waited for a period
// at a time, however long they take.
DECLSPEC_NOINLINE VOID TAVOMP_Pause_WaitForReceives(PADAPTER Adapter) {
  for (;;) {
    UCHAR inRxProcessing;
    {
      TAVO_ADAPTER_LOCK(Adapter);
      inRxProcessing = Adapter->bInRxProcessing;
    }
    if (inRxProcessing == 0) {
      return;
    }
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_Pause: waiting for 0x%x receive completion(s) in "
             "progress.\n",
             inRxProcessing);
    LARGE_INTEGER interval;
    interval.QuadPart = -((LONGLONG)TAVOMP_PAUSE_RX_WAIT_MS * 10000);
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
  }
}

// The pause flags change under the adapter lock, at DISPATCH_LEVEL: here,
// not in the pageable handlers.
DECLSPEC_NOINLINE VOID TAVOMP_SetPausing(PADAPTER Adapter) {
  TAVO_ADAPTER_LOCK(Adapter);
  Adapter->isPausing = TRUE;
}

DECLSPEC_NOINLINE VOID TAVOMP_SetPauseState(PADAPTER Adapter, BOOLEAN IsPausing,
                                            BOOLEAN InPause) {
  TAVO_ADAPTER_LOCK(Adapter);
  Adapter->isPausing = IsPausing;
  Adapter->inPause = InPause;
}

}  // namespace

// Pause and restart run at PASSIVE_LEVEL only, and may be paged out; what
// they do at DISPATCH_LEVEL is done by resident routines they call.
PAGED_CODE_SEG NDIS_STATUS
TAVOMP_Pause(NDIS_HANDLE MiniportAdapterContext,
             PNDIS_MINIPORT_PAUSE_PARAMETERS PauseParameters) {
  PAGED_CODE();
  PADAPTER adapter = static_cast<PADAPTER>(MiniportAdapterContext);
  TAVO_LOG(adapter, TAVO_DBG_ENTRY, "+TAVOMP_Pause, Reason is 0x%x.\n",
           PauseParameters != NULL ? PauseParameters->PauseReason : 0);

  TAVOMP_SetPausing(adapter);

  // Hand what can go of the send queue to the lower driver, give back the
  // rest, and wait for what went out.
  TAVOMP_DoNextSend(adapter, TRUE);
  TAVOMP_Pause_DrainSends(adapter);

  TAVOMP_Pause_WaitForReceives(adapter);

  TAVOMP_SetPauseState(adapter, FALSE, TRUE);

  TAVO_LOG(adapter, TAVO_DBG_EXIT, "-TAVOMP_Pause\n");
  return NDIS_STATUS_SUCCESS;
}

PAGED_CODE_SEG NDIS_STATUS
TAVOMP_Restart(NDIS_HANDLE MiniportAdapterContext,
               PNDIS_MINIPORT_RESTART_PARAMETERS RestartParameters) {
  PAGED_CODE();
  PADAPTER adapter = static_cast<PADAPTER>(MiniportAdapterContext);
  ULONG contextLow = (ULONG)(ULONG_PTR)MiniportAdapterContext;
  ULONG parametersLow = (ULONG)(ULONG_PTR)RestartParameters;
  TAVO_LOG(adapter, TAVO_DBG_ENTRY,
           "+TAVOMP_Restart MiniportAdapterContext (0x%x), "
           "MiniportRestartParameters (0x%x).\n",
           contextLow, parametersLow);

  TAVOMP_SetPauseState(adapter, FALSE, FALSE);

  // Reported only; no attribute is acted on.
  for (PNDIS_RESTART_ATTRIBUTES attribute =
           RestartParameters != NULL ? RestartParameters->RestartAttributes
                                     : NULL;
       attribute != NULL; attribute = attribute->Next) {
    TAVO_LOG(adapter, TAVO_DBG_INFO,
             " TAVOMP_Restart MiniportAdapterContext (0x%x), "
             "MiniportRestartParameters (0x%x), pRestartAttr->Oid : 0x%x.\n",
             contextLow, parametersLow, attribute->Oid);
  }

  // Reads that completed during the pause, or before the first restart,
  // went back to the pool and were not posted again; post them now so the
  // adapter receives.
  TAVOMP_StartReads(adapter);

  TAVO_LOG(adapter, TAVO_DBG_EXIT, "-TAVOMP_Restart Exit with status 0x%x.\n",
           0);
  return NDIS_STATUS_SUCCESS;
}
