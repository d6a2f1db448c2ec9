// The OID requester against a scripted miniport.
#include <gtest/gtest.h>

#include <cstring>

#include "host/oid_requester.h"

namespace tavhost {
namespace {

struct FakeOids {
  enum class Mode {
    Answer,             // fill the answer, return success
    Pend,               // return PENDING, complete after delayMs
    PendTwice,          // complete twice after delayMs
    AnswerAndComplete,  // return success and complete as well
    Never,              // return PENDING, never complete
  } mode = Mode::Answer;
  uint64_t delayMs = 5;
  NDIS_HANDLE handle = nullptr;
  UINT forceBytesWritten = 0;  // > 0: claim this many bytes
  size_t overrun = 0;          // bytes written past the buffer
  PVOID cancelled = nullptr;
  int requests = 0;

  void Fill(PNDIS_OID_REQUEST r) {
    auto& q = r->DATA.QUERY_INFORMATION;
    ULONG v = 0x12345678;
    UINT n = std::min<UINT>(q.InformationBufferLength, sizeof(v));
    std::memcpy(q.InformationBuffer, &v, n);
    std::memset(static_cast<uint8_t*>(q.InformationBuffer) + n, 0xEE, overrun);
    q.BytesWritten = forceBytesWritten ? forceBytesWritten : n;
  }
};

NDIS_STATUS FakeRequest(NDIS_HANDLE ctx, PNDIS_OID_REQUEST r) {
  auto* f = static_cast<FakeOids*>(ctx);
  ++f->requests;
  f->Fill(r);
  auto complete = [f, r] {
    NdisMOidRequestComplete(f->handle, r, NDIS_STATUS_SUCCESS);
  };
  switch (f->mode) {
    case FakeOids::Mode::Answer:
      return NDIS_STATUS_SUCCESS;
    case FakeOids::Mode::Pend:
      tavmodel::ScheduleAfterUs(f->delayMs * 1000, complete);
      return NDIS_STATUS_PENDING;
    case FakeOids::Mode::PendTwice:
      tavmodel::ScheduleAfterUs(f->delayMs * 1000, complete);
      tavmodel::ScheduleAfterUs(f->delayMs * 1000 + 1000, complete);
      return NDIS_STATUS_PENDING;
    case FakeOids::Mode::AnswerAndComplete:
      tavmodel::ScheduleAfterUs(f->delayMs * 1000, complete);
      return NDIS_STATUS_SUCCESS;
    case FakeOids::Mode::Never:
      return NDIS_STATUS_PENDING;
  }
  return NDIS_STATUS_FAILURE;
}

VOID FakeCancel(NDIS_HANDLE ctx, PVOID id) {
  static_cast<FakeOids*>(ctx)->cancelled = id;
}

class OidRequesterTest : public ::testing::Test {
 protected:
  OidRequesterTest() {
    ndis.name = "fake";
    ndis.state = tavmodel::Adapter::State::Running;
    fake.handle = ndis.Handle();
    oids.SetMiniport(FakeRequest, FakeCancel, &fake);
  }
  tavmodel::Adapter ndis;
  FakeOids fake;
  OidRequester oids{ndis};
};

TEST_F(OidRequesterTest, ImmediateAndPendedAnswersComeBackWithTheirData) {
  EXPECT_EQ(oids.QueryUlong(OID_GEN_LINK_SPEED), 0x12345678u);
  fake.mode = FakeOids::Mode::Pend;
  const uint64_t t0 = tavmodel::NowMs();
  OidResult r = oids.Query(OID_GEN_STATISTICS, 4);
  EXPECT_TRUE(r.ok());
  EXPECT_TRUE(r.pended);
  EXPECT_EQ(r.latencyMs, 5u);
  EXPECT_EQ(tavmodel::NowMs() - t0, 5u);  // time ran only as far as needed
  EXPECT_EQ(r.data.size(), 4u);
  EXPECT_EQ(oids.Pending(), 0u);
}

TEST_F(OidRequesterTest, RequestRecordIsWellFormed) {
  auto t = oids.Begin(NdisRequestSetInformation, OID_GEN_CURRENT_PACKET_FILTER,
                      {1, 0, 0, 0}, 0);
  PNDIS_OID_REQUEST r = oids.Request(t);
  EXPECT_EQ(r->Header.Type, NDIS_OBJECT_TYPE_OID_REQUEST);
  EXPECT_EQ(r->Header.Revision, NDIS_OID_REQUEST_REVISION_1);
  EXPECT_EQ(r->Header.Size, sizeof(NDIS_OID_REQUEST));
  EXPECT_EQ(r->DATA.SET_INFORMATION.InformationBufferLength, 4u);
  EXPECT_NE(r->RequestId, nullptr);
  oids.Cancel(t);
  EXPECT_EQ(fake.cancelled, r->RequestId);
}

TEST_F(OidRequesterTest, CatchesASecondCompletion) {
  fake.mode = FakeOids::Mode::PendTwice;
  tavmodel::ExpectBreach twice("oid.completed_twice");
  EXPECT_TRUE(oids.Query(OID_GEN_RCV_OK).ok());
  tavmodel::AdvanceMs(10);
  EXPECT_EQ(twice.count(), 1);
}

TEST_F(OidRequesterTest, CatchesACompletionOfARequestAnsweredAtOnce) {
  fake.mode = FakeOids::Mode::AnswerAndComplete;
  tavmodel::ExpectBreach notPended("oid.completed_not_pended");
  EXPECT_TRUE(oids.Query(OID_GEN_RCV_OK).ok());
  tavmodel::AdvanceMs(10);
  EXPECT_EQ(notPended.count(), 1);
}

TEST_F(OidRequesterTest, LateCompletionIsReportedOnce) {
  fake.mode = FakeOids::Mode::Pend;
  fake.delayMs = kOidLateMs + 1000;
  tavmodel::ExpectBreach late("oid.late");
  OidResult r = oids.Query(OID_GEN_XMIT_OK);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(late.count(), 1);
}

TEST_F(OidRequesterTest, ARequestInTimeIsNotLate) {
  fake.mode = FakeOids::Mode::Pend;
  fake.delayMs = kOidLateMs;
  EXPECT_TRUE(oids.Query(OID_GEN_XMIT_OK).ok());
}

TEST_F(OidRequesterTest, NeverCompletedRequestIsLateAndPendingAtHalt) {
  fake.mode = FakeOids::Mode::Never;
  tavmodel::ExpectBreach late("oid.late");
  OidResult r = oids.Wait(
      oids.Begin(NdisRequestQueryInformation, OID_GEN_XMIT_OK, {}, 4), 20000);
  EXPECT_EQ(r.status, NDIS_STATUS_PENDING);
  EXPECT_EQ(late.count(), 1);
  tavmodel::ExpectBreach atHalt("oid.pending_at_halt");
  EXPECT_FALSE(oids.CheckNonePending("at halt"));
  EXPECT_EQ(atHalt.count(), 1);
  tavmodel::ExpectBreach two("oid.two_outstanding");
  fake.mode = FakeOids::Mode::Answer;
  oids.Query(OID_GEN_RCV_OK);
  EXPECT_EQ(two.count(), 1);
}

TEST_F(OidRequesterTest, CatchesBytesWrittenBeyondTheBufferAndOverruns) {
  {
    tavmodel::ExpectBreach bw("oid.bytes_written");
    fake.forceBytesWritten = 8;
    oids.Query(OID_GEN_LINK_SPEED, 4);
    EXPECT_EQ(bw.count(), 1);
  }
  fake.forceBytesWritten = 0;
  fake.overrun = 2;
  tavmodel::ExpectBreach over("oid.buffer_overrun");
  oids.Query(OID_GEN_LINK_SPEED, 4);
  EXPECT_EQ(over.count(), 1);
}

TEST_F(OidRequesterTest, RemembersAddressingSetWithSuccessOnly) {
  EXPECT_EQ(oids.SetPacketFilter(0xB), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(oids.lastPacketFilter, 0xBu);
  const std::vector<Mac> list = {{0x01, 0x00, 0x5E, 0, 0, 1}};
  EXPECT_EQ(oids.SetMulticastList(list), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(oids.lastMulticastList, list);
  EXPECT_EQ(OidName(OID_GEN_LINK_SPEED), "OID_GEN_LINK_SPEED");
  EXPECT_EQ(OidName(0x00ABCDEF), "0x00ABCDEF");
}

}  // namespace
}  // namespace tavhost
