// Link-state processing, once per deferred-work pass: compare what the lower
// driver last reported with what NDIS was last told, debounce when asked to,
// and indicate the change.
#include "driver/notify/notify.h"
#include "driver/tx/tx.h"

namespace {

inline VOID StoreSpeeds(ULONG64* pSpeeds, ULONG RxSpeed, ULONG TxSpeed) {
  WriteULong64NoFence(pSpeeds, TAVO_LINK_SPEEDS(RxSpeed, TxSpeed));
}

// The notify callback writes the record without a lock, the speeds in one
// 64-bit store; copy until two copies agree.
VOID SnapshotLink(PADAPTER Adapter, LINK_RECORD* L) {
  LINK_RECORD again;
  do {
    *L = TAVO_ReadNotifiedLink(Adapter);
    again = TAVO_ReadNotifiedLink(Adapter);
  } while (L->State != again.State || L->RxSpeed != again.RxSpeed ||
           L->TxSpeed != again.TxSpeed);
}

VOID LinkDown(PADAPTER Adapter) {
  TAVOMP_EmptyPacketQueue(Adapter, NDIS_STATUS_REQUEST_ABORTED);
  (void)Adapter->WdmSwitch->WdmControl(
      Adapter->WdmHandle, WDM_CONTROL_LINK_DOWN, NULL, 0, NULL, 0, NULL, NULL);
}

// NDIS takes no status indication once halt has begun, and the passes the
// halt runs while it waits would make one for a change notified just before
// it. Asked only when there is something to indicate, so that a pass with
// nothing to tell takes no lock.
BOOLEAN HaltHasBegun(PADAPTER Adapter) {
  TAVO_ADAPTER_LOCK(Adapter);
  return Adapter->isHalting;
}

}  // namespace

VOID TAVOMP_ProcessNotifications(PADAPTER Adapter) {
  LINK_RECORD L;
  SnapshotLink(Adapter, &L);

  // A device that says "connected" with a zero speed has no usable link.
  // Once NDIS has been told anything, that counts as a disconnect. The zero
  // is left in the notified record so that the link stays down until the
  // device reports real speeds; writing the placeholder speed back would
  // make the next pass see a connected link again and indicate a connect.
  BOOLEAN zeroSpeedDown = FALSE;
  if (L.State == MediaConnectStateConnected &&
      (L.RxSpeed == 0 || L.TxSpeed == 0)) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_ProcessNotifications: one of the link speeds is zero, "
             "so force disconnect\n");
    if (Adapter->bLinkIndicated) {
      L.State = MediaConnectStateDisconnected;
      zeroSpeedDown = TRUE;
    } else {
      L.RxSpeed = Adapter->ConnectionSpeed;
      L.TxSpeed = Adapter->ConnectionSpeed;
      StoreSpeeds(&Adapter->NotifiedLinkSpeeds, L.RxSpeed, L.TxSpeed);
    }
  }

  // A disconnected link carries the configured speed.
  if (L.State == MediaConnectStateDisconnected) {
    L.RxSpeed = Adapter->ConnectionSpeed;
    L.TxSpeed = Adapter->ConnectionSpeed;
    if (!zeroSpeedDown) {
      StoreSpeeds(&Adapter->NotifiedLinkSpeeds, L.RxSpeed, L.TxSpeed);
    }
  }

  if ((!Adapter->bLinkIndicated &&
       ReadUCharNoFence(&Adapter->ForceDefaultIndication) &&
       Adapter->bConnectNotified) ||
      (L.State != Adapter->MediaConnectState && Adapter->ConnectFilter == 0)) {
    if (HaltHasBegun(Adapter)) {
      return;
    }
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_ProcessNotifications: indicate %s to NDIS%s\n",
             L.State == MediaConnectStateConnected ? "connect" : "disconnect",
             Adapter->EnableConnectNotifications ? "" : " (*DISABLED*)");
    Adapter->bLinkIndicated = 1;
    WriteUCharNoFence(&Adapter->ForceDefaultIndication, 0);
    Adapter->MediaConnectState = L.State;
    if (Adapter->EnableConnectNotifications) {
      if (zeroSpeedDown) {
        TAVOMP_IndicateLinkState(Adapter, L.RxSpeed, L.TxSpeed);
      } else {
        TAVOMP_IndicateStatus(Adapter);
      }
      if (L.State == MediaConnectStateDisconnected) {
        LinkDown(Adapter);
      }
    }
    StoreSpeeds(&Adapter->IndicatedLinkSpeeds, L.RxSpeed, L.TxSpeed);
    return;
  }

  if (L.State == Adapter->MediaConnectState) {
    return;
  }

  // Debounce: the changed record must persist for ConnectFilter ms.
  if (!NdisEqualMemory(&Adapter->FilterLinkRecord, &L, sizeof(L)) ||
      Adapter->FilterStartTime == 0) {
    LARGE_INTEGER now;
    KeQuerySystemTime(&now);
    Adapter->FilterLinkRecord = L;
    Adapter->FilterStartTime = (ULONG64)now.QuadPart;
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_ProcessNotifications: setting filter state\n");
    return;
  }

  LARGE_INTEGER now;
  KeQuerySystemTime(&now);
  ULONG elapsedMs =
      (ULONG)((LONG64)((ULONG64)now.QuadPart - Adapter->FilterStartTime) /
              10000);
  if (elapsedMs <= Adapter->ConnectFilter || HaltHasBegun(Adapter)) {
    return;
  }

  StoreSpeeds(&Adapter->IndicatedLinkSpeeds, L.RxSpeed, L.TxSpeed);
  Adapter->MediaConnectState = L.State;
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_ProcessNotifications: indicate filtered %s to NDIS\n",
           L.State == MediaConnectStateConnected ? "connect" : "disconnect");
  if (zeroSpeedDown) {
    TAVOMP_IndicateLinkState(Adapter, L.RxSpeed, L.TxSpeed);
  } else {
    TAVOMP_IndicateStatus(Adapter);
  }
  if (L.State == MediaConnectStateDisconnected) {
    LinkDown(Adapter);
  }
}
