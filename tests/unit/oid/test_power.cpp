// The power-state set: leaving D0 at once, and the road back to D0 that
// restarts the reads and sends the filter and the multicast list before the
// request completes, exactly once, whatever each step does.
#include "tests/unit/oid/oid_test_util.h"

namespace {

using oidtest::SetU32;
using tavtest::FakeLower;

// Starts each test with a filter and a two-address multicast list already stored in the adapter,
// because the return to D0 takes what it sends from there and not from the request.
class PowerTest : public oidtest::OidFixture {
 protected:
  void Configure(ADAPTER* a) override {
    // The fixture has no receive timer; a running one is left alone.
    a->bRxTimerRunning = 1;
    a->CurrentPacketFilter = 0x0B;
    a->MulticastListCount = 2;
    // Twelve bytes are two 6-byte addresses, matching the count of 2 above.
    std::memset(a->MulticastList, 0x33, 12);
  }
  void TearDown() override {
    // Reads posted by the return to D0 come back before the pools go; a
    // closed adapter does not post them again.
    adapter->isOpen = 0;
    // Each completion must shrink postedReads for this loop to end, so isOpen has to be cleared
    // before it starts.
    while (!lower.postedReads.empty()) {
      lower.CompleteNextRead({}, STATUS_CANCELLED);
    }
    OidFixture::TearDown();
  }
  // Index of the first call of op in the record, or -1.
  int IndexOf(const std::string& op) const {
    // The result is a position in call order, so two results can be compared to tell which
    // operation came first.
    for (size_t i = 0; i < lower.calls.size(); ++i) {
      if (lower.calls[i].op == op) return static_cast<int>(i);
    }
    return -1;
  }
};

class LeavingD0 : public PowerTest,
                  public ::testing::WithParamInterface<ULONG> {};

// The return value is the whole answer here. A completion on the later pass would answer the same
// request a second time.
TEST_P(LeavingD0, AnswersAtOnceAndSendsNothing) {
  auto req = SetU32(OID_PNP_SET_POWER, GetParam());
  EXPECT_EQ(Submit(*req), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(req->read(), 4u);
  // Request presets this field to kUntouched, so 0 shows that the driver wrote it.
  EXPECT_EQ(req->needed(), 0u);
  EXPECT_TRUE(lower.calls.empty());
  Pass();
  EXPECT_TRUE(oidCompletions.empty());
}

INSTANTIATE_TEST_SUITE_P(States, LeavingD0,
                         ::testing::Values(NdisDeviceStateD1, NdisDeviceStateD2,
                                           NdisDeviceStateD3));

// The state is a 4-byte value, so a 2-byte buffer is refused with 0 bytes read and 4 needed,
// before the lower driver is called.
TEST_F(PowerTest, PowerStateOfWrongLengthIsRefused) {
  auto req = oidtest::Set(OID_PNP_SET_POWER, 2);
  EXPECT_EQ(Submit(*req), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(req->read(), 0u);
  EXPECT_EQ(req->needed(), 4u);
  EXPECT_TRUE(lower.calls.empty());
}

// Holding both device calls lets the test stop after each step and check that the next one starts
// only when the previous one is answered.
TEST_F(PowerTest, BackToD0RestartsReadsThenFilterThenListThenCompletes) {
  lower.setPacketFilter.mode = FakeLower::Behaviour::Held;
  lower.setMulticastList.mode = FakeLower::Behaviour::Held;
  auto req = SetU32(OID_PNP_SET_POWER, NdisDeviceStateD0);

  ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
  EXPECT_EQ(lower.Count("WdmRead"), TAVOMP_NUM_RX_BUFFERS);
  ASSERT_EQ(lower.Count("WdmSetPacketFilter"), 1u);
  // IndexOf gives -1 for a missing operation, which would pass this comparison; the two counts
  // above rule that out.
  EXPECT_LT(IndexOf("WdmRead"), IndexOf("WdmSetPacketFilter"));
  // The stored filter 0x0B reaches the lower driver in translated form, as 0x1C.
  EXPECT_EQ(lower.Last("WdmSetPacketFilter").args[0], 0x1Cu);
  EXPECT_EQ(lower.Count("WdmSetMulticastList"), 0u) << "filter first";
  // This road is not a forwarded request: nothing to cancel or count.
  EXPECT_EQ(adapter->pPendingOidRequest, nullptr);
  EXPECT_EQ(Pending(), 0u);

  ASSERT_TRUE(lower.CompleteHeld("WdmSetPacketFilter"));
  // The list goes out from the filter's completion itself, with no deferred pass in between.
  ASSERT_EQ(lower.Count("WdmSetMulticastList"), 1u);
  const auto list = lower.Last("WdmSetMulticastList");
  EXPECT_EQ(list.args[0], 2u);
  // The lower driver gets the address of the adapter's own array, not of a copy.
  EXPECT_EQ(list.args[1], reinterpret_cast<uint64_t>(adapter->MulticastList));
  Pass();
  EXPECT_TRUE(oidCompletions.empty()) << "list not answered yet";

  ASSERT_TRUE(lower.CompleteHeld("WdmSetMulticastList"));
  EXPECT_TRUE(oidCompletions.empty()) << "completion routines never call NDIS";
  Pass();
  EXPECT_EQ(OnlyCompletion(*req), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(req->read(), 4u);
  EXPECT_EQ(req->needed(), 0u);
  // A further pass must find nothing left to complete.
  Pass();
  EXPECT_EQ(CompletionsOf(*req), 1u);
  EXPECT_EQ(Pending(), 0u);
}

// Both steps fail with different statuses, and the request still succeeds: a failed filter does
// not stop the road, and neither status reaches NDIS.
TEST_F(PowerTest, DeviceFailuresOnTheRoadAreNotReported) {
  lower.setPacketFilter = {FakeLower::Behaviour::Inline, STATUS_UNSUCCESSFUL};
  lower.setMulticastList = {FakeLower::Behaviour::Inline,
                            STATUS_DEVICE_NOT_CONNECTED};
  auto req = SetU32(OID_PNP_SET_POWER, NdisDeviceStateD0);
  ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
  Pass();
  EXPECT_EQ(OnlyCompletion(*req), NDIS_STATUS_SUCCESS);
}

// Roads on which a step does not pend: its routine never runs, yet the
// request must still be completed, once.
struct NonPendingRoad {
  const char* name;
  bool noConnection;
  // Replaces the 0x0B from Configure as the filter to be restored.
  ULONG currentFilter;
  FakeLower::Behaviour filter;
  FakeLower::Behaviour list;
  // Calls expected by the time the submit returns, before any pass has run.
  size_t filterCalls;
  size_t listCalls;
};

class NonPendingStep : public PowerTest,
                       public ::testing::WithParamInterface<NonPendingRoad> {};

TEST_P(NonPendingStep, RequestIsStillCompletedExactlyOnce) {
  const NonPendingRoad& r = GetParam();
  if (r.noConnection) adapter->WdmConnectionHandle = nullptr;
  adapter->CurrentPacketFilter = r.currentFilter;
  lower.setPacketFilter = r.filter;
  lower.setMulticastList = r.list;
  auto req = SetU32(OID_PNP_SET_POWER, NdisDeviceStateD0);

  // The submit reports pending even when no device call is outstanding, so the completion has to
  // come from the next pass.
  ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
  EXPECT_EQ(lower.Count("WdmSetPacketFilter"), r.filterCalls);
  EXPECT_EQ(lower.Count("WdmSetMulticastList"), r.listCalls);
  EXPECT_TRUE(oidCompletions.empty());
  Pass();
  EXPECT_EQ(OnlyCompletion(*req), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(req->read(), 4u);
  EXPECT_EQ(req->needed(), 0u);
  // Two extra passes would expose a completion that was queued twice or never cleared.
  Pass();
  Pass();
  EXPECT_EQ(CompletionsOf(*req), 1u);
  EXPECT_EQ(Pending(), 0u);
  EXPECT_EQ(adapter->pPendingOidRequest, nullptr);
}

// Used for a step that is not the one under test: it is finished before the submit returns, so the
// following step is already counted there.
const FakeLower::Behaviour kInline{FakeLower::Behaviour::Inline,
                                   STATUS_SUCCESS};

// Without a connection neither call is made. Filter 0x3F is refused before it reaches the lower
// driver, giving 0 filter calls, yet the list still goes out once. In the other rows both calls
// are made once, whether the immediate answer is success or failure.
INSTANTIATE_TEST_SUITE_P(
    Roads, NonPendingStep,
    ::testing::Values(
        NonPendingRoad{"NoConnectionHandle", true, 0x0B, kInline, kInline, 0,
                       0},
        NonPendingRoad{"FilterRefused", false, 0x3F, kInline, kInline, 0, 1},
        NonPendingRoad{"FilterAnswersAtOnce",
                       false,
                       0x0B,
                       {FakeLower::Behaviour::Immediate, STATUS_SUCCESS},
                       kInline,
                       1,
                       1},
        NonPendingRoad{"FilterFailsAtOnce",
                       false,
                       0x0B,
                       {FakeLower::Behaviour::Immediate, STATUS_UNSUCCESSFUL},
                       kInline,
                       1,
                       1},
        NonPendingRoad{"ListAnswersAtOnce",
                       false,
                       0x0B,
                       kInline,
                       {FakeLower::Behaviour::Immediate, STATUS_SUCCESS},
                       1,
                       1},
        NonPendingRoad{
            "BothAnswerAtOnce",
            false,
            0x0B,
            {FakeLower::Behaviour::Immediate, STATUS_INSUFFICIENT_RESOURCES},
            {FakeLower::Behaviour::Immediate, STATUS_UNSUCCESSFUL},
            1,
            1}),
    [](const ::testing::TestParamInfo<NonPendingRoad>& i) {
      return i.param.name;
    });

TEST_F(PowerTest, FilterWithoutConnectionIsStoredOnTheRoad) {
  adapter->WdmConnectionHandle = nullptr;
  auto req = SetU32(OID_PNP_SET_POWER, NdisDeviceStateD0);
  ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
  // With no device call to carry it, the filter from Configure must still be in the adapter
  // afterwards.
  EXPECT_EQ(adapter->CurrentPacketFilter, 0x0Bu);
  EXPECT_EQ(lower.Count("WdmRead"), 0u) << "no reads without a connection";
  Pass();
  EXPECT_EQ(OnlyCompletion(*req), NDIS_STATUS_SUCCESS);
}

}  // namespace
