// Tagged memory against the adapter's NDIS handle. Every block is freed with
// the size it was allocated with, so the callers keep the sizes.
#include "driver/frame/frame.h"

PVOID TAVONDIS_AllocateMemory(PNDIS_STATUS Status,
                              NDIS_HANDLE MiniportAdapterHandle, ULONG Size,
                              ULONG Tag) {
  UNREFERENCED_PARAMETER(Tag);  // every block carries the driver's own tag
  PVOID block = NdisAllocateMemoryWithTagPriority(
      MiniportAdapterHandle, Size, TAVOMP_MEMORY_TAG, NormalPoolPriority);
  if (Status != NULL) {
    *Status = (block != NULL) ? NDIS_STATUS_SUCCESS : NDIS_STATUS_FAILURE;
  }
  return block;
}

PVOID TAVONDIS_AllocateZeroedMemory(PNDIS_STATUS Status,
                                    NDIS_HANDLE MiniportAdapterHandle,
                                    ULONG Size, ULONG Tag) {
  PVOID block =
      TAVONDIS_AllocateMemory(Status, MiniportAdapterHandle, Size, Tag);
  if (block != NULL) {
    NdisZeroMemory(block, Size);
  }
  return block;
}

VOID TAVONDIS_FreeMemory(PVOID Block, ULONG Size, ULONG Tag) {
  UNREFERENCED_PARAMETER(Tag);
  if (Block != NULL) {
    NdisFreeMemory(Block, Size, 0);
  }
}

VOID TAVONDIS_FreeAndClear(PVOID* pBlock, ULONG Size, ULONG Tag) {
  if (*pBlock != NULL) {
    TAVONDIS_FreeMemory(*pBlock, Size, Tag);
    *pBlock = NULL;
  }
}
