// Ethernet, ARP/RARP, IPv4 and ICMP echo frames: building, parsing and the
// Internet checksum, for the simulated stations on both ends of the wire.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavhost {

using Bytes = std::vector<uint8_t>;
using Mac = std::array<uint8_t, 6>;
using Ipv4 = std::array<uint8_t, 4>;

constexpr Mac kBroadcastMac = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
constexpr uint16_t kEtherTypeIpv4 = 0x0800;
constexpr uint16_t kEtherTypeArp = 0x0806;
constexpr uint16_t kEtherTypeRarp = 0x8035;
constexpr uint16_t kArpRequest = 1;
constexpr uint16_t kArpReply = 2;
constexpr uint16_t kRarpRequest = 3;
constexpr uint16_t kRarpReply = 4;
constexpr uint8_t kIpProtoIcmp = 1;
constexpr uint8_t kIcmpEchoReply = 0;
constexpr uint8_t kIcmpEchoRequest = 8;
constexpr size_t kEthHeader = 14;
constexpr size_t kMinFrame = 60;  // without FCS

std::string MacText(const Mac& m);
std::string IpText(const Ipv4& ip);
// "a.b.c.d" -> address; nullopt when malformed.
std::optional<Ipv4> ParseIp(const std::string& text);
uint32_t IpToU32(const Ipv4& ip);  // a in the most significant byte
Ipv4 U32ToIp(uint32_t v);

// RFC 1071 ones' complement sum over the bytes, folded and inverted.
uint16_t InternetChecksum(const uint8_t* data, size_t len);

uint16_t Get16(const Bytes& f, size_t off);
void Put16(Bytes& f, size_t off, uint16_t v);
Mac GetMac(const Bytes& f, size_t off);
Ipv4 GetIp(const Bytes& f, size_t off);

struct EthHeader {
  Mac dst{};
  Mac src{};
  uint16_t type = 0;
};
std::optional<EthHeader> ParseEth(const Bytes& frame);
// Header + payload, padded with zeros to the 60-byte minimum.
Bytes BuildEth(const Mac& dst, const Mac& src, uint16_t type,
               const Bytes& payload);

// ARP (type 0x0806) and RARP (0x8035) share one body.
struct ArpPacket {
  uint16_t htype = 1;
  uint16_t ptype = kEtherTypeIpv4;
  uint8_t hlen = 6;
  uint8_t plen = 4;
  uint16_t op = 0;
  Mac sha{};
  Ipv4 spa{};
  Mac tha{};
  Ipv4 tpa{};
};
std::optional<ArpPacket> ParseArp(const Bytes& frame, uint16_t etherType);
Bytes BuildArp(const Mac& dst, const Mac& src, uint16_t etherType,
               const ArpPacket& arp);

struct Ipv4Packet {
  Ipv4 src{};
  Ipv4 dst{};
  uint8_t protocol = 0;
  uint8_t ttl = 64;
  uint16_t id = 0;
  Bytes payload;
  bool checksumOk = false;
};
// Parses the IPv4 header of a frame of type 0x0800 (options allowed).
std::optional<Ipv4Packet> ParseIpv4(const Bytes& frame);
// IPv4 header (20 bytes, checksum filled) + payload.
Bytes BuildIpv4(const Ipv4Packet& ip);

struct IcmpEcho {
  uint8_t type = kIcmpEchoRequest;
  uint16_t id = 0;
  uint16_t seq = 0;
  Bytes data;
  bool checksumOk = false;
};
std::optional<IcmpEcho> ParseIcmpEcho(const Bytes& ipPayload);
Bytes BuildIcmpEcho(const IcmpEcho& e);  // checksum filled

// A whole echo frame.
Bytes BuildEchoFrame(const Mac& dst, const Mac& src, const Ipv4& srcIp,
                     const Ipv4& dstIp, const IcmpEcho& echo,
                     uint16_t ipId = 0);

// One-line description of a frame for logs ("ARP request who-has ...").
std::string DescribeFrame(const Bytes& frame);

}  // namespace tavhost
