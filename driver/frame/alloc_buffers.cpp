// The adapter's frame storage, made once at initialization and freed at
// teardown: the receive NBL pool and the two DBUF pools.
#include "driver/frame/frame.h"

namespace {

// Fills one pool with Count zeroed, self-linked DBUFs of DataSize data bytes.
BOOLEAN FillPool(PADAPTER Adapter, PDBUF* pHead, PKSPIN_LOCK Lock, PKIRQL pIrql,
                 ULONG Count, ULONG DataSize) {
  // A data size whose DBUF would not fit in a ULONG cannot be allocated:
  // DataSize + header would wrap to a tiny block that the lower driver then
  // fills with DataSize bytes.
  if (DataSize == 0 || DataSize > MAXULONG - DBUF_HEADER_SIZE) {
    return FALSE;
  }
  for (ULONG i = 0; i < Count; ++i) {
    PDBUF dbuf = (PDBUF)TAVONDIS_AllocateZeroedMemory(
        NULL, Adapter->MiniportAdapterHandle, DataSize + DBUF_HEADER_SIZE,
        TAVOMP_MEMORY_TAG);
    if (dbuf == NULL) {
      return FALSE;
    }
    dbuf->Flink = dbuf;
    dbuf->Blink = dbuf;
    TAVONDIS_PutDbuf(pHead, Lock, pIrql, dbuf);
  }
  return TRUE;
}

VOID DrainPool(PDBUF* pHead, PKSPIN_LOCK Lock, PKIRQL pIrql, ULONG DataSize) {
  PDBUF dbuf;
  while ((dbuf = TAVONDIS_TakeDbuf(pHead, Lock, pIrql)) != NULL) {
    TAVONDIS_FreeMemory(dbuf, DataSize + DBUF_HEADER_SIZE, TAVOMP_MEMORY_TAG);
  }
}

}  // namespace

NDIS_STATUS TAVOMP_AllocBuffers(PADAPTER Adapter) {
  BOOLEAN failed = FALSE;

  NET_BUFFER_LIST_POOL_PARAMETERS params;
  NdisZeroMemory(&params, sizeof(params));
  params.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  params.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
  params.Header.Size = NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
  params.ProtocolId = 0;  // NDIS_PROTOCOL_ID_DEFAULT
  params.fAllocateNetBuffer = TRUE;
  params.ContextSize = 0;
  params.PoolTag = TAVOMP_CONFIG_TAG(Adapter->pDriverConfig);
  params.DataSize = 0;

  Adapter->NetBufferListPool =
      NdisAllocateNetBufferListPool(Adapter->MiniportAdapterHandle, &params);
  if (Adapter->NetBufferListPool == NULL) {
    failed = TRUE;
  }

  if (!failed && !FillPool(Adapter, &Adapter->RxFreeList, &Adapter->RxPoolLock,
                           &Adapter->RxPoolIrql, Adapter->NumRxBuffers,
                           Adapter->RxBufferDataSize)) {
    failed = TRUE;
  }

  // The transmit pool is made whatever happened above; the caller's failure
  // path frees whatever exists.
  if (!FillPool(Adapter, &Adapter->TxFreeList, &Adapter->TxPoolLock,
                &Adapter->TxPoolIrql, Adapter->NumTxTransportBuffers,
                Adapter->TxBufferDataSize)) {
    failed = TRUE;
  }

  return failed ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS;
}

VOID TAVOMP_FreeBuffers(PADAPTER Adapter) {
  DrainPool(&Adapter->RxFreeList, &Adapter->RxPoolLock, &Adapter->RxPoolIrql,
            Adapter->RxBufferDataSize);
  DrainPool(&Adapter->TxFreeList, &Adapter->TxPoolLock, &Adapter->TxPoolIrql,
            Adapter->TxBufferDataSize);
  if (Adapter->NetBufferListPool != NULL) {
    NdisFreeNetBufferListPool(Adapter->NetBufferListPool);
    Adapter->NetBufferListPool = NULL;
  }
}
