// Queue-element chains. A chain is circular and doubly linked, named by a
// head pointer that changes only by atomic exchange (the lower driver's
// WdmExchangeChainHead): a producer swaps the chain out, joins its elements
// while it holds both pieces, and swaps the result back; the consumer swaps
// the whole chain out. Inline: every sent frame's DBUF goes through one.
#pragma once

#include "driver/frame/frame.h"

// Whether a chain holds nothing, read without taking it (a chain that some
// processor holds claimed reads as not empty).
FORCEINLINE BOOLEAN TavoChainIsEmpty(PVOID* ListHead) {
  return ReadPointerAcquire(ListHead) == NULL;
}

// The common front of every queue element (WORK_ITEM, transmit DBUF).
typedef struct _QUEUE_ELEMENT {
  struct _QUEUE_ELEMENT* Flink;
  struct _QUEUE_ELEMENT* Blink;
} QUEUE_ELEMENT, *PQUEUE_ELEMENT;

static_assert(offsetof(WORK_ITEM, Flink) == offsetof(QUEUE_ELEMENT, Flink) &&
                  offsetof(WORK_ITEM, Blink) == offsetof(QUEUE_ELEMENT, Blink),
              "a WORK_ITEM is a queue element");

FORCEINLINE PQUEUE_ELEMENT TavoExchangeChainHead(PADAPTER Adapter,
                                                 PVOID* ListHead,
                                                 PVOID NewValue) {
  return (PQUEUE_ELEMENT)Adapter->WdmSwitch->WdmExchangeChainHead(
      Adapter->WdmHandle, ListHead, NewValue);
}

// While a producer or the consumer works on a chain, the head holds this
// marker instead of the chain. Without it a producer that swapped the chain
// out would hold other producers' elements while they, finding the head
// empty, queue their next elements ahead of them: each producer's order
// would not survive contention.
PVOID const kTavoChainClaimed = (PVOID)(ULONG_PTR)1;

// Swaps the chain out of its head, leaving the marker. Raised to
// DISPATCH_LEVEL while it is held, so that nothing on this processor can
// preempt the holder and spin on the marker for ever.
FORCEINLINE PQUEUE_ELEMENT TavoClaimChain(PADAPTER Adapter, PVOID* ListHead,
                                          PKIRQL pOldIrql) {
  KeRaiseIrql(DISPATCH_LEVEL, pOldIrql);
  PQUEUE_ELEMENT chain;
  while ((chain = TavoExchangeChainHead(
              Adapter, ListHead, kTavoChainClaimed)) == kTavoChainClaimed) {
    // Another processor holds it for a few stores; try again.
    YieldProcessor();
  }
  return chain;
}

FORCEINLINE VOID TavoReleaseChain(PADAPTER Adapter, PVOID* ListHead,
                                  PQUEUE_ELEMENT Chain, KIRQL OldIrql) {
  (void)TavoExchangeChainHead(Adapter, ListHead, Chain);
  KeLowerIrql(OldIrql);
}

FORCEINLINE VOID TAVOMP_PutQeToChain(PADAPTER Adapter, PVOID* ListHead,
                                     PVOID Qe) {
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY,
           "+TAVOMP_PutQeToChain Adapter 0x%p, listHead : 0x%p, pQe : 0x%p\n",
           Adapter, ListHead, Qe);

  PQUEUE_ELEMENT pending = (PQUEUE_ELEMENT)Qe;
  KIRQL oldIrql;
  PQUEUE_ELEMENT existing = TavoClaimChain(Adapter, ListHead, &oldIrql);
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
  TavoReleaseChain(Adapter, ListHead, first, oldIrql);

  TAVO_LOG(Adapter, TAVO_DBG_EXIT, "-TAVOMP_PutQeToChain Adapter 0x%p\n",
           Adapter);
}

FORCEINLINE PVOID TAVOMP_TakeQeChain(PADAPTER Adapter, PVOID* ListHead) {
  // The common case on every pass: nothing queued, nothing to exchange.
  if (TavoChainIsEmpty(ListHead)) {
    return NULL;
  }
  KIRQL oldIrql;
  PQUEUE_ELEMENT chain = TavoClaimChain(Adapter, ListHead, &oldIrql);
  TavoReleaseChain(Adapter, ListHead, NULL, oldIrql);
  return chain;
}
