// The OID requester against a scripted miniport.
#include <gtest/gtest.h>

#include <cstring>

#include "host/oid_requester.h"

namespace tavhost {
namespace {

// The miniport's side of each request, passed to FakeRequest and FakeCancel as their context.
// Tests change the mode between requests to pick what the next one meets.
struct FakeOids {
  enum class Mode {
    Answer,             // fill the answer, return success
    Pend,               // return PENDING, complete after delayMs
    PendTwice,          // complete twice after delayMs
    AnswerAndComplete,  // return success and complete as well
    CompleteInCall,     // complete inside the call, then return success
    StaleInCall,        // complete the previous request's record, answer
    WriteAfterAnswer,   // answer, then write into the record's buffer
    Never,              // return PENDING, never complete
  } mode = Mode::Answer;
  // Model time in milliseconds; FakeRequest multiplies by 1000 because ScheduleAfterUs takes
  // microseconds.
  uint64_t delayMs = 5;
  NDIS_HANDLE handle = nullptr;
  UINT forceBytesWritten = 0;  // > 0: claim this many bytes
  size_t overrun = 0;          // bytes written past the buffer
  PVOID cancelled = nullptr;
  int requests = 0;
  // StaleInCall completes this record, so that mode needs at least one earlier request; before the
  // first it is null.
  PNDIS_OID_REQUEST last = nullptr;  // the record of the previous request

  // Runs before the mode is looked at, so even a pended request has its answer in the record when
  // the call returns.
  void Fill(PNDIS_OID_REQUEST r) {
    if (r->RequestType == NdisRequestSetInformation) {
      r->DATA.SET_INFORMATION.BytesRead =
          r->DATA.SET_INFORMATION.InformationBufferLength;
      return;
    }
    auto& q = r->DATA.QUERY_INFORMATION;
    ULONG v = 0x12345678;
    // Never more than the four bytes of v: an 8-byte buffer gets 4 bytes and reports 4, a 2-byte
    // buffer gets 2.
    UINT n = std::min<UINT>(q.InformationBufferLength, sizeof(v));
    std::memcpy(q.InformationBuffer, &v, n);
    // Starts right after the answer. With a 4-byte buffer and overrun 2 it spoils bytes 4 and 5,
    // just past the end; with overrun 0 it writes nothing.
    std::memset(static_cast<uint8_t*>(q.InformationBuffer) + n, 0xEE, overrun);
    // A forced count changes only the claim, not the bytes copied, so it can be tested apart from
    // a real overrun.
    q.BytesWritten = forceBytesWritten ? forceBytesWritten : n;
  }
};

// Records the request and fills its answer, then lets the mode decide the return value and the
// number and time of completions.
NDIS_STATUS FakeRequest(NDIS_HANDLE ctx, PNDIS_OID_REQUEST r) {
  auto* f = static_cast<FakeOids*>(ctx);
  ++f->requests;
  f->Fill(r);
  // Saved before `last` is overwritten. Since records are reused, this is often the same address
  // as r, and that is what makes a stale completion hard to tell from a proper one.
  PNDIS_OID_REQUEST previous = f->last;
  f->last = r;
  // Holds copies of both pointers, because it may run after this function has returned and its
  // locals are gone.
  auto complete = [f, r] {
    NdisMOidRequestComplete(f->handle, r, NDIS_STATUS_SUCCESS);
  };
  switch (f->mode) {
    case FakeOids::Mode::CompleteInCall:
      complete();
      return NDIS_STATUS_SUCCESS;
    case FakeOids::Mode::StaleInCall:
      NdisMOidRequestComplete(f->handle, previous, NDIS_STATUS_SUCCESS);
      return NDIS_STATUS_SUCCESS;
    case FakeOids::Mode::WriteAfterAnswer:
      // By then the request has been answered and its record released, so this byte lands in
      // memory the miniport no longer owns.
      tavmodel::ScheduleAfterUs(f->delayMs * 1000, [r] {
        *static_cast<uint8_t*>(r->DATA.QUERY_INFORMATION.InformationBuffer) = 0;
      });
      return NDIS_STATUS_SUCCESS;
    case FakeOids::Mode::Answer:
      return NDIS_STATUS_SUCCESS;
    case FakeOids::Mode::Pend:
      tavmodel::ScheduleAfterUs(f->delayMs * 1000, complete);
      return NDIS_STATUS_PENDING;
    case FakeOids::Mode::PendTwice:
      tavmodel::ScheduleAfterUs(f->delayMs * 1000, complete);
      // One millisecond after the first completion: at 5 and 6 ms with the default delay.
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

// Only notes the id. It completes nothing, so a test that cancels must complete the request
// itself.
VOID FakeCancel(NDIS_HANDLE ctx, PVOID id) {
  static_cast<FakeOids*>(ctx)->cancelled = id;
}

// Drives an OidRequester directly, with no driver loaded: the adapter is put in the Running state
// by hand and the fake's functions are installed as its handlers. `ndis` is declared before
// `oids`, which is built on it and so must be destroyed first.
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
  // The fake's default delay, measured in model time and therefore exact.
  EXPECT_EQ(r.latencyMs, 5u);
  EXPECT_EQ(tavmodel::NowMs() - t0, 5u);  // time ran only as far as needed
  EXPECT_EQ(r.data.size(), 4u);
  EXPECT_EQ(oids.Pending(), 0u);
}

TEST_F(OidRequesterTest, RequestRecordIsWellFormed) {
  fake.mode = FakeOids::Mode::Never;
  auto t = oids.Begin(NdisRequestSetInformation, OID_GEN_CURRENT_PACKET_FILTER,
                      {1, 0, 0, 0}, 0);
  PNDIS_OID_REQUEST r = oids.Request(t);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Header.Type, NDIS_OBJECT_TYPE_OID_REQUEST);
  EXPECT_EQ(r->Header.Revision, NDIS_OID_REQUEST_REVISION_1);
  EXPECT_EQ(r->Header.Size, NDIS_SIZEOF_OID_REQUEST_REVISION_1);
  EXPECT_EQ(r->DATA.SET_INFORMATION.InformationBufferLength, 4u);
  EXPECT_NE(r->RequestId, nullptr);
  oids.Cancel(t);
  EXPECT_EQ(fake.cancelled, r->RequestId);
  NdisMOidRequestComplete(fake.handle, r, NDIS_STATUS_REQUEST_ABORTED);
  EXPECT_EQ(oids.Wait(t).status, NDIS_STATUS_REQUEST_ABORTED);
  EXPECT_EQ(oids.Request(t), nullptr);  // answered: the record is free
}

// A record goes back to the free list when its request is answered and the
// next request takes it again, with its address, buffer and RequestId.
TEST_F(OidRequesterTest, RecordsAreReusedLastFreedFirst) {
  fake.mode = FakeOids::Mode::Pend;
  ASSERT_TRUE(oids.Query(OID_GEN_RCV_OK, 8).ok());
  const PNDIS_OID_REQUEST first = fake.last;
  const PVOID id = first->RequestId;
  const PVOID buffer = first->DATA.QUERY_INFORMATION.InformationBuffer;
  fake.mode = FakeOids::Mode::Answer;
  ASSERT_TRUE(oids.Query(OID_GEN_XMIT_OK, 8).ok());
  // The second request got the very same record, so an address alone does not say which request a
  // miniport means.
  EXPECT_EQ(fake.last, first);
  EXPECT_EQ(fake.last->RequestId, id);
  EXPECT_EQ(fake.last->DATA.QUERY_INFORMATION.InformationBuffer, buffer);
  // Counts requests, not records: two were made on one record.
  EXPECT_EQ(oids.RequestCount(), 2u);
}

// What a miniport does with a record it no longer owns, and the rule that
// names it.
struct StaleCase {
  // Becomes part of the test's name, so it may hold only letters, digits and underscores.
  const char* name;
  FakeOids::Mode mode;
  const char* rule;
  // An in-call completion and a stale one look alike, since both complete the current record's
  // address during the call. What sets them apart is whether the record's earlier request pended:
  // if it did, the completion may belong to that one.
  bool afterAPendedRequest = true;  // the record's earlier request pended
};

class StaleRecords : public OidRequesterTest,
                     public ::testing::WithParamInterface<StaleCase> {};

// The first query puts a record on the free list, the second misuses that record, and the third
// takes it again so that a write made while it was free can be noticed. Each case must break its
// rule exactly once over all of this.
TEST_P(StaleRecords, AreCaught) {
  const StaleCase& c = GetParam();
  fake.mode =
      c.afterAPendedRequest ? FakeOids::Mode::Pend : FakeOids::Mode::Answer;
  ASSERT_TRUE(oids.Query(OID_GEN_RCV_OK).ok());
  tavmodel::ExpectBreach expect(c.rule);
  fake.mode = c.mode;
  oids.Query(OID_GEN_XMIT_OK);
  // Long enough for the fake's delayed actions, the last of which comes 6 ms after its request.
  tavmodel::AdvanceMs(10);
  fake.mode = FakeOids::Mode::Answer;
  oids.Query(OID_GEN_RCV_ERROR);  // takes the record back from the list
  EXPECT_EQ(expect.count(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, StaleRecords,
    ::testing::Values(
        StaleCase{"SecondCompletion", FakeOids::Mode::PendTwice,
                  "oid.complete_released"},
        StaleCase{"CompletionAfterAnAnswer", FakeOids::Mode::AnswerAndComplete,
                  "oid.complete_released"},
        StaleCase{"CompletionInsideAnAnsweredCall",
                  FakeOids::Mode::CompleteInCall, "oid.completed_not_pended",
                  false},
        StaleCase{"EarlierRequestCompletedOnTheReusedRecord",
                  FakeOids::Mode::StaleInCall, "oid.complete_reused"},
        StaleCase{"WriteIntoAFreeRecord", FakeOids::Mode::WriteAfterAnswer,
                  "oid.record_written_while_free"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(OidRequesterTest, LateCompletionIsReportedOnce) {
  fake.mode = FakeOids::Mode::Pend;
  // One second past the limit; the request still succeeds, so lateness is reported without
  // spoiling the result.
  fake.delayMs = kOidLateMs + 1000;
  tavmodel::ExpectBreach late("oid.late");
  OidResult r = oids.Query(OID_GEN_XMIT_OK);
  EXPECT_TRUE(r.ok());
  EXPECT_EQ(late.count(), 1);
}

// The limit itself still counts as in time: a completion after exactly kOidLateMs is no breach.
TEST_F(OidRequesterTest, ARequestInTimeIsNotLate) {
  fake.mode = FakeOids::Mode::Pend;
  fake.delayMs = kOidLateMs;
  EXPECT_TRUE(oids.Query(OID_GEN_XMIT_OK).ok());
}

// One request that is never answered trips three checks in turn: the late check while waiting, the
// halt check, and the check against a second request while the first is outstanding.
TEST_F(OidRequesterTest, NeverCompletedRequestIsLateAndPendingAtHalt) {
  fake.mode = FakeOids::Mode::Never;
  tavmodel::ExpectBreach late("oid.late");
  OidResult r = oids.Wait(
      oids.Begin(NdisRequestQueryInformation, OID_GEN_XMIT_OK, {}, 4), 20000);
  // Wait ran out of its 20000 ms, so the result still says pending and the request remains
  // outstanding for the checks below.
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
    // The inner scope ends this expectation before the overrun is provoked, so each fault is
    // counted by itself.
    tavmodel::ExpectBreach bw("oid.bytes_written");
    // Claims 8 bytes for a 4-byte buffer, while Fill still writes only 4.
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
  // A known OID gives its name; an unknown one is printed as eight hex digits, leading zeros kept.
  EXPECT_EQ(OidName(OID_GEN_LINK_SPEED), "OID_GEN_LINK_SPEED");
  EXPECT_EQ(OidName(0x00ABCDEF), "0x00ABCDEF");
}

}  // namespace
}  // namespace tavhost
