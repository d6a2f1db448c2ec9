// OID_GEN_CURRENT_PACKET_FILTER and OID_802_3_MULTICAST_LIST decide which
// frames arriving on the wire reach the OS side.
#include "tests/integration/e2e_rig.h"

namespace tavhost {
namespace e2e {
namespace {

// Sets a packet filter, and sometimes a multicast list, through the OS side, sends frames from the
// wire and compares what the receiver got with the exact frames expected. One parameterized test
// runs a table of single-frame cases, each on a freshly started adapter, while a second test walks
// one adapter through several filters in turn. Both need Start first, because the adapter's own
// address is known only after initialization.
constexpr ULONG kDirected = NDIS_PACKET_TYPE_DIRECTED;
constexpr ULONG kMulticast = NDIS_PACKET_TYPE_MULTICAST;
constexpr ULONG kAllMulticast = NDIS_PACKET_TYPE_ALL_MULTICAST;
constexpr ULONG kBroadcast = NDIS_PACKET_TYPE_BROADCAST;
constexpr ULONG kPromiscuous = NDIS_PACKET_TYPE_PROMISCUOUS;

// Stands for the adapter's own address in the table.
const Mac kUs = {};

// One row of the table: the filter and list to set, one destination address, and whether its frame
// must arrive.
struct FilterCase {
  const char* name;
  ULONG filter;
  std::vector<Mac> groups;  // set before the filter when not empty
  Mac dst;
  bool delivered;
};

// GoogleTest finds this overload through the type's namespace and prints the case name instead of
// dumping the struct's bytes.
void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.name; }

class FilterE2eTest : public E2eTest,
                      public ::testing::WithParamInterface<FilterCase> {};

TEST_P(FilterE2eTest, FilterDecidesWhatTheOsSideReceives) {
  const FilterCase& c = GetParam();
  // A fatal assertion inside Start returns only from Start, so this wrapper is what stops the test
  // when bring-up fails.
  ASSERT_NO_FATAL_FAILURE(Start());
  // With no groups the list is never set, which is the state MulticastWithoutListDropsAll needs.
  if (!c.groups.empty()) {
    ASSERT_EQ(edge().oids().SetMulticastList(c.groups), NDIS_STATUS_SUCCESS);
  }
  ASSERT_EQ(edge().oids().SetPacketFilter(c.filter), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(edge().oids().QueryUlong(OID_GEN_CURRENT_PACKET_FILTER), c.filter);

  // The table is built without an adapter, so the placeholder is swapped for the real address
  // here, after Start has read it.
  const Bytes frame = TestFrame(c.dst == kUs ? ours() : c.dst, 120, 7);
  edge().wire().SendToDevice(frame);
  edge().Run(20);
  // A dropped frame leaves this empty, so the comparison below also fails on an unwanted delivery,
  // a duplicate or altered bytes.
  std::vector<Bytes> expect;
  if (c.delivered) expect.push_back(frame);
  EXPECT_EQ(FramesOf(edge().receiver().frames()), expect);
}

const std::vector<Mac> kAB = {kGroupA, kGroupB};

// Each filter bit is tried with frames it must take and, except for promiscuous, frames it must
// drop. For example, with groups A and B listed, the multicast bit takes B but drops C, and it
// drops broadcast too.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterE2eTest,
    ::testing::Values(
        FilterCase{"NoneDropsUnicastToUs", 0, {}, kUs, false},
        FilterCase{"NoneDropsBroadcast", 0, {}, kBroadcastMac, false},
        FilterCase{"NoneDropsListedMulticast", 0, kAB, kGroupA, false},
        FilterCase{"DirectedTakesUnicastToUs", kDirected, {}, kUs, true},
        FilterCase{
            "DirectedDropsBroadcast", kDirected, {}, kBroadcastMac, false},
        FilterCase{
            "DirectedDropsOtherStation", kDirected, {}, kOtherMac, false},
        FilterCase{"DirectedDropsListedMulticast", kDirected, kAB, kGroupA,
                   false},
        FilterCase{
            "BroadcastTakesBroadcast", kBroadcast, {}, kBroadcastMac, true},
        FilterCase{"BroadcastDropsUnicastToUs", kBroadcast, {}, kUs, false},
        FilterCase{"MulticastTakesListed", kMulticast, kAB, kGroupB, true},
        FilterCase{"MulticastDropsUnlisted", kMulticast, kAB, kGroupC, false},
        FilterCase{
            "MulticastWithoutListDropsAll", kMulticast, {}, kGroupA, false},
        FilterCase{"MulticastDropsBroadcast", kMulticast, kAB, kBroadcastMac,
                   false},
        FilterCase{"DirectedMulticastTakesListed", kDirected | kMulticast, kAB,
                   kGroupA, true},
        FilterCase{
            "AllMulticastTakesUnlisted", kAllMulticast, {}, kGroupC, true},
        FilterCase{"AllMulticastTakesListed", kAllMulticast, kAB, kGroupB,
                   true},
        FilterCase{
            "AllMulticastDropsUnicastToUs", kAllMulticast, {}, kUs, false},
        FilterCase{"AllMulticastDropsBroadcast",
                   kAllMulticast,
                   {},
                   kBroadcastMac,
                   false},
        FilterCase{
            "PromiscuousTakesOtherStation", kPromiscuous, {}, kOtherMac, true},
        FilterCase{"PromiscuousTakesUnlistedMulticast",
                   kPromiscuous,
                   {},
                   kGroupC,
                   true},
        FilterCase{
            "PromiscuousTakesBroadcast", kPromiscuous, {}, kBroadcastMac, true},
        FilterCase{"PromiscuousTakesUnicastToUs", kPromiscuous, {}, kUs, true}),
    [](const ::testing::TestParamInfo<FilterCase>& i) {
      // The name becomes part of the test's name, so it must be unique in the table and hold only
      // letters, digits or underscores.
      return std::string(i.param.name);
    });

// One adapter through a run of filter changes: each set is in force for the
// next frame.
TEST_F(E2eTest, EachFilterSetTakesEffectForTheNextFrames) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Set once and never again, so group A must stay listed through all the filter changes below.
  ASSERT_EQ(edge().oids().SetMulticastList({kGroupA}), NDIS_STATUS_SUCCESS);
  struct Step {
    ULONG filter;
    bool otherStation, listed, unlisted, broadcast, toUs;
  };
  // Wide and narrow filters alternate, and the directed filter returns at the end, so a bit left
  // over from an earlier step would let an extra frame through.
  const Step steps[] = {
      {kDirected, false, false, false, false, true},
      {kPromiscuous, true, true, true, true, true},
      {kDirected | kBroadcast, false, false, false, true, true},
      {0, false, false, false, false, false},
      {kMulticast, false, true, false, false, false},
      {kAllMulticast | kBroadcast, false, true, true, true, false},
      {kDirected, false, false, false, false, true},
  };
  // Runs on across steps: 7 steps of 5 frames use tags 0 to 34 and lengths 64 to 98, so a frame
  // from an earlier step can't pass for a current one.
  uint8_t tag = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(::testing::Message() << "filter 0x" << std::hex << s.filter);
    ASSERT_EQ(edge().oids().SetPacketFilter(s.filter), NDIS_STATUS_SUCCESS);
    // Drops what earlier steps delivered, so the comparison covers this filter alone.
    edge().receiver().Clear();
    // Sending order is also the expected order of delivery. With all-multicast and broadcast set,
    // the expected frames are group A, group C, then broadcast.
    const std::pair<Mac, bool> arriving[] = {{kOtherMac, s.otherStation},
                                             {kGroupA, s.listed},
                                             {kGroupC, s.unlisted},
                                             {kBroadcastMac, s.broadcast},
                                             {ours(), s.toUs}};
    std::vector<Bytes> expect;
    for (const auto& [dst, delivered] : arriving) {
      Bytes f = TestFrame(dst, 64 + tag, tag);
      ++tag;
      edge().wire().SendToDevice(f);
      if (delivered) expect.push_back(f);
    }
    edge().Run(10);
    EXPECT_EQ(FramesOf(edge().receiver().frames()), expect);
  }
}

}  // namespace
}  // namespace e2e
}  // namespace tavhost
