// Tagged memory against the adapter's NDIS handle (the allocators are inline
// in frame.h). Every block is freed with the size it was allocated with, so
// the callers keep the sizes.
#include "driver/frame/frame.h"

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
