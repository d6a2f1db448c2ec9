// Built-in Reverse ARP server: answers a station asking for its own IPv4
// address with the configured one, written straight to the lower driver in
// a transmit DBUF, outside the NDIS send path.
#include "driver/notify/notify.h"
#include "driver/rx/rx.h"
#include "driver/tx/tx.h"

namespace {

// Offsets in the Ethernet frame of a RARP request (RFC 903).
constexpr ULONG kDestination = 0;
constexpr ULONG kSource = 6;
constexpr ULONG kType = 12;
constexpr ULONG kHardwareType = 14;
constexpr ULONG kProtocolType = 16;
constexpr ULONG kHardwareSize = 18;
constexpr ULONG kProtocolSize = 19;
constexpr ULONG kOperation = 20;
// Sender and target are laid out alike, six hardware bytes and then four protocol bytes: 22 + 6 =
// 28, 28 + 4 = 32, 32 + 6 = 38.
constexpr ULONG kSenderHardware = 22;
constexpr ULONG kSenderProtocol = 28;
constexpr ULONG kTargetHardware = 32;
constexpr ULONG kTargetProtocol = 38;
// The target protocol address starts at 38 and takes 4 bytes, so the last byte used is 41. Padding
// after it is allowed.
constexpr ULONG kMinimumRequest = 42;

constexpr USHORT kEtherTypeRarp = 0x8035;
constexpr USHORT kEtherTypeArp = 0x0806;
constexpr USHORT kEtherTypeIp = 0x0800;
// The two bytes at kType hold a length up to this value and a protocol type in the larger values
// tested here.
constexpr USHORT kMaxIeee8023Length = 1500;
constexpr USHORT kRarpRequest = 3;
constexpr USHORT kRarpReply = 4;

const UCHAR kBroadcast[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Joins single bytes, so neither the alignment of p nor the processor's byte order matters: 0x80,
// 0x35 gives 0x8035.
USHORT TavoReadBe16(const UCHAR* p) { return (USHORT)((p[0] << 8) | p[1]); }

}  // namespace

// Returns TRUE when the frame is used up here, and the read completion then does not indicate it
// to NDIS; FALSE leaves it to be indicated as usual. The checks run from cheap to detailed, and no
// transmit resource is taken until all have passed. The caller's read stays counted in
// buffersPending throughout the call.
UCHAR TAVONDIS_FilterRARPRequest(PADAPTER Adapter, PDBUF RxDbuf, PUCHAR Frame,
                                 ULONG64 Length) {
  UCHAR result = FALSE;
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY,
           "+TAVONDIS_FilterRARPRequest: pRxPacketDataBuf (0x%p), Length "
           "(0x%X), RequestHeaderBuf (0x%p).\n",
           RxDbuf, (ULONG)Length, Frame);

  // A reply needs a device to write to. Without one the frame goes on to NDIS like any other.
  if (Adapter->WdmConnectionHandle == NULL) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVONDIS_FilterRARPRequest: device is going away, rejecting\n");
    return FALSE;
  }

  // Has to come before the first field is read: every fixed offset used below lies within these 42
  // bytes.
  if (Length < kMinimumRequest) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVONDIS_FilterRARPRequest: insufficient length $%x for RARP "
             "request, rejecting\n",
             (ULONG)Length);
    return FALSE;
  }

  ULONG etherType = TavoReadBe16(Frame + kType);
  if (etherType <= kMaxIeee8023Length) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVONDIS_FilterRARPRequest: EtherTypeORLenField (0x%X), "
             "Detected 802.3 type frame\n",
             etherType);
    // A length is replaced by 1, which can't equal 0x8035, so the test below rejects the frame.
    // That test's trace then shows 0x1 instead of the length.
    etherType = 1;
  } else if (etherType == kEtherTypeRarp) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVONDIS_FilterRARPRequest: EtherTypeORLenField (0x%X), "
             "Detected RARP request or reply frame\n",
             etherType);
  } else if (etherType == kEtherTypeArp) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVONDIS_FilterRARPRequest: EtherTypeORLenField (0x%X), "
             "Detected ARP request or reply frame\n",
             etherType);
  } else if (etherType == kEtherTypeIp) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVONDIS_FilterRARPRequest: EtherTypeORLenField (0x%X), "
             "Detected ETHERNET II IP Datagram type frame\n",
             etherType);
  } else {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVONDIS_FilterRARPRequest: EtherTypeORLenField (0x%X), "
             "Detected unexpected ETHERNET II type frame\n",
             etherType);
  }
  if (etherType != kEtherTypeRarp) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVONDIS_FilterRARPRequest: Ethernet type (0x%X) is not RARP "
             "request/reply (0x8035), rejecting\n",
             etherType);
    TAVO_LOG(Adapter, TAVO_DBG_EXIT, "-TAVONDIS_FilterRARPRequest\n");
    return FALSE;
  }

  // Only the current station address or the broadcast address is accepted; a multicast destination
  // is turned away with the rest.
  if (NdisEqualMemory(Frame + kDestination, Adapter->CurrentAddress, 6)) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVONDIS_FilterRARPRequest: Ethernet frame is addressed to "
             "us.\n");
  } else if (NdisEqualMemory(Frame + kDestination, kBroadcast, 6)) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVONDIS_FilterRARPRequest: Ethernet frame is a BROADCAST.\n");
  } else {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVONDIS_FilterRARPRequest: Ethernet frame is not for us, "
             "discarding\n");
    TAVO_LOG(Adapter, TAVO_DBG_EXIT, "-TAVONDIS_FilterRARPRequest\n");
    return FALSE;
  }

  // Every field check is made and reported, so that one look at the log
  // shows everything wrong with a request.
  result = TRUE;
  USHORT hardwareType = TavoReadBe16(Frame + kHardwareType);
  if (hardwareType != 1) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVONDIS_FilterRARPRequest: HardwareAddressType (%d) is "
             "incorrect. Should be 1.\n",
             hardwareType);
    result = FALSE;
  }
  USHORT protocolType = TavoReadBe16(Frame + kProtocolType);
  if (protocolType != kEtherTypeIp) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVONDIS_FilterRARPRequest: ProtocolAddressType (0x%X) is "
             "incorrect. Should be 0x800.\n",
             protocolType);
    result = FALSE;
  }
  if (Frame[kHardwareSize] != 6) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVONDIS_FilterRARPRequest: HardwareAddressSize (0x%X) is "
             "incorrect. Should be 6.\n",
             Frame[kHardwareSize]);
    result = FALSE;
  }
  if (Frame[kProtocolSize] != 4) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVONDIS_FilterRARPRequest: ProtocolAddressSize (0x%X) is "
             "incorrect. Should be 4.\n",
             Frame[kProtocolSize]);
    result = FALSE;
  }
  USHORT operation = TavoReadBe16(Frame + kOperation);
  if (operation != kRarpRequest) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVONDIS_FilterRARPRequest: OperationCode (0x%X) is incorrect. "
             "Should be 3.\n",
             operation);
    result = FALSE;
  }
  // Together with the next check this limits service to a station asking about itself: Ethernet
  // source, sender and target hardware addresses must all be equal. A request made on behalf of
  // another station is left to NDIS.
  if (!NdisEqualMemory(Frame + kSenderHardware, Frame + kSource, 6)) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVONDIS_FilterRARPRequest: SendersMACAddress does not match "
             "RequestSourceMACAddress.\n");
    result = FALSE;
  }
  if (!NdisEqualMemory(Frame + kSenderHardware, Frame + kTargetHardware, 6)) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVONDIS_FilterRARPRequest: SendersMACAddress does not match "
             "TargetMACAddress.\n");
    result = FALSE;
  }
  if (!result) {
    TAVO_LOG(Adapter, TAVO_DBG_EXIT, "-TAVONDIS_FilterRARPRequest\n");
    return FALSE;
  }

  // The reply is the request rewritten in place after the lower driver's
  // header reserve; a request that does not fit there is not answered.
  ULONG headerReserve = Adapter->DeviceInfo.TxHeaderReserve;
  // Length has 64 bits, so the sum is formed in 64 bits and the cast to ULONG comes only after
  // this bound. With a reserve of 32, a 60-byte request needs 92 bytes of buffer.
  if (Length + headerReserve > Adapter->TxBufferDataSize) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVONDIS_FilterRARPRequest: request of 0x%x bytes does not fit "
             "a transmit buffer, not answered\n",
             (ULONG)Length);
    TAVO_LOG(Adapter, TAVO_DBG_EXIT, "-TAVONDIS_FilterRARPRequest\n");
    return FALSE;
  }
  ULONG frameLength = (ULONG)Length;

  // From here on the DBUF is held by this call and must either go out with the write or return to
  // the pool. When the pool is empty, the request is indicated to NDIS instead of being answered.
  PDBUF txDbuf = TAVOMP_TakeTxDbuf(Adapter);
  if (txDbuf == NULL) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVONDIS_FilterRARPRequest: No Transmit buffers available.\n");
    return FALSE;
  }
  // Counted before the write is issued, so a halt waiting for buffersPending also waits for this
  // reply.
  TAVO_INTERLOCKED_INC(Adapter, &Adapter->buffersPending);
  // Set before WdmWrite, because the completion may need it as soon as the write is handed over.
  txDbuf->pfnCompletion = TAVOMP_ReplyWriteComplete;

  PUCHAR reply = DBUF_DATA(txDbuf) + headerReserve;
  // Copies the whole frame, padding included, so a 60-byte request yields a 60-byte reply and the
  // receive buffer stays unchanged. Fields not overwritten below keep their checked values, among
  // them the frame type, the address sizes and the target hardware address, which already names
  // the asking station.
  NdisMoveMemory(reply, Frame, frameLength);
  // Taken from the request and not from the copy, so the order of this and the next move doesn't
  // matter.
  NdisMoveMemory(reply + kDestination, Frame + kSource, 6);
  NdisMoveMemory(reply + kSource, Adapter->CurrentAddress, 6);
  reply[kOperation] = 0;
  reply[kOperation + 1] = kRarpReply;
  NdisMoveMemory(reply + kSenderHardware, Adapter->CurrentAddress, 6);
  NdisZeroMemory(reply + kSenderProtocol, 4);
  // The address is held as a number with its first octet in the top byte, and the shifts write it
  // in network order: 0xC0A80102 becomes 192, 168, 1, 2.
  ULONG ip = Adapter->DriverRARPIpAddress;
  reply[kTargetProtocol + 0] = (UCHAR)(ip >> 24);
  reply[kTargetProtocol + 1] = (UCHAR)(ip >> 16);
  reply[kTargetProtocol + 2] = (UCHAR)(ip >> 8);
  reply[kTargetProtocol + 3] = (UCHAR)ip;

  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVONDIS_FilterRARPRequest: Sending RARP reply, DBUF (0x%p), "
           "packet (0x%p) of 0x%x bytes\n",
           txDbuf, reply, frameLength + headerReserve);

  NDIS_STATUS allocStatus;
  // Room for one fragment, since header and payload lie together in the DBUF.
  PPACKET_INFO packetInfo = (PPACKET_INFO)TAVONDIS_AllocateZeroedMemory(
      &allocStatus, Adapter->MiniportAdapterHandle, PACKET_INFO_SIZE(1),
      TAVOMP_MEMORY_TAG);
  if (packetInfo == NULL) {
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVONDIS_FiterRARPRequest: Cannot allocate memory for packet "
             "info, returned status 0x%x\n",
             allocStatus);
    // Back to the pool without the reply's completion, so that the next
    // frame written with this DBUF is recycled as usual.
    txDbuf->pfnCompletion = NULL;
    TAVOMP_PutTxDbuf(Adapter, txDbuf);
    // Undoes the count taken for the reply. The read being processed still holds its own count, so
    // the adapter remains valid for the trace that follows.
    TAVO_INTERLOCKED_DEC(Adapter, &Adapter->buffersPending);
    TAVO_LOG(Adapter, TAVO_DBG_EXIT, "-TAVONDIS_FilterRARPRequest\n");
    // The request is used up although no reply went out, unlike the case of an empty DBUF pool,
    // which returns FALSE.
    return TRUE;
  }

  // Must be given the same size as the allocation above.
  TAVO_SetTxDbufPacketInfoSize(txDbuf, PACKET_INFO_SIZE(1));
  packetInfo->pNext = NULL;
  // Describes the buffer from its very start, reserve included, while the fragment below points at
  // the frame behind the reserve. With a reserve of 32 the two addresses differ by 32.
  packetInfo->pTxBuff = DBUF_DATA(txDbuf);
  packetInfo->TxBuffSize = Adapter->TxBufferDataSize;
  // No NDIS send stands behind this write, so there is no packet to name.
  packetInfo->pNdisPacket = NULL;
  // The frame's own length, as the transmit engine counts its frames; the
  // lower driver adds its header reserve itself.
  packetInfo->nPacket = frameLength;
  packetInfo->TotalBytes = frameLength;
  packetInfo->nBuffer = 1;
  packetInfo->Fragments[0].Address = reply;
  packetInfo->Fragments[0].Length = frameLength;

  // The status is only traced: whatever it is, the request counts as handled and isn't indicated
  // to NDIS.
  NTSTATUS status =
      Adapter->WdmSwitch->WdmWrite(Adapter->WdmHandle, packetInfo, 1);
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVONDIS_FilterRARPRequest: WdmWrite returned status 0x%x\n",
           status);
  TAVO_LOG(Adapter, TAVO_DBG_EXIT, "-TAVONDIS_FilterRARPRequest\n");
  return TRUE;
}
