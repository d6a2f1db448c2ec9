// Work items: queued on their chain (driver/notify/chain.h) and run by the
// deferred-work pass.
#include "driver/notify/notify.h"

VOID TAVONDIS_QueueWorkItem(PADAPTER Adapter, PWORK_ITEM WorkItem,
                            WORK_FUNCTION WorkFunction, PVOID WorkContext) {
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY,
           "+TAVONDIS_QueueWorkItem Adapter 0x%p, pWorkItem : 0x%p, "
           "pWorkFunction : 0x%p, pWorkContext : 0x%p\n",
           Adapter, WorkItem, (PVOID)WorkFunction, WorkContext);
  WorkItem->pWorkFunction = WorkFunction;
  WorkItem->pWorkContext = WorkContext;
  WorkItem->Flink = WorkItem;
  WorkItem->Blink = WorkItem;
  TAVOMP_PutQeToChain(Adapter, (PVOID*)&Adapter->WorkItemChain, WorkItem);
  TAVO_LOG(Adapter, TAVO_DBG_EXIT,
           "-TAVONDIS_QueueWorkItem Adapter 0x%p, pWorkItem : 0x%p, "
           "pWorkFunction : 0x%p, pWorkContext : 0x%p\n",
           Adapter, WorkItem, (PVOID)WorkFunction, WorkContext);
}

VOID TAVOMP_RunWorkItems(PADAPTER Adapter) {
  PWORK_ITEM first;
  while ((first = (PWORK_ITEM)TAVOMP_TakeQeChain(
              Adapter, (PVOID*)&Adapter->WorkItemChain)) != NULL) {
    PWORK_ITEM item = first;
    do {
      // Read the link first: the function may free or re-queue its item.
      PWORK_ITEM next = item->Flink;
      item->pWorkFunction(Adapter, item, item->pWorkContext);
      item = next;
    } while (item != first);
  }
}
