// Load-time frame: registration of the handler set with NDIS, unload, and
// the two handlers that concern no adapter state.
#include "driver/frame/frame.h"
#include "driver/lifecycle/lifecycle.h"
#include "driver/oid/oid.h"
#include "driver/rx/rx.h"
#include "driver/tx/tx.h"

// Called only by DriverEntry: discarded with it.
INIT_CODE_SEG NDIS_STATUS TAVOMP_DriverEntry(PDRIVER_OBJECT DriverObject,
                                             PUNICODE_STRING RegistryPath,
                                             const DRIVER_CONFIG* pConfig,
                                             PDRIVER_BLOCK NewDriver) {
  TAVOMP_DeriveLogPrefix(DriverObject != NULL ? &DriverObject->DriverName
                                              : NULL);

  NewDriver->pMyGuid = pConfig->pMyGuid;

  DbgPrint(
      "%s: +TAVOMP_DriverEntry on Windows Vista or newer OS: "
      "DriverObject(0x%p), RegistryPath(0x%p), pConfig(0x%p), "
      "NewDriver(0x%p).\n",
      pConfig->DriverName, DriverObject, RegistryPath, pConfig, NewDriver);
  DbgPrint("%s:  TAVOMP_DriverEntry: NDIS 6.2: pMyGuid (0x%x) \n",
           pConfig->DriverName, (ULONG)(ULONG_PTR)NewDriver->pMyGuid);
  if (NewDriver->pMyGuid != NULL) {
    const GUID* g = NewDriver->pMyGuid;
    DbgPrint(
        "%s:  TAVOMP_DriverEntry: pMyGuid "
        "{%x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}\n",
        pConfig->DriverName, g->Data1, g->Data2, g->Data3, g->Data4[0],
        g->Data4[1], g->Data4[2], g->Data4[3], g->Data4[4], g->Data4[5],
        g->Data4[6], g->Data4[7]);
  }

  NewDriver->pConfig = pConfig;
  TAVONDIS_InitializeInitLock(&NewDriver->InitLock);
  NewDriver->MediaType = NdisMedium802_3;
  NewDriver->PhysicalMediumType = TAVOMP_PHYSICAL_MEDIUM;
  NewDriver->IfType = IF_TYPE_ETHERNET_CSMACD;

  NDIS_MINIPORT_DRIVER_CHARACTERISTICS chars;
  NdisZeroMemory(&chars, sizeof(chars));
  chars.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS;
  chars.Header.Revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
  chars.Header.Size = NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
  chars.MajorNdisVersion = TAVOMP_NDIS_MAJOR_VERSION;
  chars.MinorNdisVersion = TAVOMP_NDIS_MINOR_VERSION;
  chars.MajorDriverVersion = TAVOMP_DRIVER_MAJOR_VERSION;
  chars.MinorDriverVersion = TAVOMP_DRIVER_MINOR_VERSION;
  chars.Flags = NDIS_WDM_DRIVER;

  chars.SetOptionsHandler = NULL;
  chars.InitializeHandlerEx = pConfig->pfnInitialize;
  chars.HaltHandlerEx = TAVOMP_HaltEx;
  chars.UnloadHandler = TAVOMP_Unload;
  chars.PauseHandler = TAVOMP_Pause;
  chars.RestartHandler = TAVOMP_Restart;
  chars.OidRequestHandler = TAVOMP_NdisOidRequest;
  chars.SendNetBufferListsHandler = TAVOMP_SendBufferListsHandler;
  chars.ReturnNetBufferListsHandler = TAVOMP_ReturnNetBufferLists;
  chars.CancelSendHandler = TAVOMP_CancelSend;
  chars.CheckForHangHandlerEx = TAVOMP_CheckForHangEx;
  chars.ResetHandlerEx = TAVOMP_ResetEx;
  chars.DevicePnPEventNotifyHandler = TAVOMP_DevicePnPEventNotify;
  chars.ShutdownHandlerEx = TAVOMP_ShutdownEx;
  chars.CancelOidRequestHandler = TAVOMP_CancelOidRequest;
  chars.DirectOidRequestHandler = NULL;
  chars.CancelDirectOidRequestHandler = NULL;

  DbgPrint(
      "%s:  TAVOMP_DriverEntry: NDIS Major Version : %d, Minor Version : %d.\n",
      pConfig->DriverName, (int)chars.MajorNdisVersion,
      (int)chars.MinorNdisVersion);

  NDIS_HANDLE handle = NULL;
  NDIS_STATUS status = NdisMRegisterMiniportDriver(
      DriverObject, RegistryPath, (NDIS_HANDLE)NewDriver, &chars, &handle);
  NewDriver->NdisMiniportDriverHandle = handle;

  if (status != NDIS_STATUS_SUCCESS) {
    DbgPrint("%s: DriverEntry: NdisMRegisterMiniportDriver returned ($%x)\n",
             pConfig->DriverName, status);
    // NDIS's own code says why; the system only needs to know it failed.
    status = NDIS_STATUS_FAILURE;
  }

  DbgPrint("%s: -DriverEntry($%x)\n", pConfig->DriverName, status);
  return status;
}

// The system unloads the driver at PASSIVE_LEVEL.
PAGED_CODE_SEG VOID TAVOMP_Unload(PDRIVER_OBJECT DriverObject) {
  PAGED_CODE();
  UNREFERENCED_PARAMETER(DriverObject);
  DbgPrint("+TAVOMP_Unload\n");
  NdisMDeregisterMiniportDriver(TAVOMP_DriverBlock.NdisMiniportDriverHandle);
  DbgPrint("-TAVOMP_Unload\n");
}

// NDIS may call this at high IRQL during a bug check, so code added here must not wait or take the
// adapter's locks.
VOID TAVOMP_ShutdownEx(NDIS_HANDLE MiniportAdapterContext,
                       NDIS_SHUTDOWN_ACTION ShutdownAction) {
  UNREFERENCED_PARAMETER(MiniportAdapterContext);
  UNREFERENCED_PARAMETER(ShutdownAction);
  // The device is left as it is: the lower driver powers it down itself.
  DbgPrint("+TAVOMP_ShutdownEx\n");
  DbgPrint("-TAVOMP_ShutdownEx\n");
}

// TRUE would make NDIS call the reset handler.
BOOLEAN TAVOMP_CheckForHangEx(NDIS_HANDLE MiniportAdapterContext) {
  UNREFERENCED_PARAMETER(MiniportAdapterContext);
  // Resets are driven by the lower driver's reports, never by NDIS's poll.
  return FALSE;
}
