// A request that needs the lower driver through a context whose cancelled
// request's answer is still owed waits for that answer: it pends, is not
// forwarded, and starts from the pass that consumes the late answer.
#include "tests/unit/oid/oid_test_util.h"

namespace {

using tavtest::FakeLower;

// One request of a table row: what NDIS sends and the lower-driver calls
// it makes, in order.
struct Kind {
  NDIS_REQUEST_TYPE type;
  NDIS_OID oid;
  size_t length;
  ULONG fill;  // first four bytes of the buffer (filter or power state)
  // Order matters. Answer releases these calls front to back, and the front one is also the call
  // that CallsOf counts.
  std::vector<std::string> ops;
};

const Kind kCounterRcv{
    NdisRequestQueryInformation, OID_GEN_RCV_OK, 4, 0, {"WdmGetStatistic"}};
const Kind kCounterXmit{
    NdisRequestQueryInformation, OID_GEN_XMIT_OK, 4, 0, {"WdmGetStatistic"}};
// The buffer is 152 bytes because ExpectOwnResult expects exactly that many written before it
// trusts the block copied out of it.
const Kind kBlock{NdisRequestQueryStatistics,
                  OID_GEN_STATISTICS,
                  152,
                  0,
                  {"WdmGetAllStatistics"}};
const Kind kFilterDirected{NdisRequestSetInformation,
                           OID_GEN_CURRENT_PACKET_FILTER,
                           4,
                           NDIS_PACKET_TYPE_DIRECTED,
                           {"WdmSetPacketFilter"}};
// Differs from kFilterDirected by the broadcast bit. When one filter set follows the other, the
// stored filter shows which of the two took effect.
const Kind kFilterBroadcast{
    NdisRequestSetInformation,
    OID_GEN_CURRENT_PACKET_FILTER,
    4,
    NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST,
    {"WdmSetPacketFilter"}};
// Twelve bytes make two six-byte list entries.
const Kind kMulticast{NdisRequestSetInformation,
                      OID_802_3_MULTICAST_LIST,
                      12,
                      0x0000005E,
                      {"WdmSetMulticastList"}};
// A return to D0 makes two calls in a row. The multicast call is issued when the filter call is
// answered, so the two are never held at the same time.
const Kind kPowerD0{NdisRequestSetInformation,
                    OID_PNP_SET_POWER,
                    4,
                    NdisDeviceStateD0,
                    {"WdmSetPacketFilter", "WdmSetMulticastList"}};

struct HeldCase {
  const char* name;
  Kind first;   // pended, then cancelled
  Kind second;  // sent before the first's late answer
};

// Both requests of a row need the same context: the first three rows use the statistics side, the
// last four the set side. A row that mixed the sides would not be held, as
// OwedSetAnswerLetsAStatisticsQueryThrough shows. The first request of a row must make a single
// call, because the tests release just its front op to settle what is owed.
const HeldCase kCases[] = {
    {"CounterThenCounter", kCounterRcv, kCounterXmit},
    {"BlockThenBlock", kBlock, kBlock},
    {"CounterThenBlock", kCounterRcv, kBlock},
    {"FilterThenFilter", kFilterDirected, kFilterBroadcast},
    {"MulticastThenFilter", kMulticast, kFilterBroadcast},
    {"MulticastThenPowerD0", kMulticast, kPowerD0},
    {"FilterThenPowerD0", kFilterDirected, kPowerD0},
};

class HeldTest : public oidtest::OidFixture {
 protected:
  void Configure(ADAPTER* a) override {
    // The fixture has no receive timer; a running one is left alone.
    a->bRxTimerRunning = 1;
    // This is the filter that a return to D0 sends again, and ExpectOwnResult relies on it. A
    // first request of kFilterDirected stores the same value, so both PowerD0 rows expect the same
    // call.
    a->CurrentPacketFilter = NDIS_PACKET_TYPE_DIRECTED;
  }
  void SetUp() override {
    OidFixture::SetUp();
    // With the four calls held, a submitted request pends, and cancelling it leaves its answer
    // owed.
    for (FakeLower::Behaviour* b :
         {&lower.getAllStatistics, &lower.getStatistic, &lower.setPacketFilter,
          &lower.setMulticastList}) {
      b->mode = FakeLower::Behaviour::Held;
    }
    // The two counters differ so that a mixed-up answer is visible: in CounterThenCounter the
    // second request must read 9, and a 5 would mean it was given the first one's late answer.
    lower.statisticValues[0x00020002] = 5;  // OID_GEN_RCV_OK
    lower.statisticValues[0x00020001] = 9;  // OID_GEN_XMIT_OK
    lower.allStatistics.Counter[3] = 0x31;  // ifHCInUcastPkts
  }
  void TearDown() override {
    // Reads posted by a return to D0 come back before the pools go.
    adapter->isOpen = 0;
    // isOpen is cleared first because a closed adapter does not post a completed read again.
    // Otherwise the list would refill and this loop would not end.
    while (!lower.postedReads.empty()) {
      lower.CompleteNextRead({}, STATUS_CANCELLED);
    }
    OidFixture::TearDown();
  }

  std::unique_ptr<oidtest::Request> Make(const Kind& k) {
    auto r = std::make_unique<oidtest::Request>(k.type, k.oid, k.length,
                                                oidtest::NextId());
    // For the counter queries the fill is zero, so the expected 5 or 9 can only come from the
    // driver's answer.
    r->FillU32(k.fill);
    return r;
  }
  // Cancelling goes by request id, not by pointer, so one call serves a forwarded request as well
  // as a held one.
  void Cancel(const oidtest::Request& req) {
    TAVOMP_CancelOidRequest(adapter, req.r.RequestId);
  }
  // Requests of different kinds may share a front op, so this can include calls made for the first
  // request. Tests compare it with an earlier count rather than with zero.
  size_t CallsOf(const Kind& k) { return lower.Count(k.ops.front()); }
  // Pends and cancels a request of kind k: its answer stays owed.
  std::unique_ptr<oidtest::Request> PendAndCancel(const Kind& k) {
    auto r = Make(k);
    EXPECT_EQ(Submit(*r), NDIS_STATUS_PENDING);
    Cancel(*r);
    EXPECT_EQ(OnlyCompletion(*r), NDIS_STATUS_REQUEST_ABORTED);
    // The request is already completed, yet the count stays at one: it follows the answer the
    // lower driver still owes.
    EXPECT_EQ(Pending(), 1u);
    // Handed back so that the caller can check later that the late answer did not complete it a
    // second time.
    return r;
  }
  // Releases every held call of k in order, a pass after each.
  void Answer(const Kind& k) {
    // For kPowerD0 the first turn releases the filter call, which makes the driver issue the
    // multicast call, and the second turn then finds that one held.
    for (const std::string& op : k.ops) {
      // A fatal assertion leaves only this helper, and the calling test runs on to its own checks.
      ASSERT_TRUE(lower.CompleteHeld(op)) << op;
      Pass();
    }
  }
  // What the second request's own answer must have produced.
  void ExpectOwnResult(const Kind& k, oidtest::Request& r) {
    switch (k.oid) {
      case OID_GEN_RCV_OK:
      case OID_GEN_XMIT_OK:
        EXPECT_EQ(std::vector<uint8_t>(r.data(), r.data() + 4),
                  oidtest::U32(k.oid == OID_GEN_XMIT_OK ? 9 : 5));
        EXPECT_EQ(r.written(), 4u);
        break;
      case OID_GEN_STATISTICS: {
        NDIS_STATISTICS_INFO info;
        // Copied out rather than cast, since the byte buffer need not be aligned for the
        // structure.
        std::memcpy(&info, r.data(), sizeof(info));
        EXPECT_EQ(info.ifHCInUcastPkts, 0x31u);
        EXPECT_EQ(r.written(), 152u);
        break;
      }
      case OID_GEN_CURRENT_PACKET_FILTER:
        // Both the stored filter and the mapped value sent down are checked, so keeping one
        // request's filter while sending the other's would fail.
        EXPECT_EQ(adapter->CurrentPacketFilter, k.fill);
        EXPECT_EQ(lower.Last("WdmSetPacketFilter").args[0],
                  TAVOMP_MapPacketFilter(k.fill));
        EXPECT_EQ(r.read(), 4u);
        break;
      case OID_PNP_SET_POWER:
        // Here k.fill is the power state, not a filter, so the expected call comes from the
        // directed filter the adapter holds.
        EXPECT_EQ(lower.Last("WdmSetPacketFilter").args[0],
                  TAVOMP_MapPacketFilter(NDIS_PACKET_TYPE_DIRECTED));
        EXPECT_EQ(r.read(), 4u);
        break;
      default:
        // kMulticast would end up here. It is not the second request of a row today, and a row
        // that made it so needs a case of its own above.
        ADD_FAILURE() << "no result for OID " << k.oid;
    }
  }
};

// Seven rows times two answer modes give fourteen runs of each test. The mode matters only to a
// test that calls SecondMode; the other two keep the held mode from SetUp and run alike for both
// values.
class HeldCases : public HeldTest,
                  public ::testing::WithParamInterface<
                      std::tuple<HeldCase, FakeLower::Behaviour::Mode>> {
 protected:
  const HeldCase& Case() const { return std::get<0>(GetParam()); }
  // How the lower driver answers the second request once it is forwarded.
  void SecondMode() {
    // Called once the second request is held. It changes how later calls are answered, while the
    // first request's call stays held until CompleteHeld releases it.
    for (FakeLower::Behaviour* b :
         {&lower.getAllStatistics, &lower.getStatistic, &lower.setPacketFilter,
          &lower.setMulticastList}) {
      b->mode = std::get<1>(GetParam());
    }
  }
};

TEST_P(HeldCases, WaitsForTheLateAnswerThenRunsOnItsOwnAnswer) {
  const HeldCase& c = Case();
  auto first = PendAndCancel(c.first);
  // Taken after the first request went down, so it is 1 for CounterThenCounter, where both use the
  // same call, and 0 for CounterThenBlock.
  const size_t callsBefore = CallsOf(c.second);

  auto second = Make(c.second);
  ASSERT_EQ(Submit(*second), NDIS_STATUS_PENDING);
  EXPECT_EQ(CallsOf(c.second), callsBefore) << "not forwarded while owed";
  // Cancelling took the first request out of this field, and the second is not forwarded yet, so
  // it may appear only in pHeldOidRequest.
  EXPECT_EQ(adapter->pPendingOidRequest, nullptr);
  EXPECT_EQ(adapter->pHeldOidRequest, second->get());
  // The one counted is the owed answer; a held request adds nothing until it is forwarded.
  EXPECT_EQ(Pending(), 1u);

  SecondMode();
  ASSERT_TRUE(lower.CompleteHeld(c.first.ops.front()));
  // The late answer is in, its pass has not run: still nothing forwarded.
  EXPECT_EQ(CallsOf(c.second), callsBefore);
  Pass();
  // Still one, the abort from the cancel: the late answer must not complete the first request
  // again.
  EXPECT_EQ(CompletionsOf(*first), 1u);
  EXPECT_EQ(CallsOf(c.second), callsBefore + 1) << "forwarded by the pass";
  EXPECT_EQ(adapter->pHeldOidRequest, nullptr);

  // In the inline mode the pass above both forwarded the second request and completed it. In the
  // held mode it still waits for an answer of its own, which Answer supplies.
  if (std::get<1>(GetParam()) == FakeLower::Behaviour::Held) {
    EXPECT_EQ(CompletionsOf(*second), 0u) << "the late answer is not its own";
    Answer(c.second);
  }
  EXPECT_EQ(OnlyCompletion(*second), NDIS_STATUS_SUCCESS);
  ExpectOwnResult(c.second, *second);
  EXPECT_EQ(Pending(), 0u);
  EXPECT_EQ(adapter->pPendingOidRequest, nullptr);
  EXPECT_EQ(adapter->WorkItemChain, nullptr);
  // One more pass must change nothing. The two completions are the first request's abort and the
  // second's success.
  Pass();
  EXPECT_EQ(oidCompletions.size(), 2u);
  EXPECT_EQ(lower.held.size(), 0u);
}

TEST_P(HeldCases, HeldRequestCancelledWhileHeldIsForgotten) {
  const HeldCase& c = Case();
  auto first = PendAndCancel(c.first);
  auto second = Make(c.second);
  ASSERT_EQ(Submit(*second), NDIS_STATUS_PENDING);
  const size_t callsBefore = CallsOf(c.second);

  Cancel(*second);
  // The abort arrives from the cancel itself, with no pass in between, because no lower-driver
  // answer has to be awaited for a request that was not forwarded.
  EXPECT_EQ(OnlyCompletion(*second), NDIS_STATUS_REQUEST_ABORTED);
  EXPECT_EQ(adapter->pHeldOidRequest, nullptr);

  ASSERT_TRUE(lower.CompleteHeld(c.first.ops.front()));
  Pass();
  // The pass that consumes the late answer is the one that would have started the held request. An
  // unchanged count shows that it found none.
  EXPECT_EQ(CallsOf(c.second), callsBefore) << "a forgotten request stays";
  EXPECT_EQ(oidCompletions.size(), 2u);
  EXPECT_EQ(Pending(), 0u);

  // The context is free again: the next request goes straight through.
  auto third = Make(c.second);
  // The third request pends because it was forwarded, not held: the call count rises at once,
  // without a pass.
  ASSERT_EQ(Submit(*third), NDIS_STATUS_PENDING);
  EXPECT_EQ(CallsOf(c.second), callsBefore + 1);
  Answer(c.second);
  EXPECT_EQ(OnlyCompletion(*third), NDIS_STATUS_SUCCESS);
  ExpectOwnResult(c.second, *third);
  EXPECT_EQ(Pending(), 0u);
}

// The adapter as halt leaves it for its wait on OidsPending: halting,
// closed, in reset; the wait runs the passes.
TEST_P(HeldCases, HaltingAbortsTheHeldRequestWithTheLateAnswersPass) {
  const HeldCase& c = Case();
  auto first = PendAndCancel(c.first);
  auto second = Make(c.second);
  ASSERT_EQ(Submit(*second), NDIS_STATUS_PENDING);
  const size_t callsBefore = CallsOf(c.second);

  adapter->isHalting = 1;
  adapter->isOpen = 0;
  adapter->inReset = 1;
  ASSERT_TRUE(lower.CompleteHeld(c.first.ops.front()));
  Pass();
  // The same pass that consumes the late answer aborts the held request instead of forwarding it,
  // so nothing new is owed and the count can fall to zero.
  EXPECT_EQ(OnlyCompletion(*second), NDIS_STATUS_REQUEST_ABORTED);
  EXPECT_EQ(CallsOf(c.second), callsBefore);
  EXPECT_EQ(adapter->pHeldOidRequest, nullptr);
  EXPECT_EQ(Pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Requests, HeldCases,
    ::testing::Combine(::testing::ValuesIn(kCases),
                       ::testing::Values(FakeLower::Behaviour::Held,
                                         FakeLower::Behaviour::Inline)),
    [](const ::testing::TestParamInfo<HeldCases::ParamType>& i) {
      // Gives names such as CounterThenBlock_AnswerLater. They must stay unique and use only
      // letters, digits and underscores.
      return std::string(std::get<0>(i.param).name) +
             (std::get<1>(i.param) == FakeLower::Behaviour::Held
                  ? "_AnswerLater"
                  : "_AnswerAtOnce");
    });

TEST_F(HeldTest, CancelOfAnotherRequestIdKeepsTheHeldRequest) {
  auto first = PendAndCancel(kCounterRcv);
  auto second = Make(kCounterXmit);
  ASSERT_EQ(Submit(*second), NDIS_STATUS_PENDING);
  // Relies on NextId not having handed out 0x7777 to either request.
  TAVOMP_CancelOidRequest(adapter, reinterpret_cast<PVOID>(uintptr_t{0x7777}));
  EXPECT_EQ(CompletionsOf(*second), 0u);
  EXPECT_EQ(adapter->pHeldOidRequest, second->get());
}

// An owed answer of one context holds nothing of the other.
TEST_F(HeldTest, OwedSetAnswerLetsAStatisticsQueryThrough) {
  auto first = PendAndCancel(kFilterDirected);
  auto stats = Make(kCounterXmit);
  ASSERT_EQ(Submit(*stats), NDIS_STATUS_PENDING);
  // The filter answer is still owed, yet the counter query goes down during Submit and takes the
  // pending field.
  EXPECT_EQ(lower.Count("WdmGetStatistic"), 1u);
  EXPECT_EQ(adapter->pHeldOidRequest, nullptr);
  EXPECT_EQ(adapter->pPendingOidRequest, stats->get());
}

// Requests answered without the lower driver answer as they always have,
// whatever answer is owed.
struct AtOnceCase {
  const char* name;
  Kind owed;
  NDIS_REQUEST_TYPE type;
  NDIS_OID oid;
  size_t length;
  ULONG fill;
  NDIS_STATUS status;
};

class AnsweredAtOnce : public HeldTest,
                       public ::testing::WithParamInterface<AtOnceCase> {};

// The owed call makes the count 1 before the request is sent, and it must still be 1 afterwards.
// The answer is the return value of Submit, so a completion as well would answer the request
// twice.
TEST_P(AnsweredAtOnce, IsNeverHeld) {
  const AtOnceCase& c = GetParam();
  auto first = PendAndCancel(c.owed);
  auto DeviceCalls = [this] {
    return lower.Count("WdmGetStatistic") + lower.Count("WdmGetAllStatistics") +
           lower.Count("WdmSetPacketFilter") +
           lower.Count("WdmSetMulticastList");
  };
  const size_t callsBefore = DeviceCalls();
  auto req = std::make_unique<oidtest::Request>(c.type, c.oid, c.length,
                                                oidtest::NextId());
  req->FillU32(c.fill);
  EXPECT_EQ(Submit(*req), c.status);
  EXPECT_EQ(adapter->pHeldOidRequest, nullptr);
  EXPECT_EQ(DeviceCalls(), callsBefore);
  EXPECT_EQ(CompletionsOf(*req), 0u);
}

// The value can decide, not just the OID. PowerD3 uses the OID of kPowerD0 and UnsupportedFilter
// that of kFilterDirected, yet neither reaches the device, so neither has to wait. A refusal such
// as INVALID_DATA must come back at once too.
INSTANTIATE_TEST_SUITE_P(
    Requests, AnsweredAtOnce,
    ::testing::Values(
        AtOnceCase{"VendorIdQuery", kCounterRcv, NdisRequestQueryInformation,
                   OID_GEN_VENDOR_ID, 4, 0, NDIS_STATUS_SUCCESS},
        AtOnceCase{"LookaheadSet", kFilterDirected, NdisRequestSetInformation,
                   OID_GEN_CURRENT_LOOKAHEAD, 4, 64, NDIS_STATUS_SUCCESS},
        AtOnceCase{"InterruptModerationSet", kMulticast,
                   NdisRequestSetInformation, OID_GEN_INTERRUPT_MODERATION, 4,
                   0, NDIS_STATUS_INVALID_DATA},
        AtOnceCase{"PowerD3", kMulticast, NdisRequestSetInformation,
                   OID_PNP_SET_POWER, 4, NdisDeviceStateD3,
                   NDIS_STATUS_SUCCESS},
        AtOnceCase{"UnsupportedFilter", kFilterDirected,
                   NdisRequestSetInformation, OID_GEN_CURRENT_PACKET_FILTER, 4,
                   0x80000000u, NDIS_STATUS_SUCCESS}),
    [](const ::testing::TestParamInfo<AtOnceCase>& i) { return i.param.name; });

TEST_F(HeldTest, MulticastListLentToTheDeviceIsTheAdaptersCopy) {
  auto req = Make(kMulticast);
  // Two entries that differ in the last byte, so the comparison below covers their order as well.
  const uint8_t list[12] = {1, 0, 0x5E, 0, 0, 1, 1, 0, 0x5E, 0, 0, 2};
  req->Fill(list, sizeof(list));
  ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
  const auto call = lower.Last("WdmSetMulticastList");
  EXPECT_EQ(call.args[0], 2u);
  // The device gets a pointer and may read through it until it answers. The request's buffer can
  // go back to its owner earlier, when the request is cancelled, so the list must live in the
  // adapter.
  EXPECT_EQ(call.args[1], reinterpret_cast<uint64_t>(adapter->MulticastList));
  EXPECT_EQ(std::memcmp(adapter->MulticastList, list, sizeof(list)), 0);
  Answer(kMulticast);
  EXPECT_EQ(OnlyCompletion(*req), NDIS_STATUS_SUCCESS);
}

}  // namespace
