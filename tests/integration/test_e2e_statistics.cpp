// Traffic through the adapter, both ways, and the counters the OS side reads
// back with OID_GEN_STATISTICS and the single-counter OIDs.
#include <cstring>

#include "tests/integration/e2e_rig.h"

namespace tavhost {
namespace e2e {
namespace {

// The values 0, 1 and 2 index the arrays in Totals, so the order here must match the use of
// frames[0] to frames[2] in the checks.
enum class Cast { Unicast, Multicast, Broadcast };

struct TrafficFrame {
  Cast cast;
  Mac dst;
  size_t length;
};

// Sent through the adapter: 3 unicast, 2 multicast, 1 broadcast.
const std::vector<TrafficFrame> kSent = {
    {Cast::Unicast, kStationMac, 60},  {Cast::Multicast, kGroupA, 64},
    {Cast::Unicast, kStationMac, 333}, {Cast::Broadcast, kBroadcastMac, 90},
    {Cast::Multicast, kGroupB, 128},   {Cast::Unicast, kOtherMac, 1514},
};

// Stands for the adapter's own address in the tables.
const Mac kUs = {};

// Frame and byte counts by kind of destination. For kSent the frames are 3, 2 and 1, and the
// octets are 60 + 333 + 1514 = 1907, 64 + 128 = 192 and 90, which makes 6 frames and 2189 octets
// in all.
struct Totals {
  uint64_t frames[3] = {};
  uint64_t octets[3] = {};
  uint64_t AllFrames() const { return frames[0] + frames[1] + frames[2]; }
  uint64_t AllOctets() const { return octets[0] + octets[1] + octets[2]; }
};

// Derives the expected counters from the same tables that produce the traffic, so a changed table
// entry needs no changed expectation in most checks.
Totals Sum(const std::vector<TrafficFrame>& frames) {
  Totals t;
  for (const TrafficFrame& f : frames) {
    ++t.frames[static_cast<int>(f.cast)];
    t.octets[static_cast<int>(f.cast)] += f.length;
  }
  return t;
}

class StatisticsE2eTest : public E2eTest {
 protected:
  // Directed, listed multicast and broadcast frames pass the filter; the
  // list holds groups A and B.
  void StartWithGroups() {
    // The fatal checks leave only this helper, so the tests call it through
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(edge().oids().SetMulticastList({kGroupA, kGroupB}),
              NDIS_STATUS_SUCCESS);
    ASSERT_EQ(edge().oids().SetPacketFilter(NDIS_PACKET_TYPE_DIRECTED |
                                            NDIS_PACKET_TYPE_MULTICAST |
                                            NDIS_PACKET_TYPE_BROADCAST),
              NDIS_STATUS_SUCCESS);
  }
  // Receives 4 unicast to us, 2 listed multicast and 1 broadcast, with a
  // unicast for another station and an unlisted multicast in between that
  // the filter drops; returns the accepted ones.
  std::vector<TrafficFrame> ReceiveMix() {
    struct Arriving {
      TrafficFrame frame;  // dst kUs: our address
      bool accepted;
    };
    // The accepted frames add up to 60 + 61 + 500 + 1514 = 2135 unicast octets, 70 + 1000 = 1070
    // multicast and 342 broadcast, which is 7 frames and 3547 octets.
    const std::vector<Arriving> arriving = {
        {{Cast::Unicast, kUs, 60}, true},
        {{Cast::Multicast, kGroupA, 70}, true},
        {{Cast::Unicast, kOtherMac, 80}, false},
        {{Cast::Unicast, kUs, 61}, true},
        {{Cast::Broadcast, kBroadcastMac, 342}, true},
        {{Cast::Multicast, kGroupC, 90}, false},
        {{Cast::Unicast, kUs, 500}, true},
        {{Cast::Multicast, kGroupB, 1000}, true},
        {{Cast::Unicast, kUs, 1514}, true},
    };
    std::vector<TrafficFrame> accepted;
    std::vector<Bytes> expect;
    uint8_t tag = 100;
    // Each entry is copied because the placeholder address is replaced below, while the table
    // itself is const. The real address is only known once the adapter runs.
    for (Arriving a : arriving) {
      if (a.frame.dst == kUs) a.frame.dst = ours();
      // The tag advances for dropped frames too, so each frame has its own tag, and the tags start
      // well above those of SendMix.
      Bytes f = TestFrame(a.frame.dst, a.frame.length, tag++);
      edge().wire().SendToDevice(f);
      if (!a.accepted) continue;
      accepted.push_back(a.frame);
      expect.push_back(std::move(f));
    }
    edge().Run(20);
    // Nothing clears the receiver here, so the comparison relies on no frame having been indicated
    // before this call.
    EXPECT_EQ(FramesOf(edge().receiver().frames()), expect);
    return accepted;
  }
  void SendMix() {
    std::vector<Bytes> frames;
    uint8_t tag = 1;
    for (const TrafficFrame& f : kSent) {
      frames.push_back(TestFrame(f.dst, f.length, tag++, ours()));
    }
    // The whole mix goes down as one chain in a single call.
    PNET_BUFFER_LIST head = edge().sender().SendFrames(frames, DISPATCH_LEVEL);
    edge().Run(20);
    for (PNET_BUFFER_LIST n = head; n; n = n->Next) {
      EXPECT_EQ(edge().sender().StatusOf(n), NDIS_STATUS_SUCCESS);
    }
    // The count runs from the start of the adapter, so this holds only for the first SendMix in a
    // test.
    EXPECT_EQ(edge().sender().stats().wireFrames, kSent.size());
  }
};

TEST_F(StatisticsE2eTest, CountersSplitByDestinationBothWays) {
  ASSERT_NO_FATAL_FAILURE(StartWithGroups());
  SendMix();
  const Totals in = Sum(ReceiveMix());
  const Totals out = Sum(kSent);

  auto st = edge().oids().Statistics();
  // Fatal, because the result is dereferenced in every check that follows.
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Header.Type, NDIS_OBJECT_TYPE_DEFAULT);
  EXPECT_EQ(st->Header.Revision, 1);
  EXPECT_EQ(st->Header.Size, sizeof(NDIS_STATISTICS_INFO));
  EXPECT_EQ(st->SupportedStatistics, 0x003F87FFu);

  // The expected input values come from the accepted frames alone: 4, 2 and 1 frames. The unicast
  // for another station and the unlisted multicast must not show up in any of them.
  EXPECT_EQ(st->ifHCInUcastPkts, in.frames[0]);
  EXPECT_EQ(st->ifHCInMulticastPkts, in.frames[1]);
  EXPECT_EQ(st->ifHCInBroadcastPkts, in.frames[2]);
  EXPECT_EQ(st->ifHCInUcastOctets, in.octets[0]);
  EXPECT_EQ(st->ifHCInMulticastOctets, in.octets[1]);
  EXPECT_EQ(st->ifHCInBroadcastOctets, in.octets[2]);
  EXPECT_EQ(st->ifHCInOctets, in.AllOctets());

  EXPECT_EQ(st->ifHCOutUcastPkts, out.frames[0]);
  EXPECT_EQ(st->ifHCOutMulticastPkts, out.frames[1]);
  EXPECT_EQ(st->ifHCOutBroadcastPkts, out.frames[2]);
  EXPECT_EQ(st->ifHCOutUcastOctets, out.octets[0]);
  EXPECT_EQ(st->ifHCOutMulticastOctets, out.octets[1]);
  EXPECT_EQ(st->ifHCOutBroadcastOctets, out.octets[2]);
  EXPECT_EQ(st->ifHCOutOctets, out.AllOctets());

  // The two frames that the filter dropped count neither as discards nor as errors.
  EXPECT_EQ(st->ifInDiscards, 0u);
  EXPECT_EQ(st->ifInErrors, 0u);
  EXPECT_EQ(st->ifOutErrors, 0u);
  EXPECT_EQ(st->ifOutDiscards, 0u);
}

// Sends and receives in separate steps, reading the counters after each, so a frame booked in the
// wrong direction shows up at once.
TEST_F(StatisticsE2eTest, CountersStartAtZeroAndGrowWithTheTraffic) {
  ASSERT_NO_FATAL_FAILURE(StartWithGroups());
  auto before = edge().oids().Statistics();
  ASSERT_TRUE(before);
  EXPECT_EQ(before->ifHCInOctets + before->ifHCOutOctets, 0u);
  SendMix();
  auto afterSend = edge().oids().Statistics();
  ASSERT_TRUE(afterSend);
  EXPECT_EQ(afterSend->ifHCOutUcastPkts, Sum(kSent).frames[0]);
  EXPECT_EQ(afterSend->ifHCInOctets, 0u);
  const Totals in = Sum(ReceiveMix());
  auto afterReceive = edge().oids().Statistics();
  ASSERT_TRUE(afterReceive);
  EXPECT_EQ(afterReceive->ifHCInUcastPkts, in.frames[0]);
  // Receiving must leave the output side at the 2189 octets reached after the send.
  EXPECT_EQ(afterReceive->ifHCOutOctets, Sum(kSent).AllOctets());
}

// A single counter read with a buffer of `length` bytes.
struct CounterCase {
  const char* name;
  NDIS_OID oid;
  UINT length;
  NDIS_STATUS status;
  // Also the size of the returned data, and it can be nonzero for a failed query, as in the
  // XmitOk2 case.
  UINT bytesWritten;
  UINT bytesNeeded;  // checked when the status is not success
};

void PrintTo(const CounterCase& c, std::ostream* os) { *os << c.name; }

// A class of its own, so that the buffer cases multiply only the test below and the plain
// StatisticsE2eTest tests run once.
class SingleCounterE2eTest : public StatisticsE2eTest,
                             public ::testing::WithParamInterface<CounterCase> {
};

TEST_P(SingleCounterE2eTest, ReadsTheFramesCountedOnTheWire) {
  const CounterCase& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(StartWithGroups());
  SendMix();
  const Totals in = Sum(ReceiveMix());
  // Both directions carry traffic in every case, with 6 frames sent and 7 accepted, so an answer
  // taken from the wrong counter cannot match.
  const uint64_t value =
      c.oid == OID_GEN_XMIT_OK ? Sum(kSent).AllFrames() : in.AllFrames();
  OidResult r = edge().oids().QueryStatistics(c.oid, c.length);
  EXPECT_TRUE(r.pended);
  ASSERT_EQ(r.status, c.status) << NdisStatusName(r.status);
  ASSERT_EQ(r.bytesWritten, c.bytesWritten);
  // Checked for failed queries as well, since the bytes are compared below whatever the status is.
  ASSERT_EQ(r.data.size(), c.bytesWritten);
  if (c.status != NDIS_STATUS_SUCCESS) {
    EXPECT_EQ(r.bytesNeeded, c.bytesNeeded);
  }
  uint8_t expect[8] = {};
  std::memcpy(expect, &value, sizeof(value));  // little-endian u64
  if (c.bytesWritten == 4) expect[4] = expect[5] = expect[6] = expect[7] = 0;
  // Only the first bytesWritten bytes count. For 7 received frames a 4-byte answer is 07 00 00 00
  // and an 8-byte one has four more zeros. The 2-byte XmitOk2 case compares 06 00.
  EXPECT_EQ(Bytes(r.data.begin(), r.data.end()),
            Bytes(expect, expect + c.bytesWritten));
}

// Of these lengths only exactly 8 yields the 64-bit value. Lengths 4, 6 and 16 yield the 32-bit
// one, so a larger buffer does not mean a wider answer. Length 2 fails and asks for 4 bytes, yet
// still gets the first two.
INSTANTIATE_TEST_SUITE_P(
    Buffers, SingleCounterE2eTest,
    ::testing::Values(
        CounterCase{"XmitOk4", OID_GEN_XMIT_OK, 4, NDIS_STATUS_SUCCESS, 4, 0},
        CounterCase{"XmitOk8", OID_GEN_XMIT_OK, 8, NDIS_STATUS_SUCCESS, 8, 0},
        CounterCase{"RcvOk4", OID_GEN_RCV_OK, 4, NDIS_STATUS_SUCCESS, 4, 0},
        CounterCase{"RcvOk8", OID_GEN_RCV_OK, 8, NDIS_STATUS_SUCCESS, 8, 0},
        CounterCase{"RcvOk6", OID_GEN_RCV_OK, 6, NDIS_STATUS_SUCCESS, 4, 0},
        CounterCase{"RcvOk16", OID_GEN_RCV_OK, 16, NDIS_STATUS_SUCCESS, 4, 0},
        CounterCase{"XmitOk2", OID_GEN_XMIT_OK, 2, NDIS_STATUS_INVALID_LENGTH,
                    2, 4}),
    [](const ::testing::TestParamInfo<CounterCase>& i) {
      return std::string(i.param.name);
    });

// One byte short is enough to fail. Unlike the short single-counter read, this query writes
// nothing at all.
TEST_F(StatisticsE2eTest, ShortStatisticsBufferAsksForTheWholeBlock) {
  ASSERT_NO_FATAL_FAILURE(StartWithGroups());
  SendMix();
  OidResult r = edge().oids().QueryStatistics(OID_GEN_STATISTICS,
                                              sizeof(NDIS_STATISTICS_INFO) - 1);
  EXPECT_TRUE(r.pended);
  EXPECT_EQ(r.status, NDIS_STATUS_INVALID_LENGTH);
  EXPECT_EQ(r.bytesNeeded, sizeof(NDIS_STATISTICS_INFO));
  EXPECT_EQ(r.bytesWritten, 0u);
  // The next full query still answers.
  auto st = edge().oids().Statistics();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->ifHCOutBroadcastPkts, 1u);
}

}  // namespace
}  // namespace e2e
}  // namespace tavhost
