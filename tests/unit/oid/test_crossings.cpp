// Crossings inside and around a request's life: a cancel inside a call
// that the lower driver answers at once, and NDIS handing the record of a
// request it has back (after a cancel) out again for its next request, with
// the same address, RequestId and buffer. Every request is answered once,
// and the late answer of a cancelled request neither completes nor writes
// into the new one.
#include <cstring>
#include <functional>
#include <thread>

#include "tests/unit/oid/oid_test_util.h"

namespace {

using oidtest::kUntouched;
using oidtest::Request;
using tavtest::FakeLower;

constexpr uint8_t kGroupAddresses[12] = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01,
                                         0x01, 0x00, 0x5E, 0x00, 0x00, 0x02};

// Rewrites req as a new request of NDIS in the same record: same RequestId,
// same buffer, every result field unwritten.
void Reuse(Request& req, NDIS_REQUEST_TYPE type, NDIS_OID oid,
           const void* bytes, size_t length) {
  PVOID id = req.r.RequestId;
  req.r = NDIS_OID_REQUEST{};
  req.r.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
  req.r.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
  req.r.Header.Size = sizeof(NDIS_OID_REQUEST);
  req.r.RequestType = type;
  req.r.RequestId = id;
  req.r.DATA.SET_INFORMATION.Oid = oid;
  req.r.DATA.SET_INFORMATION.InformationBuffer = req.buffer.data();
  req.r.DATA.SET_INFORMATION.InformationBufferLength =
      static_cast<UINT>(length);
  req.r.DATA.SET_INFORMATION.BytesRead = kUntouched;
  req.r.DATA.SET_INFORMATION.BytesNeeded = kUntouched;
  std::fill(req.buffer.begin(), req.buffer.end(), oidtest::kPoison);
  req.Fill(bytes, length);
}

class CrossingTest : public oidtest::OidFixture {
 protected:
  void SetUp() override {
    OidFixture::SetUp();
    lower.getAllStatistics.mode = FakeLower::Behaviour::Held;
    lower.getStatistic.mode = FakeLower::Behaviour::Held;
    lower.setPacketFilter.mode = FakeLower::Behaviour::Held;
    lower.setMulticastList.mode = FakeLower::Behaviour::Held;
  }
  void TearDown() override {
    lower.onInterlocked = nullptr;
    OidFixture::TearDown();
  }
  void Cancel(const Request& req) {
    TAVOMP_CancelOidRequest(adapter, req.r.RequestId);
  }
  // Submits req, and runs `between` once on another thread right after the
  // first decrement of OidsPending inside the call.
  NDIS_STATUS SubmitWithWork(Request& req, std::function<void()> between) {
    bool ran = false;
    lower.onInterlocked = [&](const char* op, PULONG counter, ULONG) {
      if (ran || counter != &adapter->OidsPending ||
          std::strcmp(op, "WdmInterlockedDecrement") != 0) {
        return;
      }
      ran = true;
      std::thread other(between);
      other.join();
    };
    NDIS_STATUS status = Submit(req);
    lower.onInterlocked = nullptr;
    EXPECT_TRUE(ran) << "the call never lowered OidsPending";
    return status;
  }
};

// A set the lower driver answers at once, cancelled by NDIS between the
// forward and that answer: the cancel has answered it, so the call must
// not answer it again.
struct AtOnceCase {
  const char* name;
  NDIS_OID oid;
  FakeLower::Behaviour FakeLower::*behaviour;
};

class CancelInsideASetAnsweredAtOnce
    : public CrossingTest,
      public ::testing::WithParamInterface<AtOnceCase> {};

TEST_P(CancelInsideASetAnsweredAtOnce, AnswersItOnce) {
  const AtOnceCase& c = GetParam();
  (lower.*c.behaviour).mode = FakeLower::Behaviour::Immediate;
  (lower.*c.behaviour).status = STATUS_SUCCESS;
  auto req = c.oid == OID_802_3_MULTICAST_LIST
                 ? oidtest::Set(c.oid, sizeof(kGroupAddresses))
                 : oidtest::SetU32(c.oid, NDIS_PACKET_TYPE_DIRECTED);
  if (c.oid == OID_802_3_MULTICAST_LIST) {
    req->Fill(kGroupAddresses, sizeof(kGroupAddresses));
  }
  const NDIS_STATUS status = SubmitWithWork(*req, [&] { Cancel(*req); });
  const size_t answers = (status != NDIS_STATUS_PENDING) + CompletionsOf(*req);
  EXPECT_EQ(answers, 1u) << "returned 0x" << std::hex << status;
  EXPECT_EQ(Pending(), 0u);
  EXPECT_EQ(adapter->pPendingOidRequest, nullptr);

  // The set context is free again: the next set goes to the device.
  auto next = oidtest::SetU32(OID_GEN_CURRENT_PACKET_FILTER,
                              NDIS_PACKET_TYPE_BROADCAST);
  lower.setPacketFilter.mode = FakeLower::Behaviour::Immediate;
  const size_t before = lower.Count("WdmSetPacketFilter");
  EXPECT_EQ(Submit(*next), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(lower.Count("WdmSetPacketFilter"), before + 1);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, CancelInsideASetAnsweredAtOnce,
    ::testing::Values(AtOnceCase{"PacketFilter", OID_GEN_CURRENT_PACKET_FILTER,
                                 &FakeLower::setPacketFilter},
                      AtOnceCase{"MulticastList", OID_802_3_MULTICAST_LIST,
                                 &FakeLower::setMulticastList}),
    [](const ::testing::TestParamInfo<AtOnceCase>& i) { return i.param.name; });

// A filter the adapter does not support is refused within the call. What
// crosses that call must find nothing of it to complete: not the late
// answer of the cancelled filter set whose record it reuses, nor a cancel.
struct RefusedCase {
  const char* name;
  bool cancelInTheCall;  // else the late answer is delivered in the call
};

class RefusedFilterOnAReusedRecord
    : public CrossingTest,
      public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(RefusedFilterOnAReusedRecord, IsAnsweredOnlyByItsReturn) {
  auto req =
      oidtest::SetU32(OID_GEN_CURRENT_PACKET_FILTER, NDIS_PACKET_TYPE_DIRECTED);
  ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
  Cancel(*req);
  ASSERT_EQ(OnlyCompletion(*req), NDIS_STATUS_REQUEST_ABORTED);

  const ULONG unsupported = 0x10;
  ASSERT_NE(unsupported & ~adapter->SupportedPacketFilters, 0u);
  Reuse(*req, NdisRequestSetInformation, OID_GEN_CURRENT_PACKET_FILTER,
        &unsupported, sizeof(unsupported));
  UINT readInTheCall = 0;
  size_t completionsInTheCall = 0;
  const NDIS_STATUS status = SubmitWithWork(*req, [&] {
    if (GetParam().cancelInTheCall) {
      Cancel(*req);
    } else {
      ASSERT_TRUE(lower.CompleteHeld("WdmSetPacketFilter"));
      Pass();
    }
    readInTheCall = req->read();
    completionsInTheCall = CompletionsOf(*req);
  });
  EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(completionsInTheCall, 1u) << "completed besides its return";
  EXPECT_EQ(readInTheCall, kUntouched);

  if (GetParam().cancelInTheCall) {
    ASSERT_TRUE(lower.CompleteHeld("WdmSetPacketFilter"));
    Pass();
  }
  EXPECT_EQ(CompletionsOf(*req), 1u);
  EXPECT_EQ(Pending(), 0u);
  EXPECT_EQ(adapter->pPendingOidRequest, nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    Crossings, RefusedFilterOnAReusedRecord,
    ::testing::Values(RefusedCase{"LateAnswerOfTheCancelledSet", false},
                      RefusedCase{"CancelOfTheRefusedSet", true}),
    [](const ::testing::TestParamInfo<RefusedCase>& i) {
      return i.param.name;
    });

// A cancelled statistics query's record comes back, same RequestId, as a
// set that goes to the device; the query's late answer arrives while the
// set is pending.
struct LateQueryCase {
  const char* name;
  NDIS_OID queryOid;
  size_t queryLength;
  const char* queryOp;
  NDIS_OID setOid;
  const char* setOp;
};

class LateQueryAnswerOnAReusedRecord
    : public CrossingTest,
      public ::testing::WithParamInterface<LateQueryCase> {};

TEST_P(LateQueryAnswerOnAReusedRecord, LeavesThePendingSetAlone) {
  const LateQueryCase& c = GetParam();
  lower.statisticValues[TAVOMP_StatisticIdentifier(c.queryOid)] = 0x01020304;
  lower.allStatistics.Counter[3] = 7;
  auto req = oidtest::Query(c.queryOid, c.queryLength);
  ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
  Cancel(*req);
  ASSERT_EQ(OnlyCompletion(*req), NDIS_STATUS_REQUEST_ABORTED);

  const ULONG directed = NDIS_PACKET_TYPE_DIRECTED;
  const bool multicast = c.setOid == OID_802_3_MULTICAST_LIST;
  const size_t setLength = multicast ? sizeof(kGroupAddresses) : 4;
  Reuse(*req, NdisRequestSetInformation, c.setOid,
        multicast ? static_cast<const void*>(kGroupAddresses) : &directed,
        setLength);
  const std::vector<uint8_t> setBytes = req->buffer;
  ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
  ASSERT_EQ(Pending(), 2u);

  ASSERT_TRUE(lower.CompleteHeld(c.queryOp));
  Pass();
  EXPECT_EQ(req->buffer, setBytes) << "the query's answer was written";
  EXPECT_EQ(req->read(), kUntouched);
  EXPECT_EQ(req->r.DATA.SET_INFORMATION.BytesNeeded, kUntouched);
  EXPECT_EQ(CompletionsOf(*req), 1u);
  EXPECT_EQ(adapter->pPendingOidRequest, req->get());
  EXPECT_EQ(Pending(), 1u);

  ASSERT_TRUE(lower.CompleteHeld(c.setOp));
  Pass();
  ASSERT_EQ(CompletionsOf(*req), 2u);
  EXPECT_EQ(oidCompletions.back().status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(req->read(), setLength);
  EXPECT_EQ(Pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, LateQueryAnswerOnAReusedRecord,
    ::testing::Values(
        LateQueryCase{"CounterThenMulticast", OID_GEN_XMIT_OK, 8,
                      "WdmGetStatistic", OID_802_3_MULTICAST_LIST,
                      "WdmSetMulticastList"},
        LateQueryCase{"BlockThenMulticast", OID_GEN_STATISTICS, 152,
                      "WdmGetAllStatistics", OID_802_3_MULTICAST_LIST,
                      "WdmSetMulticastList"},
        LateQueryCase{"CounterThenFilter", OID_GEN_RCV_OK, 4, "WdmGetStatistic",
                      OID_GEN_CURRENT_PACKET_FILTER, "WdmSetPacketFilter"},
        LateQueryCase{"BlockThenFilter", OID_GEN_STATISTICS, 152,
                      "WdmGetAllStatistics", OID_GEN_CURRENT_PACKET_FILTER,
                      "WdmSetPacketFilter"}),
    [](const ::testing::TestParamInfo<LateQueryCase>& i) {
      return i.param.name;
    });

}  // namespace
