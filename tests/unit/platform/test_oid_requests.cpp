// The model's OID request rules: NDIS hands a record to the miniport through
// CallOidRequest and may reuse it once it has the request back, so every
// completion is checked against what the record holds now. Each misuse
// below must be caught under its own rule; the legal orders report nothing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "model_helpers.h"
#include "platform/src/oid_ledger.h"

namespace tavplat {
namespace {

using Script = std::function<NDIS_STATUS(PNDIS_OID_REQUEST)>;

NDIS_STATUS Scripted(NDIS_HANDLE context, PNDIS_OID_REQUEST request) {
  return (*static_cast<Script*>(context))(request);
}

// One request record with a 4-byte buffer, as NDIS builds it.
struct Record {
  NDIS_OID_REQUEST r{};
  UCHAR buffer[4] = {1, 2, 3, 4};

  explicit Record(NDIS_REQUEST_TYPE type, NDIS_OID oid = 0x00010106) {
    Reuse(type, oid);
  }
  void Reuse(NDIS_REQUEST_TYPE type, NDIS_OID oid = 0x00010106) {
    const PVOID id = r.RequestId;
    r = NDIS_OID_REQUEST{};
    r.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    r.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
    r.Header.Size = sizeof(NDIS_OID_REQUEST);
    r.RequestType = type;
    r.RequestId = id != nullptr ? id : reinterpret_cast<PVOID>(7);
    r.DATA.QUERY_INFORMATION.Oid = oid;
    r.DATA.QUERY_INFORMATION.InformationBuffer = buffer;
    r.DATA.QUERY_INFORMATION.InformationBufferLength = sizeof(buffer);
  }
};

class OidRequests : public AdapterTest {
 public:
  tavmodel::Adapter& ndis() { return adapter; }
  NDIS_STATUS Call(Record& rec, Script script) {
    return tavmodel::CallOidRequest(adapter, Scripted, &script, &rec.r);
  }
  NDIS_STATUS Pend(Record& rec) {
    return Call(rec, [](PNDIS_OID_REQUEST) { return NDIS_STATUS_PENDING; });
  }
  NDIS_STATUS Answer(Record& rec, NDIS_STATUS status = NDIS_STATUS_SUCCESS) {
    return Call(rec, [status](PNDIS_OID_REQUEST) { return status; });
  }
  void Complete(Record& rec, NDIS_STATUS status = NDIS_STATUS_SUCCESS) {
    NdisMOidRequestComplete(H(), &rec.r, status);
  }
};

struct RuleCase {
  const char* name;
  const char* rule;  // nullptr: legal, nothing is reported
  void (*run)(OidRequests& t, Record& rec);
};

class OidRequestRules : public OidRequests,
                        public ::testing::WithParamInterface<RuleCase> {};

const RuleCase kRuleCases[] = {
    {"PendedThenCompleted", nullptr,
     [](OidRequests& t, Record& rec) {
       EXPECT_EQ(t.Pend(rec), NDIS_STATUS_PENDING);
       t.Complete(rec);
     }},
    {"CompletedInsideACallThatPends", nullptr,
     [](OidRequests& t, Record& rec) {
       NDIS_HANDLE h = t.ndis().Handle();
       t.Call(rec, [h](PNDIS_OID_REQUEST r) {
         NdisMOidRequestComplete(h, r, NDIS_STATUS_SUCCESS);
         return NDIS_STATUS_PENDING;
       });
     }},
    {"NeverHandedOver", "oid.complete_unknown",
     [](OidRequests& t, Record& rec) { t.Complete(rec); }},
    {"CompletedTwice", "oid.completed_twice",
     [](OidRequests& t, Record& rec) {
       t.Pend(rec);
       t.Complete(rec);
       t.Complete(rec);
     }},
    {"CompletedAfterNdisTookTheRecordBack", "oid.complete_released",
     [](OidRequests& t, Record& rec) {
       t.Pend(rec);
       t.Complete(rec);
       tavmodel::ReleaseOidRequest(t.ndis(), &rec.r);
       t.Complete(rec);
     }},
    {"AnsweredThenCompleted", "oid.completed_not_pended",
     [](OidRequests& t, Record& rec) {
       t.Answer(rec);
       t.Complete(rec);
     }},
    {"CompletedInsideACallThatAnswers", "oid.completed_not_pended",
     [](OidRequests& t, Record& rec) {
       NDIS_HANDLE h = t.ndis().Handle();
       t.Call(rec, [h](PNDIS_OID_REQUEST r) {
         NdisMOidRequestComplete(h, r, NDIS_STATUS_SUCCESS);
         return NDIS_STATUS_SUCCESS;
       });
     }},
    {"EarlierRequestCompletedOnAReusedRecord", "oid.complete_reused",
     [](OidRequests& t, Record& rec) {
       t.Pend(rec);
       t.Complete(rec, NDIS_STATUS_REQUEST_ABORTED);  // a cancel
       tavmodel::ReleaseOidRequest(t.ndis(), &rec.r);
       rec.Reuse(NdisRequestSetInformation, 0x0001010E);
       t.Answer(rec);
       t.Complete(rec);  // the earlier request's late answer
     }},
    {"RecordHandedOutWhileOutstanding", "oid.record_busy",
     [](OidRequests& t, Record& rec) {
       t.Pend(rec);
       t.Pend(rec);
       t.Complete(rec);
     }},
    {"BytesWrittenPastTheBuffer", "oid.bytes_written",
     [](OidRequests& t, Record& rec) {
       t.Call(rec, [](PNDIS_OID_REQUEST r) {
         r->DATA.QUERY_INFORMATION.BytesWritten = 5;
         return NDIS_STATUS_SUCCESS;
       });
     }},
    {"BytesReadPastTheBuffer", "oid.bytes_read",
     [](OidRequests& t, Record& rec) {
       rec.Reuse(NdisRequestSetInformation);
       t.Pend(rec);
       rec.r.DATA.SET_INFORMATION.BytesRead = 8;
       t.Complete(rec);
     }},
    {"TooShortWithoutALargerNeed", "oid.bytes_needed",
     [](OidRequests& t, Record& rec) {
       t.Call(rec, [](PNDIS_OID_REQUEST r) {
         r->DATA.QUERY_INFORMATION.BytesNeeded = 4;
         return NDIS_STATUS_BUFFER_TOO_SHORT;
       });
     }},
    {"InvalidLengthWithoutALargerNeed", "oid.bytes_needed",
     [](OidRequests& t, Record& rec) {
       t.Pend(rec);
       rec.r.DATA.QUERY_INFORMATION.BytesNeeded = 0;
       t.Complete(rec, NDIS_STATUS_INVALID_LENGTH);
     }},
    {"SetBufferWritten", "oid.set_buffer_written",
     [](OidRequests& t, Record& rec) {
       rec.Reuse(NdisRequestSetInformation);
       t.Pend(rec);
       rec.buffer[0] = 0xFF;  // e.g. a late query answer into this buffer
       t.Complete(rec);
     }},
};

TEST_P(OidRequestRules, FireAsNamed) {
  const RuleCase& c = GetParam();
  Record rec(NdisRequestQueryInformation);
  if (c.rule == nullptr) {
    c.run(*this, rec);
    return;
  }
  tavmodel::ExpectBreach expect(c.rule);
  c.run(*this, rec);
  EXPECT_EQ(expect.count(), 1);
}

INSTANTIATE_TEST_SUITE_P(Cases, OidRequestRules,
                         ::testing::ValuesIn(kRuleCases), [](const auto& info) {
                           return std::string(info.param.name);
                         });

// A breaching completion does not reach the issuer; a legal one does.
TEST_F(OidRequests, OnlyAcceptedCompletionsReachTheIssuer) {
  int seen = 0;
  adapter.onOidComplete = [&](PNDIS_OID_REQUEST, NDIS_STATUS) { ++seen; };
  Record rec(NdisRequestQueryInformation);
  Pend(rec);
  Complete(rec);
  {
    tavmodel::ExpectBreach twice("oid.completed_twice");
    Complete(rec);
  }
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(tavmodel::PendedOidRequests(adapter), 0u);
  Pend(rec);
  EXPECT_EQ(tavmodel::PendedOidRequests(adapter), 1u);
  Complete(rec);
}

// An adapter that lives for many requests at new addresses keeps only the
// recent released records: a late completion of one of those is named as
// such, of an older one it is still a breach.
TEST_F(OidRequests, ReleasedRecordsAreForgottenOldestFirst) {
  std::vector<std::unique_ptr<Record>> recs;
  for (int i = 0; i < 5000; ++i) {
    recs.push_back(std::make_unique<Record>(NdisRequestSetInformation));
    Answer(*recs.back());
    tavmodel::ReleaseOidRequest(adapter, &recs.back()->r);
  }
  {
    tavmodel::ExpectBreach late("oid.complete_released");
    Complete(*recs.back());
    EXPECT_EQ(late.count(), 1);
  }
  {
    tavmodel::ExpectBreach forgotten("oid.complete_unknown");
    Complete(*recs.front());
    EXPECT_EQ(forgotten.count(), 1);
  }
  // A record handed out again after its release is not forgotten with the
  // release that came before.
  Record& reused = *recs[1000];
  Pend(reused);
  for (int i = 0; i < 5000; ++i) {
    Record extra(NdisRequestQueryInformation);
    Answer(extra);
    tavmodel::ReleaseOidRequest(adapter, &extra.r);
  }
  Complete(reused);
}

// A record released, handed out again and released again is known by its
// last release: forgetting the first one leaves it known.
TEST_F(OidRequests, AReleaseForgottenLaterThanTheRecordsNextIsNotItsOwn) {
  constexpr int kKept = static_cast<int>(tavmodel::OidLedger::kKeptReleased);
  std::vector<std::unique_ptr<Record>> recs;
  auto releaseNew = [&] {
    recs.push_back(std::make_unique<Record>(NdisRequestQueryInformation));
    Answer(*recs.back());
    tavmodel::ReleaseOidRequest(adapter, &recs.back()->r);
  };
  Record twice(NdisRequestSetInformation);
  Answer(twice);
  tavmodel::ReleaseOidRequest(adapter, &twice.r);  // the first release
  for (int i = 0; i < kKept / 2; ++i) releaseNew();
  twice.Reuse(NdisRequestSetInformation);
  Pend(twice);
  Complete(twice);
  tavmodel::ReleaseOidRequest(adapter, &twice.r);  // the second release
  // Enough later releases to forget the first release, not the second.
  for (int i = 0; i < kKept - kKept / 4; ++i) releaseNew();
  tavmodel::ExpectBreach late("oid.complete_released");
  Complete(twice);
  EXPECT_EQ(late.count(), 1);
}

}  // namespace
}  // namespace tavplat
