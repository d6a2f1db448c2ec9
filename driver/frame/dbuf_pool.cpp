// DBUF pools: circular doubly linked lists of free DBUFs, taken from the
// head and put at the tail so that the buffers are used in turn.
#include "driver/frame/frame.h"
#include "driver/frame/spinlock.h"

namespace {

// The head changes only under the pool's lock, but an empty pool is seen
// without it (TavoTakeDbuf), so its stores are single atomic steps.
inline VOID SetHead(PDBUF* pHead, PDBUF Dbuf) {
  WritePointerNoFence((PVOID*)pHead, Dbuf);
}

}  // namespace

PDBUF TAVONDIS_TakeDbuf(PDBUF* pHead, PKSPIN_LOCK Lock, PKIRQL pIrql) {
  TavoLockGuard guard(Lock, pIrql);
  PDBUF dbuf = *pHead;
  if (dbuf == NULL) {
    return NULL;
  }
  if (dbuf->Flink == dbuf) {
    SetHead(pHead, NULL);
  } else {
    SetHead(pHead, dbuf->Flink);
    dbuf->Blink->Flink = dbuf->Flink;
    dbuf->Flink->Blink = dbuf->Blink;
  }
  dbuf->Flink = dbuf;
  dbuf->Blink = dbuf;
  return dbuf;
}

VOID TAVONDIS_PutDbuf(PDBUF* pHead, PKSPIN_LOCK Lock, PKIRQL pIrql,
                      PDBUF Dbuf) {
  TavoLockGuard guard(Lock, pIrql);
  PDBUF head = *pHead;
  if (head == NULL) {
    Dbuf->Flink = Dbuf;
    Dbuf->Blink = Dbuf;
    SetHead(pHead, Dbuf);
    return;
  }
  // Before the head is the tail of a circular list.
  Dbuf->Flink = head;
  Dbuf->Blink = head->Blink;
  head->Blink->Flink = Dbuf;
  head->Blink = Dbuf;
}
