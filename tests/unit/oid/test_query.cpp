// Queries answered from the adapter record, the Plug and Play queries, the
// dispatch's refusals and the supported-OID table.
#include <string>

#include "tests/unit/oid/oid_test_util.h"

namespace {

using oidtest::kUntouched;
using oidtest::Query;
using oidtest::U32;

const UCHAR kCurrentMac[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
// Three entries, twelve bytes, lent to the adapter in place of a full table. The SupportedList row
// expects exactly these, which shows that the query reads the adapter's list and not the global
// one.
const ULONG kListedOids[3] = {OID_GEN_SUPPORTED_LIST, OID_GEN_STATISTICS,
                              OID_PNP_SET_POWER};

std::vector<uint8_t> Bytes(const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

const std::string kDescription =
    "Norvane VELK USB  Ethernet (NCM) Driver (for Networking Device)";

// Without the zero this is 63 bytes, what a buffer one byte too short receives; with it, the full
// 64.
std::vector<uint8_t> DescriptionBytes(bool withZero) {
  std::vector<uint8_t> v(kDescription.begin(), kDescription.end());
  if (withZero) v.push_back(0);
  return v;
}

class QueryTest : public oidtest::OidFixture {
 protected:
  void Configure(ADAPTER* a) override {
    // The faster direction is 10000000 bps, reported in units of 100 bps, so the link speed query
    // must answer 100000.
    a->IndicatedLinkSpeeds = TAVO_LINK_SPEEDS(10000000, 5000000);
    std::memcpy(a->CurrentAddress, kCurrentMac, 6);
    // The adapter now points at a static array that it does not own. TearDown has to take the
    // pointer back before the base class cleans up.
    a->pSupportedOidList = const_cast<PULONG>(kListedOids);
    a->SupportedOidListLength = sizeof(kListedOids);
    a->MediaConnectState = MediaConnectStateConnected;
  }
  void TearDown() override {
    adapter->pSupportedOidList = nullptr;  // not ours to free
    adapter->SupportedOidListLength = 0;
    OidFixture::TearDown();
  }
};

struct QueryCase {
  const char* name;
  NDIS_OID oid;
  size_t length;
  NDIS_STATUS status;
  // Its length also marks where the buffer must still be untouched, so an empty answer means that
  // no byte was written.
  std::vector<uint8_t> answer;  // bytes expected at the buffer's start
  // kUntouched means the driver left the count alone, which is different from writing 0.
  UINT written;
  UINT needed;
};

std::vector<QueryCase> QueryCases() {
  // 1514 is a full Ethernet frame without its checksum: 14 bytes of header and 1500 of payload.
  // Seven of the rows below expect it.
  const std::vector<uint8_t> mtu = U32(1514);
  // Its first three bytes are also those of the VendorId answer, which ends in a zero. It differs
  // from kCurrentMac, so mixing up the two address queries would fail.
  const UCHAR permanent[6] = {0x02, 0x50, 0xC2, 0x00, 0x00, 0x01};
  // Success reports the bytes written and leaves BytesNeeded alone. A short buffer is still filled
  // as far as it goes, but reports 0 written and the full length needed: 100000 is 0x000186A0, so
  // two bytes of link speed hold A0 86, with 0 written and 4 needed. Unsupported and unknown OIDs
  // change neither count. DriverVersion is two bytes long even though its buffer has room for
  // four.
  return {
      {"SupportedList", OID_GEN_SUPPORTED_LIST, 64, NDIS_STATUS_SUCCESS,
       Bytes(kListedOids, sizeof(kListedOids)), 12, kUntouched},
      {"HardwareStatus", OID_GEN_HARDWARE_STATUS, 4, NDIS_STATUS_SUCCESS,
       U32(NdisHardwareStatusReady), 4, kUntouched},
      {"MaxLookahead", OID_GEN_MAXIMUM_LOOKAHEAD, 4, NDIS_STATUS_SUCCESS, mtu,
       4, kUntouched},
      {"MaxTotalSize", OID_GEN_MAXIMUM_TOTAL_SIZE, 4, NDIS_STATUS_SUCCESS, mtu,
       4, kUntouched},
      {"LinkSpeed", OID_GEN_LINK_SPEED, 4, NDIS_STATUS_SUCCESS, U32(100000), 4,
       kUntouched},
      {"TxBufferSpace", OID_GEN_TRANSMIT_BUFFER_SPACE, 4, NDIS_STATUS_SUCCESS,
       mtu, 4, kUntouched},
      {"RxBufferSpace", OID_GEN_RECEIVE_BUFFER_SPACE, 4, NDIS_STATUS_SUCCESS,
       mtu, 4, kUntouched},
      {"TxBlockSize", OID_GEN_TRANSMIT_BLOCK_SIZE, 4, NDIS_STATUS_SUCCESS, mtu,
       4, kUntouched},
      {"RxBlockSize", OID_GEN_RECEIVE_BLOCK_SIZE, 4, NDIS_STATUS_SUCCESS, mtu,
       4, kUntouched},
      {"VendorId",
       OID_GEN_VENDOR_ID,
       4,
       NDIS_STATUS_SUCCESS,
       {0x02, 0x50, 0xC2, 0x00},
       4,
       kUntouched},
      {"VendorDescription", OID_GEN_VENDOR_DESCRIPTION, 100,
       NDIS_STATUS_SUCCESS, DescriptionBytes(true), 64, kUntouched},
      {"VendorDriverVersion", OID_GEN_VENDOR_DRIVER_VERSION, 4,
       NDIS_STATUS_SUCCESS, U32(0x0005159F), 4, kUntouched},
      {"PacketFilter", OID_GEN_CURRENT_PACKET_FILTER, 4, NDIS_STATUS_SUCCESS,
       U32(0x2F), 4, kUntouched},
      {"Lookahead", OID_GEN_CURRENT_LOOKAHEAD, 4, NDIS_STATUS_SUCCESS, mtu, 4,
       kUntouched},
      {"DriverVersion",
       OID_GEN_DRIVER_VERSION,
       4,
       NDIS_STATUS_SUCCESS,
       {0x14, 0x06},
       2,
       kUntouched},
      {"MediaConnect", OID_GEN_MEDIA_CONNECT_STATUS, 4, NDIS_STATUS_SUCCESS,
       U32(1), 4, kUntouched},
      {"MaxSendPackets", OID_GEN_MAXIMUM_SEND_PACKETS, 4, NDIS_STATUS_SUCCESS,
       U32(1), 4, kUntouched},
      {"InterruptModeration",
       OID_GEN_INTERRUPT_MODERATION,
       16,
       NDIS_STATUS_SUCCESS,
       {0x80, 0x01, 0x0C, 0x00, 0, 0, 0, 0, 0x01, 0, 0, 0},
       12,
       kUntouched},
      {"PermanentAddress", OID_802_3_PERMANENT_ADDRESS, 8, NDIS_STATUS_SUCCESS,
       Bytes(permanent, 6), 6, kUntouched},
      {"CurrentAddress", OID_802_3_CURRENT_ADDRESS, 6, NDIS_STATUS_SUCCESS,
       Bytes(kCurrentMac, 6), 6, kUntouched},
      {"MaxListSize", OID_802_3_MAXIMUM_LIST_SIZE, 4, NDIS_STATUS_SUCCESS,
       U32(32), 4, kUntouched},
      {"PnpCapabilities", OID_PNP_CAPABILITIES, 20, NDIS_STATUS_SUCCESS,
       std::vector<uint8_t>(16, 0), 16, kUntouched},
      {"PnpQueryPower",
       OID_PNP_QUERY_POWER,
       4,
       NDIS_STATUS_SUCCESS,
       {},
       0,
       kUntouched},
      {"ProtocolOptions",
       OID_GEN_PROTOCOL_OPTIONS,
       4,
       NDIS_STATUS_NOT_SUPPORTED,
       {},
       kUntouched,
       kUntouched},
      // Short buffers: as much as fits, BytesWritten 0, the length needed.
      {"FourByteOidNoBuffer",
       OID_GEN_HARDWARE_STATUS,
       0,
       NDIS_STATUS_BUFFER_OVERFLOW,
       {},
       0,
       4},
      {"LinkSpeedTwoBytes",
       OID_GEN_LINK_SPEED,
       2,
       NDIS_STATUS_BUFFER_OVERFLOW,
       {0xA0, 0x86},
       0,
       4},
      {"DescriptionOneShort", OID_GEN_VENDOR_DESCRIPTION, 63,
       NDIS_STATUS_BUFFER_OVERFLOW, DescriptionBytes(false), 0, 64},
      {"DriverVersionOneByte",
       OID_GEN_DRIVER_VERSION,
       1,
       NDIS_STATUS_BUFFER_OVERFLOW,
       {0x14},
       0,
       2},
      {"AddressFiveBytes", OID_802_3_CURRENT_ADDRESS, 5,
       NDIS_STATUS_BUFFER_OVERFLOW, Bytes(kCurrentMac, 5), 0, 6},
      {"ModerationShort",
       OID_GEN_INTERRUPT_MODERATION,
       11,
       NDIS_STATUS_BUFFER_OVERFLOW,
       {0x80, 0x01, 0x0C, 0x00, 0, 0, 0, 0, 0x01, 0, 0},
       0,
       12},
      // The Plug and Play queries have their own short-buffer status.
      {"PnpCapabilitiesShort", OID_PNP_CAPABILITIES, 15,
       NDIS_STATUS_INVALID_LENGTH, std::vector<uint8_t>(15, 0), 0, 16},
      // Listed as supported, answered by nobody.
      {"MulticastListQuery",
       OID_802_3_MULTICAST_LIST,
       64,
       NDIS_STATUS_INVALID_OID,
       {},
       kUntouched,
       kUntouched},
      {"PhysicalMedium",
       OID_GEN_PHYSICAL_MEDIUM,
       4,
       NDIS_STATUS_INVALID_OID,
       {},
       kUntouched,
       kUntouched},
      {"MediaSupported",
       OID_GEN_MEDIA_SUPPORTED,
       4,
       NDIS_STATUS_INVALID_OID,
       {},
       kUntouched,
       kUntouched},
      {"MediaInUse",
       OID_GEN_MEDIA_IN_USE,
       4,
       NDIS_STATUS_INVALID_OID,
       {},
       kUntouched,
       kUntouched},
      {"LinkParameters",
       OID_GEN_LINK_PARAMETERS,
       64,
       NDIS_STATUS_INVALID_OID,
       {},
       kUntouched,
       kUntouched},
      {"MaxFrameSize",
       OID_GEN_MAXIMUM_FRAME_SIZE,
       4,
       NDIS_STATUS_INVALID_OID,
       {},
       kUntouched,
       kUntouched},
      {"MacOptions",
       OID_GEN_MAC_OPTIONS,
       4,
       NDIS_STATUS_INVALID_OID,
       {},
       kUntouched,
       kUntouched},
      {"SetPowerAsQuery",
       OID_PNP_SET_POWER,
       4,
       NDIS_STATUS_INVALID_OID,
       {},
       kUntouched,
       kUntouched},
      {"Unknown",
       0x00FF0001,
       4,
       NDIS_STATUS_INVALID_OID,
       {},
       kUntouched,
       kUntouched},
  };
}

class QueryTable : public QueryTest,
                   public ::testing::WithParamInterface<QueryCase> {};

TEST_P(QueryTable, AnswersWithExactLengthAndBytes) {
  const QueryCase& c = GetParam();
  auto req = Query(c.oid, c.length);
  EXPECT_EQ(Submit(*req), c.status);
  EXPECT_EQ(req->written(), c.written);
  EXPECT_EQ(req->needed(), c.needed);
  // Takes just as many bytes as the row expects; what follows them is checked separately below, so
  // an answer that is too long fails as well.
  std::vector<uint8_t> head(req->data(), req->data() + c.answer.size());
  EXPECT_EQ(head, c.answer);
  EXPECT_TRUE(req->UntouchedFrom(c.answer.size()))
      << "bytes written past the answer";
  // These queries are answered inside Submit from the adapter's own data: no completion, no
  // pending count and no call to the lower driver.
  EXPECT_TRUE(oidCompletions.empty());
  EXPECT_EQ(Pending(), 0u);
  EXPECT_TRUE(lower.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(Oids, QueryTable, ::testing::ValuesIn(QueryCases()),
                         [](const ::testing::TestParamInfo<QueryCase>& i) {
                           return i.param.name;
                         });

TEST_F(QueryTest, HardwareStatusFollowsOpen) {
  // The fixture's adapter is open, which is why the table row expects Ready.
  adapter->isOpen = 0;
  auto req = Query(OID_GEN_HARDWARE_STATUS, 4);
  ASSERT_EQ(Submit(*req), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(req->data(), req->data() + 4),
            U32(NdisHardwareStatusNotReady));
}

TEST_F(QueryTest, LinkSpeedTakesTheFasterDirectionAndTruncates) {
  // The second direction is the faster one here, the reverse of Configure, so both positions are
  // covered. 480000099 / 100 is 4800000 and the remaining 99 is dropped, not rounded up.
  adapter->IndicatedLinkSpeeds = TAVO_LINK_SPEEDS(199, 480000099);
  auto req = Query(OID_GEN_LINK_SPEED, 4);
  ASSERT_EQ(Submit(*req), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(req->data(), req->data() + 4), U32(4800000));
}

TEST_F(QueryTest, StatisticsTypeIsServedLikeAQuery) {
  // Uses an OID that needs no device call, so the answer is immediate and the request type is the
  // only difference from the VendorId row.
  auto req = std::make_unique<oidtest::Request>(
      NdisRequestQueryStatistics, OID_GEN_VENDOR_ID, 4, oidtest::NextId());
  EXPECT_EQ(Submit(*req), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(req->written(), 4u);
}

TEST_F(QueryTest, TracesNameTheAnswer) {
  // Tracing is switched on before the requests are sent, since the checks search for text logged
  // while they are served.
  SetDebugLevel(TAVO_DBG_INFO | TAVO_DBG_ERROR);
  auto speed = Query(OID_GEN_LINK_SPEED, 4);
  Submit(*speed);
  EXPECT_TRUE(LogContains(
      " TAVOMP_QueryInformation : OID_GEN_LINK_SPEED -> 100000 * 100 bps"));
  // The trace prints the 1514 in hexadecimal, as 5ea.
  auto look = Query(OID_GEN_CURRENT_LOOKAHEAD, 4);
  Submit(*look);
  EXPECT_TRUE(LogContains(
      " TAVOMP_SetInformation : OID_GEN_CURRENT_LOOKAHEAD -> $5ea"));
  // The OID is logged in hexadecimal without leading zeros, so 0x00010202 appears as 10202.
  auto unknown = Query(OID_GEN_PHYSICAL_MEDIUM, 4);
  Submit(*unknown);
  EXPECT_TRUE(
      LogContains(" TAVOMP_QueryInformation : **UNKNOWN OID:10202 ***"));
}

TEST_F(QueryTest, NullContextOrRequestIsAnInvalidParameter) {
  auto req = Query(OID_GEN_VENDOR_ID, 4);
  EXPECT_EQ(TAVOMP_NdisOidRequest(nullptr, req->get()),
            NDIS_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(TAVOMP_NdisOidRequest(adapter, nullptr),
            NDIS_STATUS_INVALID_PARAMETER);
  // The request that came with the null adapter must be left as it was, with not even its counts
  // reset.
  EXPECT_EQ(req->written(), kUntouched);
}

TEST_F(QueryTest, UnknownRequestTypeIsAnInvalidOid) {
  // The refusal is traced at the failure level, so that level alone has to be enough for the
  // message.
  SetDebugLevel(TAVO_DBG_FAILURE);
  auto req = std::make_unique<oidtest::Request>(
      NdisRequestMethod, OID_GEN_VENDOR_ID, 4, oidtest::NextId());
  EXPECT_EQ(Submit(*req), NDIS_STATUS_INVALID_OID);
  EXPECT_EQ(req->written(), kUntouched);
  EXPECT_TRUE(req->UntouchedFrom(0));
  // 0xc is 12, the value of NdisRequestMethod in the NDIS enumeration.
  EXPECT_TRUE(
      LogContains("+TAVOMP_NdisOidRequest : **UNKNOWN REQUEST TYPE:0xc ***"));
}

// This miniport serves no method OID: a method request is refused at once,
// never pended, and none of its counts or its buffer is written.
TEST_F(QueryTest, MethodRequestIsRefusedWithItsCountsUntouched) {
  // The first two OIDs are served as queries, and the last is one no row serves. The same refusal
  // for the three shows that the request type decides before the OID is looked at.
  const NDIS_OID oids[] = {OID_GEN_VENDOR_ID, OID_GEN_STATISTICS, 0xFFFFFFFFu};
  for (NDIS_OID oid : oids) {
    auto req = std::make_unique<oidtest::Request>(NdisRequestMethod, oid, 64,
                                                  oidtest::NextId());
    // A method request has its own member of the DATA union with its own count fields, so they are
    // filled in here by hand.
    auto& m = req->get()->DATA.METHOD_INFORMATION;
    m.InputBufferLength = 16;
    m.OutputBufferLength = 64;
    m.MethodId = 1;
    m.BytesWritten = oidtest::kUntouched;
    m.BytesRead = oidtest::kUntouched;
    m.BytesNeeded = oidtest::kUntouched;
    EXPECT_EQ(Submit(*req), NDIS_STATUS_INVALID_OID) << oid;
    EXPECT_EQ(m.BytesWritten, oidtest::kUntouched);
    EXPECT_EQ(m.BytesRead, oidtest::kUntouched);
    EXPECT_EQ(m.BytesNeeded, oidtest::kUntouched);
    EXPECT_TRUE(req->UntouchedFrom(0));
  }
  // A pass must not bring a completion, because the refusals were already returned by Submit.
  Pass();
  EXPECT_TRUE(oidCompletions.empty());
}

// The parameter is an int because one of the values, 77, is not a member of the request type
// enumeration.
class SurpriseRemoval : public QueryTest,
                        public ::testing::WithParamInterface<int> {};

TEST_P(SurpriseRemoval, RefusesEveryRequestBeforeLookingAtIt) {
  adapter->inSurpriseRemoval = 1;
  SetDebugLevel(TAVO_DBG_EXIT);
  // A set that would otherwise go to the device, and types nobody serves.
  auto req = std::make_unique<oidtest::Request>(
      static_cast<NDIS_REQUEST_TYPE>(GetParam()),
      GetParam() == NdisRequestSetInformation ? OID_GEN_CURRENT_PACKET_FILTER
                                              : OID_GEN_STATISTICS,
      4, oidtest::NextId());
  // A valid directed filter. Had the set been processed, the stored 0x2F checked below would have
  // changed.
  req->FillU32(NDIS_PACKET_TYPE_DIRECTED);
  EXPECT_EQ(Submit(*req), NDIS_STATUS_NOT_ACCEPTED);
  // The counts keep their initial marks, unlike a short-buffer answer, which writes both.
  EXPECT_EQ(req->written(), kUntouched);
  EXPECT_EQ(req->needed(), kUntouched);
  EXPECT_TRUE(req->UntouchedFrom(4));
  EXPECT_TRUE(lower.calls.empty());
  EXPECT_EQ(Pending(), 0u);
  EXPECT_EQ(adapter->pPendingOidRequest, nullptr);
  EXPECT_EQ(adapter->CurrentPacketFilter, 0x2Fu);
  // 0x10003 is the numeric value of NDIS_STATUS_NOT_ACCEPTED, the status Submit returned.
  EXPECT_TRUE(LogContains("In Surprise Removal, Exit status (0x10003)"));
}

INSTANTIATE_TEST_SUITE_P(RequestTypes, SurpriseRemoval,
                         ::testing::Values(NdisRequestQueryInformation,
                                           NdisRequestSetInformation,
                                           NdisRequestQueryStatistics,
                                           NdisRequestMethod, 77));

TEST(SupportedOidTable, HoldsTheThirtySixOidsInOrder) {
  // The order is part of the check and is not numeric: 0x00010116 comes before 0x0001010E, for
  // instance. Sorting the table would fail this test.
  const ULONG expected[] = {
      0x00010101, 0x00010102, 0x00010105, 0x00010107, 0x00010108, 0x00010109,
      0x0001010A, 0x0001010B, 0x0001010C, 0x0001010D, 0x00010116, 0x0001010E,
      0x0001010F, 0x00010110, 0x00010111, 0x00010112, 0x00010114, 0x00010115,
      0x00010208, 0x00010209, 0x00010202, 0x00010103, 0x00010104, 0x00020106,
      0x00020101, 0x00020102, 0x00020103, 0x00020104, 0x00020105, 0x01010101,
      0x01010102, 0x01010103, 0x01010104, 0xFD010100, 0xFD010101, 0xFD010102};
  // 36 entries of four bytes. This guards the expected list itself against a lost or doubled
  // entry.
  static_assert(sizeof(expected) == 144);
  // Fatal on purpose: the comparison below reads 144 bytes from both tables and must not run if
  // one is shorter.
  ASSERT_EQ(sizeof(SupportedOidTable), sizeof(expected));
  EXPECT_EQ(std::memcmp(SupportedOidTable, expected, sizeof(expected)), 0);
}

TEST(VendorDescription, HasTwoSpacesAfterUsb) {
  EXPECT_EQ(std::string(TAVOMP_VendorDescription), kDescription);
  // The size constant includes the terminating zero: 63 characters plus one give 64, the length
  // the description query reports.
  EXPECT_EQ(std::strlen(TAVOMP_VendorDescription) + 1,
            TAVOMP_VENDOR_DESCRIPTION_SIZE);
}

struct FilterListCase {
  ULONG listBytes;
  // Size of the destination in bytes, passed in through the length argument.
  ULONG capacity;
  ULONG expectedBytes;
};

class FilterOidList : public ::testing::TestWithParam<FilterListCase> {};

TEST_P(FilterOidList, CopiesEveryEntryInOrderWithinTheDestination) {
  const FilterListCase& c = GetParam();
  // Forty entries are 160 bytes, as large as the largest capacity in the table. The fill pattern
  // makes it visible when an entry is written past the expected end.
  std::vector<ULONG> dest(40, 0xA5A5A5A5u);
  // Goes in as the capacity and comes back as the number of bytes copied.
  ULONG length = c.capacity;
  EXPECT_EQ(TAVOMP_NdisXOids_FilterOidList(nullptr, SupportedOidTable,
                                           c.listBytes, dest.data(), &length),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(length, c.expectedBytes);
  EXPECT_EQ(std::memcmp(dest.data(), SupportedOidTable, c.expectedBytes), 0);
  // Starts at the first entry that should not have been written. With 40 bytes expected, entries 0
  // to 9 are copied and 10 to 39 must keep the pattern.
  for (size_t i = c.expectedBytes / 4; i < dest.size(); ++i) {
    EXPECT_EQ(dest[i], 0xA5A5A5A5u) << "entry " << i;
  }
}

// The copy is limited by the smaller of the two sizes. A destination that is too small still gives
// success, with the returned length as the one sign of the cut: 144 bytes into 40 returns 40.
INSTANTIATE_TEST_SUITE_P(
    Lengths, FilterOidList,
    ::testing::Values(FilterListCase{144, 144, 144},  // as initialization
                      FilterListCase{144, 160, 144}, FilterListCase{8, 144, 8},
                      // a destination too small is never overrun
                      FilterListCase{144, 40, 40}));

}  // namespace
