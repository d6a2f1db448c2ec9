// The NDIS library calls a miniport makes. The driver includes only this
// header (and what it includes).
#pragma once

#include "platform/kernel.h"
#include "platform/ndis_types.h"

#ifdef __cplusplus
extern "C" {
#endif

// Registration
NDIS_STATUS NdisMRegisterMiniportDriver(
    PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
    NDIS_HANDLE MiniportDriverContext,
    PNDIS_MINIPORT_DRIVER_CHARACTERISTICS MiniportDriverCharacteristics,
    PNDIS_HANDLE NdisMiniportDriverHandle);
// Takes back the handle that registration returned through NdisMiniportDriverHandle. The unload
// check expects this to have happened, so a driver still registered then is reported as a breach.
VOID NdisMDeregisterMiniportDriver(NDIS_HANDLE NdisMiniportDriverHandle);
// Header.Type says which member of the attributes union is filled, so registration and general
// attributes go in through separate calls. The model accepts them only while the adapter is
// initializing.
NDIS_STATUS NdisMSetMiniportAttributes(
    NDIS_HANDLE NdisMiniportAdapterHandle,
    PNDIS_MINIPORT_ADAPTER_ATTRIBUTES MiniportAttributes);

// Memory
PVOID NdisAllocateMemoryWithTagPriority(NDIS_HANDLE NdisHandle, UINT Length,
                                        ULONG Tag, EX_POOL_PRIORITY Priority);
// Length must equal the length given at allocation: the model compares it with the block it
// recorded and reports memory.free_size on a mismatch.
VOID NdisFreeMemory(PVOID VirtualAddress, UINT Length, UINT MemoryFlags);

#define NdisZeroMemory(d, n) RtlZeroMemory((d), (n))
// Maps to a plain copy in spite of its name, so source and destination must not overlap.
#define NdisMoveMemory(d, s, n) RtlCopyMemory((d), (s), (n))
// Non-zero means the ranges are equal, the reverse of the memcmp convention.
#define NdisEqualMemory(a, b, n) RtlEqualMemory((a), (b), (n))
// The count comes before the fill value, the reverse of memset; swapped arguments still compile.
#define NdisFillMemory(d, n, v) RtlFillMemory((d), (n), (v))

// Configuration
NDIS_STATUS NdisOpenConfigurationEx(
    PNDIS_CONFIGURATION_OBJECT ConfigObject, PNDIS_HANDLE ConfigurationHandle);
VOID NdisReadConfiguration(PNDIS_STATUS Status,
                           PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                           NDIS_HANDLE ConfigurationHandle,
                           PNDIS_STRING Keyword,
                           NDIS_PARAMETER_TYPE ParameterType);
VOID NdisReadNetworkAddress(PNDIS_STATUS Status, PVOID* NetworkAddress,
                            PUINT NetworkAddressLength,
                            NDIS_HANDLE ConfigurationHandle);
// A handle is closed exactly once, on error paths too. Parameter values read through it belong to
// it, so copy them out before this call.
VOID NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle);

// NET_BUFFER_LISTs and MDLs
NDIS_HANDLE NdisAllocateNetBufferListPool(
    NDIS_HANDLE NdisHandle, PNET_BUFFER_LIST_POOL_PARAMETERS Parameters);
// Lists taken from the pool must be freed first, otherwise the model reports nbl.pool_busy.
VOID NdisFreeNetBufferListPool(NDIS_HANDLE PoolHandle);
PNET_BUFFER_LIST NdisAllocateNetBufferAndNetBufferList(
    NDIS_HANDLE PoolHandle, USHORT ContextSize, USHORT ContextBackFill,
    PMDL MdlChain, ULONG DataOffset, SIZE_T DataLength);
VOID NdisFreeNetBufferList(PNET_BUFFER_LIST NetBufferList);
PMDL NdisAllocateMdl(NDIS_HANDLE NdisHandle, PVOID VirtualAddress,
                     UINT Length);
// Frees the descriptor only; the buffer it describes stays allocated and needs its own free.
VOID NdisFreeMdl(PMDL Mdl);
ULONG NdisQueryNetBufferPhysicalCount(PNET_BUFFER NetBuffer);

// Events
VOID NdisInitializeEvent(PNDIS_EVENT Event);
VOID NdisSetEvent(PNDIS_EVENT Event);
// A finished wait does not clear the event. Without this call before the next use, the next
// NdisWaitEvent returns TRUE at once.
VOID NdisResetEvent(PNDIS_EVENT Event);
// PASSIVE_LEVEL when MsToWait is not 0. Returns TRUE when the event was set.
BOOLEAN NdisWaitEvent(PNDIS_EVENT Event, UINT MsToWait);

// Timers
NDIS_STATUS NdisAllocateTimerObject(
    NDIS_HANDLE NdisHandle, PNDIS_TIMER_CHARACTERISTICS TimerCharacteristics,
    PNDIS_HANDLE pTimerObject);
// DueTime negative: relative, in 100 ns units. Returns TRUE when the timer
// was already waiting.
BOOLEAN NdisSetTimerObject(NDIS_HANDLE TimerObject, LARGE_INTEGER DueTime,
                           LONG MillisecondsPeriod, PVOID FunctionContext);
// Returns TRUE when the timer was waiting and is now cancelled.
BOOLEAN NdisCancelTimerObject(NDIS_HANDLE TimerObject);
// The timer must not be waiting any more: freeing an armed one is timer.freed_armed, so cancel it
// first.
VOID NdisFreeTimerObject(NDIS_HANDLE TimerObject);

// PASSIVE_LEVEL only.
VOID NdisMSleep(ULONG MicrosecondsToSleep);

// Indications and completions
VOID NdisMSendNetBufferListsComplete(NDIS_HANDLE MiniportAdapterHandle,
                                     PNET_BUFFER_LIST NetBufferLists,
                                     ULONG SendCompleteFlags);
// NumberOfNetBufferLists must match the length of the Next chain. With
// NDIS_RECEIVE_FLAGS_RESOURCES the lists are the driver's again when this returns; without it they
// come back through the return handler.
VOID NdisMIndicateReceiveNetBufferLists(NDIS_HANDLE MiniportAdapterHandle,
                                        PNET_BUFFER_LIST NetBufferLists,
                                        NDIS_PORT_NUMBER PortNumber,
                                        ULONG NumberOfNetBufferLists,
                                        ULONG ReceiveFlags);
VOID NdisMIndicateStatusEx(NDIS_HANDLE MiniportAdapterHandle,
                           PNDIS_STATUS_INDICATION StatusIndication);
// For requests the handler answered with NDIS_STATUS_PENDING, once each. After this the issuer may
// reuse or free the record, so fill in the byte counts before calling and do not touch it
// afterwards.
VOID NdisMOidRequestComplete(NDIS_HANDLE MiniportAdapterHandle,
                             PNDIS_OID_REQUEST OidRequest, NDIS_STATUS Status);
VOID NdisMResetComplete(NDIS_HANDLE MiniportAdapterHandle, NDIS_STATUS Status,
                        BOOLEAN AddressingReset);

#ifdef __cplusplus
}
#endif
