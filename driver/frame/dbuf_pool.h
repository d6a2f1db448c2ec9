// DBUF pools: circular doubly linked lists of free DBUFs, taken from the
// head and put at the tail so that the buffers are used in turn. Inline:
// every frame takes and puts one, and each is a few stores under the lock.
#pragma once

#include "driver/frame/adapter.h"
#include "driver/frame/spinlock.h"

// The head changes only under the pool's lock, but an empty pool is seen
// without it (TavoTakeDbuf), so its stores are single atomic steps.
FORCEINLINE VOID TavoSetPoolHead(PDBUF* pHead, PDBUF Dbuf) {
  WritePointerNoFence((PVOID*)pHead, Dbuf);
}

FORCEINLINE PDBUF TAVONDIS_TakeDbuf(PDBUF* pHead, PKSPIN_LOCK Lock,
                                    PKIRQL pIrql) {
  TavoLockGuard guard(Lock, pIrql);
  PDBUF dbuf = *pHead;
  if (dbuf == NULL) {
    return NULL;
  }
  if (dbuf->Flink == dbuf) {
    TavoSetPoolHead(pHead, NULL);
  } else {
    TavoSetPoolHead(pHead, dbuf->Flink);
    dbuf->Blink->Flink = dbuf->Flink;
    dbuf->Flink->Blink = dbuf->Blink;
  }
  dbuf->Flink = dbuf;
  dbuf->Blink = dbuf;
  return dbuf;
}

FORCEINLINE VOID TAVONDIS_PutDbuf(PDBUF* pHead, PKSPIN_LOCK Lock, PKIRQL pIrql,
                                  PDBUF Dbuf) {
  TavoLockGuard guard(Lock, pIrql);
  PDBUF head = *pHead;
  if (head == NULL) {
    Dbuf->Flink = Dbuf;
    Dbuf->Blink = Dbuf;
    TavoSetPoolHead(pHead, Dbuf);
    return;
  }
  // Before the head is the tail of a circular list.
  Dbuf->Flink = head;
  Dbuf->Blink = head->Blink;
  head->Blink->Flink = Dbuf;
  head->Blink = Dbuf;
}

// An empty pool needs no lock to say so (a put racing with the take is
// simply later than it); the head's stores are single atomic steps.
FORCEINLINE PDBUF TavoTakeDbuf(PDBUF* pHead, PKSPIN_LOCK Lock, PKIRQL pIrql) {
  if (ReadPointerNoFence((PVOID*)pHead) == NULL) {
    return NULL;
  }
  return TAVONDIS_TakeDbuf(pHead, Lock, pIrql);
}
