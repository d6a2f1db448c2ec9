// Opening the device. The outcome always reaches the caller's routine
// exactly once: at once for the refusals, otherwise from the deferred-work
// loop, whatever thread the lower driver completes the open on.
#include "driver/frame/spinlock.h"
#include "driver/lifecycle/lifecycle.h"
#include "driver/notify/notify.h"

NTSTATUS TAVOMP_StartDevice(PADAPTER Adapter, UCHAR OpenOption,
                            WDM_COMPLETION_ROUTINE Done, PVOID Context) {
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY, "+TAVOMP_StartDevice: Entry.\n");

  BOOLEAN connected;
  BOOLEAN open;
  {
    TAVO_ADAPTER_LOCK(Adapter);
    connected = Adapter->WdmConnectionHandle != NULL;
    open = Adapter->isOpen;
  }

  if (!connected) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_StartDevice: no connection to lower driver\n");
    Done(Adapter, Context, (ULONG)NDIS_STATUS_FAILURE, FALSE);
    TAVO_LOG(Adapter, TAVO_DBG_EXIT,
             "-TAVOMP_StartDevice: returning status $%x\n",
             NDIS_STATUS_FAILURE);
    return NDIS_STATUS_FAILURE;
  }
  if (open) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_StartDevice: already open, completing with status "
             "$%x\n",
             0);
    Done(Adapter, Context, STATUS_SUCCESS, FALSE);
    TAVO_LOG(Adapter, TAVO_DBG_EXIT,
             "-TAVOMP_StartDevice: returning status $%x\n", 0);
    return STATUS_SUCCESS;
  }

  PSTART_DEVICE_REQUEST request = static_cast<PSTART_DEVICE_REQUEST>(
      TAVONDIS_AllocateMemory(NULL, Adapter->MiniportAdapterHandle,
                              sizeof(START_DEVICE_REQUEST), TAVOMP_MEMORY_TAG));
  if (request == NULL) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_StartDevice: immediate failure, completing with status "
             "$%x\n",
             NDIS_STATUS_FAILURE);
    Done(Adapter, Context, (ULONG)NDIS_STATUS_FAILURE, FALSE);
    TAVO_LOG(Adapter, TAVO_DBG_EXIT,
             "-TAVOMP_StartDevice: returning status $%x\n",
             NDIS_STATUS_FAILURE);
    return NDIS_STATUS_FAILURE;
  }

  request->Status = (ULONG)STATUS_PENDING;
  request->pfnDone = Done;
  request->DoneContext = Context;
  NTSTATUS status = Adapter->WdmSwitch->WdmOpen(
      Adapter->WdmHandle, OpenOption, TAVOMP_StartDevice_OpenDone, request);
  // Only a trace: the outcome comes through the completion routine.
  TAVO_LOG(Adapter, TAVO_DBG_EXIT, "-TAVOMP_StartDevice: status = %x\n",
           status);
  return status;
}

VOID TAVOMP_StartDevice_OpenDone(PADAPTER Adapter, PVOID Context, ULONG Status,
                                 UCHAR fIsDeferred) {
  PSTART_DEVICE_REQUEST request = static_cast<PSTART_DEVICE_REQUEST>(Context);
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY,
           "+TAVOMP_StartDevice_OpenDone: status=$%x, Deferred=%d\n", Status,
           fIsDeferred);
  request->Status = Status;
  // Never report from the lower driver's thread: the caller's routine runs
  // in the next deferred-work pass.
  TAVONDIS_QueueWorkItem(Adapter, &request->WorkItem,
                         TAVOMP_StartDevice_Complete, request);
}

VOID TAVOMP_StartDevice_Complete(PADAPTER Adapter, PWORK_ITEM Item,
                                 PVOID Context) {
  UNREFERENCED_PARAMETER(Item);
  PSTART_DEVICE_REQUEST request = static_cast<PSTART_DEVICE_REQUEST>(Context);
  ULONG status = request->Status;
  WDM_COMPLETION_ROUTINE done = request->pfnDone;
  PVOID doneContext = request->DoneContext;

  if (NT_SUCCESS(status)) {
    TAVO_ADAPTER_LOCK(Adapter);
    Adapter->isOpen = TRUE;
  }
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_StartDevice_Complete: Completing with status $%x\n",
           status);
  // Freed before the report: the caller's routine may end the reset that
  // holds off a halt, and nothing of the request is needed afterwards.
  TAVONDIS_FreeMemory(request, sizeof(START_DEVICE_REQUEST), TAVOMP_MEMORY_TAG);
  done(Adapter, doneContext, status, TRUE);
}
