/*
 * Builds and parses frames as byte vectors in network byte order. The builders nest: an ICMP
 * message becomes the payload of an IPv4 packet, which BuildEth wraps and pads, and the parsers
 * peel the same layers off again. A parser returns nullopt when a length or a checked field does
 * not fit, but a wrong checksum only clears checksumOk. The Get and Put helpers do not check
 * bounds, so their callers test the size first.
 */
#include "host/packets.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

namespace tavhost {

std::string MacText(const Mac& m) {
  // Six hex pairs and five colons make 17 characters, plus the terminator.
  char b[18];
  std::snprintf(b, sizeof(b), "%02x:%02x:%02x:%02x:%02x:%02x", m[0], m[1], m[2],
                m[3], m[4], m[5]);
  return b;
}

std::string IpText(const Ipv4& ip) {
  char b[16];
  std::snprintf(b, sizeof(b), "%u.%u.%u.%u", ip[0], ip[1], ip[2], ip[3]);
  return b;
}

std::optional<Ipv4> ParseIp(const std::string& text) {
  Ipv4 ip{};
  size_t pos = 0;
  for (int i = 0; i < 4; ++i) {
    if (pos >= text.size() ||
        !std::isdigit(static_cast<unsigned char>(text[pos]))) {
      return std::nullopt;
    }
    unsigned v = 0;
    size_t digits = 0;
    while (pos < text.size() &&
           std::isdigit(static_cast<unsigned char>(text[pos]))) {
      v = v * 10 + static_cast<unsigned>(text[pos] - '0');
      ++pos;
      // Stops at the fourth digit, so v stays small however long the input is. Leading zeros are
      // accepted and read as decimal: "010" gives 10.
      if (++digits > 3) return std::nullopt;
    }
    if (v > 255) return std::nullopt;
    ip[i] = static_cast<uint8_t>(v);
    if (i < 3) {
      if (pos >= text.size() || text[pos] != '.') return std::nullopt;
      ++pos;
    }
  }
  if (pos != text.size()) return std::nullopt;
  return ip;
}

uint32_t IpToU32(const Ipv4& ip) {
  return (uint32_t{ip[0]} << 24) | (uint32_t{ip[1]} << 16) |
         (uint32_t{ip[2]} << 8) | ip[3];
}

Ipv4 U32ToIp(uint32_t v) {
  return {static_cast<uint8_t>(v >> 24), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)};
}

// Carries out of the low 16 bits are added back in: the bytes FF FF 00 01 sum to 0x10000, fold to
// 0x0001 and give 0xFFFE. Data that already contains its correct checksum gives 0, which is how
// the parsers verify it.
uint16_t InternetChecksum(const uint8_t* data, size_t len) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < len; i += 2) {
    sum += (uint32_t{data[i]} << 8) | data[i + 1];
  }
  // An odd last byte is the high half of a word whose low half is zero: a lone 0x12 adds 0x1200.
  if (len & 1) sum += uint32_t{data[len - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

uint16_t Get16(const Bytes& f, size_t off) {
  return static_cast<uint16_t>((f[off] << 8) | f[off + 1]);
}

void Put16(Bytes& f, size_t off, uint16_t v) {
  f[off] = static_cast<uint8_t>(v >> 8);
  f[off + 1] = static_cast<uint8_t>(v);
}

Mac GetMac(const Bytes& f, size_t off) {
  Mac m;
  for (size_t i = 0; i < 6; ++i) m[i] = f[off + i];
  return m;
}

Ipv4 GetIp(const Bytes& f, size_t off) {
  return {f[off], f[off + 1], f[off + 2], f[off + 3]};
}

std::optional<EthHeader> ParseEth(const Bytes& frame) {
  if (frame.size() < kEthHeader) return std::nullopt;
  EthHeader h;
  h.dst = GetMac(frame, 0);
  h.src = GetMac(frame, 6);
  h.type = Get16(frame, 12);
  return h;
}

Bytes BuildEth(const Mac& dst, const Mac& src, uint16_t type,
               const Bytes& payload) {
  Bytes f(kEthHeader);
  std::copy(dst.begin(), dst.end(), f.begin());
  std::copy(src.begin(), src.end(), f.begin() + 6);
  Put16(f, 12, type);
  f.insert(f.end(), payload.begin(), payload.end());
  // The padding cannot be told from payload here. An ARP frame grows from 42 to 60 bytes, and
  // ParseArp therefore accepts frames longer than its 28-byte body needs.
  if (f.size() < kMinFrame) f.resize(kMinFrame, 0);
  return f;
}

std::optional<ArpPacket> ParseArp(const Bytes& frame, uint16_t etherType) {
  auto eth = ParseEth(frame);
  if (!eth || eth->type != etherType || frame.size() < kEthHeader + 28) {
    return std::nullopt;
  }
  ArpPacket a;
  const size_t o = kEthHeader;
  a.htype = Get16(frame, o);
  a.ptype = Get16(frame, o + 2);
  a.hlen = frame[o + 4];
  a.plen = frame[o + 5];
  a.op = Get16(frame, o + 6);
  // The fixed offsets below hold only for these address lengths: 8 + 6 = 14, 14 + 4 = 18, 18 + 6 =
  // 24.
  if (a.hlen != 6 || a.plen != 4) return std::nullopt;
  a.sha = GetMac(frame, o + 8);
  a.spa = GetIp(frame, o + 14);
  a.tha = GetMac(frame, o + 18);
  a.tpa = GetIp(frame, o + 24);
  return a;
}

Bytes BuildArp(const Mac& dst, const Mac& src, uint16_t etherType,
               const ArpPacket& a) {
  Bytes p(28);
  Put16(p, 0, a.htype);
  Put16(p, 2, a.ptype);
  p[4] = a.hlen;
  p[5] = a.plen;
  Put16(p, 6, a.op);
  std::copy(a.sha.begin(), a.sha.end(), p.begin() + 8);
  std::copy(a.spa.begin(), a.spa.end(), p.begin() + 14);
  std::copy(a.tha.begin(), a.tha.end(), p.begin() + 18);
  std::copy(a.tpa.begin(), a.tpa.end(), p.begin() + 24);
  return BuildEth(dst, src, etherType, p);
}

std::optional<Ipv4Packet> ParseIpv4(const Bytes& frame) {
  auto eth = ParseEth(frame);
  if (!eth || eth->type != kEtherTypeIpv4 || frame.size() < kEthHeader + 20) {
    return std::nullopt;
  }
  const uint8_t* h = frame.data() + kEthHeader;
  if ((h[0] >> 4) != 4) return std::nullopt;
  // The low nibble counts 32-bit words: 0x45 gives 20 bytes, 0x46 gives 24 with four bytes of
  // options.
  size_t ihl = size_t{h[0] & 0x0Fu} * 4;
  size_t total = (size_t{h[2]} << 8) | h[3];
  // These checks keep both the checksum and the payload copy inside the frame. The payload ends at
  // total rather than at the end of the frame, so with a total of 28 in a 60-byte frame, 8 payload
  // bytes are kept and 18 bytes of padding dropped.
  if (ihl < 20 || total < ihl || kEthHeader + total > frame.size()) {
    return std::nullopt;
  }
  Ipv4Packet ip;
  ip.id = static_cast<uint16_t>((h[4] << 8) | h[5]);
  ip.ttl = h[8];
  ip.protocol = h[9];
  ip.src = {h[12], h[13], h[14], h[15]};
  ip.dst = {h[16], h[17], h[18], h[19]};
  ip.checksumOk = InternetChecksum(h, ihl) == 0;
  ip.payload.assign(h + ihl, h + total);
  return ip;
}

Bytes BuildIpv4(const Ipv4Packet& ip) {
  Bytes h(20);
  size_t total = 20 + ip.payload.size();
  h[0] = 0x45;
  h[1] = 0;
  // The field has 16 bits, so the payload may be at most 65515 bytes.
  Put16(h, 2, static_cast<uint16_t>(total));
  Put16(h, 4, ip.id);
  Put16(h, 6, 0x4000);  // don't fragment
  h[8] = ip.ttl;
  h[9] = ip.protocol;
  std::copy(ip.src.begin(), ip.src.end(), h.begin() + 12);
  std::copy(ip.dst.begin(), ip.dst.end(), h.begin() + 16);
  // Comes after the other header fields are set, while bytes 10 and 11 are still zero from
  // construction. The payload is not covered.
  Put16(h, 10, InternetChecksum(h.data(), 20));
  h.insert(h.end(), ip.payload.begin(), ip.payload.end());
  return h;
}

std::optional<IcmpEcho> ParseIcmpEcho(const Bytes& p) {
  if (p.size() < 8) return std::nullopt;
  if (p[0] != kIcmpEchoRequest && p[0] != kIcmpEchoReply) return std::nullopt;
  if (p[1] != 0) return std::nullopt;
  IcmpEcho e;
  e.type = p[0];
  e.id = Get16(p, 4);
  e.seq = Get16(p, 6);
  e.data.assign(p.begin() + 8, p.end());
  e.checksumOk = InternetChecksum(p.data(), p.size()) == 0;
  return e;
}

Bytes BuildIcmpEcho(const IcmpEcho& e) {
  Bytes p(8);
  p[0] = e.type;
  p[1] = 0;
  Put16(p, 4, e.id);
  Put16(p, 6, e.seq);
  p.insert(p.end(), e.data.begin(), e.data.end());
  // Unlike the IPv4 checksum this one covers the data too, so the data must be appended first,
  // with bytes 2 and 3 still zero.
  Put16(p, 2, InternetChecksum(p.data(), p.size()));
  return p;
}

Bytes BuildEchoFrame(const Mac& dst, const Mac& src, const Ipv4& srcIp,
                     const Ipv4& dstIp, const IcmpEcho& echo, uint16_t ipId) {
  Ipv4Packet ip;
  ip.src = srcIp;
  ip.dst = dstIp;
  ip.protocol = kIpProtoIcmp;
  ip.id = ipId;
  ip.payload = BuildIcmpEcho(echo);
  return BuildEth(dst, src, kEtherTypeIpv4, BuildIpv4(ip));
}

// An IPv4 frame that ParseIpv4 refuses falls through to the last branch and shows as type 0x0800.
// ICMP other than echo shows just the addresses and the size.
std::string DescribeFrame(const Bytes& frame) {
  std::ostringstream o;
  auto eth = ParseEth(frame);
  if (!eth) {
    o << "runt frame of " << frame.size() << " bytes";
    return o.str();
  }
  if (eth->type == kEtherTypeArp || eth->type == kEtherTypeRarp) {
    auto a = ParseArp(frame, eth->type);
    const char* kind = eth->type == kEtherTypeArp ? "ARP" : "RARP";
    if (!a) {
      o << kind << " (malformed)";
    } else if (a->op == kArpRequest) {
      o << "ARP request who-has " << IpText(a->tpa) << " tell "
        << IpText(a->spa);
    } else if (a->op == kArpReply) {
      o << "ARP reply " << IpText(a->spa) << " is-at " << MacText(a->sha);
    } else if (a->op == kRarpRequest) {
      o << "RARP request who-is " << MacText(a->tha);
    } else if (a->op == kRarpReply) {
      o << "RARP reply " << MacText(a->tha) << " is " << IpText(a->tpa);
    } else {
      o << kind << " op " << a->op;
    }
  } else if (auto ip = ParseIpv4(frame)) {
    o << "IPv4 " << IpText(ip->src) << " > " << IpText(ip->dst);
    if (ip->protocol == kIpProtoIcmp) {
      if (auto e = ParseIcmpEcho(ip->payload)) {
        o << " ICMP echo "
          << (e->type == kIcmpEchoRequest ? "request" : "reply") << " id "
          << e->id << " seq " << e->seq;
      }
    } else {
      o << " proto " << unsigned{ip->protocol};
    }
  } else {
    char t[8];
    std::snprintf(t, sizeof(t), "%04x", eth->type);
    o << "type 0x" << t;
  }
  o << ", " << frame.size() << " bytes";
  return o.str();
}

}  // namespace tavhost
