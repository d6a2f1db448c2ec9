// Recycling of completed transmit DBUFs, once per deferred-work pass: one
// atomic take of the whole done chain, then the pool lock per DBUF, then one
// restart of the transmit engine for all of them.
#include "driver/notify/notify.h"
#include "driver/tx/tx.h"

VOID TAVOMP_ProcessTxDoneQueue(PADAPTER Adapter) {
  BOOLEAN recycled = FALSE;
  // Back for what completed meanwhile, until an empty head (seen without an
  // exchange) says there is nothing more.
  while (!TavoChainIsEmpty((PVOID*)&Adapter->pTxDoneChain)) {
    PDBUF dbuf =
        (PDBUF)TAVOMP_TakeQeChain(Adapter, (PVOID*)&Adapter->pTxDoneChain);
    if (dbuf == NULL) {
      break;
    }
    // Walk the taken circle in completion order, unlinking as we go.
    for (;;) {
      PDBUF next = dbuf->Flink;
      BOOLEAN last = next == dbuf;
      if (!last) {
        dbuf->Blink->Flink = next;
        next->Blink = dbuf->Blink;
        dbuf->Flink = dbuf;
        dbuf->Blink = dbuf;
      }
      TAVOMP_PutTxDbuf(Adapter, dbuf);
      TAVO_INTERLOCKED_DEC(Adapter, &Adapter->buffersPending);
      recycled = TRUE;
      if (last) {
        break;
      }
      dbuf = next;
    }
  }

  if (recycled) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_ProcessTxDoneQueue: Calling TAVOMP_DoNextSend.");
    TAVOMP_DoNextSend(Adapter, FALSE);
  }
}
