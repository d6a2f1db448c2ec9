// Work items and queue-element chains. A chain is circular and doubly
// linked, named by a head pointer that changes only by one atomic exchange
// (the lower driver's WdmExchangeChainHead), so producers on any processor
// need no lock: each swaps the chain out, joins its elements while it holds
// both pieces privately, and swaps the result back.
#include "driver/notify/notify.h"

namespace {

// The common front of every queue element (WORK_ITEM, transmit DBUF).
typedef struct _QUEUE_ELEMENT {
  struct _QUEUE_ELEMENT* Flink;
  struct _QUEUE_ELEMENT* Blink;
} QUEUE_ELEMENT, *PQUEUE_ELEMENT;

static_assert(offsetof(WORK_ITEM, Flink) == offsetof(QUEUE_ELEMENT, Flink) &&
                  offsetof(WORK_ITEM, Blink) == offsetof(QUEUE_ELEMENT, Blink),
              "a WORK_ITEM is a queue element");

inline PQUEUE_ELEMENT ExchangeHead(PADAPTER Adapter, PVOID* ListHead,
                                   PVOID NewValue) {
  return (PQUEUE_ELEMENT)Adapter->WdmSwitch->WdmExchangeChainHead(
      Adapter->WdmHandle, ListHead, NewValue);
}

}  // namespace

VOID TAVOMP_PutQeToChain(PADAPTER Adapter, PVOID* ListHead, PVOID Qe) {
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY,
           "+TAVOMP_PutQeToChain Adapter 0x%p, listHead : 0x%p, pQe : 0x%p\n",
           Adapter, ListHead, Qe);

  PQUEUE_ELEMENT pending = (PQUEUE_ELEMENT)Qe;
  BOOLEAN placed = FALSE;
  while (pending != NULL) {
    PQUEUE_ELEMENT existing = ExchangeHead(Adapter, ListHead, NULL);
    if (existing == NULL) {
      // Normally NULL comes back; anything else is a chain another producer
      // put in between our two exchanges, which we now have to put back.
      pending = ExchangeHead(Adapter, ListHead, pending);
      placed = TRUE;
    } else {
      PQUEUE_ELEMENT existingLast = existing->Blink;
      PQUEUE_ELEMENT pendingLast = pending->Blink;
      existingLast->Flink = pending;
      pending->Blink = existingLast;
      existing->Blink = pendingLast;
      pendingLast->Flink = existing;
      // A chain that got in ahead of ours was queued earlier: it goes first.
      PQUEUE_ELEMENT first = placed ? pending : existing;
      pending = ExchangeHead(Adapter, ListHead, first);
      placed = FALSE;
    }
  }

  TAVO_LOG(Adapter, TAVO_DBG_EXIT, "-TAVOMP_PutQeToChain Adapter 0x%p\n",
           Adapter);
}

PVOID TAVOMP_TakeQeChain(PADAPTER Adapter, PVOID* ListHead) {
  return ExchangeHead(Adapter, ListHead, NULL);
}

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
