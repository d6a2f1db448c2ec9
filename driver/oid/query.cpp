// Queries answered from the adapter record. Every answer is a source of
// bytes and a length; one copy-out step at the end hands it to NDIS.
#include "driver/oid/oid_internal.h"

namespace {

// Statistics OIDs go to the lower driver.
constexpr BOOLEAN IsStatisticsOid(NDIS_OID Oid) {
  // Both ends count: the range holds the five single-counter OIDs and, as its last number, the
  // combined OID_GEN_STATISTICS.
  return Oid >= OID_GEN_XMIT_OK && Oid <= OID_GEN_STATISTICS;
}

// 5.22 with the build suffix read as a signed byte, less 'a': a release
// without a suffix letter answers 0x0005159F.
constexpr ULONG VendorDriverVersion() {
  // Worked through: 5 and 22 give 0x00050000 + 0x1600 = 0x00051600, and a zero suffix then takes
  // off 0x61, borrowing from the minor byte, which leaves 0x0005159F. A suffix of 'a' would give
  // 0x00051600 itself.
  return ((ULONG)TAVOMP_DRIVER_MAJOR_VERSION << 16) +
         ((ULONG)TAVOMP_DRIVER_MINOR_VERSION << 8) +
         (ULONG)(LONG)(CHAR)TAVOMP_DRIVER_BUILD_SUFFIX - 0x61u;
}
// Pins the reported number: changing a version macro stops the build here until the expected value
// is changed with it.
static_assert(VendorDriverVersion() == 0x0005159Fu, "vendor driver version");

constexpr USHORT NdisDriverVersion() {
  // Major version in the high byte, minor in the low one: 6 and 20 give 0x06 and 0x14.
  return (USHORT)((TAVOMP_NDIS_MAJOR_VERSION << 8) | TAVOMP_NDIS_MINOR_VERSION);
}
static_assert(NdisDriverVersion() == 0x0614, "NDIS 6.20");

}  // namespace

NDIS_STATUS TAVOMP_QueryInformation(PADAPTER Adapter,
                                    PNDIS_OID_REQUEST OidRequest) {
  auto& Query = OidRequest->DATA.QUERY_INFORMATION;
  NDIS_OID Oid = Query.Oid;

  NDIS_STATUS Status = TAVOMP_NdisXOids_QueryInformation(
      Adapter, Oid, Query.InformationBuffer, Query.InformationBufferLength,
      &Query.BytesWritten, &Query.BytesNeeded);
  if (Status != NDIS_STATUS_INVALID_OID) {
    return Status;
  }

  if (IsStatisticsOid(Oid)) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_QueryInformation : Statistics Oid\n");
    return TAVOMP_QueryStatistics(Adapter, OidRequest);
  }

  union {
    ULONG Ulong;
    USHORT Ushort;
    NDIS_INTERRUPT_MODERATION_PARAMETERS Moderation;
  } Scratch;
  const VOID* Source = &Scratch;
  ULONG Length = sizeof(ULONG);
  Status = NDIS_STATUS_SUCCESS;
  const ULONG MaxFrameSize = Adapter->DeviceInfo.MaxFrameSize;

  switch (Oid) {
    case OID_GEN_SUPPORTED_LIST:
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_QueryInformation : OID_GEN_SUPPORTED_LIST\n");
      Source = Adapter->pSupportedOidList;
      Length = Adapter->SupportedOidListLength;
      break;

    case OID_GEN_HARDWARE_STATUS:
      Scratch.Ulong = Adapter->isOpen ? NdisHardwareStatusReady
                                      : NdisHardwareStatusNotReady;
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_QueryInformation : OID_GEN_HARDWARE_STATUS -> $%x\n",
               Scratch.Ulong);
      break;

    case OID_GEN_MAXIMUM_LOOKAHEAD:
    case OID_GEN_MAXIMUM_TOTAL_SIZE:
      Scratch.Ulong = MaxFrameSize;
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_QueryInformation : "
               "OID_GEN_MAXIMUM_LOOKAHEAD/TOTAL_SIZE -> $%x\n",
               Scratch.Ulong);
      break;

    case OID_GEN_LINK_SPEED: {
      // The deferred-work pass may change the pair meanwhile: read it whole.
      ULONG64 speeds = ReadULong64NoFence(&Adapter->IndicatedLinkSpeeds);
      ULONG Rx = TAVO_LINK_RX_SPEED(speeds);
      ULONG Tx = TAVO_LINK_TX_SPEED(speeds);
      // NDIS wants units of 100 bit/s here, unlike everywhere else.
      Scratch.Ulong = (Rx > Tx ? Rx : Tx) / 100;
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_QueryInformation : OID_GEN_LINK_SPEED -> %d * 100 "
               "bps\n",
               Scratch.Ulong);
      break;
    }

    case OID_GEN_TRANSMIT_BUFFER_SPACE:
    case OID_GEN_RECEIVE_BUFFER_SPACE:
    case OID_GEN_TRANSMIT_BLOCK_SIZE:
    case OID_GEN_RECEIVE_BLOCK_SIZE:
      Scratch.Ulong = MaxFrameSize;
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_QueryInformation : OID_GEN_RX/TX_BLK/BUF_SIZE -> "
               "$%x\n",
               Scratch.Ulong);
      break;

    case OID_GEN_VENDOR_ID:
      Scratch.Ulong = (ULONG)Adapter->PermanentAddress[0] |
                      ((ULONG)Adapter->PermanentAddress[1] << 8) |
                      ((ULONG)Adapter->PermanentAddress[2] << 16);
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_QueryInformation : OID_GEN_VENDOR_ID -> $%x\n",
               Scratch.Ulong);
      break;

    case OID_GEN_VENDOR_DESCRIPTION:
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_QueryInformation : OID_GEN_VENDOR_DESCRIPTION\n");
      Source = TAVOMP_VendorDescription;
      Length = TAVOMP_VENDOR_DESCRIPTION_SIZE;  // with its zero byte
      break;

    case OID_GEN_CURRENT_PACKET_FILTER:
      // A refused set's late answer may put the filter before it back.
      Scratch.Ulong = ReadULongNoFence(&Adapter->CurrentPacketFilter);
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_QueryInformation : OID_GEN_CURRENT_PACKET_FILTER -> "
               "$%x\n",
               Scratch.Ulong);
      break;

    case OID_GEN_CURRENT_LOOKAHEAD:
      Scratch.Ulong = Adapter->CurrentLookahead;
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_SetInformation : OID_GEN_CURRENT_LOOKAHEAD -> $%x\n",
               Scratch.Ulong);
      break;

    case OID_GEN_DRIVER_VERSION:
      Scratch.Ushort = NdisDriverVersion();
      Length = sizeof(USHORT);
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_QueryInformation : OID_GEN_DRIVER_VERSION -> $%x\n",
               (ULONG)Scratch.Ushort);
      break;

    case OID_GEN_PROTOCOL_OPTIONS:
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_QueryInformation : OID_GEN_PROTOCOL_OPTIONS\n");
      Status = NDIS_STATUS_NOT_SUPPORTED;
      break;

    case OID_GEN_MEDIA_CONNECT_STATUS:
      Scratch.Ulong = Adapter->MediaConnectState;
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_QueryInformation : OID_GEN_MEDIA_CONNECT_STATUS -> "
               "$%x\n",
               Scratch.Ulong);
      break;

    case OID_GEN_MAXIMUM_SEND_PACKETS:
      Scratch.Ulong = 1;
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_QueryInformation : OID_GEN_MAXIMUM_SEND_PACKETS -> "
               "$%x\n",
               Scratch.Ulong);
      break;

    case OID_GEN_VENDOR_DRIVER_VERSION:
      Scratch.Ulong = VendorDriverVersion();
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_QueryInformation : OID_GEN_VENDOR_DRIVER_VERSION -> "
               "$%x\n",
               Scratch.Ulong);
      break;

    case OID_GEN_INTERRUPT_MODERATION:
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_QueryInformation : OID_GEN_INTERRUPT_MODERATION\n");
      NdisZeroMemory(&Scratch.Moderation, sizeof(Scratch.Moderation));
      Scratch.Moderation.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
      Scratch.Moderation.Header.Revision =
          NDIS_INTERRUPT_MODERATION_PARAMETERS_REVISION_1;
      Scratch.Moderation.Header.Size =
          NDIS_SIZEOF_INTERRUPT_MODERATION_PARAMETERS_REVISION_1;
      Scratch.Moderation.Flags = 0;
      Scratch.Moderation.InterruptModeration =
          NdisInterruptModerationNotSupported;
      Length = NDIS_SIZEOF_INTERRUPT_MODERATION_PARAMETERS_REVISION_1;
      break;

    case OID_802_3_PERMANENT_ADDRESS: {
      const UCHAR* A = Adapter->PermanentAddress;
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_QueryInformation : OID_802_3_PERMANENT_ADDRESS -> "
               "%02x:%02x:%02x:%02x:%02x:%02x\n",
               A[0], A[1], A[2], A[3], A[4], A[5]);
      Source = Adapter->DeviceInfo.PermanentAddress;
      Length = 6;
      break;
    }

    case OID_802_3_CURRENT_ADDRESS: {
      const UCHAR* A = Adapter->CurrentAddress;
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_QueryInformation : OID_802_3_CURRENT_ADDRESS -> "
               "%02x:%02x:%02x:%02x:%02x:%02x\n",
               A[0], A[1], A[2], A[3], A[4], A[5]);
      Source = Adapter->CurrentAddress;
      Length = 6;
      break;
    }

    case OID_802_3_MAXIMUM_LIST_SIZE:
      Scratch.Ulong = Adapter->MaxMulticastList;
      TAVO_LOG(Adapter, TAVO_DBG_INFO,
               " TAVOMP_QueryInformation : OID_802_3_MAXIMUM_LIST_SIZE -> "
               "$%x\n",
               Scratch.Ulong);
      break;

    default:
      // Also the OIDs that stand in the supported list without an answer
      // here (media, physical medium, link parameters, the multicast list,
      // the power set).
      TAVO_LOG(Adapter, TAVO_DBG_FAILURE,
               " TAVOMP_QueryInformation : **UNKNOWN OID:%x ***\n", Oid);
      return NDIS_STATUS_INVALID_OID;
  }

  if (Status != NDIS_STATUS_SUCCESS) {
    return Status;
  }

  // Copy-out. A short buffer gets as much of the answer as fits, and NDIS
  // learns the length it needs.
  ULONG Available = Query.InformationBufferLength;
  if (Length <= Available) {
    if (Length != 0) {
      NdisMoveMemory(Query.InformationBuffer, Source, Length);
    }
    Query.BytesWritten = Length;
    return NDIS_STATUS_SUCCESS;
  }
  Query.BytesNeeded = Length;
  if (Available != 0) {
    NdisMoveMemory(Query.InformationBuffer, Source, Available);
  }
  Query.BytesWritten = 0;
  return NDIS_STATUS_BUFFER_OVERFLOW;
}
