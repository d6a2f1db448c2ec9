// Adapter initialization: connect to the lower driver, build the ADAPTER,
// read the configuration, learn the device, build pools and timers, describe
// the adapter to NDIS, open the device, set its address and start the data
// path. Every failure undoes what was made.
#include "driver/frame/spinlock.h"
#include "driver/lifecycle/lifecycle.h"
#include "driver/notify/notify.h"
#include "driver/oid/oid.h"
#include "driver/rx/rx.h"
#include "driver/tx/tx.h"

namespace {

inline BOOLEAN TAVOMP_Ok(NDIS_STATUS Status) { return Status >= 0; }

// The lower driver's side of a sync call: reset StartEvent before the call,
// then wait here and take the status TAVOMP_SyncDone left.
NTSTATUS TAVOMP_SyncResult(PADAPTER Adapter) {
  TAVOMP_WaitSyncEvent(&Adapter->StartEvent);
  return (NTSTATUS)ReadULongAcquire(&Adapter->StartStatus);
}

NDIS_STATUS TAVOMP_GetSupportedOids(PADAPTER Adapter) {
  const ULONG tableSize = sizeof(SupportedOidTable);
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  PULONG filtered = static_cast<PULONG>(TAVONDIS_AllocateZeroedMemory(
      NULL, Adapter->MiniportAdapterHandle, tableSize, TAVOMP_MEMORY_TAG));
  if (filtered == NULL) {
    status = NDIS_STATUS_FAILURE;
  } else {
    ULONG filteredLength = tableSize;
    status = TAVOMP_NdisXOids_FilterOidList(
        Adapter, SupportedOidTable, tableSize, filtered, &filteredLength);
    ULONG capacity = filteredLength;
    // The lower driver fills the list up to the capacity it is given; a
    // full answer may be cut short, so ask again with twice the room.
    while (TAVOMP_Ok(status)) {
      Adapter->pSupportedOidList = static_cast<PULONG>(TAVONDIS_AllocateMemory(
          NULL, Adapter->MiniportAdapterHandle, capacity, TAVOMP_MEMORY_TAG));
      if (Adapter->pSupportedOidList == NULL) {
        status = NDIS_STATUS_FAILURE;
        break;
      }
      Adapter->SupportedOidListSize = capacity;
      Adapter->SupportedOidListLength = capacity;
      NdisResetEvent(&Adapter->StartEvent);
      Adapter->WdmSwitch->WdmGetSupportedOids(
          Adapter->WdmHandle, filtered, filteredLength,
          Adapter->pSupportedOidList, &Adapter->SupportedOidListLength,
          Adapter->DeviceInfo.DeviceFlags, TAVOMP_SyncDone,
          &Adapter->StartEvent);
      status = TAVOMP_SyncResult(Adapter);
      if (!TAVOMP_Ok(status) || Adapter->SupportedOidListLength < capacity) {
        break;
      }
      TAVONDIS_FreeAndClear(
          reinterpret_cast<PVOID*>(&Adapter->pSupportedOidList), capacity,
          TAVOMP_MEMORY_TAG);
      Adapter->SupportedOidListSize = 0;
      Adapter->SupportedOidListLength = 0;
      capacity *= 2;
    }
    TAVONDIS_FreeMemory(filtered, tableSize, TAVOMP_MEMORY_TAG);
  }
  if (!TAVOMP_Ok(status)) {
    TAVO_LOG(Adapter, TAVO_DBG_FAILURE,
             " TAVOMP_InitializeEx:  FilterOidLIst failed\n");
  }
  return status;
}

NDIS_STATUS TAVOMP_AllocateTimer(PADAPTER Adapter,
                                 PNDIS_TIMER_FUNCTION Function,
                                 PNDIS_HANDLE Timer, PUCHAR Allocated) {
  NDIS_TIMER_CHARACTERISTICS timer;
  NdisZeroMemory(&timer, sizeof(timer));
  timer.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
  timer.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
  timer.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
  timer.AllocationTag = TAVOMP_CONFIG_TAG(Adapter->pDriverConfig);
  timer.TimerFunction = Function;
  timer.FunctionContext = Adapter;
  NDIS_STATUS status =
      NdisAllocateTimerObject(Adapter->MiniportAdapterHandle, &timer, Timer);
  if (status == NDIS_STATUS_SUCCESS) {
    *Allocated = TRUE;
  }
  return status;
}

// Steps from the device description to the started data path; the adapter
// record exists, is filled and has its WdmSwitch.
NDIS_STATUS TAVOMP_InitializeDevice(PADAPTER Adapter,
                                    const TAVOMP_CONFIG_RESULT* Config) {
  PWDM_SWITCH sw = Adapter->WdmSwitch;

  Adapter->bDeviceAttached = TRUE;
  Adapter->RegistrationAttributeFlags =
      NDIS_MINIPORT_ATTRIBUTES_NDIS_WDM |
      NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK;
  NdisInitializeEvent(&Adapter->StartEvent);
  NdisResetEvent(&Adapter->StartEvent);
  sw->WdmGetDeviceInfo(Adapter->WdmHandle, &Adapter->DeviceInfo,
                       TAVOMP_SyncDone, &Adapter->StartEvent);
  NDIS_STATUS status = TAVOMP_SyncResult(Adapter);
  if (!TAVOMP_Ok(status)) {
    return status;
  }

  // Bit 15 is a flag of the device, not part of the count.
  ULONG multicastFigure = Adapter->DeviceInfo.NumberMCFilters & 0x7FFF;
  if (multicastFigure < 32) {
    multicastFigure = 32;
  }
  NdisMoveMemory(Adapter->CurrentAddress, Adapter->DeviceInfo.PermanentAddress,
                 6);
  NdisMoveMemory(Adapter->PermanentAddress,
                 Adapter->DeviceInfo.PermanentAddress, 6);

  status = TAVOMP_GetSupportedOids(Adapter);
  if (!TAVOMP_Ok(status)) {
    return status;
  }

  if (Config->bRegistryAddress) {
    NdisMoveMemory(Adapter->CurrentAddress, Config->RegistryAddress, 6);
  }
  Adapter->MaxMulticastList = multicastFigure;
  if (Config->bMaxMulticastRead &&
      Config->MaxMulticastValue <= multicastFigure) {
    Adapter->MaxMulticastList = Config->MaxMulticastValue;
  }
  Adapter->NumRxBuffers = TAVOMP_NUM_RX_BUFFERS;
  Adapter->MaxLookahead = Adapter->DeviceInfo.MaxFrameSize;
  Adapter->CurrentLookahead = Adapter->DeviceInfo.MaxFrameSize;
  Adapter->RxBufferDataSize = Adapter->DeviceInfo.RxBufferDataSize;
  Adapter->TxBufferDataSize = Adapter->DeviceInfo.TxBufferDataSize;
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_Initialize:  RxBufferDataSize(0x%x)\n",
           Adapter->RxBufferDataSize);
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_Initialize:  TxBufferDataSize(0x%x)\n",
           Adapter->TxBufferDataSize);
  Adapter->SupportedPacketFilters =
      NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST |
      NDIS_PACKET_TYPE_ALL_MULTICAST | NDIS_PACKET_TYPE_BROADCAST |
      NDIS_PACKET_TYPE_PROMISCUOUS;

  Adapter->IndicatedLinkSpeeds =
      TAVO_LINK_SPEEDS(Adapter->ConnectionSpeed, Adapter->ConnectionSpeed);
  Adapter->NotifiedLinkState = Adapter->MediaConnectState;
  Adapter->NotifiedLinkSpeeds =
      TAVO_LINK_SPEEDS(Adapter->ConnectionSpeed, Adapter->ConnectionSpeed);
  Adapter->FilterLinkRecord = TAVO_ReadNotifiedLink(Adapter);

  status = TAVOMP_AllocBuffers(Adapter);
  if (!TAVOMP_Ok(status)) {
    TAVO_LOG(Adapter, TAVO_DBG_FAILURE,
             " TAVOMP_InitializeEx:  AllocBuffers failed\n");
    return status;
  }

  status =
      TAVOMP_AllocateTimer(Adapter, TAVOMP_Reset_BufferPendingTimer,
                           &Adapter->ResetTimer, &Adapter->ResetTimerAllocated);
  if (!TAVOMP_Ok(status)) {
    return status;
  }
  status = TAVOMP_AllocateTimer(Adapter, TAVOMP_Receive_RxPendTimer,
                                &Adapter->RxPendTimer,
                                &Adapter->RxPendTimerAllocated);
  if (!TAVOMP_Ok(status)) {
    return status;
  }

  NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES registration;
  status = TAVOMP_SetAdapterRegistrationAttributes(&registration, Adapter,
                                                   NdisInterfaceInternal);
  if (!TAVOMP_Ok(status)) {
    return status;
  }
  status = TAVOMP_NdisXSetAdapterGeneralAttributes(Adapter);
  if (!TAVOMP_Ok(status)) {
    return status;
  }

  // The open completes through a work item that only a deferred-work pass
  // runs, and the receive timer that normally drives the passes is not
  // running yet: drive them here until the open has reported.
  NdisResetEvent(&Adapter->StartEvent);
  WriteULongRelease(&Adapter->StartStatus, (ULONG)STATUS_PENDING);
  TAVOMP_StartDevice(Adapter, Adapter->bDeviceAttached ? FALSE : TRUE,
                     TAVOMP_SyncDone, &Adapter->StartEvent);
  while (ReadULongAcquire(&Adapter->StartStatus) == (ULONG)STATUS_PENDING) {
    TAVOMP_ProcessDeferredWork(Adapter);
    NdisMSleep(100 * 1000);
  }
  status = (NDIS_STATUS)ReadULongAcquire(&Adapter->StartStatus);
  if (!TAVOMP_Ok(status)) {
    TAVO_LOG(Adapter, TAVO_DBG_FAILURE,
             " TAVOMP_InitializeEx:  StartDevice failed ($%x)\n", status);
    return status;
  }

  NdisResetEvent(&Adapter->StartEvent);
  sw->WdmSetNetworkAddress(Adapter->WdmHandle, Adapter->CurrentAddress,
                           TAVOMP_SyncDone, &Adapter->StartEvent);
  status = TAVOMP_SyncResult(Adapter);
  if (status == STATUS_NOT_IMPLEMENTED && !Config->bRegistryAddress) {
    // The device keeps its own address, which is the one we asked for.
    status = NDIS_STATUS_SUCCESS;
  }
  if (TAVOMP_Ok(status)) {
    // Any success of the lower driver's, informational ones included.
    TAVOMP_StartReads(Adapter);
    TAVOMP_DoNextSend(Adapter, FALSE);
  } else {
    // Nothing was posted yet, but the device is open: close it before the
    // teardown deregisters, as the lower driver requires.
    {
      TAVO_ADAPTER_LOCK(Adapter);
      Adapter->isOpen = FALSE;
    }
    NdisResetEvent(&Adapter->StartEvent);
    sw->WdmClose(Adapter->WdmHandle, 0, TAVOMP_SyncDone, &Adapter->StartEvent);
    (void)TAVOMP_SyncResult(Adapter);
  }
  return status;
}

}  // namespace

// NDIS calls it at PASSIVE_LEVEL only.
PAGED_CODE_SEG NDIS_STATUS TAVOMP_InitializeHandler(
    NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportDriverContext,
    PNDIS_MINIPORT_INIT_PARAMETERS Params) {
  PAGED_CODE();
  // Whatever context NDIS passes, the driver block is the one record.
  return TAVOMP_InitializeEx(MiniportAdapterHandle, MiniportDriverContext,
                             Params, &TAVOMP_DriverBlock);
}

PAGED_CODE_SEG NDIS_STATUS TAVOMP_InitializeEx(
    NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportDriverContext,
    PNDIS_MINIPORT_INIT_PARAMETERS Params, PDRIVER_BLOCK DriverBlock) {
  PAGED_CODE();
  TAVO_LOG_DRIVER("%s: +TAVOMP_InitializeEx : MiniportAdapterHandle 0x%x\n",
                  (ULONG)(ULONG_PTR)MiniportAdapterHandle);
  // Adapters initialise one at a time, driver-wide.
  TAVONDIS_AcquireInitLock(&DriverBlock->InitLock);
  NDIS_STATUS status = TAVOMP_SafeInitialize(
      MiniportAdapterHandle, MiniportDriverContext, Params, DriverBlock);
  TAVONDIS_ReleaseInitLock(&DriverBlock->InitLock);
  TAVO_LOG_DRIVER("%s: -TAVOMP_InitializeEx : MiniportAdapterHandle 0x%x\n",
                  (ULONG)(ULONG_PTR)MiniportAdapterHandle);
  return status;
}

// Resident: it takes the adapter lock.
DECLSPEC_NOINLINE NDIS_STATUS TAVOMP_SafeInitialize(
    NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportDriverContext,
    PNDIS_MINIPORT_INIT_PARAMETERS Params, PDRIVER_BLOCK DriverBlock) {
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  HANDLE sysHandle = NULL;
  HANDLE crInterfaceHandle = NULL;
  PADAPTER adapter = NULL;
  ULONG debugLevel = 0;  // kept for the exit trace, after any teardown
  TAVOMP_CONFIG_RESULT config;
  NdisZeroMemory(&config, sizeof(config));

  TAVO_LOG_DRIVER(
      "%s: +TAVOMP_SafeInitialize: MiniportAdapterHandle(0x%p), "
      "MiniportDriverContext (0x%p), MiniportInitParameters (0x%p).\n",
      MiniportAdapterHandle, MiniportDriverContext, Params);

  NTSTATUS found = crwdm_FindSysHandleByNdisMiniportHandle(
      MiniportAdapterHandle, &sysHandle);
  if (!NT_SUCCESS(found)) {
    TAVO_LOG_DRIVER(
        "%s: TAVOMP_SafeInitialize: FindSysHandleByNdisMiniportHandle fail "
        "$%lx\n",
        found);
    status = NDIS_STATUS_FAILURE;
    sysHandle = NULL;
  }

  if (TAVOMP_Ok(status)) {
    status = crwdm_OpenCrInterfaceHandle(&crInterfaceHandle, sysHandle);
  }

  if (TAVOMP_Ok(status)) {
    CRWDM_REGISTER_REQUEST reg;
    NdisZeroMemory(&reg, sizeof(reg));
    reg.pClientGuid = DriverBlock->pMyGuid;
    reg.SysHandle = sysHandle;
    reg.pCallbacks = DriverBlock->pConfig->pCallbacks;
    reg.RegisterType = 2;
    reg.pfnNewDevice = TAVOMP_NewDevice;
    reg.pfnDeviceRemoved = TAVOMP_DeviceRemoved;
    ULONG result = crwdm_callex(crInterfaceHandle, CRWDM_IOCTL_REGISTER, &reg,
                                sizeof(reg));
    if (result != 0 || reg.Status != 0) {
      TAVO_LOG_DRIVER(
          "%s: TAVOMP_InitializeEx: IOCTL_REGISTER failed, status "
          "%x\n",
          reg.Status);
      // Nothing to deregister for it; QUERYPENDING will find no device.
      sysHandle = NULL;
    }
  }

  if (TAVOMP_Ok(status)) {
    adapter = static_cast<PADAPTER>(TAVONDIS_AllocateZeroedMemory(
        NULL, MiniportAdapterHandle, sizeof(ADAPTER), TAVOMP_MEMORY_TAG));
    if (adapter == NULL) {
      DbgPrint(
          "%s:  TAVOMP_InitializeEx: AllocateMemory for adapter "
          "fail\n",
          TAVOMP_DriverConfig.DriverName);
      status = NDIS_STATUS_FAILURE;
    }
  }

  if (adapter != NULL) {
    adapter->MiniportAdapterHandle = MiniportAdapterHandle;
    adapter->pDriverBlock = DriverBlock;
    adapter->pDriverConfig = DriverBlock->pConfig;
    KeInitializeSpinLock(&adapter->Lock);
    KeInitializeSpinLock(&adapter->DeferredWorkLock);
    KeInitializeSpinLock(&adapter->SendLock);
    KeInitializeSpinLock(&adapter->SendQueueLock);
    KeInitializeSpinLock(&adapter->RxPoolLock);
    KeInitializeSpinLock(&adapter->TxPoolLock);
    NdisInitializeEvent(&adapter->DriverLockEvent);
    NdisInitializeEvent(&adapter->StartEvent);
    NdisInitializeEvent(&adapter->CloseEvent);
    adapter->DriverLockCount = 0;
    // NDIS keeps a new adapter Paused until it restarts it: until then the
    // reads posted here drop what they bring (the restart posts them
    // again) and sends are refused. The receive timer runs from the end of
    // initialization all the same, so OID requests the device answers later
    // are completed before any restart.
    adapter->inPause = TRUE;
    // From here on the adapter owns both handles.
    adapter->SysHandle = sysHandle;
    adapter->CrInterfaceHandle = crInterfaceHandle;

    status = TAVOMP_ReadConfiguration(adapter, &config);
    debugLevel = adapter->DebugLevel;
  }

  if (TAVOMP_Ok(status)) {
    CRWDM_QUERYPENDING_REQUEST query;
    NdisZeroMemory(&query, sizeof(query));
    query.SysHandle = adapter->SysHandle;
    query.ClientContext = adapter;
    // The lower driver answers with TAVOMP_NewDevice before returning.
    if (crwdm_callex(adapter->CrInterfaceHandle, CRWDM_QUERYPENDING, &query,
                     sizeof(query)) != 0) {
      TAVO_LOG(adapter, TAVO_DBG_FAILURE,
               " TAVOMP_InitializeEx:  QUERYPENDING fail\n");
      status = NDIS_STATUS_FAILURE;
    }
  }

  if (TAVOMP_Ok(status)) {
    PWDM_SWITCH sw;
    {
      TAVO_ADAPTER_LOCK(adapter);
      sw = adapter->WdmSwitch;
    }
    if (sw == NULL) {
      TAVO_LOG(adapter, TAVO_DBG_FAILURE,
               " TAVOMP_InitializeEx:  WdmSwitch == NULL\n");
      status = NDIS_STATUS_FAILURE;
    }
  }

  if (TAVOMP_Ok(status)) {
    status = TAVOMP_InitializeDevice(adapter, &config);
  }

  if (!TAVOMP_Ok(status)) {
    if (adapter != NULL) {
      TAVOMP_TeardownAdapter(adapter);
      adapter = NULL;
    } else {
      if (sysHandle != NULL && crInterfaceHandle != NULL) {
        CRWDM_DEREGISTER_REQUEST dereg;
        NdisZeroMemory(&dereg, sizeof(dereg));
        dereg.pClientGuid = DriverBlock->pMyGuid;
        dereg.SysHandle = sysHandle;
        crwdm_callex(crInterfaceHandle, CRWDM_IOCTL_DEREGISTER, &dereg,
                     sizeof(dereg));
      }
      if (crInterfaceHandle != NULL) {
        crwdm_CloseCrInterfaceHandle(crInterfaceHandle);
      }
    }
  } else {
    // The receive timer's passes already read it.
    WriteUCharNoFence(&adapter->ForceDefaultIndication,
                      config.ForceDefaultIndication);
  }

  if (TAVOMP_Ok(status) && adapter->WdmSwitch != NULL) {
    status = adapter->WdmSwitch->WdmControl(adapter->WdmHandle,
                                            WDM_CONTROL_INITIALIZED, NULL, 0,
                                            NULL, 0, NULL, NULL);
    if (TAVOMP_Ok(status)) {
      TAVOMP_SetInitialPacketFilter(adapter);
      // NDIS takes anything but NDIS_STATUS_SUCCESS as a failed
      // initialization and would never halt this running adapter.
      status = NDIS_STATUS_SUCCESS;
    } else {
      // NDIS never halts an adapter whose initialization failed, and this
      // one is open with reads posted and its timer running: release it
      // as halt would before reporting the failure.
      TAVOMP_HaltAdapter(adapter);
      TAVOMP_TeardownAdapter(adapter);
      adapter = NULL;
    }
  }

  if (debugLevel & TAVO_DBG_EXIT) {
    DbgPrint("%s: ", (PCSTR)TAVOMP_LogPrefix);
    DbgPrint("-TAVOMP_InitializeEx ($%x)\n", status);
  }
  return status;
}
