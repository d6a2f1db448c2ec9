// Set requests: packet filter, multicast list, lookahead, interrupt
// moderation, the not-ready answer and the forwarding bookkeeping.
#include <cstring>
#include <string>
#include <tuple>
#include <utility>

#include "tests/unit/oid/oid_test_util.h"

namespace {

using oidtest::kUntouched;
using oidtest::Set;
using oidtest::SetU32;
using tavtest::FakeLower;

// Shared base for the set suites. Submit(), Pass(), Pending() and the recorded completions are
// used as they come from the fixture; what is added here is a multicast request with predictable
// contents.
class SetTest : public oidtest::OidFixture {
 protected:
  // Builds a list of count six-byte addresses whose bytes count up from seed, so a wrong order,
  // offset or length shows in a comparison. Multicast(2, 0x10) holds 0x10 to 0x1B in 12 bytes. The
  // cast lets the sequence wrap past 0xFF, which long lists such as 64 addresses (384 bytes) do.
  std::unique_ptr<oidtest::Request> Multicast(size_t count, uint8_t seed) {
    auto req = Set(OID_802_3_MULTICAST_LIST, count * 6);
    for (size_t i = 0; i < count * 6; ++i) {
      req->data()[i] = static_cast<uint8_t>(seed + i);
    }
    return req;
  }
};

// One filter as NDIS asks for it and the bits the device must be sent for it. The two encodings
// number their bits differently, so the value cannot be passed through.
struct FilterMapping {
  ULONG ndis;
  USHORT device;
};

class PacketFilterMapping
    : public SetTest,
      public ::testing::WithParamInterface<FilterMapping> {};

// Follows one filter set through its three stages: Submit() pends and counts it, the device's
// answer fills in the byte counts, and the next Pass() reports it to NDIS. The lower driver is
// held so that each stage can be checked before the next begins.
TEST_P(PacketFilterMapping, SendsTheDeviceBitsAndCompletesAfterTheDevice) {
  const FilterMapping& m = GetParam();
  lower.setPacketFilter.mode = FakeLower::Behaviour::Held;
  auto req = SetU32(OID_GEN_CURRENT_PACKET_FILTER, m.ndis);

  ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
  ASSERT_EQ(lower.Count("WdmSetPacketFilter"), 1u);
  EXPECT_EQ(lower.Last("WdmSetPacketFilter").args[0], m.device);
  EXPECT_EQ(adapter->CurrentPacketFilter, m.ndis);  // before the answer
  EXPECT_EQ(Pending(), 1u);
  EXPECT_EQ(adapter->pPendingOidRequest, req->get());

  // The answer alone must not empty the pending state or reach NDIS; the byte counts are already
  // final here, while the completion waits for Pass().
  ASSERT_TRUE(lower.CompleteHeld("WdmSetPacketFilter"));
  EXPECT_TRUE(oidCompletions.empty()) << "completion routines never call NDIS";
  EXPECT_EQ(req->read(), 4u);
  EXPECT_EQ(req->needed(), 0u);

  Pass();
  EXPECT_EQ(OnlyCompletion(*req), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Pending(), 0u);
  EXPECT_EQ(adapter->pPendingOidRequest, nullptr);
  // A second pass with nothing outstanding must not complete the same request again.
  Pass();
  EXPECT_EQ(CompletionsOf(*req), 1u);
}

// The single-bit rows fix the translation: 0x01 to 0x04, 0x02 to 0x10, 0x04 to 0x02, 0x08 to 0x08
// and 0x20 to 0x01. The others combine them: 0x0B is 0x01, 0x02 and 0x08, giving 0x04, 0x10 and
// 0x08, which is 0x1C. An empty filter is still sent, as zero.
INSTANTIATE_TEST_SUITE_P(
    Bits, PacketFilterMapping,
    ::testing::Values(FilterMapping{0x0B, 0x1C}, FilterMapping{0x22, 0x11},
                      FilterMapping{0x00, 0x00}, FilterMapping{0x20, 0x01},
                      FilterMapping{0x04, 0x02}, FilterMapping{0x01, 0x04},
                      FilterMapping{0x08, 0x08}, FilterMapping{0x02, 0x10},
                      FilterMapping{0x2F, 0x1F}));

// What the device answers a filter or multicast set is what NDIS is told,
// mapped as the packet-filter transport maps the lower driver's statuses.
struct DeviceAnswer {
  NTSTATUS device;
  NDIS_STATUS ndis;
};

// GoogleTest finds this by argument-dependent lookup and uses it in place of a raw byte dump when
// it prints a parameter.
void PrintTo(const DeviceAnswer& a, std::ostream* os) {
  *os << std::hex << "device 0x" << a.device;
}

// The order matters to readers of test output: the combined suites below name their tests by
// index, so a new row in the middle renumbers the later ones. Both device-gone statuses share one
// NDIS status.
const DeviceAnswer kDeviceAnswers[] = {
    {STATUS_SUCCESS, NDIS_STATUS_SUCCESS},
    {STATUS_UNSUCCESSFUL, NDIS_STATUS_FAILURE},
    {STATUS_INSUFFICIENT_RESOURCES, NDIS_STATUS_RESOURCES},
    {STATUS_DEVICE_NOT_CONNECTED, NDIS_STATUS_NOT_ACCEPTED},
    {STATUS_DEVICE_REMOVED, NDIS_STATUS_NOT_ACCEPTED},
};

class PendedSetAnswer : public SetTest,
                        public ::testing::WithParamInterface<DeviceAnswer> {};

TEST_P(PendedSetAnswer, FilterCompletesWithTheDevicesStatus) {
  const DeviceAnswer& a = GetParam();
  lower.setPacketFilter.mode = FakeLower::Behaviour::Held;
  auto req = SetU32(OID_GEN_CURRENT_PACKET_FILTER, 0x01);
  ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
  lower.CompleteHeld("WdmSetPacketFilter", a.device);
  Pass();
  EXPECT_EQ(OnlyCompletion(*req), a.ndis);
  // Bytes are reported as read just when the device took the filter; a refusal reports 0 although
  // the buffer had the right length.
  EXPECT_EQ(req->read(), a.ndis == NDIS_STATUS_SUCCESS ? 4u : 0u);
  EXPECT_EQ(req->needed(), 0u);
  EXPECT_EQ(Pending(), 0u);
}

// The same rule for a list: two addresses make 12 bytes read on success and 0 on a refusal. Either
// way the pending count must return to zero.
TEST_P(PendedSetAnswer, MulticastCompletesWithTheDevicesStatus) {
  const DeviceAnswer& a = GetParam();
  lower.setMulticastList.mode = FakeLower::Behaviour::Held;
  auto req = Multicast(2, 0x10);
  ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
  lower.CompleteHeld("WdmSetMulticastList", a.device);
  Pass();
  EXPECT_EQ(OnlyCompletion(*req), a.ndis);
  EXPECT_EQ(req->read(), a.ndis == NDIS_STATUS_SUCCESS ? 12u : 0u);
  EXPECT_EQ(req->needed(), 0u);
  EXPECT_EQ(Pending(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Statuses, PendedSetAnswer,
                         ::testing::ValuesIn(kDeviceAnswers));

// The filter a query answers is the one in force: a filter the device
// refused, at once or later, leaves the one before it, and that one is what
// the next return to D0 sends again. A cancelled set whose late answer is a
// refusal leaves it too.
struct FilterAnswerCase {
  const char* name;
  // Held pends until CompleteHeld() is called, Inline pends but needs no such call, and Immediate
  // hands the final status back from Submit().
  FakeLower::Behaviour::Mode mode;
  // Has an effect just together with Held, because Answer() issues the cancel inside its Held
  // branch; with the other modes it would merely switch off the final status check.
  bool cancelled;
};

void PrintTo(const FilterAnswerCase& c, std::ostream* os) { *os << c.name; }

// A set answered in one of those ways, then a return to D0.
class InForceTest : public SetTest {
 protected:
  void TearDown() override {
    // Reads posted by the return to D0 come back before the pools go.
    adapter->isOpen = 0;
    // Loops on the list itself and not on a count taken beforehand, so reads posted while it
    // drains are completed too. It therefore ends only once completions stop adding reads, and
    // isOpen is cleared ahead of it.
    while (!lower.postedReads.empty()) {
      lower.CompleteNextRead({}, STATUS_CANCELLED);
    }
    SetTest::TearDown();
  }
  // Submits req, which the lower driver answers `a` through `op` the way
  // `c` says, and checks what NDIS is told (nothing more after a cancel).
  void Answer(oidtest::Request& req, const char* op, const FilterAnswerCase& c,
              const DeviceAnswer& a) {
    // For Immediate this is already the final answer; for the other modes the status comes from
    // the completion list after Pass(). A failed ASSERT in this helper leaves just the helper, and
    // the calling test carries on.
    const NDIS_STATUS first = Submit(req);
    if (c.mode == FakeLower::Behaviour::Held) {
      ASSERT_EQ(first, NDIS_STATUS_PENDING);
      // The cancel completes the request to NDIS straight away, while the lower driver still holds
      // its call. The device's answer then arrives for a request that NDIS already has back.
      if (c.cancelled) {
        TAVOMP_CancelOidRequest(adapter, req.r.RequestId);
        ASSERT_EQ(OnlyCompletion(req), NDIS_STATUS_REQUEST_ABORTED);
      }
      ASSERT_TRUE(lower.CompleteHeld(op, a.device));
    }
    Pass();
    if (!c.cancelled) {
      EXPECT_EQ(c.mode == FakeLower::Behaviour::Immediate ? first
                                                          : OnlyCompletion(req),
                a.ndis);
    }
  }
  // Back to D0, with the device taking what it is sent.
  void ReturnToD0() {
    adapter->bRxTimerRunning = 1;  // the fixture has no receive timer
    // Replaces the behaviour the test installed, which may be a refusal. Inline lets the resent
    // filter and list finish without CompleteHeld(), so the one Pass() below is enough to complete
    // the power request.
    lower.setPacketFilter = {FakeLower::Behaviour::Inline, STATUS_SUCCESS};
    lower.setMulticastList = {FakeLower::Behaviour::Inline, STATUS_SUCCESS};
    auto power = SetU32(OID_PNP_SET_POWER, NdisDeviceStateD0);
    ASSERT_EQ(Submit(*power), NDIS_STATUS_PENDING);
    Pass();
    EXPECT_EQ(OnlyCompletion(*power), NDIS_STATUS_SUCCESS);
  }
};

class FilterInForce : public InForceTest,
                      public ::testing::WithParamInterface<
                          std::tuple<FilterAnswerCase, DeviceAnswer>> {
 protected:
  // Asks through a real query instead of reading the adapter field, so the reply NDIS would get is
  // what is checked. It uses EXPECT because GoogleTest's ASSERT macros need a function returning
  // void.
  ULONG QueriedFilter() {
    auto query = oidtest::Query(OID_GEN_CURRENT_PACKET_FILTER, 4);
    EXPECT_EQ(Submit(*query), NDIS_STATUS_SUCCESS);
    ULONG v;
    std::memcpy(&v, query->data(), 4);
    return v;
  }
};

// With a refusal the query must still say 0x2F and the return to D0 must send 0x1F; with an
// acceptance they give 0x0B and 0x1C. The bit pairs are the ones in the Bits table above.
TEST_P(FilterInForce, QueryAndTheReturnToD0FollowTheDevicesAnswer) {
  const auto& [c, a] = GetParam();
  constexpr ULONG kBefore = 0x2F, kAsked = 0x0B;
  constexpr USHORT kBeforeBits = 0x1F, kAskedBits = 0x1C;
  // Everything below compares against this starting filter, which the fixture supplies, so a
  // changed default stops the test here.
  ASSERT_EQ(adapter->CurrentPacketFilter, kBefore);
  lower.setPacketFilter = {c.mode, a.device};
  auto req = SetU32(OID_GEN_CURRENT_PACKET_FILTER, kAsked);
  Answer(*req, "WdmSetPacketFilter", c, a);
  // Judged by the device's answer and not by what NDIS heard: in the LateAfterCancel case with
  // STATUS_SUCCESS the request was reported aborted, yet 0x0B is the filter in force.
  const bool accepted = a.ndis == NDIS_STATUS_SUCCESS;
  EXPECT_EQ(QueriedFilter(), accepted ? kAsked : kBefore);

  ReturnToD0();
  EXPECT_EQ(lower.Last("WdmSetPacketFilter").args[0],
            accepted ? kAskedBits : kBeforeBits);
  EXPECT_EQ(QueriedFilter(), accepted ? kAsked : kBefore);
}

const FilterAnswerCase kFilterAnswerCases[] = {
    {"Pended", FakeLower::Behaviour::Held, false},
    {"Inline", FakeLower::Behaviour::Inline, false},
    {"AtOnce", FakeLower::Behaviour::Immediate, false},
    {"LateAfterCancel", FakeLower::Behaviour::Held, true},
};

// Four ways of answering times five device statuses make 20 tests. The last generator varies
// fastest, so the index is way * 5 + status: Inline_6 is way 1 with status 1, STATUS_UNSUCCESSFUL.
// The index also keeps names unique, as the way's name repeats five times.
INSTANTIATE_TEST_SUITE_P(
    Answers, FilterInForce,
    ::testing::Combine(::testing::ValuesIn(kFilterAnswerCases),
                       ::testing::ValuesIn(kDeviceAnswers)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             std::to_string(info.index);
    });

// Likewise the multicast list: a list the device refused leaves the one
// before it in the adapter, and that one is what the next return to D0 sends.
class MulticastListTest : public InForceTest {
 protected:
  // The two lists differ in both bytes and length, 0x40 to 0x45 against 0x10 to 0x21, so restoring
  // the old count over the new addresses, or the reverse, cannot pass for either list.
  static constexpr uint8_t kBeforeSeed = 0x40, kAskedSeed = 0x10;
  static constexpr size_t kBeforeCount = 1, kAskedCount = 3;

  // Gives the adapter an accepted one-address list to fall back on. It sets the lower driver's
  // behaviour itself, so a test must install its own afterwards. The completions are cleared so
  // that later checks see just the request under test.
  void StoreBefore() {
    lower.setMulticastList = {FakeLower::Behaviour::Inline, STATUS_SUCCESS};
    auto req = Multicast(kBeforeCount, kBeforeSeed);
    ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
    Pass();
    ASSERT_EQ(OnlyCompletion(*req), NDIS_STATUS_SUCCESS);
    oidCompletions.clear();
  }
  // The list the adapter holds, as the seed and count Multicast() made it
  // from; {0, 0} for anything else.
  std::pair<uint8_t, size_t> Held() const {
    const size_t count = adapter->MulticastListCount;
    const uint8_t seed = adapter->MulticastList[0][0];
    // Walks the list as flat bytes: i = 7 is byte 1 of address 1. The cast wraps as Multicast()
    // does. With a count of 0 nothing is compared and the result is the first stored byte with
    // count 0.
    for (size_t i = 0; i < count * 6; ++i) {
      if (adapter->MulticastList[i / 6][i % 6] != uint8_t(seed + i)) {
        return {0, 0};
      }
    }
    return {seed, count};
  }
  // Returns the list resent at D0. The recorded call carries a count and a pointer, not the bytes,
  // so the pointer is first shown to be the adapter's own array and the contents are then read
  // from there.
  std::pair<uint8_t, size_t> SentAtD0() {
    const size_t before = lower.Count("WdmSetMulticastList");
    ReturnToD0();
    // Exactly one list may go out per return to D0; without the count, Last() could be showing the
    // earlier set.
    EXPECT_EQ(lower.Count("WdmSetMulticastList"), before + 1);
    const auto call = lower.Last("WdmSetMulticastList");
    EXPECT_EQ(call.args[1], reinterpret_cast<uint64_t>(adapter->MulticastList));
    const auto held = Held();
    EXPECT_EQ(call.args[0], held.second);
    return held;
  }
};

class MulticastInForce : public MulticastListTest,
                         public ::testing::WithParamInterface<
                             std::tuple<FilterAnswerCase, DeviceAnswer>> {};

TEST_P(MulticastInForce, TheReturnToD0SendsTheListTheDeviceAccepted) {
  const auto& [c, a] = GetParam();
  StoreBefore();
  lower.setMulticastList = {c.mode, a.device};
  auto req = Multicast(kAskedCount, kAskedSeed);
  Answer(*req, "WdmSetMulticastList", c, a);
  const auto expected =
      a.ndis == NDIS_STATUS_SUCCESS
          ? std::pair<uint8_t, size_t>{kAskedSeed, kAskedCount}
          : std::pair<uint8_t, size_t>{kBeforeSeed, kBeforeCount};
  // Checked before the return to D0 as well, so the old list must be back by the time the answer
  // has been processed and not be repaired during the power change.
  EXPECT_EQ(Held(), expected);
  EXPECT_EQ(SentAtD0(), expected);
}

// A list stored while the adapter is not ready, after a cancelled set and
// before that set's late answer, is the newest one: a refusal then gives
// nothing back over it.
class LateMulticastAnswer : public MulticastListTest,
                            public ::testing::WithParamInterface<DeviceAnswer> {
};

// Three lists are in play: 0x40 accepted, 0x10 sent and cancelled, 0x70 stored last. The last must
// survive each device answer, success included, both in the adapter and in what D0 sends.
TEST_P(LateMulticastAnswer, LeavesAListStoredSinceTheCancel) {
  const DeviceAnswer& a = GetParam();
  StoreBefore();
  lower.setMulticastList = {FakeLower::Behaviour::Held, a.device};
  auto req = Multicast(kAskedCount, kAskedSeed);
  ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
  TAVOMP_CancelOidRequest(adapter, req->r.RequestId);
  ASSERT_EQ(OnlyCompletion(*req), NDIS_STATUS_REQUEST_ABORTED);
  oidCompletions.clear();

  constexpr uint8_t kNewestSeed = 0x70;
  constexpr size_t kNewestCount = 2;
  // Closing the adapter makes the next set store its list without a lower call, so the one call
  // still held belongs to the cancelled request. It is reopened before that call is answered.
  adapter->isOpen = 0;
  auto newest = Multicast(kNewestCount, kNewestSeed);
  ASSERT_EQ(Submit(*newest), NDIS_STATUS_SUCCESS);  // the not-ready answer
  adapter->isOpen = 1;

  ASSERT_TRUE(lower.CompleteHeld("WdmSetMulticastList", a.device));
  Pass();
  const std::pair<uint8_t, size_t> expected{kNewestSeed, kNewestCount};
  EXPECT_EQ(Held(), expected);
  EXPECT_EQ(SentAtD0(), expected);
}

INSTANTIATE_TEST_SUITE_P(Statuses, LateMulticastAnswer,
                         ::testing::ValuesIn(kDeviceAnswers));

INSTANTIATE_TEST_SUITE_P(
    Answers, MulticastInForce,
    ::testing::Combine(::testing::ValuesIn(kFilterAnswerCases),
                       ::testing::ValuesIn(kDeviceAnswers)),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) + "_" +
             std::to_string(info.index);
    });

// A completion that still claims to be pending is no answer: the request
// must not be completed NDIS_STATUS_PENDING.
TEST_F(SetTest, AnAnswerStillClaimingToPendIsRefused) {
  lower.setPacketFilter.mode = FakeLower::Behaviour::Held;
  auto req = SetU32(OID_GEN_CURRENT_PACKET_FILTER, 0x01);
  ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
  // STATUS_PENDING is delivered here as a final status. It is mapped to a refusal, and the request
  // still leaves the pending count.
  lower.CompleteHeld("WdmSetPacketFilter", STATUS_PENDING);
  Pass();
  EXPECT_EQ(OnlyCompletion(*req), NDIS_STATUS_NOT_ACCEPTED);
  EXPECT_EQ(Pending(), 0u);
}

// The source routing bit has no row in the Bits table. It differs from an empty filter, which is
// forwarded as zero: here nothing goes down, the request succeeds on the spot with its 4 bytes
// counted as read, and 0x2F stays in force.
TEST_F(SetTest, UnsupportedFilterBitIsAcceptedButNeitherSentNorStored) {
  auto req =
      SetU32(OID_GEN_CURRENT_PACKET_FILTER, NDIS_PACKET_TYPE_SOURCE_ROUTING);
  EXPECT_EQ(Submit(*req), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(req->read(), 4u);
  EXPECT_EQ(req->needed(), 0u);
  EXPECT_EQ(lower.Count("WdmSetPacketFilter"), 0u);
  EXPECT_EQ(adapter->CurrentPacketFilter, 0x2Fu);
  EXPECT_EQ(Pending(), 0u);
  EXPECT_EQ(adapter->pPendingOidRequest, nullptr);

  auto query = oidtest::Query(OID_GEN_CURRENT_PACKET_FILTER, 4);
  ASSERT_EQ(Submit(*query), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(query->data(), query->data() + 4),
            oidtest::U32(0x2F));
  // Submit() already returned the final status, so a later completion would finish the request a
  // second time.
  Pass();
  EXPECT_TRUE(oidCompletions.empty());
}

// The lower driver answers at once instead of pending: the request is done
// and the forwarding bookkeeping is undone.
class ImmediateAnswer : public SetTest,
                        public ::testing::WithParamInterface<DeviceAnswer> {};

TEST_P(ImmediateAnswer, FilterSetFinishesAtOnce) {
  const DeviceAnswer& a = GetParam();
  lower.setPacketFilter = {FakeLower::Behaviour::Immediate, a.device};
  auto req = SetU32(OID_GEN_CURRENT_PACKET_FILTER, 0x09);
  EXPECT_EQ(Submit(*req), a.ndis);
  EXPECT_EQ(req->read(), a.ndis == NDIS_STATUS_SUCCESS ? 4u : 0u);
  EXPECT_EQ(req->needed(), 0u);
  // One increment and one decrement show that the request was counted as forwarded and then taken
  // back; a zero pending count alone would also fit a request that was not counted at all.
  EXPECT_EQ(lower.Count("WdmInterlockedIncrement"), 1u);
  EXPECT_EQ(lower.Count("WdmInterlockedDecrement"), 1u);
  EXPECT_EQ(Pending(), 0u);
  EXPECT_EQ(adapter->pPendingOidRequest, nullptr);
  Pass();
  EXPECT_TRUE(oidCompletions.empty());
}

TEST_P(ImmediateAnswer, MulticastSetFinishesAtOnce) {
  const DeviceAnswer& a = GetParam();
  lower.setMulticastList = {FakeLower::Behaviour::Immediate, a.device};
  auto req = Multicast(2, 0x10);
  EXPECT_EQ(Submit(*req), a.ndis);
  EXPECT_EQ(req->read(), a.ndis == NDIS_STATUS_SUCCESS ? 12u : 0u);
  EXPECT_EQ(req->needed(), 0u);
  EXPECT_EQ(Pending(), 0u);
  EXPECT_EQ(adapter->pPendingOidRequest, nullptr);
  Pass();
  EXPECT_TRUE(oidCompletions.empty());
}

INSTANTIATE_TEST_SUITE_P(Statuses, ImmediateAnswer,
                         ::testing::ValuesIn(kDeviceAnswers));

// Inline differs from Immediate in what Submit() returns: the request pends even though no further
// call to the lower driver is needed, and NDIS hears of it from the next pass.
TEST_F(SetTest, InlineCompletionPendsUntilTheNextPass) {
  lower.setPacketFilter.mode = FakeLower::Behaviour::Inline;
  auto req = SetU32(OID_GEN_CURRENT_PACKET_FILTER, 0x03);
  ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
  EXPECT_TRUE(oidCompletions.empty());
  Pass();
  EXPECT_EQ(OnlyCompletion(*req), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Pending(), 0u);
}

// A set of the wrong length is refused and told the size it needs.
struct WrongLengthCase {
  const char* name;
  NDIS_OID oid;
  size_t length;
  // The size the refusal must report: 4 for the ULONG settings, and a whole number of six-byte
  // addresses for a multicast list.
  UINT needed;
};

void PrintTo(const WrongLengthCase& c, std::ostream* os) { *os << c.name; }

class WrongLengthSet : public SetTest,
                       public ::testing::WithParamInterface<WrongLengthCase> {};

TEST_P(WrongLengthSet, IsRefusedWithTheSizeItNeeds) {
  const WrongLengthCase& c = GetParam();
  // Plants a recognisable one-address list, so a refused request that stored its count or bytes
  // before checking the length would show.
  adapter->MulticastListCount = 1;
  std::memset(adapter->MulticastList, 0x77, 6);
  const ULONG filter = adapter->CurrentPacketFilter;
  const ULONG lookahead = adapter->CurrentLookahead;
  auto req = Set(c.oid, c.length);
  EXPECT_EQ(Submit(*req), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(req->read(), 0u);
  EXPECT_EQ(req->needed(), c.needed);
  EXPECT_EQ(adapter->MulticastListCount, 1u);
  EXPECT_EQ(adapter->MulticastList[0][0], 0x77);
  EXPECT_EQ(adapter->CurrentPacketFilter, filter);
  EXPECT_EQ(adapter->CurrentLookahead, lookahead);
  EXPECT_TRUE(lower.calls.empty());
}

// A partial address is rounded up: 1 byte needs 6, and 7 bytes need 12. The last row is 193 bytes,
// where the answer is capped at 192. A list of whole addresses that is too long gets a different
// status, NDIS_STATUS_MULTICAST_FULL, in the Counts suite below.
INSTANTIATE_TEST_SUITE_P(
    Sizes, WrongLengthSet,
    ::testing::Values(
        WrongLengthCase{"FilterShort", OID_GEN_CURRENT_PACKET_FILTER, 2, 4},
        WrongLengthCase{"FilterLong", OID_GEN_CURRENT_PACKET_FILTER, 8, 4},
        WrongLengthCase{"LookaheadShort", OID_GEN_CURRENT_LOOKAHEAD, 3, 4},
        WrongLengthCase{"PowerLong", OID_PNP_SET_POWER, 5, 4},
        // A multicast list needs the whole addresses it began...
        WrongLengthCase{"MulticastPartOfOne", OID_802_3_MULTICAST_LIST, 1, 6},
        WrongLengthCase{"MulticastOneAndAPart", OID_802_3_MULTICAST_LIST, 7,
                        12},
        // ...and no more than the 32 the adapter takes.
        WrongLengthCase{"MulticastPastTheMaximum", OID_802_3_MULTICAST_LIST,
                        32 * 6 + 1, 32 * 6}),
    [](const ::testing::TestParamInfo<WrongLengthCase>& i) {
      return std::string(i.param.name);
    });

enum class NotReady { InReset, NoConnection, NotOpen };

class NotReadySet : public SetTest,
                    public ::testing::WithParamInterface<NotReady> {
 protected:
  // Sets one condition per parameter and leaves the other two ready, so each has to trigger the
  // not-ready answer by itself.
  void MakeNotReady() {
    switch (GetParam()) {
      case NotReady::InReset:
        adapter->inReset = 1;
        break;
      case NotReady::NoConnection:
        adapter->WdmConnectionHandle = nullptr;
        break;
      case NotReady::NotOpen:
        adapter->isOpen = 0;
        break;
    }
  }
};

// Success is returned without writing the byte counts, which keep the kUntouched marker. The
// requested 0x01 is dropped, so the old 0x2F remains the filter in force.
TEST_P(NotReadySet, FilterIsAnsweredButNotStored) {
  MakeNotReady();
  auto req = SetU32(OID_GEN_CURRENT_PACKET_FILTER, 0x01);
  EXPECT_EQ(Submit(*req), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(req->read(), kUntouched);
  EXPECT_EQ(req->needed(), kUntouched);
  EXPECT_EQ(adapter->CurrentPacketFilter, 0x2Fu);
  EXPECT_TRUE(lower.calls.empty());
  EXPECT_EQ(Pending(), 0u);
}

// Unlike the filter, the list is kept: all three addresses, 18 bytes, are copied into the adapter
// although no call goes down.
TEST_P(NotReadySet, MulticastIsStoredForTheNextReturnToD0) {
  MakeNotReady();
  auto req = Multicast(3, 0x40);
  EXPECT_EQ(Submit(*req), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(req->read(), kUntouched);
  EXPECT_EQ(req->needed(), kUntouched);
  EXPECT_EQ(adapter->MulticastListCount, 3u);
  EXPECT_EQ(std::memcmp(adapter->MulticastList, req->data(), 18), 0);
  EXPECT_TRUE(lower.calls.empty());
}

INSTANTIATE_TEST_SUITE_P(States, NotReadySet,
                         ::testing::Values(NotReady::InReset,
                                           NotReady::NoConnection,
                                           NotReady::NotOpen));

// Two conditions are made true and the handle is left in place, so the message has to show TRUE,
// FALSE, TRUE. A trace that printed one shared result for all three would fail.
TEST_F(SetTest, NotReadyTraceNamesEachCondition) {
  SetDebugLevel(TAVO_DBG_EXIT);
  adapter->inReset = 1;
  adapter->isOpen = 0;
  auto req = SetU32(OID_GEN_CURRENT_PACKET_FILTER, 0x01);
  Submit(*req);
  EXPECT_TRUE(
      LogContains("-TAVOMP_SetInformation: Adapter is inReset(TRUE), has no "
                  "WdmConnectionHandle(FALSE), or is not Open(TRUE). Returning "
                  "STATUS_SUCCESS."));
}

TEST_F(SetTest, MulticastLengthNotAMultipleOfSixIsRefused) {
  adapter->MulticastListCount = 1;
  std::memset(adapter->MulticastList, 0x77, 6);
  auto req = Set(OID_802_3_MULTICAST_LIST, 7);
  EXPECT_EQ(Submit(*req), NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(req->read(), 0u);
  EXPECT_EQ(req->needed(), 12u);
  EXPECT_EQ(adapter->MulticastListCount, 1u);
  EXPECT_EQ(adapter->MulticastList[0][0], 0x77);
  EXPECT_TRUE(lower.calls.empty());
}

// maxList is the limit given to the adapter and count is the number of whole addresses requested.
struct ListSize {
  ULONG maxList;
  size_t count;
  NDIS_STATUS status;
};

class MulticastListSize : public SetTest,
                          public ::testing::WithParamInterface<ListSize> {};

// The effective limit is the smaller of MaxMulticastList and the 64 entries the array holds. The
// old count of 5 tells a refused list from a stored one, and DebugLevel would change if the copy
// ran past the array.
TEST_P(MulticastListSize, AcceptsUpToTheMaximumAndNeverOverrunsTheList) {
  const ListSize& s = GetParam();
  adapter->MaxMulticastList = s.maxList;
  adapter->MulticastListCount = 5;
  const ULONG debugLevel = adapter->DebugLevel;  // the field after the list
  lower.setMulticastList.mode = FakeLower::Behaviour::Held;
  auto req = Multicast(s.count, 0x01);

  EXPECT_EQ(Submit(*req), s.status);
  // A list that is too long is refused as a whole: nothing is cut down to fit, stored or sent, and
  // both byte counts are 0.
  if (s.status == NDIS_STATUS_MULTICAST_FULL) {
    EXPECT_EQ(req->read(), 0u);
    EXPECT_EQ(req->needed(), 0u);
    EXPECT_EQ(adapter->MulticastListCount, 5u);
    EXPECT_EQ(lower.Count("WdmSetMulticastList"), 0u);
  } else {
    ASSERT_EQ(lower.Count("WdmSetMulticastList"), 1u);
    EXPECT_EQ(lower.Last("WdmSetMulticastList").args[0], s.count);
    EXPECT_EQ(adapter->MulticastListCount, s.count);
    EXPECT_EQ(std::memcmp(adapter->MulticastList, req->data(), s.count * 6), 0);
    lower.CompleteHeld("WdmSetMulticastList");
    Pass();
    EXPECT_EQ(OnlyCompletion(*req), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(req->read(), s.count * 6);
    EXPECT_EQ(req->needed(), 0u);
  }
  EXPECT_EQ(adapter->DebugLevel, debugLevel);
  EXPECT_EQ(Pending(), 0u);
}

// Pairs sit on each side of a limit: 32 and 33 for a limit of 32, then 64 and 65 where 128 is
// offered. In the last row 100 addresses are under the offered 1000 but over the array's 64.
INSTANTIATE_TEST_SUITE_P(
    Counts, MulticastListSize,
    ::testing::Values(ListSize{32, 32, NDIS_STATUS_PENDING},
                      ListSize{32, 33, NDIS_STATUS_MULTICAST_FULL},
                      ListSize{64, 64, NDIS_STATUS_PENDING},
                      // a device offering more than the list can hold
                      ListSize{128, 64, NDIS_STATUS_PENDING},
                      ListSize{128, 65, NDIS_STATUS_MULTICAST_FULL},
                      ListSize{1000, 100, NDIS_STATUS_MULTICAST_FULL}));

// A zero length is a valid list and not a wrong length. It clears the four stored entries and must
// still reach the device, which would otherwise keep its old addresses. Success reads 0 bytes here
// because there were none.
TEST_F(SetTest, EmptyMulticastListIsSentWithCountZero) {
  adapter->MulticastListCount = 4;
  lower.setMulticastList.mode = FakeLower::Behaviour::Inline;
  auto req = Set(OID_802_3_MULTICAST_LIST, 0);
  ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
  ASSERT_EQ(lower.Count("WdmSetMulticastList"), 1u);
  EXPECT_EQ(lower.Last("WdmSetMulticastList").args[0], 0u);
  EXPECT_EQ(adapter->MulticastListCount, 0u);
  Pass();
  EXPECT_EQ(OnlyCompletion(*req), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(req->read(), 0u);
}

struct LookaheadCase {
  int delta;  // against MaxLookahead
  size_t length;
  NDIS_STATUS status;
  UINT read;
  UINT needed;
};

class Lookahead : public SetTest,
                  public ::testing::WithParamInterface<LookaheadCase> {};

// The starting value of 100 reveals whether a refused set was stored. No case reaches the lower
// driver, because the value is kept in the adapter alone.
TEST_P(Lookahead, IsBoundedByTheMaximum) {
  const LookaheadCase& c = GetParam();
  adapter->CurrentLookahead = 100;
  adapter->isOpen = 0;  // served whether ready or not
  auto req = Set(OID_GEN_CURRENT_LOOKAHEAD, c.length);
  // A negative delta is converted to unsigned and the sum wraps back to MaxLookahead - 1000. That
  // row needs a MaxLookahead of at least 1000, or the result would wrap to a huge value and be
  // refused.
  const ULONG value = adapter->MaxLookahead + c.delta;
  req->FillU32(value);
  EXPECT_EQ(Submit(*req), c.status);
  EXPECT_EQ(req->read(), c.read);
  EXPECT_EQ(req->needed(), c.needed);
  EXPECT_EQ(adapter->CurrentLookahead,
            c.status == NDIS_STATUS_SUCCESS ? value : 100u);
  EXPECT_TRUE(lower.calls.empty());
}

// The maximum itself is accepted and one more is refused. Both refusals return
// NDIS_STATUS_INVALID_LENGTH, but a value that is too large leaves the byte counts untouched,
// while a wrong length sets them to 0 read and 4 needed.
INSTANTIATE_TEST_SUITE_P(
    Values, Lookahead,
    ::testing::Values(LookaheadCase{0, 4, NDIS_STATUS_SUCCESS, 4, 0},
                      LookaheadCase{-1000, 4, NDIS_STATUS_SUCCESS, 4, 0},
                      LookaheadCase{1, 4, NDIS_STATUS_INVALID_LENGTH,
                                    kUntouched, kUntouched},
                      LookaheadCase{0, 8, NDIS_STATUS_INVALID_LENGTH, 0, 4}));

// Refused with its own status and untouched byte counts, unlike the unserved OIDs below, whose
// counts are set to 0.
TEST_F(SetTest, InterruptModerationIsRefused) {
  auto req = Set(OID_GEN_INTERRUPT_MODERATION, 12);
  EXPECT_EQ(Submit(*req), NDIS_STATUS_INVALID_DATA);
  EXPECT_EQ(req->read(), kUntouched);
  EXPECT_EQ(req->needed(), kUntouched);
}

class UnservedSet : public SetTest,
                    public ::testing::WithParamInterface<NDIS_OID> {};

TEST_P(UnservedSet, IsAnInvalidOid) {
  auto req = SetU32(GetParam(), 0);
  EXPECT_EQ(Submit(*req), NDIS_STATUS_INVALID_OID);
  EXPECT_EQ(req->read(), 0u);
  EXPECT_EQ(req->needed(), 0u);
  EXPECT_TRUE(lower.calls.empty());
}

// OID_GEN_VENDOR_ID is an OID that NDIS defines for queries, so a set of it must be turned down
// like one that is not known.
INSTANTIATE_TEST_SUITE_P(Oids, UnservedSet,
                         ::testing::Values(OID_GEN_PROTOCOL_OPTIONS,
                                           OID_GEN_LINK_PARAMETERS,
                                           OID_PNP_QUERY_POWER,
                                           OID_GEN_VENDOR_ID));

}  // namespace

namespace {

class SetTraceTest : public oidtest::OidFixture {};

// Matches the trace text literally, so a reworded message breaks it. The filter 0x0B appears as
// $b, and both statuses appear as 103 in hex because STATUS_PENDING and NDIS_STATUS_PENDING share
// that value. The count goes to 1 on forwarding and back to 0 on the pass after the answer.
TEST_F(SetTraceTest, ForwardedFilterTracesTheCountBothWays) {
  // Must come before Submit(), since the first messages are written while the request is being
  // forwarded.
  SetDebugLevel(TAVO_DBG_INFO | TAVO_DBG_EXIT);
  lower.setPacketFilter.mode = tavtest::FakeLower::Behaviour::Held;
  auto req = oidtest::SetU32(OID_GEN_CURRENT_PACKET_FILTER, 0x0B);
  ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
  EXPECT_TRUE(LogContains("OID_GEN_CURRENT_PACKET_FILTER($b)"));
  EXPECT_TRUE(
      LogContains(" TAVOMP_SetInformation: Incremented OidsPending to (0x1)."));
  EXPECT_TRUE(
      LogContains("-TAVOMP_SetInformation: SetPacketFilter: WdmStatus = 103, "
                  "returning NDIS Status = 0x103"));
  lower.CompleteHeld("WdmSetPacketFilter");
  Pass();
  EXPECT_EQ(LogCount("+TAVOMP_SetInformation_IndicateComplete: Oid Complete."),
            1u);
  EXPECT_TRUE(
      LogContains("-TAVOMP_SetInformation_IndicateComplete: Exit. Decremented "
                  "OidsPending to (0x0)."));
}

// The cancel gives the request back to NDIS but the forwarded call is still out. The late answer
// therefore has to bring the pending count down to 0 without logging or making a second
// completion; the abort stays the request's one result.
TEST_F(SetTraceTest, LateAnswerAfterCancelCompletesNothing) {
  SetDebugLevel(TAVO_DBG_INFO | TAVO_DBG_EXIT);
  lower.setMulticastList.mode = tavtest::FakeLower::Behaviour::Held;
  auto req = oidtest::Set(OID_802_3_MULTICAST_LIST, 6);
  ASSERT_EQ(Submit(*req), NDIS_STATUS_PENDING);
  TAVOMP_CancelOidRequest(adapter, req->r.RequestId);
  lower.CompleteHeld("WdmSetMulticastList");
  Pass();
  EXPECT_EQ(LogCount("Oid Complete."), 0u);
  EXPECT_TRUE(
      LogContains("-TAVOMP_SetInformation_IndicateComplete: Exit. Decremented "
                  "OidsPending to (0x0)."));
  EXPECT_EQ(OnlyCompletion(*req), NDIS_STATUS_REQUEST_ABORTED);
}

}  // namespace
