// Statistics queries: the lower driver counts, this driver asks it and
// turns the answer into what NDIS expects.
#include "driver/frame/spinlock.h"
#include "driver/oid/oid_internal.h"

// Records the request in the adapter's single query context, then asks the transport for one
// counter or for the whole block. The completion routine fills NDIS's buffer and queues
// TAVOMP_QueryInformation_IndicateComplete, which finishes the request. Pending therefore means
// that the answer comes later, or that NDIS already has the request back after a cancel.
NDIS_STATUS TAVOMP_QueryStatistics(PADAPTER Adapter,
                                   PNDIS_OID_REQUEST OidRequest) {
  auto& Query = OidRequest->DATA.QUERY_INFORMATION;
  POID_QUERY_CONTEXT Context = &Adapter->QueryOidContext;
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_QueryStatistics: OID_GEN_STATISTICS (%x),\n", Query.Oid);

  // Checked before the claim, so a refusal leaves the context and the pending count as they were.
  // Unlike the sets, a query is not turned away for inReset.
  if (Adapter->WdmConnectionHandle == NULL || !Adapter->isOpen) {
    TAVO_LOG(Adapter, TAVO_DBG_EXIT,
             "-TAVOMP_QueryStatistics: Device is not open or has been "
             "removed.  Returning NDIS_STATUS_NOT_ACCEPTED!\n");
    return NDIS_STATUS_NOT_ACCEPTED;
  }

  // The context is written only once it is this request's.
  if (!TAVOMP_OidClaimContext(Adapter, OidRequest)) {
    return NDIS_STATUS_PENDING;
  }
  // These are pointers into the request and its buffer, not copies. They may be followed only
  // while the request is still pending, which the completion routines check under the adapter
  // lock.
  Context->pOidRequest = OidRequest;
  Context->InformationBuffer = Query.InformationBuffer;
  Context->InformationBufferLength = Query.InformationBufferLength;
  Context->pBytesWritten = &Query.BytesWritten;
  Context->pBytesNeeded = &Query.BytesNeeded;

  // Must come before the transport call: the completion routine may run before that call returns,
  // and it needs both the filled context and ForwardSeq to recognise its request.
  ULONG Count =
      TAVOMP_OidForwardBegin(Adapter, OidRequest, &Context->ForwardSeq);
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_QueryStatistics: Incremented OidsPending to (0x%x).\n",
           Count);

  NTSTATUS Status;
  if (Query.Oid == OID_GEN_STATISTICS) {
    Status = TAVOMP_Xport_GetAllStatistics(
        Adapter, TAVOMP_QueryInformation_GetAllStatisticsDone, Context);
  } else {
    Status = TAVOMP_Xport_GetStatistic(
        Adapter, Query.Oid, TAVOMP_QueryInformation_GetStatisticsDone, Context);
  }
  if (Status != STATUS_PENDING) {
    // Both transport calls end in their completion routine today; a call
    // that did not pend would owe no answer and run no work function.
    BOOLEAN Cancelled;
    // Takes back the count added above and tells whether a cancel got in first. The context is
    // released only after this, since ForwardSeq is read from it.
    Count = TAVOMP_OidForwardAbandon(Adapter, Context->ForwardSeq, &Cancelled);
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_QueryStatistics: Decremented OidsPending to (0x%x).\n",
             Count);
    TAVOMP_OidContextDone(Adapter, &Context->AnswerOwed);
    if (Cancelled) {
      Status = NDIS_STATUS_PENDING;  // NDIS has it back, aborted
    }
  }
  return Status;
}

namespace {

// The counter block as NDIS_STATISTICS_INFO. The sums wrap in 32 bits, as
// the device's counters do, and are widened afterwards.
VOID BuildStatisticsInfo(const WDM_STATISTICS* Statistics,
                         NDIS_STATISTICS_INFO* Info) {
  const ULONG* c = Statistics->Counter;
  // Fields not set below reach NDIS as zero instead of leftover stack bytes.
  NdisZeroMemory(Info, sizeof(*Info));
  Info->Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  Info->Header.Revision = NDIS_STATISTICS_INFO_REVISION_1;
  // The same revision 1 size is used by the completion routine for its length check and its copy,
  // so the three must change together.
  Info->Header.Size = NDIS_SIZEOF_STATISTICS_INFO_REVISION_1;
  Info->SupportedStatistics = TAVOMP_STATISTICS_INFO_SUPPORTED;
  // Errors count as discards too: c[0] = 3 and c[1] = 2 give 5 discards and 2 errors.
  Info->ifInDiscards = (ULONG)(c[0] + c[1]);
  Info->ifInErrors = c[1];
  // The total can fall below its parts once it wraps: 0xFFFFFFF0 + 0x20 + 0 gives 0x10, while
  // ifHCInUcastOctets still shows 0xFFFFFFF0.
  Info->ifHCInOctets = (ULONG)(c[12] + c[13] + c[14]);
  Info->ifHCInUcastPkts = c[3];
  Info->ifHCInMulticastPkts = c[4];
  Info->ifHCInBroadcastPkts = c[5];
  Info->ifHCOutOctets = (ULONG)(c[15] + c[16] + c[17]);
  Info->ifHCOutUcastPkts = c[7];
  Info->ifHCOutMulticastPkts = c[8];
  Info->ifHCOutBroadcastPkts = c[9];
  Info->ifOutErrors = c[10];
  // No device counter feeds this field, so it is reported as zero.
  Info->ifOutDiscards = 0;
  Info->ifHCInUcastOctets = c[12];
  Info->ifHCInMulticastOctets = c[13];
  Info->ifHCInBroadcastOctets = c[14];
  Info->ifHCOutUcastOctets = c[15];
  Info->ifHCOutMulticastOctets = c[16];
  Info->ifHCOutBroadcastOctets = c[17];
}

}  // namespace

// Builds the block in a local first, so the lock is needed only for the checked copy into NDIS's
// buffer. Whether the device failed, the buffer was short or the request was cancelled, the work
// item is still queued, because the pending count and the context have to be settled.
VOID TAVOMP_QueryInformation_GetAllStatisticsDone(PADAPTER Adapter,
                                                  ULONG Status,
                                                  PWDM_STATISTICS Statistics,
                                                  PVOID Context,
                                                  UCHAR fIsDeferred) {
  UNREFERENCED_PARAMETER(fIsDeferred);
  POID_QUERY_CONTEXT QueryContext = static_cast<POID_QUERY_CONTEXT>(Context);
  NDIS_STATUS NdisStatus = (NDIS_STATUS)Status;
  BOOLEAN Written = FALSE;
  NDIS_STATISTICS_INFO Info;

  if (NdisStatus == NDIS_STATUS_SUCCESS) {
    BuildStatisticsInfo(Statistics, &Info);
    // Read from the context, not from the request, which may be NDIS's again by now.
    const BOOLEAN Short = QueryContext->InformationBufferLength <
                          NDIS_SIZEOF_STATISTICS_INFO_REVISION_1;
    if (Short) {
      NdisStatus = NDIS_STATUS_INVALID_LENGTH;
    }
    // After a cancel the request and its buffer are NDIS's again: only the
    // bookkeeping goes on.
    TAVO_ADAPTER_LOCK(Adapter);
    // The check and the writes share one hold of the lock; released in between, a cancel could
    // hand the buffer back before the copy.
    if (TAVOMP_OidIsStillPending(Adapter, QueryContext->ForwardSeq)) {
      if (Short) {
        *QueryContext->pBytesNeeded = NDIS_SIZEOF_STATISTICS_INFO_REVISION_1;
      } else {
        NdisZeroMemory(QueryContext->InformationBuffer,
                       NDIS_SIZEOF_STATISTICS_INFO_REVISION_1);
        NdisMoveMemory(QueryContext->InformationBuffer, &Info,
                       NDIS_SIZEOF_STATISTICS_INFO_REVISION_1);
        *QueryContext->pBytesWritten = NDIS_SIZEOF_STATISTICS_INFO_REVISION_1;
        Written = TRUE;
      }
    }
  }

  // Runs after the lock's scope has ended and reads the local copy, never NDIS's buffer. Written
  // also guarantees that Info was filled.
  if (Written) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO, " ifInDiscards = %llu\n",
             (unsigned long long)Info.ifInDiscards);
    TAVO_LOG(Adapter, TAVO_DBG_INFO, " ifInErrors = %llu\n",
             (unsigned long long)Info.ifInErrors);
    TAVO_LOG(Adapter, TAVO_DBG_INFO, " ifHCInOctets = %llu\n",
             (unsigned long long)Info.ifHCInOctets);
    TAVO_LOG(Adapter, TAVO_DBG_INFO, " ifHCInUcastPkts = %llu\n",
             (unsigned long long)Info.ifHCInUcastPkts);
    TAVO_LOG(Adapter, TAVO_DBG_INFO, " ifHCInMulticastPkts = %llu\n",
             (unsigned long long)Info.ifHCInMulticastPkts);
    TAVO_LOG(Adapter, TAVO_DBG_INFO, " ifHCInBroadcastPkts = %llu\n",
             (unsigned long long)Info.ifHCInBroadcastPkts);
    TAVO_LOG(Adapter, TAVO_DBG_INFO, " ifHCOutOctets = %llu\n",
             (unsigned long long)Info.ifHCOutOctets);
    TAVO_LOG(Adapter, TAVO_DBG_INFO, " ifHCOutUcastPkts = %llu\n",
             (unsigned long long)Info.ifHCOutUcastPkts);
    TAVO_LOG(Adapter, TAVO_DBG_INFO, " ifHCOutMulticastPkts = %llu\n",
             (unsigned long long)Info.ifHCOutMulticastPkts);
    TAVO_LOG(Adapter, TAVO_DBG_INFO, " ifHCOutBroadcastPkts = %llu\n",
             (unsigned long long)Info.ifHCOutBroadcastPkts);
    TAVO_LOG(Adapter, TAVO_DBG_INFO, " ifOutErrors = %llu\n",
             (unsigned long long)Info.ifOutErrors);
    TAVO_LOG(Adapter, TAVO_DBG_INFO, " ifOutDiscards = %llu\n",
             (unsigned long long)Info.ifOutDiscards);
    TAVO_LOG(Adapter, TAVO_DBG_INFO, " ifHCInUcastOctets = %llu\n",
             (unsigned long long)Info.ifHCInUcastOctets);
    TAVO_LOG(Adapter, TAVO_DBG_INFO, " ifHCInMulticastOctets = %llu\n",
             (unsigned long long)Info.ifHCInMulticastOctets);
    TAVO_LOG(Adapter, TAVO_DBG_INFO, " ifHCInBroadcastOctets = %llu\n",
             (unsigned long long)Info.ifHCInBroadcastOctets);
    TAVO_LOG(Adapter, TAVO_DBG_INFO, " ifHCOutUcastOctets = %llu\n",
             (unsigned long long)Info.ifHCOutUcastOctets);
    TAVO_LOG(Adapter, TAVO_DBG_INFO, " ifHCOutMulticastOctets = %llu\n",
             (unsigned long long)Info.ifHCOutMulticastOctets);
    TAVO_LOG(Adapter, TAVO_DBG_INFO, " ifHCOutBroadcastOctets = %llu\n",
             (unsigned long long)Info.ifHCOutBroadcastOctets);
  }

  // Stored before queueing, since the work function reads it and may run at once.
  QueryContext->Status = (ULONG)NdisStatus;
  TAVONDIS_QueueWorkItem(Adapter, &QueryContext->WorkItem,
                         TAVOMP_QueryInformation_IndicateComplete,
                         QueryContext);
}

// Delivers one 32-bit counter in a form chosen by the buffer length: below 4 a partial copy with
// an error, exactly 8 a widened value, otherwise 4 bytes. A failed status writes nothing to the
// request.
VOID TAVOMP_QueryInformation_GetStatisticsDone(PADAPTER Adapter, ULONG Status,
                                               ULONG Value, PVOID Context,
                                               UCHAR fIsDeferred) {
  UNREFERENCED_PARAMETER(fIsDeferred);
  POID_QUERY_CONTEXT QueryContext = static_cast<POID_QUERY_CONTEXT>(Context);
  NDIS_STATUS NdisStatus = (NDIS_STATUS)Status;
  ULONG Length = QueryContext->InformationBufferLength;
  BOOLEAN Wide = FALSE;

  if (NdisStatus == NDIS_STATUS_SUCCESS) {
    // Set outside the pending check, so the stored status does not depend on a cancel.
    if (Length < sizeof(ULONG)) {
      NdisStatus = NDIS_STATUS_INVALID_LENGTH;
    }
    TAVO_ADAPTER_LOCK(Adapter);
    if (TAVOMP_OidIsStillPending(Adapter, QueryContext->ForwardSeq)) {
      // With Length 2 and Value 0x12345678, the buffer gets 78 56, BytesWritten is 2 and
      // BytesNeeded is 4.
      if (Length < sizeof(ULONG)) {
        // As much of the counter as fits, low bytes first.
        *QueryContext->pBytesNeeded = sizeof(ULONG);
        if (Length != 0) {
          NdisMoveMemory(QueryContext->InformationBuffer, &Value, Length);
        }
        *QueryContext->pBytesWritten = Length;
      } else if (Length == sizeof(ULONG64)) {
        // Widened first so that the upper four bytes are zero; copying 8 bytes straight from Value
        // would read past it.
        ULONG64 Value64 = Value;
        NdisMoveMemory(QueryContext->InformationBuffer, &Value64,
                       sizeof(Value64));
        *QueryContext->pBytesWritten = sizeof(ULONG64);
        Wide = TRUE;
      } else {
        // Lengths such as 4, 6 or 16 all end here: four bytes are written and the rest of the
        // buffer is left as it was.
        NdisMoveMemory(QueryContext->InformationBuffer, &Value, sizeof(Value));
        *QueryContext->pBytesWritten = sizeof(ULONG);
      }
    }
  }
  // The flag carries the choice out of the locked block so that logging happens after the lock is
  // released.
  if (Wide) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_QueryInformation_GetStatisticsDone: Returning "
             "MoveValue64(0x%x).\n",
             Value);
  }

  QueryContext->Status = (ULONG)NdisStatus;
  TAVONDIS_QueueWorkItem(Adapter, &QueryContext->WorkItem,
                         TAVOMP_QueryInformation_IndicateComplete,
                         QueryContext);
}

// Last step of both kinds of query, run from the work item embedded in the context.
VOID TAVOMP_QueryInformation_IndicateComplete(PADAPTER Adapter,
                                              PWORK_ITEM WorkItem,
                                              PVOID Context) {
  UNREFERENCED_PARAMETER(WorkItem);
  POID_QUERY_CONTEXT QueryContext = static_cast<POID_QUERY_CONTEXT>(Context);
  // ForwardSeq names the request this answer belongs to, so one cancelled meanwhile is not
  // completed a second time. NULL is passed because, unlike the set path, nothing here depends on
  // whether NDIS was told.
  ULONG Count = TAVOMP_OidForwardFinish(Adapter, QueryContext->ForwardSeq,
                                        (NDIS_STATUS)QueryContext->Status, NULL,
                                        &QueryContext->AnswerOwed);
  TAVO_LOG(Adapter, TAVO_DBG_EXIT,
           "-TAVOMP_QueryInformation_IndicateComplete: Exit. Decremented "
           "OidsPending to (0x%x).\n",
           Count);
}
