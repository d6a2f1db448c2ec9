// The RARP server: which frames it answers, the reply byte for byte, and
// what happens to frames it does not take.
#include <algorithm>

#include "tests/unit/rx/rx_fixture.h"

namespace tavtest {
namespace {

// kOther agrees with kStation in the first three bytes and differs in the last three, so a compare
// that stopped early would take the two for the same station.
const uint8_t kStation[6] = {0x00, 0x1B, 0x21, 0x3C, 0x4D, 0x5E};
const uint8_t kOther[6] = {0x00, 0x1B, 0x21, 0x99, 0x99, 0x99};
// The number has its first octet in the top byte. ExpectedReply wants it on the wire most
// significant byte first, as C0 A8 00 01 at offsets 38 to 41.
constexpr ULONG kIp = 0xC0A80001;  // 192.168.0.1

// A reverse request of `size` bytes from kStation, broadcast; shorter sizes
// cut the full 42-byte request.
Bytes Request(size_t size = 60) {
  // At least 42 bytes are allocated because the fixed offsets below reach f[41]. For Request(41)
  // the full request is written first and the resize at the end drops its last byte.
  Bytes f(std::max<size_t>(size, 42), 0);
  std::memset(f.data(), 0xFF, 6);
  std::memcpy(f.data() + 6, kStation, 6);
  // EtherType 0x8035 is RARP. Two-byte fields are written high byte first throughout.
  f[12] = 0x80, f[13] = 0x35;
  // From here on come the values the server checks: hardware type 1, protocol type 0x0800, address
  // sizes 6 and 4, operation 3. The rejection cases below patch these same offsets.
  f[14] = 0x00, f[15] = 0x01;
  f[16] = 0x08, f[17] = 0x00;
  f[18] = 6, f[19] = 4;
  f[20] = 0x00, f[21] = 0x03;
  std::memcpy(f.data() + 22, kStation, 6);
  f[28] = 10, f[29] = 1, f[30] = 2, f[31] = 3;  // whatever the station says
  // The target hardware address repeats the sender's, because the server refuses a request in
  // which the two differ.
  std::memcpy(f.data() + 32, kStation, 6);
  // The protocol addresses here and at offset 38 are arbitrary and nonzero, so a reply that failed
  // to clear the first or replace the second would show it.
  f[38] = 10, f[39] = 9, f[40] = 8, f[41] = 7;
  // The filler depends on the position, for example 0x5A ^ 42 = 0x70 at offset 42, so trailing
  // bytes that were lost or shifted on the way into the reply fail the compare.
  for (size_t i = 42; i < size; ++i) f[i] = static_cast<uint8_t>(0x5A ^ i);
  f.resize(size);
  return f;
}

class RarpTest : public RxTest {
 protected:
  // Switches the server on and sets the address it hands out. DisabledServerIsNeverAsked clears
  // the switch again after set-up.
  void Configure(ADAPTER* a) override {
    a->EnableDriverRARPServer = 1;
    a->DriverRARPIpAddress = kIp;
  }
  void SetUp() override {
    RxTest::SetUp();
    // Posts all 64 receive buffers. This is where the 64 in the buffersPending checks comes from;
    // a reply in flight adds one to it.
    TAVOMP_StartReads(adapter);
    SetDebugLevel(TAVO_DBG_INFO | TAVO_DBG_EXIT);
  }

  // The reply as it must leave: the request with the named fields rewritten.
  Bytes ExpectedReply(const Bytes& request) const {
    // Starting from a copy means that whatever is not rewritten below, including the target
    // hardware address at offset 32 and everything past byte 42, must come back unchanged.
    Bytes r = request;
    // The destination is read from the request and not from r, so it does not matter that the next
    // line overwrites the source address in r.
    std::memcpy(r.data(), request.data() + 6, 6);
    std::memcpy(r.data() + 6, adapter->CurrentAddress, 6);
    r[20] = 0, r[21] = 4;
    std::memcpy(r.data() + 22, adapter->CurrentAddress, 6);
    // The sender's protocol address goes out as zeros, not as the server's own or the one from the
    // request; only the target address at offset 38 carries kIp.
    std::memset(r.data() + 28, 0, 4);
    r[38] = 192, r[39] = 168, r[40] = 0, r[41] = 1;
    return r;
  }

  // Copies the frame out of the transmit buffer. Use it before the write is completed, since
  // completion frees the record and gives the buffer back to the pool. One fragment is enough, as
  // a reply has nBuffer 1.
  static Bytes WrittenFrame(const PACKET_INFO* pi) {
    const uint8_t* p = static_cast<const uint8_t*>(pi->Fragments[0].Address);
    return Bytes(p, p + pi->Fragments[0].Length);
  }

  // Calls the filter directly, without a read completion, so that a test can see its result: true
  // means the frame was consumed, which does not imply a reply was written, and false leaves it to
  // NDIS. Taking the frame by value gives the driver a writable buffer that lives for the whole
  // call.
  UCHAR Filter(Bytes frame) {
    return TAVONDIS_FilterRARPRequest(adapter, nullptr, frame.data(),
                                      frame.size());
  }
};

TEST_F(RarpTest, BroadcastRequestIsAnsweredByteForByte) {
  Bytes request = Request(60);
  // Taken before the request arrives, so that the one DBUF the reply borrows can be seen leaving
  // the pool and coming back.
  size_t pool = TxPoolCount();

  Receive({request});

  EXPECT_TRUE(receives.empty());  // taken, not indicated
  ASSERT_EQ(lower.writes.size(), 1u);
  EXPECT_EQ(lower.CallsOf("WdmWrite")[0].args[1], 1u);
  PPACKET_INFO pi = lower.writes[0];
  PDBUF dbuf = DBUF_FROM_DATA(pi->pTxBuff);
  EXPECT_EQ(WrittenFrame(pi), ExpectedReply(request));
  // The frame sits behind the header reserve in the DBUF's data area, which leaves that room in
  // front of it.
  EXPECT_EQ(static_cast<PUCHAR>(pi->Fragments[0].Address),
            pi->pTxBuff + adapter->DeviceInfo.TxHeaderReserve);
  // The record belongs to no send from NDIS: it is linked to no other record and names no packet.
  EXPECT_EQ(pi->pNext, nullptr);
  EXPECT_EQ(pi->pNdisPacket, nullptr);
  EXPECT_EQ(pi->TxBuffSize, adapter->TxBufferDataSize);
  EXPECT_EQ(pi->nBuffer, 1u);
  EXPECT_EQ(pi->nPacket, 60u);
  EXPECT_EQ(pi->TotalBytes, 60u);
  tavmodel::BlockInfo block;
  ASSERT_TRUE(tavmodel::FindBlock(pi, &block));
  // A record for one fragment takes 136 bytes ahead of the fragment array and one 16-byte entry,
  // 152 in all. NoMemoryForTheRecordConsumesTheRequestUnanswered relies on the same size.
  EXPECT_EQ(block.size, 152u);
  EXPECT_EQ(dbuf->pfnCompletion, &TAVOMP_ReplyWriteComplete);
  EXPECT_EQ(adapter->buffersPending, 65u);  // 64 reads and the reply
  EXPECT_EQ(TxPoolCount(), pool - 1);
  EXPECT_EQ(LogCount(" TAVONDIS_FilterRARPRequest: Ethernet frame is a "
                     "BROADCAST."),
            1u);
  // 0x58 is 88, that is the 60 bytes of the frame and a reserve of 28.
  EXPECT_EQ(LogCount("packet (0x" + Ptr(pi->Fragments[0].Address) +
                     ") of 0x58 bytes"),
            1u);  // the frame and the header reserve
  // 0x103 is STATUS_PENDING: the write is still out, so the record and the DBUF have to stay alive
  // until CompleteWrite below.
  EXPECT_EQ(LogCount(" TAVONDIS_FilterRARPRequest: WdmWrite returned status "
                     "0x103"),
            1u);

  // Its write completion hands the DBUF back here, not to the done chain.
  lower.CompleteWrite(pi);
  EXPECT_TRUE(sendCompletions.empty());
  // The routine must be cleared, or the next user of this DBUF would inherit the reply's
  // completion.
  EXPECT_EQ(dbuf->pfnCompletion, nullptr);
  EXPECT_EQ(adapter->pTxDoneChain, nullptr);
  EXPECT_EQ(TxPoolCount(), pool);
  // Blink is the tail of the free list, so the DBUF returns behind those that were already
  // waiting.
  EXPECT_EQ(adapter->TxFreeList->Blink, dbuf);
  EXPECT_EQ(adapter->buffersPending, 64u);
  // By now pi is a freed address. It serves only as a key for the lookup and must not be
  // dereferenced.
  EXPECT_FALSE(tavmodel::FindBlock(pi, &block));
}

TEST_F(RarpTest, RequestAddressedToUsIsAnswered) {
  // A request of 42 bytes has no filler, so this covers a unicast destination and the shortest
  // accepted length together.
  Bytes request = Request(42);
  std::memcpy(request.data(), adapter->CurrentAddress, 6);
  Receive({request});
  EXPECT_TRUE(receives.empty());
  ASSERT_EQ(lower.writes.size(), 1u);
  EXPECT_EQ(WrittenFrame(lower.writes[0]), ExpectedReply(request));
  EXPECT_EQ(LogCount("Ethernet frame is addressed to us."), 1u);
}

TEST_F(RarpTest, RequestAsTheSecondFrameOfAReadIsAnsweredFromItsOwnBytes) {
  Bytes ip = Frame(98, 7);
  // Makes the first frame an IP datagram by its type field, which the count of one at the end
  // looks for.
  ip[12] = 0x08, ip[13] = 0x00;
  Bytes request = Request(60);
  Bytes after = Frame(70, 9);
  // The request sits between two ordinary frames of other sizes, so an answer built from the start
  // of the read, or from a neighbour, would differ from the expected reply.
  Receive({ip, request, after});

  ASSERT_EQ(receives.size(), 2u);
  EXPECT_EQ(receives[0].bytes, ip);
  EXPECT_EQ(receives[1].bytes, after);
  ASSERT_EQ(lower.writes.size(), 1u);
  EXPECT_EQ(WrittenFrame(lower.writes[0]), ExpectedReply(request));
  EXPECT_EQ(LogCount("Detected ETHERNET II IP Datagram type frame"), 1u);
}

// One frame the server must refuse and the log texts that tell why.
struct Rejection {
  const char* name;
  // A function and not a finished frame, so the bytes are built when the test runs and not when
  // the suite is registered.
  std::function<Bytes()> frame;
  std::vector<const char*> messages;  // each printed once
};
// GoogleTest finds this by argument lookup and prints the case name in place of the raw bytes of
// the struct.
void PrintTo(const Rejection& r, std::ostream* os) { *os << r.name; }

class RarpRejectionTest : public RarpTest,
                          public ::testing::WithParamInterface<Rejection> {};

TEST_P(RarpRejectionTest, FrameGoesOnToNdisUnanswered) {
  Bytes frame = GetParam().frame();
  // Drops what set-up may have logged, so that each count below belongs to this frame alone.
  ClearLog();
  Receive({frame});
  EXPECT_TRUE(lower.writes.empty());
  ASSERT_EQ(receives.size(), 1u);
  EXPECT_EQ(receives[0].bytes, frame);
  for (const char* m : GetParam().messages) EXPECT_EQ(LogCount(m), 1u) << m;
  // The read was posted again and no reply is in flight; a write that had been counted would make
  // this 65.
  EXPECT_EQ(adapter->buffersPending, 64u);
}

// Works on its own copy, so a valid request can be patched several times in a row. at() throws if
// a patch would run past the end instead of writing there.
Bytes With(Bytes f, size_t at, std::vector<uint8_t> bytes) {
  for (size_t i = 0; i < bytes.size(); ++i) f.at(at + i) = bytes[i];
  return f;
}

// Counts failed field checks by the two shapes their messages have. A line adds at most one, even
// if it held both texts, because the || yields 0 or 1.
size_t CheckMessages(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const std::string& l : lines)
    n += l.find(" is incorrect. Should be ") != std::string::npos ||
         l.find(" does not match ") != std::string::npos;
  return n;
}

// Apart from the cases that only change the size, each one patches a valid 60-byte request, so the
// expected message can come only from the bytes named. The last case is 2048 - 28 + 1 = 2021
// bytes, the 0x7e5 in its message.
INSTANTIATE_TEST_SUITE_P(
    Frames, RarpRejectionTest,
    ::testing::Values(
        Rejection{"FortyOneBytes",
                  [] { return Request(41); },
                  {"insufficient length $29 for RARP request, rejecting"}},
        Rejection{"LengthField1500",
                  [] {
                    // 0x05DC is 1500, the largest value still read as an 802.3 length. The type
                    // then reported is 0x1, which is what this request holds at offset 14, and not
                    // 0x5DC.
                    return With(Request(), 12, {0x05, 0xDC});
                  },
                  {"EtherTypeORLenField (0x5DC), Detected 802.3 type frame",
                   "Ethernet type (0x1) is not RARP request/reply (0x8035), "
                   "rejecting",
                   "-TAVONDIS_FilterRARPRequest"}},
        Rejection{"Type1501",
                  [] {
                    // 1501 is the first value past the length range, so it is treated as a type
                    // and reported as it stands.
                    return With(Request(), 12, {0x05, 0xDD});
                  },
                  {"EtherTypeORLenField (0x5DD), Detected unexpected ETHERNET "
                   "II type frame",
                   "Ethernet type (0x5DD) is not RARP request/reply (0x8035)"}},
        Rejection{"Arp",
                  [] {
                    return With(Request(), 12, {0x08, 0x06});
                  },
                  {"EtherTypeORLenField (0x806), Detected ARP request or "
                   "reply frame",
                   "Ethernet type (0x806) is not RARP"}},
        Rejection{"UnicastForAnotherStation",
                  [] { return With(Request(), 0, Bytes(kOther, kOther + 6)); },
                  {"Detected RARP request or reply frame",
                   " TAVONDIS_FilterRARPRequest: Ethernet frame is not for "
                   "us, discarding"}},
        Rejection{"TargetDiffersFromSender",
                  [] { return With(Request(), 32, Bytes(kOther, kOther + 6)); },
                  {" TAVONDIS_FilterRARPRequest: SendersMACAddress does not "
                   "match TargetMACAddress."}},
        Rejection{"ReplySentToUs",
                  [] {
                    // A RARP reply must not be answered, or two servers could keep answering each
                    // other.
                    return With(Request(), 20, {0x00, 0x04});
                  },
                  {" TAVONDIS_FilterRARPRequest: OperationCode (0x4) is "
                   "incorrect. Should be 3."}},
        Rejection{"ThreeChecksFail",
                  [] {
                    // Three separate fields are wrong at once. All three messages are expected, so
                    // the checks must not stop at the first failure.
                    Bytes f = With(Request(), 14, {0x00, 0x06});
                    f = With(f, 19, {16});
                    return With(f, 32, Bytes(kOther, kOther + 6));
                  },
                  {"HardwareAddressType (6) is incorrect. Should be 1.",
                   "ProtocolAddressSize (0x10) is incorrect. Should be 4.",
                   "SendersMACAddress does not match TargetMACAddress."}},
        Rejection{"ProtocolTypeAndSize",
                  [] {
                    Bytes f = With(Request(), 16, {0x86, 0xDD});
                    return With(f, 18, {8});
                  },
                  {"ProtocolAddressType (0x86DD) is incorrect. Should be "
                   "0x800.",
                   "HardwareAddressSize (0x8) is incorrect. Should be 6."}},
        Rejection{"TooLongForATransmitBuffer",
                  [] { return Request(2048 - 28 + 1); },
                  {"request of 0x7e5 bytes does not fit a transmit buffer, "
                   "not answered"}}),
    [](const ::testing::TestParamInfo<Rejection>& info) {
      // This becomes part of the test's name, which is why the case names hold only letters and
      // digits.
      return std::string(info.param.name);
    });

TEST_F(RarpTest, OneFailingCheckPrintsOneMessageAndThreePrintThree) {
  // A different target address is the only fault here, so exactly one check may complain.
  EXPECT_FALSE(Filter(With(Request(), 32, Bytes(kOther, kOther + 6))));
  EXPECT_EQ(CheckMessages(LogLines()), 1u);
  ClearLog();
  // Every check is made even after one failed.
  Bytes three = With(Request(), 14, {0x00, 0x06});
  three = With(three, 18, {8});
  three = With(three, 20, {0x00, 0x04});
  EXPECT_FALSE(Filter(three));
  EXPECT_EQ(CheckMessages(LogLines()), 3u);
  EXPECT_EQ(LogCount("HardwareAddressType (6) is incorrect. Should be 1."), 1u);
  EXPECT_EQ(LogCount("HardwareAddressSize (0x8) is incorrect. Should be 6."),
            1u);
  EXPECT_EQ(LogCount("OperationCode (0x4) is incorrect. Should be 3."), 1u);
  // All failed checks leave through one exit, which logs once however many of them there were.
  EXPECT_EQ(LogCount("-TAVONDIS_FilterRARPRequest"), 1u);
}

TEST_F(RarpTest, LongestRequestThatFitsIsAnswered) {
  // 2020 bytes and the reserve of 28 fill 2048 exactly. One byte more is the
  // TooLongForATransmitBuffer case.
  Bytes request = Request(2048 - 28);
  Receive({request});
  EXPECT_TRUE(receives.empty());
  ASSERT_EQ(lower.writes.size(), 1u);
  EXPECT_EQ(WrittenFrame(lower.writes[0]), ExpectedReply(request));
}

TEST_F(RarpTest, FortyTwoByteRequestIsAnswered) {
  // The lower edge of the length check: 42 is answered, while the FortyOneBytes case is refused.
  Bytes request = Request(42);
  EXPECT_TRUE(Filter(request));
  ASSERT_EQ(lower.writes.size(), 1u);
  EXPECT_EQ(WrittenFrame(lower.writes[0]), ExpectedReply(request));
}

TEST_F(RarpTest, EmptyTransmitPoolLeavesTheRequestToNdis) {
  // Holds every free transmit DBUF so that the filter finds none. Taking them this way does not
  // touch buffersPending, which is why 64 is still expected below.
  std::vector<PDBUF> taken;
  while (PDBUF d = TAVOMP_TakeTxDbuf(adapter)) taken.push_back(d);
  Bytes request = Request();
  Receive({request});
  // The DBUFs go back before the first ASSERT, so a failure there cannot leave the pool drained.
  for (PDBUF d : taken) TAVOMP_PutTxDbuf(adapter, d);
  EXPECT_TRUE(lower.writes.empty());
  ASSERT_EQ(receives.size(), 1u);
  EXPECT_EQ(receives[0].bytes, request);
  EXPECT_EQ(adapter->buffersPending, 64u);
  EXPECT_EQ(LogCount(" TAVONDIS_FilterRARPRequest: No Transmit buffers "
                     "available."),
            1u);
}

TEST_F(RarpTest, NoMemoryForTheRecordConsumesTheRequestUnanswered) {
  size_t pool = TxPoolCount();
  tavmodel::AllocFaults faults;
  // Only allocations of 152 bytes fail, the size of a one-fragment record, so the DBUF is still
  // obtained and has to be given back.
  faults.failSize = 152;
  tavmodel::SetAllocFaults(faults);
  // Unlike an empty pool, which hands the frame to NDIS, this failure comes after the filter has
  // taken the request: it returns true and nobody sees the frame.
  EXPECT_TRUE(Filter(Request()));
  tavmodel::ResetFaults();
  EXPECT_TRUE(lower.writes.empty());
  EXPECT_EQ(TxPoolCount(), pool);
  EXPECT_EQ(adapter->buffersPending, 64u);
  // The DBUF went back without the reply's completion routine.
  EXPECT_EQ(adapter->TxFreeList->Blink->pfnCompletion, nullptr);
  EXPECT_EQ(LogCount(" TAVONDIS_FiterRARPRequest: Cannot allocate memory for "
                     "packet info, returned status 0xc0000001"),
            1u);
}

TEST_F(RarpTest, DeviceGoingAwayRejectsEverything) {
  // A null connection handle is how the filter recognises that the device is leaving. The request
  // is otherwise valid, so nothing else can cause the refusal.
  adapter->WdmConnectionHandle = nullptr;
  EXPECT_FALSE(Filter(Request()));
  EXPECT_EQ(LogCount(" TAVONDIS_FilterRARPRequest: device is going away, "
                     "rejecting"),
            1u);
  EXPECT_TRUE(lower.writes.empty());
}

TEST_F(RarpTest, DisabledServerIsNeverAsked) {
  // Cleared after the reads were started, so the switch has to be looked at when a frame arrives.
  adapter->EnableDriverRARPServer = 0;
  SetDebugLevel(TAVO_DBG_ENTRY);
  Receive({Request()});
  EXPECT_EQ(receives.size(), 1u);
  EXPECT_TRUE(lower.writes.empty());
  EXPECT_EQ(LogCount("+TAVONDIS_FilterRARPRequest"), 0u);
}

TEST_F(RarpTest, ServerIsAskedAboutEveryFrame) {
  SetDebugLevel(TAVO_DBG_ENTRY);
  Receive({Request(), Request(), Frame(60)});
  // Three entry lines for one read show that the filter is asked about each frame and that an
  // answered request does not end the run over the rest.
  EXPECT_EQ(LogCount("+TAVONDIS_FilterRARPRequest: pRxPacketDataBuf (0x"), 3u);
  EXPECT_EQ(lower.writes.size(), 2u);
  EXPECT_EQ(receives.size(), 1u);
}

}  // namespace
}  // namespace tavtest
