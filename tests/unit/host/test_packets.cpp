/*
 * Checks the packet builders and parsers, then uses them to test a simulated station on the
 * network. Frames are built as the host would send them and handed to the station's Answer, and
 * any reply is parsed again to compare its fields. The station also keeps state between frames,
 * namely counters, learned neighbours and an address assigned by RARP, and the tests read it back.
 * Since the same helpers build and parse, the checksum is first tested on fixed vectors of its
 * own.
 */
#include <gtest/gtest.h>

#include "host/packets.h"
#include "host/remote_station.h"

namespace tavhost {
namespace {

const Mac kStationMac = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x02};
const Ipv4 kStationIp = {10, 0, 0, 2};
const Mac kHostMac = {0x02, 0x50, 0xC2, 0x00, 0x00, 0x01};
const Ipv4 kHostIp = {10, 0, 0, 1};

TEST(InternetChecksumTest, KnownVectors) {
  // RFC 1071's example words 0001 f203 f4f5 f6f7 sum to ddf2; the checksum
  // is its complement.
  const uint8_t rfc[] = {0x00, 0x01, 0xF2, 0x03, 0xF4, 0xF5, 0xF6, 0xF7};
  EXPECT_EQ(InternetChecksum(rfc, sizeof(rfc)), 0x220D);
  // A textbook IPv4 header (checksum field b861).
  const uint8_t ip[] = {0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40,
                        0x00, 0x40, 0x11, 0xB8, 0x61, 0xC0, 0xA8,
                        0x00, 0x01, 0xC0, 0xA8, 0x00, 0xC7};
  // The header includes its own checksum, so the words add up to ffff and the complement is 0;
  // this is how a receiver verifies one.
  EXPECT_EQ(InternetChecksum(ip, sizeof(ip)), 0);
  // Odd length: the last byte is the high half of a word.
  const uint8_t odd[] = {0x12, 0x34, 0x56};
  // The 56 counts as the word 5600: 1234 + 5600 = 6834, whose complement is 97cb.
  EXPECT_EQ(InternetChecksum(odd, sizeof(odd)),
            static_cast<uint16_t>(~(0x1234 + 0x5600)));
}

// The headers and data take 14 + 20 + 8 + 5 = 47 bytes, so the frame has to be padded, and the
// parser must cut that padding off again by the length in the IPv4 header.
TEST(PacketsTest, EchoFrameRoundTripsWithValidChecksums) {
  IcmpEcho e;
  e.id = 0x1234;
  e.seq = 7;
  e.data = {1, 2, 3, 4, 5};  // odd ICMP length
  Bytes f = BuildEchoFrame(kStationMac, kHostMac, kHostIp, kStationIp, e, 99);
  EXPECT_EQ(f.size(), kMinFrame);  // padded
  auto ip = ParseIpv4(f);
  ASSERT_TRUE(ip);
  EXPECT_TRUE(ip->checksumOk);
  EXPECT_EQ(ip->src, kHostIp);
  EXPECT_EQ(ip->dst, kStationIp);
  EXPECT_EQ(ip->id, 99);
  auto back = ParseIcmpEcho(ip->payload);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->checksumOk);
  EXPECT_EQ(back->seq, 7);
  EXPECT_EQ(back->data, e.data);  // padding is not part of the datagram
}

TEST(PacketsTest, ParseIpRejectsMalformedText) {
  EXPECT_EQ(ParseIp("192.168.7.2"), (Ipv4{192, 168, 7, 2}));
  // In turn: empty, too few parts, too many, a value over 255, an empty part, letters, a trailing
  // space and a part of four digits.
  for (const char* bad : {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "1..2.3",
                          "a.b.c.d", "1.2.3.4 ", "1234.1.1.1"}) {
    EXPECT_FALSE(ParseIp(bad)) << bad;
  }
  // The first part is the highest byte: 192 is C0 and 168 is A8.
  EXPECT_EQ(IpToU32({192, 168, 0, 1}), 0xC0A80001u);
  EXPECT_EQ(U32ToIp(0xC0A80001u), (Ipv4{192, 168, 0, 1}));
}

// Each test gets a new station, so its counters start from zero and can be compared exactly.
class StationTest : public ::testing::Test {
 protected:
  RemoteStation station{kStationMac, kStationIp};
};

TEST_F(StationTest, AnswersArpRequestForItsAddressOnly) {
  ArpPacket q;
  q.op = kArpRequest;
  q.sha = kHostMac;
  q.spa = kHostIp;
  q.tpa = kStationIp;
  auto reply =
      station.Answer(BuildArp(kBroadcastMac, kHostMac, kEtherTypeArp, q));
  ASSERT_TRUE(reply);
  auto eth = ParseEth(*reply);
  EXPECT_EQ(eth->dst, kHostMac);
  EXPECT_EQ(eth->src, kStationMac);
  auto a = ParseArp(*reply, kEtherTypeArp);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->op, kArpReply);
  EXPECT_EQ(a->sha, kStationMac);
  EXPECT_EQ(a->spa, kStationIp);
  EXPECT_EQ(a->tha, kHostMac);
  EXPECT_EQ(a->tpa, kHostIp);
  // The station learned the sender's address from the request itself.
  EXPECT_EQ(station.Neighbour(kHostIp), kHostMac);

  // The same request for another address gets no reply, and the counter stays at 1.
  q.tpa = {10, 0, 0, 77};
  EXPECT_FALSE(
      station.Answer(BuildArp(kBroadcastMac, kHostMac, kEtherTypeArp, q)));
  EXPECT_EQ(station.counters().arpAnswered, 1u);
}

TEST_F(StationTest, AnswersEchoWithSwappedAddressesAndFreshChecksums) {
  IcmpEcho e;
  e.id = 0x7A5E;
  e.seq = 3;
  e.data.assign(56, 0xAB);
  Bytes req = BuildEchoFrame(kStationMac, kHostMac, kHostIp, kStationIp, e, 5);
  auto reply = station.Answer(req);
  ASSERT_TRUE(reply);
  EXPECT_EQ(ParseEth(*reply)->dst, kHostMac);
  auto ip = ParseIpv4(*reply);
  ASSERT_TRUE(ip);
  EXPECT_TRUE(ip->checksumOk);
  EXPECT_EQ(ip->src, kStationIp);
  EXPECT_EQ(ip->dst, kHostIp);
  auto r = ParseIcmpEcho(ip->payload);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->checksumOk);
  EXPECT_EQ(r->type, kIcmpEchoReply);
  EXPECT_EQ(r->id, e.id);
  EXPECT_EQ(r->seq, e.seq);
  EXPECT_EQ(r->data, e.data);
}

TEST_F(StationTest, IgnoresDamagedOrForeignEchoRequests) {
  IcmpEcho e;
  e.seq = 1;
  e.data.assign(8, 1);
  struct Case {
    const char* name;
    Bytes frame;
  };
  Bytes badIp = BuildEchoFrame(kStationMac, kHostMac, kHostIp, kStationIp, e);
  // Offset 10 of the IPv4 header is the first checksum byte.
  badIp[kEthHeader + 10] ^= 0xFF;  // IPv4 header checksum
  Bytes badIcmp = BuildEchoFrame(kStationMac, kHostMac, kHostIp, kStationIp, e);
  // Past 20 bytes of IPv4 header and 8 of ICMP header lies the first data byte. The IPv4 checksum
  // covers only its header and stays valid, so the ICMP check alone must catch this.
  badIcmp[kEthHeader + 20 + 8] ^= 0x01;  // a data byte
  const Mac other = {0x02, 0, 0, 0, 0, 0x33};
  const Case cases[] = {
      {"bad IPv4 checksum", badIp},
      {"bad ICMP checksum", badIcmp},
      {"other MAC", BuildEchoFrame(other, kHostMac, kHostIp, kStationIp, e)},
      {"other IP",
       BuildEchoFrame(kStationMac, kHostMac, kHostIp, {10, 0, 0, 9}, e)},
      {"runt", Bytes(10, 0)},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(station.Answer(c.frame)) << c.name;
  }
  // Only the two damaged frames count; the foreign ones and the runt, too short for an Ethernet
  // header, are dropped without touching this counter.
  EXPECT_EQ(station.counters().badChecksums, 2u);
  EXPECT_EQ(station.counters().echoAnswered, 0u);
}

TEST_F(StationTest, RarpRequestAsksForItsOwnAddressAndNotesTheReply) {
  Bytes q = station.RarpRequest();
  auto a = ParseArp(q, kEtherTypeRarp);
  ASSERT_TRUE(a);
  EXPECT_EQ(ParseEth(q)->dst, kBroadcastMac);
  EXPECT_EQ(a->op, kRarpRequest);
  EXPECT_EQ(a->sha, kStationMac);
  EXPECT_EQ(a->tha, kStationMac);
  // 14 bytes of Ethernet header and 28 of RARP.
  EXPECT_GE(q.size(), 42u);

  // Starting from the request keeps the station's own MAC as the target, which marks the reply as
  // meant for it.
  ArpPacket r = *a;
  r.op = kRarpReply;
  r.sha = kHostMac;
  r.tpa = {10, 0, 0, 42};
  // A RARP reply is noted but not answered.
  EXPECT_FALSE(
      station.Answer(BuildArp(kStationMac, kHostMac, kEtherTypeRarp, r)));
  EXPECT_EQ(station.RarpAssigned(), (Ipv4{10, 0, 0, 42}));
}

}  // namespace
}  // namespace tavhost
