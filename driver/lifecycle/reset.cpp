// Reset: give back queued sends, wait for every buffer and OID operation to
// come back, close the device, open it again and report. The handler only
// starts it; the rest runs from a 50 ms one-shot poll, the close completion
// and a work item. The driver lock taken at the start is held until the
// report, so halt cannot tear the adapter down under a running reset.
#include "driver/frame/flags.h"
#include "driver/frame/spinlock.h"
#include "driver/lifecycle/lifecycle.h"
#include "driver/notify/notify.h"
#include "driver/rx/rx.h"
#include "driver/tx/tx.h"

namespace {

// 50 ms, relative, in 100 ns units.
constexpr LONGLONG kResetPollDueTime = -500000;

VOID TAVOMP_Reset_StartPoll(PADAPTER Adapter) {
  LARGE_INTEGER due;
  due.QuadPart = kResetPollDueTime;
  NdisSetTimerObject(Adapter->ResetTimer, due, 0, Adapter);
}

ULONG TAVOMP_Reset_ReadCounter(const ULONG* Counter) {
  return ReadULongAcquire(Counter);
}

}  // namespace

NDIS_STATUS TAVOMP_ResetEx(NDIS_HANDLE MiniportAdapterContext,
                           PBOOLEAN AddressingReset) {
  PADAPTER adapter = static_cast<PADAPTER>(MiniportAdapterContext);
  TAVO_LOG(adapter, TAVO_DBG_ENTRY, "+TAVOMP_ResetEx: Adapter(0x%p).\n",
           adapter);

  NDIS_STATUS status = TAVOMP_IncrementDriverLock(adapter);
  if (status != NDIS_STATUS_SUCCESS) {
    TAVO_LOG(adapter, TAVO_DBG_EXIT,
             "-TAVOMP_ResetEx: Can't increment driver lock. Quit, status "
             "0x%x.\n",
             status);
    *AddressingReset = TRUE;
    return status;
  }

  BOOLEAN refused = FALSE;
  BOOLEAN open = FALSE;
  {
    TAVO_ADAPTER_LOCK(adapter);
    if (adapter->inReset || adapter->isHalting || adapter->isPausing) {
      refused = TRUE;
    } else {
      TavoSetFlag(&adapter->inReset, TRUE);
      open = adapter->isOpen;
    }
  }

  if (refused) {
    // Printed first: the reference may be the last one a halt waits for.
    TAVO_LOG(adapter, TAVO_DBG_EXIT,
             "-TAVOMP_ResetEx: adapter is already in reset, status 0x%x.\n",
             NDIS_STATUS_RESET_IN_PROGRESS);
    *AddressingReset = TRUE;
    TAVOMP_DecrementDriverLock(adapter);
    return NDIS_STATUS_RESET_IN_PROGRESS;
  }

  if (!open) {
    // Nothing to drain or close (a failed reopen left it closed). The
    // reopen starts from the poll: one that fails at once reports there,
    // after this handler has answered NDIS_STATUS_PENDING.
    TAVO_LOG(adapter, TAVO_DBG_INFO,
             " TAVOMP_ResetEx: adapter isn't open, try to reopen.\n");
    TAVOMP_Reset_StartPoll(adapter);
    TAVO_LOG(adapter, TAVO_DBG_EXIT,
             "-TAVOMP_ResetEx: reopening device, status $%x.\n",
             NDIS_STATUS_PENDING);
    return NDIS_STATUS_PENDING;
  }

  TAVO_LOG(adapter, TAVO_DBG_INFO,
           " TAVOMP_ResetEx: Completing 0x%x queued but unsent packets.\n",
           adapter->QueuedTxPackets);
  TAVOMP_EmptyPacketQueue(adapter, NDIS_STATUS_REQUEST_ABORTED);
  adapter->WdmSwitch->WdmAbortPendingIo(adapter->WdmHandle);
  TAVOMP_Reset_StartPoll(adapter);
  TAVO_LOG(adapter, TAVO_DBG_EXIT,
           "-TAVOMP_ResetEx: 0x%x buffers pending, 50 ms Timer set. Status "
           "(0x%x).\n",
           TAVOMP_Reset_ReadCounter(&adapter->buffersPending),
           NDIS_STATUS_PENDING);
  return NDIS_STATUS_PENDING;
}

VOID TAVOMP_Reset_BufferPendingTimer(PVOID SystemSpecific1,
                                     PVOID FunctionContext,
                                     PVOID SystemSpecific2,
                                     PVOID SystemSpecific3) {
  UNREFERENCED_PARAMETER(SystemSpecific1);
  UNREFERENCED_PARAMETER(SystemSpecific2);
  UNREFERENCED_PARAMETER(SystemSpecific3);
  PADAPTER adapter = static_cast<PADAPTER>(FunctionContext);

  // Returned buffers are recycled and queued completions run here.
  TAVOMP_ProcessDeferredWork(adapter);

  BOOLEAN open;
  {
    TAVO_ADAPTER_LOCK(adapter);
    open = adapter->isOpen;
  }
  if (!open) {
    // A reset of a closed adapter: nothing to drain or close, reopen.
    adapter->ResetCloseStatus = STATUS_SUCCESS;
    TAVOMP_Reset_CloseComplete(adapter, NULL, NULL);
    return;
  }

  // A send pass that began before the reset may hold a list it took off the
  // queue and has not counted in buffersPending yet. No pass starts during a
  // reset, and once this one is over what it held is counted or back in the
  // queue.
  if (ReadUCharAcquire(&adapter->bSendInProgress)) {
    TAVOMP_Reset_StartPoll(adapter);
    return;
  }

  ULONG buffers = TAVOMP_Reset_ReadCounter(&adapter->buffersPending);
  if (buffers != 0) {
    TAVO_LOG(adapter, TAVO_DBG_INFO,
             " TAVOMP_Reset_BufferPendingTimer: 0x%x operations pending.\n",
             buffers);
    TAVOMP_Reset_StartPoll(adapter);
    return;
  }

  ULONG oids = TAVOMP_Reset_ReadCounter(&adapter->OidsPending);
  TAVO_LOG(adapter, TAVO_DBG_INFO,
           " TAVOMP_Reset_BufferPendingTimer: All buffers returned.%s\n",
           oids != 0 ? " Checking OidsPending." : " Calling WdmClose.");
  if (oids != 0) {
    TAVO_LOG(adapter, TAVO_DBG_INFO,
             " TAVOMP_Reset_OidsPendingTimer: 0x%x operations pending.\n",
             oids);
    TAVOMP_Reset_StartPoll(adapter);
    return;
  }

  // Lists a pass put back in the queue after the reset emptied it.
  TAVOMP_EmptyPacketQueue(adapter, NDIS_STATUS_REQUEST_ABORTED);
  TAVO_LOG(adapter, TAVO_DBG_INFO,
           " TAVOMP_Reset_BufferPendingTimer: All pending Oids completed. "
           "Calling WdmClose.\n");
  {
    TAVO_ADAPTER_LOCK(adapter);
    adapter->isOpen = FALSE;
  }
  adapter->WdmSwitch->WdmClose(adapter->WdmHandle, 1, TAVOMP_Reset_CloseDone,
                               adapter);
}

VOID TAVOMP_Reset_CloseDone(PADAPTER Adapter, PVOID Context, ULONG Status,
                            UCHAR fIsDeferred) {
  UNREFERENCED_PARAMETER(Context);
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY,
           "+TAVOMP_Reset_CloseDone: status = 0x%x, Defer(0x%x).\n", Status,
           fIsDeferred);
  // Nothing else in the lower driver's thread: the follow-up runs in the
  // deferred-work loop.
  Adapter->ResetCloseStatus = Status;
  TAVONDIS_QueueWorkItem(Adapter, &Adapter->ResetCloseWorkItem,
                         TAVOMP_Reset_CloseComplete, Adapter);
  TAVO_LOG(Adapter, TAVO_DBG_EXIT, "-TAVOMP_Reset_CloseDone: Exit.\n");
}

VOID TAVOMP_Reset_CloseComplete(PADAPTER Adapter, PWORK_ITEM Item,
                                PVOID Context) {
  UNREFERENCED_PARAMETER(Item);
  UNREFERENCED_PARAMETER(Context);
  ULONG status = Adapter->ResetCloseStatus;
  UCHAR halting;
  {
    TAVO_ADAPTER_LOCK(Adapter);
    halting = Adapter->isHalting;
  }

  if (NT_SUCCESS(status) && halting != 1) {
    NTSTATUS opened =
        TAVOMP_StartDevice(Adapter, 1, TAVOMP_Reset_StartDeviceDone, Adapter);
    TAVO_LOG(Adapter, TAVO_DBG_EXIT,
             "-TAVOMP_Reset_CloseComplete: status = 0x%x.\n", opened);
    return;
  }

  // Printed first: ending the reset releases the driver lock, after which
  // a waiting halt may free the adapter.
  TAVO_LOG(Adapter, TAVO_DBG_EXIT,
           "-TAVOMP_Reset_CloseComplete (failure): WdmStatus(0x%x), "
           "isHalting(0x%x).\n",
           status, halting);
  TAVOMP_Reset_StartDeviceDone(Adapter, Adapter, status, 1);
}

VOID TAVOMP_Reset_StartDeviceDone(PADAPTER Adapter, PVOID Context, ULONG Status,
                                  UCHAR fIsDeferred) {
  UNREFERENCED_PARAMETER(Context);
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY,
           "+TAVOMP_Reset_StartDeviceDone: status(0x%x), fIsDeferred(%d).\n",
           Status, fIsDeferred);

  NDIS_STATUS status = (NDIS_STATUS)Status;
  UCHAR halting;
  {
    TAVO_ADAPTER_LOCK(Adapter);
    halting = Adapter->isHalting;
  }
  if (status != NDIS_STATUS_SUCCESS || halting == 1) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_Reset_StartDeviceDone: Failed device is no longer up or "
             "halting(0x%x).\n",
             halting);
    status = NDIS_STATUS_HARD_ERRORS;
  }

  BOOLEAN open;
  {
    TAVO_ADAPTER_LOCK(Adapter);
    // A halt that began during the reset owns inReset from its own start
    // on: keep holding sends and receives back for it.
    if (!Adapter->isHalting) {
      TavoSetFlag(&Adapter->inReset, FALSE);
    }
    open = Adapter->isOpen;
  }

  // NDIS restores the packet filter and multicast list through OIDs.
  NdisMResetComplete(Adapter->MiniportAdapterHandle, status, TRUE);

  if (status == NDIS_STATUS_SUCCESS && open) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_Reset_StartDeviceDone. Starting queues.\n");
    TAVOMP_StartReads(Adapter);
    TAVOMP_DoNextSend(Adapter, FALSE);
  }

  // Printed before the release: a waiting halt may free the adapter.
  TAVO_LOG(Adapter, TAVO_DBG_EXIT, "-TAVOMP_Reset_StartDeviceDone. Exit.\n");
  TAVOMP_DecrementDriverLock(Adapter);
}
