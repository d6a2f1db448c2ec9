// Statistics queries: the counter block turned into NDIS_STATISTICS_INFO,
// single counters with their buffer rules, and the status mapping.
#include <cstddef>

#include "tests/unit/oid/oid_test_util.h"

namespace {

using oidtest::kUntouched;
using oidtest::Query;
using tavtest::FakeLower;

// Sends statistics queries through the forwarding path and checks how the lower driver's answer
// becomes the request's data, byte counts and status. Submit pends the request and the lower
// driver fills a buffer inside the adapter; its completion routine copies the result into the
// request, and a later Pass reports it to NDIS. RoundTrip walks through these steps in order and
// returns the reported status. The tests then compare written, needed and the bytes past the
// expected data, where kUntouched marks a count that was not written.
class StatisticsTest : public oidtest::OidFixture {
 protected:
  // Submits, checks it pends as a forwarded request, lets the lower driver
  // answer with `status` and runs the completing pass.
  NDIS_STATUS RoundTrip(oidtest::Request& req, NTSTATUS status,
                        const char* op) {
    // These checks are EXPECT and not ASSERT because googletest's ASSERT macros return without a
    // value, which a function returning a status can't do. After a failure here the remaining
    // steps still run.
    EXPECT_EQ(Submit(req), NDIS_STATUS_PENDING);
    EXPECT_EQ(Pending(), 1u);
    EXPECT_EQ(adapter->pPendingOidRequest, req.get());
    EXPECT_TRUE(lower.CompleteHeld(op, status));
    EXPECT_TRUE(oidCompletions.empty())
        << "completion routines never call NDIS";
    Pass();
    EXPECT_EQ(Pending(), 0u);
    EXPECT_EQ(adapter->pPendingOidRequest, nullptr);
    return OnlyCompletion(req);
  }
  void SetUp() override {
    // The base class has to set up the fixture first; the two modes are chosen afterwards so that
    // both kinds of query wait for CompleteHeld.
    OidFixture::SetUp();
    lower.getAllStatistics.mode = FakeLower::Behaviour::Held;
    lower.getStatistic.mode = FakeLower::Behaviour::Held;
  }
};

// One byte short of the 152-byte block. The request is forwarded anyway and the length is judged
// only when the answer arrives, so it pends first and then fails with nothing copied.
TEST_F(StatisticsTest, BlockTooShortPendsThenAsksFor152Bytes) {
  auto req = Query(OID_GEN_STATISTICS, 151);
  EXPECT_EQ(RoundTrip(*req, STATUS_SUCCESS, "WdmGetAllStatistics"),
            NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(req->needed(), 152u);
  EXPECT_EQ(req->written(), kUntouched);
  EXPECT_TRUE(req->UntouchedFrom(0));
}

TEST_F(StatisticsTest, BlockMapsEveryMemberWithWrappingSums) {
  // Gives each counter its own value, so a member filled from the wrong index is noticed: index 3
  // holds 0x400, index 4 holds 0x500. The lines below replace some of them to force wrapping.
  for (ULONG i = 0; i < 18; ++i) {
    lower.allStatistics.Counter[i] = 0x100 * (i + 1);
  }
  ULONG* c = lower.allStatistics.Counter;
  // The sums are kept to 32 bits although the members have 64. 0xFFFFFFF0 + 0x200 gives 0x1F0 for
  // ifInDiscards, 0xFFFFFFFF + 1 + 0 gives 0 for ifHCInOctets, and 0x80000000 twice plus 5 gives 5
  // for ifHCOutOctets.
  c[0] = 0xFFFFFFF0u;  // c[0] + c[1] wraps
  c[12] = 0xFFFFFFFFu;
  c[13] = 1;
  c[14] = 0;
  c[15] = 0x80000000u;
  c[16] = 0x80000000u;
  c[17] = 5;

  auto req = Query(OID_GEN_STATISTICS, 152);
  ASSERT_EQ(RoundTrip(*req, STATUS_SUCCESS, "WdmGetAllStatistics"),
            NDIS_STATUS_SUCCESS);
  EXPECT_EQ(req->written(), 152u);
  EXPECT_TRUE(req->UntouchedFrom(152));

  NDIS_STATISTICS_INFO info;
  // Copying into a local record avoids reading the byte buffer through a pointer of another type
  // or alignment.
  std::memcpy(&info, req->data(), sizeof(info));
  EXPECT_EQ(info.Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
  EXPECT_EQ(info.Header.Revision, 1);
  EXPECT_EQ(info.Header.Size, 152);
  EXPECT_EQ(info.SupportedStatistics, 0x003F87FFu);

  // Pointers to members let one loop check the whole table, with the name printed to show which
  // member failed.
  struct Member {
    const char* name;
    ULONG64 NDIS_STATISTICS_INFO::*field;
    ULONG64 expected;
  };
  const Member members[] = {
      {"ifInDiscards", &NDIS_STATISTICS_INFO::ifInDiscards, 0x1F0},
      {"ifInErrors", &NDIS_STATISTICS_INFO::ifInErrors, 0x200},
      {"ifHCInOctets", &NDIS_STATISTICS_INFO::ifHCInOctets, 0},
      {"ifHCInUcastPkts", &NDIS_STATISTICS_INFO::ifHCInUcastPkts, 0x400},
      {"ifHCInMulticastPkts", &NDIS_STATISTICS_INFO::ifHCInMulticastPkts,
       0x500},
      {"ifHCInBroadcastPkts", &NDIS_STATISTICS_INFO::ifHCInBroadcastPkts,
       0x600},
      {"ifHCOutOctets", &NDIS_STATISTICS_INFO::ifHCOutOctets, 5},
      {"ifHCOutUcastPkts", &NDIS_STATISTICS_INFO::ifHCOutUcastPkts, 0x800},
      {"ifHCOutMulticastPkts", &NDIS_STATISTICS_INFO::ifHCOutMulticastPkts,
       0x900},
      {"ifHCOutBroadcastPkts", &NDIS_STATISTICS_INFO::ifHCOutBroadcastPkts,
       0xA00},
      {"ifOutErrors", &NDIS_STATISTICS_INFO::ifOutErrors, 0xB00},
      {"ifOutDiscards", &NDIS_STATISTICS_INFO::ifOutDiscards, 0},
      {"ifHCInUcastOctets", &NDIS_STATISTICS_INFO::ifHCInUcastOctets,
       0xFFFFFFFFu},
      {"ifHCInMulticastOctets", &NDIS_STATISTICS_INFO::ifHCInMulticastOctets,
       1},
      {"ifHCInBroadcastOctets", &NDIS_STATISTICS_INFO::ifHCInBroadcastOctets,
       0},
      {"ifHCOutUcastOctets", &NDIS_STATISTICS_INFO::ifHCOutUcastOctets,
       0x80000000u},
      {"ifHCOutMulticastOctets", &NDIS_STATISTICS_INFO::ifHCOutMulticastOctets,
       0x80000000u},
      {"ifHCOutBroadcastOctets", &NDIS_STATISTICS_INFO::ifHCOutBroadcastOctets,
       5},
  };
  for (const Member& m : members) {
    EXPECT_EQ(info.*m.field, m.expected) << m.name;
  }
}

// The lower driver writes to the adapter's buffer, not to the one NDIS supplied. With 200 bytes on
// offer, the written count is still the size of the block, 152.
TEST_F(StatisticsTest, BlockAsksTheLowerDriverIntoTheAdapterBuffer) {
  auto req = Query(OID_GEN_STATISTICS, 200);
  ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
  ASSERT_EQ(lower.Count("WdmGetAllStatistics"), 1u);
  EXPECT_EQ(lower.Last("WdmGetAllStatistics").args[0],
            reinterpret_cast<uint64_t>(&adapter->StatisticsBuffer));
  lower.CompleteHeld("WdmGetAllStatistics");
  Pass();
  EXPECT_EQ(OnlyCompletion(*req), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(req->written(), 152u);
}

// The bytes field does double duty: it is the expected start of the buffer, and its length is the
// point from which the buffer must be untouched.
struct CounterCase {
  const char* name;
  NDIS_OID oid;
  ULONG identifier;
  size_t length;
  NDIS_STATUS status;
  std::vector<uint8_t> bytes;
  UINT written;
  UINT needed;
};

class SingleCounter : public StatisticsTest,
                      public ::testing::WithParamInterface<CounterCase> {};

TEST_P(SingleCounter, FollowsTheBufferRules) {
  const CounterCase& c = GetParam();
  // Four different bytes make a wrong byte order or a cut-off copy visible.
  lower.statisticValues[c.identifier] = 0x89ABCDEFu;
  auto req = Query(c.oid, c.length);
  ASSERT_EQ(RoundTrip(*req, STATUS_SUCCESS, "WdmGetStatistic"), c.status);
  const auto call = lower.Last("WdmGetStatistic");
  EXPECT_EQ(call.args[0], c.identifier);
  EXPECT_EQ(call.args[1],
            reinterpret_cast<uint64_t>(&adapter->StatisticResult));
  EXPECT_EQ(req->written(), c.written);
  EXPECT_EQ(req->needed(), c.needed);
  EXPECT_EQ(std::vector<uint8_t>(req->data(), req->data() + c.bytes.size()),
            c.bytes);
  EXPECT_TRUE(req->UntouchedFrom(c.bytes.size()));
}

// The value 0x89ABCDEF as it lies in memory, low byte first; the eight-byte form below adds four
// zero bytes.
const std::vector<uint8_t> kValue = {0xEF, 0xCD, 0xAB, 0x89};
const std::vector<uint8_t> kValue64 = {0xEF, 0xCD, 0xAB, 0x89, 0, 0, 0, 0};

// Exactly eight bytes gets the widened value. Other sizes of four or more get four bytes, so both
// 6 and 16 report 4 written. Below four, the part that fits is copied and the query fails: two
// bytes receive EF CD with 2 written and 4 needed, and an empty buffer receives nothing.
INSTANTIATE_TEST_SUITE_P(
    Buffers, SingleCounter,
    ::testing::Values(
        CounterCase{"XmitOkEightBytes", OID_GEN_XMIT_OK, 0x00020001, 8,
                    NDIS_STATUS_SUCCESS, kValue64, 8, kUntouched},
        CounterCase{"RcvOkSixBytes", OID_GEN_RCV_OK, 0x00020002, 6,
                    NDIS_STATUS_SUCCESS, kValue, 4, kUntouched},
        CounterCase{"XmitErrorFourBytes", OID_GEN_XMIT_ERROR, 0x00020003, 4,
                    NDIS_STATUS_SUCCESS, kValue, 4, kUntouched},
        CounterCase{"RcvErrorTwoBytes",
                    OID_GEN_RCV_ERROR,
                    0x00020004,
                    2,
                    NDIS_STATUS_INVALID_LENGTH,
                    {0xEF, 0xCD},
                    2,
                    4},
        CounterCase{"RcvNoBufferSixteenBytes", OID_GEN_RCV_NO_BUFFER,
                    0x00020005, 16, NDIS_STATUS_SUCCESS, kValue, 4, kUntouched},
        CounterCase{"XmitOkNoBuffer",
                    OID_GEN_XMIT_OK,
                    0x00020001,
                    0,
                    NDIS_STATUS_INVALID_LENGTH,
                    {},
                    0,
                    4}),
    [](const ::testing::TestParamInfo<CounterCase>& i) {
      // Becomes part of the test's name, so the names in the table must be unique and made of
      // letters, digits or underscores.
      return i.param.name;
    });

struct FailureCase {
  NTSTATUS lower;
  NDIS_STATUS reported;
};

class LowerFailure : public StatisticsTest,
                     public ::testing::WithParamInterface<FailureCase> {};

// The buffer is large enough here, so the error can come only from the lower driver. Neither byte
// count is written, unlike the short-buffer failure, which fills in the needed size.
TEST_P(LowerFailure, BlockQueryReportsTheMappedStatusAndLeavesTheBuffer) {
  auto req = Query(OID_GEN_STATISTICS, 152);
  EXPECT_EQ(RoundTrip(*req, GetParam().lower, "WdmGetAllStatistics"),
            GetParam().reported);
  EXPECT_EQ(req->written(), kUntouched);
  EXPECT_EQ(req->needed(), kUntouched);
  EXPECT_TRUE(req->UntouchedFrom(0));
}

TEST_P(LowerFailure, CounterQueryReportsTheMappedStatusAndLeavesTheBuffer) {
  auto req = Query(OID_GEN_RCV_OK, 4);
  EXPECT_EQ(RoundTrip(*req, GetParam().lower, "WdmGetStatistic"),
            GetParam().reported);
  EXPECT_EQ(req->written(), kUntouched);
  EXPECT_TRUE(req->UntouchedFrom(0));
}

// A shortage of resources keeps a meaning of its own for NDIS; the other three statuses come out
// as not accepted.
INSTANTIATE_TEST_SUITE_P(
    Statuses, LowerFailure,
    ::testing::Values(
        FailureCase{STATUS_UNSUCCESSFUL, NDIS_STATUS_NOT_ACCEPTED},
        FailureCase{STATUS_INSUFFICIENT_RESOURCES, NDIS_STATUS_RESOURCES},
        FailureCase{STATUS_DEVICE_REMOVED, NDIS_STATUS_NOT_ACCEPTED},
        // a completion can not report "still pending" as its answer
        FailureCase{STATUS_PENDING, NDIS_STATUS_NOT_ACCEPTED}));

enum class Closed { NotOpen, NoConnection };

class DeviceNotOpen : public StatisticsTest,
                      public ::testing::WithParamInterface<Closed> {};

// Each closed state by itself must stop the query before it is counted or forwarded, so there is
// no bookkeeping to undo and no later completion.
TEST_P(DeviceNotOpen, IsRefusedAtOnceWithNothingCounted) {
  if (GetParam() == Closed::NotOpen) {
    adapter->isOpen = 0;
  } else {
    adapter->WdmConnectionHandle = nullptr;
  }
  SetDebugLevel(TAVO_DBG_EXIT);
  // 152 bytes is enough for the whole block and for a single counter, so length can't be the
  // reason for the refusal. The two queries account for the two trace lines expected below.
  for (NDIS_OID oid : {OID_GEN_STATISTICS, OID_GEN_XMIT_OK}) {
    auto req = Query(oid, 152);
    EXPECT_EQ(Submit(*req), NDIS_STATUS_NOT_ACCEPTED);
    EXPECT_EQ(req->written(), kUntouched);
    EXPECT_TRUE(req->UntouchedFrom(0));
  }
  EXPECT_EQ(Pending(), 0u);
  EXPECT_EQ(adapter->pPendingOidRequest, nullptr);
  EXPECT_TRUE(lower.calls.empty());
  Pass();
  EXPECT_TRUE(oidCompletions.empty());
  EXPECT_EQ(LogCount("-TAVOMP_QueryStatistics: Device is not open or has been "
                     "removed.  Returning NDIS_STATUS_NOT_ACCEPTED!"),
            2u);
}

INSTANTIATE_TEST_SUITE_P(States, DeviceNotOpen,
                         ::testing::Values(Closed::NotOpen,
                                           Closed::NoConnection));

TEST_F(StatisticsTest, InlineAnswerStillCompletesFromTheNextPass) {
  lower.getStatistic.mode = FakeLower::Behaviour::Inline;
  lower.statisticValues[0x00020002] = 7;
  auto req = Query(OID_GEN_RCV_OK, 4);
  ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
  // The data is already in the request when Submit returns, because the completion routine ran
  // inside the call. What waits for the pass is the report to NDIS.
  EXPECT_EQ(req->written(), 4u);
  EXPECT_TRUE(oidCompletions.empty());
  Pass();
  EXPECT_EQ(OnlyCompletion(*req), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Pending(), 0u);
}

// The lower driver's identifier is not the OID itself: OID_GEN_XMIT_OK is 0x00020101 and becomes
// 0x00020001, keeping the high half and the low byte but not the byte between them.
TEST(StatisticIdentifier, IsTheHighHalfWithTheSelector) {
  EXPECT_EQ(TAVOMP_StatisticIdentifier(OID_GEN_XMIT_OK), 0x00020001u);
  EXPECT_EQ(TAVOMP_StatisticIdentifier(OID_GEN_RCV_OK), 0x00020002u);
  EXPECT_EQ(TAVOMP_StatisticIdentifier(OID_GEN_XMIT_ERROR), 0x00020003u);
  EXPECT_EQ(TAVOMP_StatisticIdentifier(OID_GEN_RCV_ERROR), 0x00020004u);
  EXPECT_EQ(TAVOMP_StatisticIdentifier(OID_GEN_RCV_NO_BUFFER), 0x00020005u);
}

}  // namespace
