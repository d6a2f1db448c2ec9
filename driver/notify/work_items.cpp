// Work items and queue-element chains. A chain is circular and doubly
// linked, named by a head pointer that changes only by atomic exchange (the
// lower driver's WdmExchangeChainHead): a producer swaps the chain out,
// joins its elements while it holds both pieces, and swaps the result back;
// the consumer swaps the whole chain out.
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

// While a producer or the consumer works on a chain, the head holds this
// marker instead of the chain. Without it a producer that swapped the chain
// out would hold other producers' elements while they, finding the head
// empty, queue their next elements ahead of them: each producer's order
// would not survive contention.
PVOID const kChainClaimed = (PVOID)(ULONG_PTR)1;

// Swaps the chain out of its head, leaving the marker. Raised to
// DISPATCH_LEVEL while it is held, so that nothing on this processor can
// preempt the holder and spin on the marker for ever.
PQUEUE_ELEMENT ClaimChain(PADAPTER Adapter, PVOID* ListHead, PKIRQL pOldIrql) {
  KeRaiseIrql(DISPATCH_LEVEL, pOldIrql);
  PQUEUE_ELEMENT chain;
  while ((chain = ExchangeHead(Adapter, ListHead, kChainClaimed)) ==
         kChainClaimed) {
    // Another processor holds it for a few stores; try again.
    YieldProcessor();
  }
  return chain;
}

VOID ReleaseChain(PADAPTER Adapter, PVOID* ListHead, PQUEUE_ELEMENT Chain,
                  KIRQL OldIrql) {
  (void)ExchangeHead(Adapter, ListHead, Chain);
  KeLowerIrql(OldIrql);
}

}  // namespace

VOID TAVOMP_PutQeToChain(PADAPTER Adapter, PVOID* ListHead, PVOID Qe) {
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY,
           "+TAVOMP_PutQeToChain Adapter 0x%p, listHead : 0x%p, pQe : 0x%p\n",
           Adapter, ListHead, Qe);

  PQUEUE_ELEMENT pending = (PQUEUE_ELEMENT)Qe;
  KIRQL oldIrql;
  PQUEUE_ELEMENT existing = ClaimChain(Adapter, ListHead, &oldIrql);
  PQUEUE_ELEMENT first = pending;
  if (existing != NULL) {
    // Join the two circular chains, what was queued first.
    PQUEUE_ELEMENT existingLast = existing->Blink;
    PQUEUE_ELEMENT pendingLast = pending->Blink;
    existingLast->Flink = pending;
    pending->Blink = existingLast;
    existing->Blink = pendingLast;
    pendingLast->Flink = existing;
    first = existing;
  }
  ReleaseChain(Adapter, ListHead, first, oldIrql);

  TAVO_LOG(Adapter, TAVO_DBG_EXIT, "-TAVOMP_PutQeToChain Adapter 0x%p\n",
           Adapter);
}

PVOID TAVOMP_TakeQeChain(PADAPTER Adapter, PVOID* ListHead) {
  // The common case on every pass: nothing queued, nothing to exchange.
  if (TavoChainIsEmpty(ListHead)) {
    return NULL;
  }
  KIRQL oldIrql;
  PQUEUE_ELEMENT chain = ClaimChain(Adapter, ListHead, &oldIrql);
  ReleaseChain(Adapter, ListHead, NULL, oldIrql);
  return chain;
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
