// Teardown: release everything an adapter owns, only what exists, and free
// the record. Serves halt and every failed initialization.
#include "driver/frame/spinlock.h"
#include "driver/lifecycle/lifecycle.h"
#include "driver/tx/tx.h"

VOID TAVOMP_TeardownAdapter(PADAPTER Adapter) {
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY, "+TAVOMP_TeardownAdapter: Adapter(0x%p).\n",
           Adapter);

  HANDLE connection;
  {
    TAVO_ADAPTER_LOCK(Adapter);
    connection = Adapter->WdmConnectionHandle;
    Adapter->WdmConnectionHandle = NULL;
  }
  // A connection the lower driver withdrew needs no disconnect.
  if (connection != NULL) {
    CRWDM_DISCONNECT_REQUEST disconnect;
    NdisZeroMemory(&disconnect, sizeof(disconnect));
    disconnect.ConnectionHandle = connection;
    crwdm_callex(Adapter->CrInterfaceHandle, CRWDM_IOCTL_DISCONNECT,
                 &disconnect, sizeof(disconnect));
  }
  {
    TAVO_ADAPTER_LOCK(Adapter);
    Adapter->WdmSwitch = NULL;
    Adapter->WdmHandle = NULL;
  }

  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           "  TAVOMP_TeardownAdapter: Completing queued but unsent packets\n");
  TAVOMP_EmptyPacketQueue(Adapter, Adapter->bDeviceAttached
                                       ? NDIS_STATUS_REQUEST_ABORTED
                                       : NDIS_STATUS_FAILURE);

  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           "  TAVOMP_TeardownAdapter: NdisFreeNetBufferListPool\n");
  // Both DBUF pools and the NET_BUFFER_LIST pool, whatever was made.
  TAVOMP_FreeBuffers(Adapter);

  TAVONDIS_FreeAndClear(reinterpret_cast<PVOID*>(&Adapter->pSupportedOidList),
                        Adapter->SupportedOidListSize, TAVOMP_MEMORY_TAG);
  TAVONDIS_FreeAndClear(
      reinterpret_cast<PVOID*>(&Adapter->NetCfgInstanceId.Buffer),
      Adapter->NetCfgInstanceId.MaximumLength, TAVOMP_MEMORY_TAG);

  // A cancelled timer's function may still be returning on another
  // processor: flush it out before its timer object is freed.
  if (Adapter->ResetTimerAllocated) {
    NdisCancelTimerObject(Adapter->ResetTimer);
  }
  if (Adapter->RxPendTimerAllocated) {
    NdisCancelTimerObject(Adapter->RxPendTimer);
  }
  KeFlushQueuedDpcs();
  if (Adapter->ResetTimerAllocated) {
    NdisFreeTimerObject(Adapter->ResetTimer);
    Adapter->ResetTimerAllocated = FALSE;
  }
  if (Adapter->RxPendTimerAllocated) {
    NdisFreeTimerObject(Adapter->RxPendTimer);
    Adapter->RxPendTimerAllocated = FALSE;
  }

  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_TerminateWrapper: deregister with crwdm\n");
  // Sent whatever the SysHandle: the lower driver ignores a null one.
  CRWDM_DEREGISTER_REQUEST dereg;
  NdisZeroMemory(&dereg, sizeof(dereg));
  dereg.pClientGuid = Adapter->pDriverBlock->pMyGuid;
  dereg.SysHandle = Adapter->SysHandle;
  crwdm_callex(Adapter->CrInterfaceHandle, CRWDM_IOCTL_DEREGISTER, &dereg,
               sizeof(dereg));

  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_TerminaeWrapper: close crwdm handle 0x%p.\n",
           Adapter->CrInterfaceHandle);
  crwdm_CloseCrInterfaceHandle(Adapter->CrInterfaceHandle);

  TAVO_LOG(Adapter, TAVO_DBG_INFO, " TAVOMP_TerminateWrapper: free Adapter\n");
  PCSTR driverName = Adapter->pDriverConfig->DriverName;
  TAVONDIS_FreeMemory(Adapter, sizeof(ADAPTER), TAVOMP_MEMORY_TAG);

  DbgPrint("%s: -TAVOMP_TeardownAdapter: Adapter(0x%p) Done!\n", driverName,
           Adapter);
}
