// Driver entry, memory, DBUF pools, the driver lock and the initialization
// lock.
#pragma once

#include "driver/frame/dbuf_pool.h"
#include "driver/frame/log.h"

extern "C" NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject,
                                PUNICODE_STRING RegistryPath);

NDIS_STATUS TAVOMP_DriverEntry(PDRIVER_OBJECT DriverObject,
                               PUNICODE_STRING RegistryPath,
                               const DRIVER_CONFIG* pConfig,
                               PDRIVER_BLOCK NewDriver);
// Fills TAVOMP_LogPrefix from the driver object's name.
VOID TAVOMP_DeriveLogPrefix(const UNICODE_STRING* DriverName);
VOID TAVOMP_Unload(PDRIVER_OBJECT DriverObject);
VOID TAVOMP_ShutdownEx(NDIS_HANDLE MiniportAdapterContext,
                       NDIS_SHUTDOWN_ACTION ShutdownAction);
BOOLEAN TAVOMP_CheckForHangEx(NDIS_HANDLE MiniportAdapterContext);

// Memory: every block against the adapter's handle, tag "Tndi",
// NormalPoolPriority; freed with its size.
// Inlined into every caller so that each allocation keeps its own call
// site, which lets a test fail exactly one allocation of the driver.
[[nodiscard]] FORCEINLINE PVOID
TAVONDIS_AllocateMemory(PNDIS_STATUS Status, NDIS_HANDLE MiniportAdapterHandle,
                        ULONG Size, ULONG Tag) {
  UNREFERENCED_PARAMETER(Tag);  // every block carries the driver's own tag
  PVOID block = NdisAllocateMemoryWithTagPriority(
      MiniportAdapterHandle, Size, TAVOMP_MEMORY_TAG, NormalPoolPriority);
  if (Status != NULL) {
    *Status = (block != NULL) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
  }
  return block;
}
[[nodiscard]] FORCEINLINE PVOID TAVONDIS_AllocateZeroedMemory(
    PNDIS_STATUS Status, NDIS_HANDLE MiniportAdapterHandle, ULONG Size,
    ULONG Tag) {
  PVOID block =
      TAVONDIS_AllocateMemory(Status, MiniportAdapterHandle, Size, Tag);
  if (block != NULL) {
    NdisZeroMemory(block, Size);
  }
  return block;
}
VOID TAVONDIS_FreeMemory(PVOID Block, ULONG Size, ULONG Tag);
VOID TAVONDIS_FreeAndClear(PVOID* pBlock, ULONG Size, ULONG Tag);

// Convenience forms for the adapter's two pools.
#define TAVOMP_TakeTxDbuf(a) \
  TavoTakeDbuf(&(a)->TxFreeList, &(a)->TxPoolLock, &(a)->TxPoolIrql)
#define TAVOMP_PutTxDbuf(a, d) \
  TAVONDIS_PutDbuf(&(a)->TxFreeList, &(a)->TxPoolLock, &(a)->TxPoolIrql, (d))
#define TAVOMP_TakeRxDbuf(a) \
  TavoTakeDbuf(&(a)->RxFreeList, &(a)->RxPoolLock, &(a)->RxPoolIrql)
#define TAVOMP_PutRxDbuf(a, d) \
  TAVONDIS_PutDbuf(&(a)->RxFreeList, &(a)->RxPoolLock, &(a)->RxPoolIrql, (d))

[[nodiscard]] NDIS_STATUS TAVOMP_AllocBuffers(PADAPTER Adapter);
// Frees both pools' DBUFs and the NBL pool (teardown).
VOID TAVOMP_FreeBuffers(PADAPTER Adapter);

[[nodiscard]] NDIS_STATUS TAVOMP_IncrementDriverLock(PADAPTER Adapter);
VOID TAVOMP_DecrementDriverLock(PADAPTER Adapter);

VOID TAVONDIS_InitializeInitLock(PINIT_LOCK Lock);
VOID TAVONDIS_AcquireInitLock(PINIT_LOCK Lock);
VOID TAVONDIS_ReleaseInitLock(PINIT_LOCK Lock);
