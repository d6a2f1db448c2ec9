// Cancelling the pending request, and late completions of the lower driver
// that must leave a request NDIS already has back untouched.
#include <thread>

#include "tests/unit/oid/oid_test_util.h"

namespace {

using oidtest::Query;
using oidtest::SetU32;
using tavtest::FakeLower;

// The four lower-driver calls set here hold their answers, so a request stays pending until the
// test releases the answer with CompleteHeld and lets Pass run the deferred work. A cancel can
// then be placed at any point between these steps.
class CancelTest : public oidtest::OidFixture {
 protected:
  void SetUp() override {
    OidFixture::SetUp();
    lower.getAllStatistics.mode = FakeLower::Behaviour::Held;
    lower.getStatistic.mode = FakeLower::Behaviour::Held;
    lower.setPacketFilter.mode = FakeLower::Behaviour::Held;
    lower.setMulticastList.mode = FakeLower::Behaviour::Held;
  }
  // Reads the id from the record, so req must still exist when this is called.
  void Cancel(const oidtest::Request& req) {
    TAVOMP_CancelOidRequest(adapter, req.r.RequestId);
  }
};

// Overwrites every field a completion could write, so that a later write
// shows.
void Poison(oidtest::Request& req) {
  std::fill(req.buffer.begin(), req.buffer.end(), uint8_t{0x5A});
  // For a set this field is BytesRead, which shares its place in the union with BytesWritten.
  req.r.DATA.QUERY_INFORMATION.BytesWritten = 0x11111111u;
  req.r.DATA.QUERY_INFORMATION.BytesNeeded = 0x22222222u;
}

bool StillPoisoned(const oidtest::Request& req) {
  for (uint8_t b : req.buffer) {
    if (b != 0x5A) return false;
  }
  return req.r.DATA.QUERY_INFORMATION.BytesWritten == 0x11111111u &&
         req.r.DATA.QUERY_INFORMATION.BytesNeeded == 0x22222222u;
}

// One request that goes pending: length is the size of its buffer, and op names the lower-driver
// call whose held answer belongs to it.
struct PendingCase {
  const char* name;
  NDIS_REQUEST_TYPE type;
  NDIS_OID oid;
  size_t length;
  const char* op;
};

class CancelPending : public CancelTest,
                      public ::testing::WithParamInterface<PendingCase> {};

TEST_P(CancelPending, CompletesOnceAbortedAndTheLateAnswerTouchesNothing) {
  const PendingCase& c = GetParam();
  auto req = std::make_unique<oidtest::Request>(c.type, c.oid, c.length,
                                                oidtest::NextId());
  // The filter set needs a value that is passed on to the device. The other cases keep the 0xEE
  // fill in their buffers.
  if (c.oid == OID_GEN_CURRENT_PACKET_FILTER) req->FillU32(0x01);
  ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
  ASSERT_EQ(Pending(), 1u);

  Cancel(*req);
  EXPECT_EQ(OnlyCompletion(*req), NDIS_STATUS_REQUEST_ABORTED);
  // Two things end at different times: the request is no longer pending once NDIS has it back,
  // while OidsPending drops only when the lower driver's answer has been handled.
  EXPECT_EQ(adapter->pPendingOidRequest, nullptr);
  EXPECT_EQ(Pending(), 1u) << "the lower driver still owes its answer";

  // The request is back with its owner, so the test may overwrite it. Anything the late answer
  // wrote would replace these marks.
  Poison(*req);
  ASSERT_TRUE(lower.CompleteHeld(c.op));
  Pass();
  EXPECT_TRUE(StillPoisoned(*req));
  EXPECT_EQ(CompletionsOf(*req), 1u);
  EXPECT_EQ(Pending(), 0u);
  EXPECT_EQ(adapter->pPendingOidRequest, nullptr);
}

// Queries and sets, with buffers that hold the whole answer and some that do not: 151 is one byte
// less than the 152-byte block, and 2 is less than a 4-byte counter.
INSTANTIATE_TEST_SUITE_P(
    Requests, CancelPending,
    ::testing::Values(
        PendingCase{"StatisticsBlock", NdisRequestQueryInformation,
                    OID_GEN_STATISTICS, 152, "WdmGetAllStatistics"},
        PendingCase{"StatisticsBlockShort", NdisRequestQueryStatistics,
                    OID_GEN_STATISTICS, 151, "WdmGetAllStatistics"},
        PendingCase{"CounterEightBytes", NdisRequestQueryInformation,
                    OID_GEN_XMIT_OK, 8, "WdmGetStatistic"},
        PendingCase{"CounterShort", NdisRequestQueryInformation,
                    OID_GEN_RCV_ERROR, 2, "WdmGetStatistic"},
        PendingCase{"PacketFilter", NdisRequestSetInformation,
                    OID_GEN_CURRENT_PACKET_FILTER, 4, "WdmSetPacketFilter"},
        PendingCase{"MulticastList", NdisRequestSetInformation,
                    OID_802_3_MULTICAST_LIST, 12, "WdmSetMulticastList"}),
    [](const ::testing::TestParamInfo<PendingCase>& i) {
      // Becomes part of the test's name, so the names must be unique and use only letters, digits
      // and underscores.
      return i.param.name;
    });

TEST_F(CancelTest, CancelAfterTheLateAnswerArrivedBeforeItsPass) {
  auto req = Query(OID_GEN_RCV_OK, 4);
  ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
  // The answer is in, but its work has not run yet. The request still counts as pending, so the
  // cancel wins and the pass only settles the count.
  ASSERT_TRUE(lower.CompleteHeld("WdmGetStatistic"));
  Cancel(*req);
  Pass();
  EXPECT_EQ(OnlyCompletion(*req), NDIS_STATUS_REQUEST_ABORTED);
  EXPECT_EQ(Pending(), 0u);
}

// NDIS may free a request as soon as the cancel has given it back; the late
// answer's pass must not look into it (AddressSanitizer sees the read).
TEST_F(CancelTest, LateAnswerNeverLooksIntoAFreedCancelledRequest) {
  struct Case {
    NDIS_OID oid;
    bool set;
    // Used for queries only; SetU32 fixes the length of a set at 4 bytes.
    size_t length;
    const char* op;
  };
  const Case cases[] = {
      {OID_GEN_STATISTICS, false, 152, "WdmGetAllStatistics"},
      {OID_GEN_XMIT_OK, false, 8, "WdmGetStatistic"},
      {OID_GEN_CURRENT_PACKET_FILTER, true, 4, "WdmSetPacketFilter"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    // CompletionsOf compares addresses, and a new request may get the address of the one freed in
    // the last round, so old entries would be counted for it.
    oidCompletions.clear();
    auto req = c.set ? SetU32(c.oid, NDIS_PACKET_TYPE_DIRECTED)
                     : Query(c.oid, c.length);
    ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
    Cancel(*req);
    EXPECT_EQ(OnlyCompletion(*req), NDIS_STATUS_REQUEST_ABORTED);
    req.reset();  // NDIS's memory again, and gone
    ASSERT_TRUE(lower.CompleteHeld(c.op));
    Pass();
    // Counts the whole list, because req is gone and can no longer be passed to CompletionsOf.
    EXPECT_EQ(oidCompletions.size(), 1u);
    EXPECT_EQ(Pending(), 0u);
    EXPECT_EQ(adapter->pPendingOidRequest, nullptr);
  }
}

TEST_F(CancelTest, OtherRequestIdChangesNothing) {
  auto req = Query(OID_GEN_STATISTICS, 152);
  ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
  // NextId counts up from 0x1001, so this id is far from the one just submitted.
  TAVOMP_CancelOidRequest(adapter, reinterpret_cast<PVOID>(uintptr_t{0x7777}));
  EXPECT_TRUE(oidCompletions.empty());
  EXPECT_EQ(adapter->pPendingOidRequest, req->get());
  EXPECT_EQ(Pending(), 1u);

  lower.CompleteHeld("WdmGetAllStatistics");
  Pass();
  // The cancel that matched nothing must leave no trace: the request still ends normally, with all
  // 152 bytes written.
  EXPECT_EQ(OnlyCompletion(*req), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(req->written(), 152u);
}

TEST_F(CancelTest, NothingPendingChangesNothing) {
  auto req = Query(OID_GEN_VENDOR_ID, 4);
  // Answered by its return value, so no completion is recorded and the id cancelled next belongs
  // to a finished request.
  ASSERT_EQ(Submit(*req), NDIS_STATUS_SUCCESS);
  TAVOMP_CancelOidRequest(adapter, req->r.RequestId);
  EXPECT_TRUE(oidCompletions.empty());
  EXPECT_EQ(Pending(), 0u);
}

TEST_F(CancelTest, LateAnswerOfACancelledSetLeavesTheNextRequestPending) {
  auto filter = SetU32(OID_GEN_CURRENT_PACKET_FILTER, 0x01);
  ASSERT_EQ(Submit(*filter), NDIS_STATUS_PENDING);
  Cancel(*filter);
  ASSERT_EQ(OnlyCompletion(*filter), NDIS_STATUS_REQUEST_ABORTED);

  // NDIS has the filter set back and sends the next request.
  lower.statisticValues[0x00020001] = 3;
  auto stats = Query(OID_GEN_XMIT_OK, 4);
  ASSERT_EQ(Submit(*stats), NDIS_STATUS_PENDING);
  // One for the answer still owed to the cancelled set, one for the new query. Only the query is
  // in pPendingOidRequest.
  ASSERT_EQ(Pending(), 2u);

  lower.CompleteHeld("WdmSetPacketFilter");
  Pass();
  EXPECT_EQ(Pending(), 1u);
  EXPECT_EQ(adapter->pPendingOidRequest, stats->get());
  EXPECT_EQ(CompletionsOf(*stats), 0u);

  lower.CompleteHeld("WdmGetStatistic");
  Pass();
  EXPECT_EQ(OnlyCompletion(*stats), NDIS_STATUS_SUCCESS);
  // The value 3 arrives as the bytes 03 00 00 00, which shows that the query got its own answer.
  EXPECT_EQ(std::vector<uint8_t>(stats->data(), stats->data() + 4),
            oidtest::U32(3));
  EXPECT_EQ(Pending(), 0u);
  EXPECT_EQ(CompletionsOf(*filter), 1u);
}

TEST_F(CancelTest, LateAnswerOfACancelledQueryLeavesTheNextSetAlone) {
  auto stats = Query(OID_GEN_STATISTICS, 152);
  ASSERT_EQ(Submit(*stats), NDIS_STATUS_PENDING);
  Cancel(*stats);
  ASSERT_EQ(OnlyCompletion(*stats), NDIS_STATUS_REQUEST_ABORTED);
  Poison(*stats);

  auto filter = SetU32(OID_GEN_CURRENT_PACKET_FILTER, 0x09);
  ASSERT_EQ(Submit(*filter), NDIS_STATUS_PENDING);
  // A mark that only the set's own completion may replace, with 4. If it changed earlier, the
  // query's answer would have gone to the wrong request.
  filter->read() = 0x33333333u;

  lower.CompleteHeld("WdmGetAllStatistics");
  Pass();
  EXPECT_TRUE(StillPoisoned(*stats));
  EXPECT_EQ(filter->read(), 0x33333333u);
  EXPECT_EQ(CompletionsOf(*filter), 0u);
  EXPECT_EQ(adapter->pPendingOidRequest, filter->get());
  EXPECT_EQ(Pending(), 1u);

  lower.CompleteHeld("WdmSetPacketFilter");
  Pass();
  EXPECT_EQ(OnlyCompletion(*filter), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(filter->read(), 4u);
  EXPECT_EQ(Pending(), 0u);
}

// The cancel handler (an NDIS thread) and the work function of the answer
// (the deferred-work pass) race for the same request: however they cross,
// NDIS hears of it exactly once.
TEST_F(CancelTest, CancelRacingTheCompletingPassCompletesOnce) {
  // In this mode no CompleteHeld is needed: the request goes pending and a pass alone can complete
  // it.
  lower.getStatistic.mode = FakeLower::Behaviour::Inline;
  size_t aborted = 0;
  for (int i = 0; i < 500; ++i) {
    auto req = Query(OID_GEN_RCV_OK, 4);
    ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
    std::thread pass([this] { Pass(); });
    std::thread cancel([this, &req] { Cancel(*req); });
    pass.join();
    cancel.join();
    // Picks up work the racing pass may have missed, so that the checks below see a settled state.
    Pass();
    ASSERT_EQ(CompletionsOf(*req), 1u) << "iteration " << i;
    const NDIS_STATUS status = OnlyCompletion(*req);
    EXPECT_TRUE(status == NDIS_STATUS_SUCCESS ||
                status == NDIS_STATUS_REQUEST_ABORTED);
    aborted += status == NDIS_STATUS_REQUEST_ABORTED;
    ASSERT_EQ(Pending(), 0u);
    ASSERT_EQ(adapter->pPendingOidRequest, nullptr);
    oidCompletions.clear();
  }
  // Either outcome is valid and the split depends on timing, so it is recorded and not checked.
  RecordProperty("aborted", static_cast<int>(aborted));
}

TEST_F(CancelTest, SetPowerCannotBeCancelled) {
  adapter->bRxTimerRunning = 1;
  auto power = SetU32(OID_PNP_SET_POWER, NdisDeviceStateD0);
  PDBUF pool = nullptr;  // keep the receive pool out of this test
  std::swap(pool, adapter->RxFreeList);
  ASSERT_EQ(Submit(*power), NDIS_STATUS_PENDING);
  Cancel(*power);
  // The id matches, yet the power request is not given back: unlike the other sets, it stays
  // pending.
  EXPECT_TRUE(oidCompletions.empty());
  lower.CompleteHeld("WdmSetPacketFilter");
  lower.CompleteHeld("WdmSetMulticastList");
  Pass();
  // Success and not aborted: the earlier cancel has had no delayed effect either.
  EXPECT_EQ(OnlyCompletion(*power), NDIS_STATUS_SUCCESS);
  // Gives the adapter its free list back before tear-down.
  std::swap(pool, adapter->RxFreeList);
}

}  // namespace
