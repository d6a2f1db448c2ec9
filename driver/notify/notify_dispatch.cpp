// The lower driver's notify callback: records link state and speeds, reacts
// to PnP and power events, tracks selective suspend, and completes sent
// NET_BUFFER_LISTs. NDIS hears of link changes only from the next
// deferred-work pass.
#include "driver/frame/spinlock.h"
#include "driver/notify/notify.h"
#include "driver/rx/rx.h"
#include "driver/tx/tx.h"

namespace {

const char kUnimplemented[] = " TAVOMP_MportNotify:  unimplemented code %x\n";

// Both speeds change in one store so that the link-state reader never sees
// one old and one new value.
inline VOID StoreNotifiedSpeeds(PADAPTER Adapter, ULONG RxSpeed,
                                ULONG TxSpeed) {
  WriteULong64NoFence(&Adapter->NotifiedLinkSpeeds,
                      TAVO_LINK_SPEEDS(RxSpeed, TxSpeed));
}

VOID NotifySpeed(PADAPTER Adapter, ULONG ulArg, PVOID pArg) {
  TAVO_LOG(Adapter, TAVO_DBG_INFO, " TAVOMP_MportNotify: MPORT_NOTIFY_SPEED\n");
  if (pArg == NULL) {
    return;
  }
  ULONG speeds[2];
  if (ulArg == sizeof(speeds)) {
    NdisMoveMemory(speeds, pArg, sizeof(speeds));
  } else if ((ulArg & 0xFFFF) == 0x0800) {
    // Some firmware reports the length, and the speeds, big-endian.
    NdisMoveMemory(speeds, pArg, sizeof(speeds));
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_MportNotify: byte swapped notification!\n");
    speeds[0] = RtlUlongByteSwap(speeds[0]);
    speeds[1] = RtlUlongByteSwap(speeds[1]);
  } else {
    return;
  }
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_MportNotify: set speeds to up/%lu down/%lu\n", speeds[0],
           speeds[1]);
  StoreNotifiedSpeeds(Adapter, speeds[0], speeds[1]);
}

// Walks the records of a send completion. Each record names one NET_BUFFER;
// its list goes back to NDIS when its last NET_BUFFER is done. The records
// themselves come back later through the write completion.
VOID NotifySendComplete(PADAPTER Adapter, USHORT wArg, ULONG ulArg,
                        PVOID pArg) {
  PPACKET_INFO rec = (PPACKET_INFO)pArg;
  for (ULONG i = 0; i < wArg; ++i) {
    if (rec != NULL && rec->pNdisPacket != NULL) {
      PNET_BUFFER_LIST nbl = TAVO_NB_OWNER(rec->pNdisPacket);
      if ((LONG)ulArg < 0) {
        // The first failure stays: a NET_BUFFER that went out later does
        // not make the list sent. Until the list goes back its Status is
        // the miniport's, and holds that failure.
        InterlockedCompareExchange(&NET_BUFFER_LIST_STATUS(nbl), (LONG)ulArg,
                                   NDIS_STATUS_SUCCESS);
      }
      // Completions of one list may arrive on several processors at once.
      LONG left = TavoNblOutstandingDecrement(nbl);
      if (left == 0) {
        LONG failure = InterlockedCompareExchange(&NET_BUFFER_LIST_STATUS(nbl),
                                                  NDIS_STATUS_SUCCESS,
                                                  NDIS_STATUS_SUCCESS);
        NDIS_STATUS status =
            failure != NDIS_STATUS_SUCCESS ? failure : (NDIS_STATUS)ulArg;
        NET_BUFFER_LIST_STATUS(nbl) = status;
        TAVOMP_NdisMSendNetBufferListsComplete(Adapter, nbl, status, FALSE);
        // Only now is the list NDIS's: a pause waiting for the count must
        // not see it drop while the list is still on its way back.
        TAVO_INTERLOCKED_DEC(Adapter, &Adapter->SendNblsOutstanding);
      }
      // Never count a record twice.
      rec->pNdisPacket = NULL;
    }
    if (rec != NULL) {
      rec = rec->pNext;
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_MportNotify: Next pPacketInfo(0x%p).\n", rec);
    }
  }
}

VOID SetSleeping(PADAPTER Adapter, UCHAR Sleeping) {
  TAVO_ADAPTER_LOCK(Adapter);
  Adapter->bSleeping = Sleeping;
}

}  // namespace

VOID TAVOMP_MportNotify(PADAPTER Adapter, USHORT NotifyCode, USHORT wArg,
                        ULONG ulArg, PVOID pArg) {
  if (Adapter == NULL) {
    // Registered without a context: there is no adapter to tell.
    return;
  }
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY,
           "+TAVOMP_MportNotify: Adapter(0x%p), notify_code(0x%x), "
           "wArg(0x%x), ulArg(0x%x), pArg(0x%p).\n",
           Adapter, (ULONG)NotifyCode, (ULONG)wArg, ulArg, pArg);

  if (TAVOMP_NdisXMportNotify(Adapter, NotifyCode, wArg, ulArg, pArg)) {
    TAVO_LOG(Adapter, TAVO_DBG_EXIT,
             "-TAVOMP_MportNotify: Notification Counter=$%x\n",
             Adapter->RxPendCounter);
    return;
  }

  const ULONG code = NotifyCode;
  switch (NotifyCode) {
    case MPORT_NOTIFY_CONNECT: {
      ULONG state =
          wArg ? MediaConnectStateConnected : MediaConnectStateDisconnected;
      WriteULongNoFence(&Adapter->NotifiedLinkState, state);
      Adapter->bConnectNotified = 1;
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_MportNotify: MPORT_NOTIFY_CONNECT : wArg %d, "
               "NewState : %d\n",
               (int)wArg, (int)state);
      break;
    }
    case MPORT_NOTIFY_RESPONSE:
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_MportNotify:  MPORT_NOTIFY_RESPONSE(0x%x) currently "
               "unimplemented.\n",
               code);
      break;
    case MPORT_NOTIFY_SPEED:
      NotifySpeed(Adapter, ulArg, pArg);
      break;
    case MPORT_NOTIFY_PNP_SURPRISE_REMOVE_DEVICE:
    case MPORT_NOTIFY_PNP_QUERY_REMOVE_DEVICE:
    case MPORT_NOTIFY_PNP_REMOVE_DEVICE:
      if (NotifyCode == MPORT_NOTIFY_PNP_SURPRISE_REMOVE_DEVICE) {
        TAVO_LOG(Adapter, TAVO_DBG_INFO,
                 " TAVOMP_MportNotify: Received "
                 "MPORT_NOTIFY_PNP_SURPRISE_REMOVE_DEVICE(0x%x). Completing "
                 "queued send packets.\n",
                 code);
      } else if (NotifyCode == MPORT_NOTIFY_PNP_QUERY_REMOVE_DEVICE) {
        TAVO_LOG(Adapter, TAVO_DBG_INFO,
                 " TAVOMP_MportNotify: Received "
                 "MPORT_NOTIFY_PNP_QUERY_REMOVE_DEVICE(0x%x). Completing "
                 "queued send packets.\n",
                 code);
      } else {
        TAVO_LOG(Adapter, TAVO_DBG_INFO,
                 " TAVOMP_MportNotify: Received "
                 "MPORT_NOTIFY_PNP_REMOVE_DEVICE(0x%x). Completing queued "
                 "send packets.\n",
                 code);
      }
      TAVOMP_EmptyPacketQueue(Adapter, NDIS_STATUS_REQUEST_ABORTED);
      // Writes already out come back through the write completion. A device
      // that is not open (a reset's reopen failed) has no I/O to abort, and
      // the lower driver accepts the abort only for an open device.
      BOOLEAN open;
      {
        TAVO_ADAPTER_LOCK(Adapter);
        open = Adapter->isOpen;
      }
      if (open) {
        (void)Adapter->WdmSwitch->WdmAbortPendingIo(Adapter->WdmHandle);
      }
      break;
    case MPORT_NOTIFY_PWR_SUSPEND:
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_MportNotify: Received MPORT_NOTIFY_PWR_SUSPEND(0x%x). "
               "\n",
               code);
      break;
    case MPORT_NOTIFY_PWR_RESUME:
      TAVO_LOG(
          Adapter, TAVO_DBG_INFO,
          " TAVOMP_MportNotify: Received MPORT_NOTIFY_PWR_RESUME(0x%x). \n",
          code);
      TAVOMP_StartReads(Adapter);
      break;
    case MPORT_NOTIFY_PWR_SELECTIVE_SUSPEND_DEVICE:
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_MportNotify: Received "
               "MPORT_NOTIFY_PWR_SELECTIVE_SUSPEND_DEVICE(0x%x). \n",
               code);
      Adapter->bSSReceivedSSNotification = 1;
      Adapter->bSSKeepWritesQueued = 0;
      break;
    case MPORT_NOTIFY_PWR_SELECTIVE_RESUME_DEVICE:
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_MportNotify: Received "
               "MPORT_NOTIFY_PWR_SELECTIVE_RESUME_DEVICE(0x%x). \n",
               code);
      if (Adapter->bSSKeepWritesQueued == 0) {
        // No write is waking the device: what queued up while it slept
        // would otherwise wait for a wake-up that is not coming.
        Adapter->bSSReceivedSSNotification = 0;
        TAVO_LOG(Adapter, TAVO_DBG_INFO,
                 " TAVOMP_MportNotify: If packets were queued while in "
                 "selective suspend that did not wake up the device then "
                 "complete them.\n");
        TAVOMP_EmptyPacketQueue(Adapter, NDIS_STATUS_REQUEST_ABORTED);
      }
      // Held sends wait for MPORT_NOTIFY_PWR_SELECTIVE_RESUME_WRITES.
      TAVOMP_StartReads(Adapter);
      break;
    case MPORT_NOTIFY_PWR_SELECTIVE_RESUME_WRITES:
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_MportNotify: Received "
               "MPORT_NOTIFY_PWR_SELECTIVE_RESUME_WRITES(0x%x). \n",
               code);
      Adapter->bSSReceivedSSNotification = 0;
      Adapter->bSSKeepWritesQueued = 0;
      Adapter->bSSWakeupFromWritesInProcess = 0;
      break;
    case MPORT_NOTIFY_PWR_SELECTIVE_RESUME_READS:
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_MportNotify: Received "
               "MPORT_NOTIFY_PWR_SELECTIVE_RESUME_READS(0x%x). \n",
               code);
      TAVOMP_StartReads(Adapter);
      break;
    case MPORT_NOTIFY_PACKET_SEND_COMPLETE:
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_MportNotify: Received "
               "MPORT_NOTIFY_PACKET_SEND_COMPLETE(0x%x).  pPacketInfo(0x%p), "
               "nPackets(%d), ntStatus(0x%x).\n",
               code, pArg, (int)wArg, ulArg);
      NotifySendComplete(Adapter, wArg, ulArg, pArg);
      break;
    case MPORT_NOTIFY_QUERY_PWR_SLEEP3:
    case MPORT_NOTIFY_QUERY_PWR_HIBERNATE:
      if (NotifyCode == MPORT_NOTIFY_QUERY_PWR_SLEEP3) {
        TAVO_LOG(Adapter, TAVO_DBG_INFO,
                 " TAVOMP_MportNotify: Received "
                 "MPORT_NOTIFY_QUERY_PWR_SLEEP3(0x%x), Emptying Q'd packets. "
                 "\n",
                 code);
      } else {
        TAVO_LOG(Adapter, TAVO_DBG_INFO,
                 " TAVOMP_MportNotify: Received "
                 "MPORT_NOTIFY_QUERY_PWR_HIBERNATE(0x%x), Emptying Q'd "
                 "packets. \n",
                 code);
      }
      SetSleeping(Adapter, 1);
      TAVOMP_EmptyPacketQueue(Adapter, NDIS_STATUS_REQUEST_ABORTED);
      break;
    case MPORT_NOTIFY_GET_CONNECT_STATUS:
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_MportNotify: MPORT_NOTIFY_GET_CONNECT_STATUS.\n");
      // Answers from what the device last said, not from what NDIS was told.
      if (pArg != NULL) {
        *(PUCHAR)pArg = (ReadULongNoFence(&Adapter->NotifiedLinkState) ==
                         MediaConnectStateConnected)
                            ? 1
                            : 0;
      }
      break;
    case 23:
    case 24:
    case 25:
    case 26:
    case 27:
      // Informational codes of the lower driver; nothing to do here.
      break;
    case MPORT_NOTIFY_SET_PWR_WORKING:
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_MportNotify: Received "
               "MPORT_NOTIFY_SET_PWR_WORKING(0x%x). \n",
               code);
      SetSleeping(Adapter, 0);
      break;
    default:
      TAVO_LOG(Adapter, TAVO_DBG_INFO, kUnimplemented, code);
      break;
  }

  TAVO_LOG(Adapter, TAVO_DBG_EXIT,
           "-TAVOMP_MportNotify: Notification Counter=$%x\n",
           Adapter->RxPendCounter);
}
