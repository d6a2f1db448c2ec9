// The OIDs this miniport knows, the vendor description, and the copy of the
// list that initialization hands to the lower driver.
#include "driver/oid/oid_internal.h"

const ULONG SupportedOidTable[TAVOMP_SUPPORTED_OID_COUNT] = {
    OID_GEN_SUPPORTED_LIST,
    OID_GEN_HARDWARE_STATUS,
    OID_GEN_MAXIMUM_LOOKAHEAD,
    OID_GEN_LINK_SPEED,
    OID_GEN_TRANSMIT_BUFFER_SPACE,
    OID_GEN_RECEIVE_BUFFER_SPACE,
    OID_GEN_TRANSMIT_BLOCK_SIZE,
    OID_GEN_RECEIVE_BLOCK_SIZE,
    OID_GEN_VENDOR_ID,
    OID_GEN_VENDOR_DESCRIPTION,
    OID_GEN_VENDOR_DRIVER_VERSION,
    OID_GEN_CURRENT_PACKET_FILTER,
    OID_GEN_CURRENT_LOOKAHEAD,
    OID_GEN_DRIVER_VERSION,
    OID_GEN_MAXIMUM_TOTAL_SIZE,
    OID_GEN_PROTOCOL_OPTIONS,
    OID_GEN_MEDIA_CONNECT_STATUS,
    OID_GEN_MAXIMUM_SEND_PACKETS,
    OID_GEN_LINK_PARAMETERS,
    OID_GEN_INTERRUPT_MODERATION,
    OID_GEN_PHYSICAL_MEDIUM,
    OID_GEN_MEDIA_SUPPORTED,
    OID_GEN_MEDIA_IN_USE,
    OID_GEN_STATISTICS,
    OID_GEN_XMIT_OK,
    OID_GEN_RCV_OK,
    OID_GEN_XMIT_ERROR,
    OID_GEN_RCV_ERROR,
    OID_GEN_RCV_NO_BUFFER,
    OID_802_3_PERMANENT_ADDRESS,
    OID_802_3_CURRENT_ADDRESS,
    OID_802_3_MULTICAST_LIST,
    OID_802_3_MAXIMUM_LIST_SIZE,
    OID_PNP_CAPABILITIES,
    OID_PNP_SET_POWER,
    OID_PNP_QUERY_POWER,
};
static_assert(sizeof(SupportedOidTable) == 144, "36 OIDs of 4 bytes");

// Two spaces after "USB": the string as the product has always shipped it.
const char TAVOMP_VendorDescription[] =
    "Norvane VELK USB  Ethernet (NCM) Driver (for Networking Device)";
static_assert(sizeof(TAVOMP_VendorDescription) ==
                  TAVOMP_VENDOR_DESCRIPTION_SIZE,
              "vendor description with its zero byte");

NDIS_STATUS TAVOMP_NdisXOids_FilterOidList(PADAPTER Adapter,
                                           const ULONG* OidList,
                                           ULONG OidListLength,
                                           PULONG Destination,
                                           PULONG DestinationLength) {
  UNREFERENCED_PARAMETER(Adapter);
  // Every OID of the table is served or answered by this driver itself, so
  // none is dropped. A destination smaller than the list still never gets
  // written past its capacity.
  ULONG Capacity = *DestinationLength / sizeof(ULONG);
  ULONG Count = OidListLength / sizeof(ULONG);
  ULONG Copied = 0;
  for (ULONG i = 0; i < Count && Copied < Capacity; i++) {
    Destination[Copied++] = OidList[i];
  }
  *DestinationLength = Copied * sizeof(ULONG);
  return NDIS_STATUS_SUCCESS;
}
