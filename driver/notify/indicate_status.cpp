// NDIS_STATUS_LINK_STATE: the one status indication this driver makes.
#include "driver/notify/notify.h"

// Takes the connect state from the adapter but the speeds from the caller, so MediaConnectState
// must be updated before the call. The speeds are separate because a link forced down for a zero
// speed reports the configured speed while the notified record keeps its zero.
VOID TAVOMP_IndicateLinkState(PADAPTER Adapter, ULONG RxSpeed, ULONG TxSpeed) {
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY,
           "+TAVOMP_IndicateStatus: Adapter (0x%p), Link State (0x%x), "
           "RxSpeed(0x%x), TxSpeed(0x%x)\n",
           Adapter, Adapter->MediaConnectState, RxSpeed, TxSpeed);

  NDIS_LINK_STATE linkState;
  NdisZeroMemory(&linkState, sizeof(linkState));
  linkState.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  linkState.Header.Revision = NDIS_LINK_STATE_REVISION_1;
  linkState.Header.Size = NDIS_SIZEOF_LINK_STATE_REVISION_1;
  linkState.MediaConnectState =
      (NDIS_MEDIA_CONNECT_STATE)Adapter->MediaConnectState;
  linkState.MediaDuplexState = MediaDuplexStateUnknown;
  // NDIS counts these in bits per second in 64-bit fields; the ULONG arguments are widened, so at
  // most 4,294,967,295 can be reported.
  linkState.XmitLinkSpeed = TxSpeed;
  linkState.RcvLinkSpeed = RxSpeed;
  linkState.PauseFunctions = NdisPauseFunctionsUnknown;
  linkState.AutoNegotiationFlags = 0;

  NDIS_STATUS_INDICATION indication;
  // Members not assigned below, such as the destination handle and request id, must reach NDIS as
  // zero.
  NdisZeroMemory(&indication, sizeof(indication));
  indication.Header.Type = NDIS_OBJECT_TYPE_STATUS_INDICATION;
  indication.Header.Revision = NDIS_STATUS_INDICATION_REVISION_1;
  indication.Header.Size = NDIS_SIZEOF_STATUS_INDICATION_REVISION_1;
  indication.SourceHandle = Adapter->MiniportAdapterHandle;
  indication.PortNumber = 0;
  indication.StatusCode = NDIS_STATUS_LINK_STATE;
  // Points into this stack frame, so linkState must outlive the NdisMIndicateStatusEx call.
  indication.StatusBuffer = &linkState;
  indication.StatusBufferSize = sizeof(linkState);

  NdisMIndicateStatusEx(Adapter->MiniportAdapterHandle, &indication);

  TAVO_LOG(Adapter, TAVO_DBG_EXIT,
           "-TAVOMP_IndicateStatus: Adapter (0x%p), Link State (0x%x).\n",
           Adapter, Adapter->MediaConnectState);
}

// One 64-bit read supplies both speeds, so a concurrent speed notification cannot mix an old value
// with a new one.
VOID TAVOMP_IndicateStatus(PADAPTER Adapter) {
  ULONG64 speeds = ReadULong64NoFence(&Adapter->NotifiedLinkSpeeds);
  TAVOMP_IndicateLinkState(Adapter, TAVO_LINK_RX_SPEED(speeds),
                           TAVO_LINK_TX_SPEED(speeds));
}
