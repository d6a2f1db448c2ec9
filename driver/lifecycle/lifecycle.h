// Configuration, initialization, device connection and open, halt and
// teardown, reset, pause, restart and PnP events.
#pragma once

#include "driver/frame/frame.h"

// Initialize entry registered with NDIS: runs TAVOMP_InitializeEx with the
// driver block.
NDIS_STATUS TAVOMP_InitializeHandler(NDIS_HANDLE MiniportAdapterHandle,
                                     NDIS_HANDLE MiniportDriverContext,
                                     PNDIS_MINIPORT_INIT_PARAMETERS Params);
NDIS_STATUS TAVOMP_InitializeEx(NDIS_HANDLE MiniportAdapterHandle,
                                NDIS_HANDLE MiniportDriverContext,
                                PNDIS_MINIPORT_INIT_PARAMETERS Params,
                                PDRIVER_BLOCK DriverBlock);
NDIS_STATUS TAVOMP_SafeInitialize(NDIS_HANDLE MiniportAdapterHandle,
                                  NDIS_HANDLE MiniportDriverContext,
                                  PNDIS_MINIPORT_INIT_PARAMETERS Params,
                                  PDRIVER_BLOCK DriverBlock);
VOID TAVOMP_SyncDone(PADAPTER Adapter, PVOID Context, ULONG Status,
                     UCHAR fIsDeferred);
// Waits for TAVOMP_SyncDone to set Event, in slices of 1000 ms, as long as
// it takes (the lower driver calls every completion routine exactly once).
VOID TAVOMP_WaitSyncEvent(PNDIS_EVENT Event);
NDIS_STATUS TAVOMP_SetAdapterRegistrationAttributes(
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES* Attributes, PADAPTER Adapter,
    NDIS_INTERFACE_TYPE InterfaceType);
NDIS_STATUS TAVOMP_NdisXSetAdapterGeneralAttributes(PADAPTER Adapter);
NDIS_STATUS TAVOMP_SetInitialPacketFilter(PADAPTER Adapter);

// Configuration read during initialization. Values that are stored only on
// success come back through Deferred.
typedef struct _TAVOMP_CONFIG_RESULT {
  UCHAR bRegistryAddress;
  UCHAR RegistryAddress[6];
  UCHAR bMaxMulticastRead;
  ULONG MaxMulticastValue;
  UCHAR ForceDefaultIndication;
} TAVOMP_CONFIG_RESULT;
[[nodiscard]] NDIS_STATUS TAVOMP_ReadConfiguration(
    PADAPTER Adapter, TAVOMP_CONFIG_RESULT* Result);

ULONG TAVOMP_NewDevice(PNEW_DEVICE NewDevice);
ULONG TAVOMP_DeviceRemoved(PADAPTER* AdapterLocation);
NTSTATUS TAVOMP_StartDevice(PADAPTER Adapter, UCHAR OpenOption,
                            WDM_COMPLETION_ROUTINE Done, PVOID Context);
VOID TAVOMP_StartDevice_OpenDone(PADAPTER Adapter, PVOID Context, ULONG Status,
                                 UCHAR fIsDeferred);
VOID TAVOMP_StartDevice_Complete(PADAPTER Adapter, PWORK_ITEM Item,
                                 PVOID Context);

VOID TAVOMP_HaltEx(NDIS_HANDLE MiniportAdapterContext,
                   NDIS_HALT_ACTION HaltAction);
// Everything halt does before the teardown: stop the timer, wait for the
// driver lock, give back queued sends, abort the lower driver's transfers,
// wait for buffers and OIDs, close the device. Also releases an adapter
// whose initialization failed after the device was opened.
VOID TAVOMP_HaltAdapter(PADAPTER Adapter);
VOID TAVOMP_TeardownAdapter(PADAPTER Adapter);

NDIS_STATUS TAVOMP_ResetEx(NDIS_HANDLE MiniportAdapterContext,
                           PBOOLEAN AddressingReset);
VOID TAVOMP_Reset_BufferPendingTimer(PVOID SystemSpecific1,
                                     PVOID FunctionContext,
                                     PVOID SystemSpecific2,
                                     PVOID SystemSpecific3);
VOID TAVOMP_Reset_CloseDone(PADAPTER Adapter, PVOID Context, ULONG Status,
                            UCHAR fIsDeferred);
VOID TAVOMP_Reset_CloseComplete(PADAPTER Adapter, PWORK_ITEM Item,
                                PVOID Context);
VOID TAVOMP_Reset_StartDeviceDone(PADAPTER Adapter, PVOID Context, ULONG Status,
                                  UCHAR fIsDeferred);

// Longest time pause waits for sends out in the lower driver, and the
// interval between its deferred-work passes.
#define TAVOMP_PAUSE_SEND_DRAIN_MS 5000u
#define TAVOMP_PAUSE_SEND_POLL_MS 10u
// The period of pause's wait for the read completions being processed.
#define TAVOMP_PAUSE_RX_WAIT_MS 500u

NDIS_STATUS TAVOMP_Pause(NDIS_HANDLE MiniportAdapterContext,
                         PNDIS_MINIPORT_PAUSE_PARAMETERS PauseParameters);
NDIS_STATUS TAVOMP_Restart(NDIS_HANDLE MiniportAdapterContext,
                           PNDIS_MINIPORT_RESTART_PARAMETERS RestartParameters);
VOID TAVOMP_DevicePnPEventNotify(NDIS_HANDLE MiniportAdapterContext,
                                 PNET_DEVICE_PNP_EVENT NetDevicePnPEvent);
