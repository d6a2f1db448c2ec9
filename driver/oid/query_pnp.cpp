// Plug and Play queries: the adapter offers no wake-up and accepts every
// power state it is asked about.
#include "driver/oid/oid_internal.h"

// Fills a local Capabilities or nothing, then one shared tail copies Length bytes out. An OID
// outside the two cases returns before either byte count is touched, so the caller can try another
// handler.
NDIS_STATUS TAVOMP_NdisXOids_QueryInformation(PADAPTER Adapter, NDIS_OID Oid,
                                              PVOID InformationBuffer,
                                              ULONG InformationBufferLength,
                                              PUINT BytesWritten,
                                              PUINT BytesNeeded) {
  NDIS_PNP_CAPABILITIES Capabilities;
  ULONG Length;

  switch (Oid) {
    case OID_PNP_CAPABILITIES:
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_NdisXOids_QueryInformation: OID_PNP_CAPABILITIES\n");
      // All zero: no flags, every minimum wake-up state unspecified.
      NdisZeroMemory(&Capabilities, sizeof(Capabilities));
      Length = sizeof(Capabilities);
      break;

    case OID_PNP_QUERY_POWER:
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_NdisXOids_QueryInformation: OID_PNP_QUERY_POWER\n");
      // Success alone is the answer here. Zero fits a buffer of whatever size, so the tail below
      // reports 0 bytes written and its Length test keeps the unfilled Capabilities from being
      // copied.
      Length = 0;
      break;

    default:
      return NDIS_STATUS_INVALID_OID;
  }

  if (Length <= InformationBufferLength) {
    if (Length != 0) {
      NdisMoveMemory(InformationBuffer, &Capabilities, Length);
    }
    *BytesWritten = Length;
    return NDIS_STATUS_SUCCESS;
  }
  *BytesNeeded = Length;
  // Reached for the capabilities alone: the buffer gets the leading part that fits, while
  // BytesNeeded carries the full size.
  if (InformationBufferLength != 0) {
    NdisMoveMemory(InformationBuffer, &Capabilities, InformationBufferLength);
  }
  *BytesWritten = 0;
  return NDIS_STATUS_INVALID_LENGTH;
}
