// What the adapter tells NDIS about itself during initialization, at
// PASSIVE_LEVEL, as NdisMSetMiniportAttributes requires.
#include "driver/lifecycle/lifecycle.h"

PAGED_CODE_SEG NDIS_STATUS TAVOMP_SetAdapterRegistrationAttributes(
    NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES* Attributes, PADAPTER Adapter,
    NDIS_INTERFACE_TYPE InterfaceType) {
  PAGED_CODE();
  if (Attributes == NULL || Adapter == NULL) {
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  NdisZeroMemory(Attributes, sizeof(*Attributes));
  Attributes->Header.Type =
      NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES;
  Attributes->Header.Revision =
      NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1;
  Attributes->Header.Size =
      NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1;
  Attributes->MiniportAdapterContext = Adapter;
  Attributes->AttributeFlags = Adapter->RegistrationAttributeFlags;
  Attributes->CheckForHangTimeInSeconds = 20;
  Attributes->InterfaceType = InterfaceType;
  return NdisMSetMiniportAttributes(
      Adapter->MiniportAdapterHandle,
      reinterpret_cast<PNDIS_MINIPORT_ADAPTER_ATTRIBUTES>(Attributes));
}

PAGED_CODE_SEG NDIS_STATUS
TAVOMP_NdisXSetAdapterGeneralAttributes(PADAPTER Adapter) {
  PAGED_CODE();
  NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES general;
  NDIS_PM_CAPABILITIES pmCapabilities;
  NdisZeroMemory(&general, sizeof(general));
  NdisZeroMemory(&pmCapabilities, sizeof(pmCapabilities));

  // No wake-up capability of any kind.
  pmCapabilities.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  pmCapabilities.Header.Revision = NDIS_PM_CAPABILITIES_REVISION_1;
  pmCapabilities.Header.Size = NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_1;

  general.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES;
  general.Header.Revision = NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2;
  general.Header.Size =
      NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2;
  general.Flags = 0;
  general.MediaType = (NDIS_MEDIUM)Adapter->pDriverBlock->MediaType;
  general.PhysicalMediumType =
      (NDIS_PHYSICAL_MEDIUM)Adapter->pDriverBlock->PhysicalMediumType;

  general.MtuSize = (ULONG)Adapter->DeviceInfo.MaxFrameSize - 14;
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_NdisXSetAdapterGeneralAttributes - MTU Size is %d\n",
           general.MtuSize);

  general.MaxXmitLinkSpeed = Adapter->ConnectionSpeed;
  general.XmitLinkSpeed = Adapter->ConnectionSpeed;
  general.MaxRcvLinkSpeed = Adapter->ConnectionSpeed;
  general.RcvLinkSpeed = Adapter->ConnectionSpeed;
  general.MediaConnectState =
      (NDIS_MEDIA_CONNECT_STATE)Adapter->MediaConnectState;
  general.MediaDuplexState = MediaDuplexStateUnknown;
  general.LookaheadSize = Adapter->CurrentLookahead;
  general.PowerManagementCapabilities = NULL;
  general.MacOptions = NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA |
                       NDIS_MAC_OPTION_TRANSFERS_NOT_PEND |
                       NDIS_MAC_OPTION_NO_LOOPBACK;
  general.SupportedPacketFilters = Adapter->SupportedPacketFilters;
  general.MaxMulticastListSize = Adapter->MaxMulticastList;
  general.MacAddressLength = 6;
  NdisMoveMemory(general.PermanentMacAddress, Adapter->PermanentAddress, 6);
  NdisMoveMemory(general.CurrentMacAddress, Adapter->CurrentAddress, 6);
  general.RecvScaleCapabilities = NULL;
  general.AccessType = NET_IF_ACCESS_BROADCAST;
  general.DirectionType = NET_IF_DIRECTION_SENDRECEIVE;
  general.ConnectionType = NET_IF_CONNECTION_DEDICATED;
  general.IfType = Adapter->pDriverBlock->IfType;
  general.IfConnectorPresent = TRUE;
  general.SupportedStatistics =
      NDIS_STATISTICS_FLAGS_VALID_DIRECTED_FRAMES_RCV |
      NDIS_STATISTICS_FLAGS_VALID_MULTICAST_FRAMES_RCV |
      NDIS_STATISTICS_FLAGS_VALID_BROADCAST_FRAMES_RCV |
      NDIS_STATISTICS_FLAGS_VALID_BYTES_RCV |
      NDIS_STATISTICS_FLAGS_VALID_RCV_DISCARDS |
      NDIS_STATISTICS_FLAGS_VALID_DIRECTED_FRAMES_XMIT |
      NDIS_STATISTICS_FLAGS_VALID_BROADCAST_FRAMES_XMIT |
      NDIS_STATISTICS_FLAGS_VALID_XMIT_ERROR;
  static_assert((NDIS_STATISTICS_FLAGS_VALID_DIRECTED_FRAMES_RCV |
                 NDIS_STATISTICS_FLAGS_VALID_MULTICAST_FRAMES_RCV |
                 NDIS_STATISTICS_FLAGS_VALID_BROADCAST_FRAMES_RCV |
                 NDIS_STATISTICS_FLAGS_VALID_BYTES_RCV |
                 NDIS_STATISTICS_FLAGS_VALID_RCV_DISCARDS |
                 NDIS_STATISTICS_FLAGS_VALID_DIRECTED_FRAMES_XMIT |
                 NDIS_STATISTICS_FLAGS_VALID_BROADCAST_FRAMES_XMIT |
                 NDIS_STATISTICS_FLAGS_VALID_XMIT_ERROR) == 0x55F,
                "statistics offered to NDIS");
  general.SupportedPauseFunctions = NdisPauseFunctionsUnsupported;
  general.DataBackFillSize = 0;
  general.ContextBackFillSize = 0;
  // The lower driver's answer, not our own table.
  general.SupportedOidList = Adapter->pSupportedOidList;
  general.SupportedOidListLength = Adapter->SupportedOidListLength;
  general.AutoNegotiationFlags = 0;
  general.PowerManagementCapabilitiesEx = &pmCapabilities;

  return NdisMSetMiniportAttributes(
      Adapter->MiniportAdapterHandle,
      reinterpret_cast<PNDIS_MINIPORT_ADAPTER_ATTRIBUTES>(&general));
}

// Starts with every supported filter bit on. Only the adapter's field changes, no request goes to
// the device, and the result is always success.
NDIS_STATUS TAVOMP_SetInitialPacketFilter(PADAPTER Adapter) {
  Adapter->CurrentPacketFilter = Adapter->SupportedPacketFilters;
  return NDIS_STATUS_SUCCESS;
}
