// NCM 16-bit transfer blocks (NTH16 + NDP16 + datagrams): a pure codec, no
// state, no model dependencies. The simulated device builds every receive
// NTB and parses every transmit NTB with it, and tests and the fuzzer drive
// it directly.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace velkcr::ntb16 {

constexpr uint32_t kNthSignature = 0x484D434E;     // "NCMH"
constexpr uint32_t kNdpSignature = 0x304D434E;     // "NCM0", no CRC
constexpr uint32_t kNdpCrcSignature = 0x314D434E;  // "NCM1"
constexpr uint16_t kNthLength = 12;
constexpr uint16_t kNdpHeaderLength = 8;
constexpr uint16_t kNdpEntryLength = 4;
constexpr uint16_t kNdpMinLength = 16;  // one datagram and the terminator
constexpr uint32_t kMaxBlockLength = 0xFFFF;
constexpr uint16_t kMinDatagramLength = 14;  // an Ethernet header
constexpr unsigned kMaxNdpChain = 8;         // NDPs followed in one NTB

enum class ParseError {
  None,
  TooShort,  // fewer bytes than an NTH16
  BadNthSignature,
  BadHeaderLength,          // wHeaderLength != 12
  BlockTooShort,            // wBlockLength < 12
  BlockLongerThanTransfer,  // wBlockLength > transfer length
  TransferTooLong,          // transfer > wBlockLength + 1 (only one pad byte)
  BlockOverMax,             // wBlockLength > the negotiated maximum
  BadNdpIndex,              // < 12 or not 4-byte aligned
  NdpOutOfBounds,           // NDP header or table beyond wBlockLength
  BadNdpSignature,
  BadNdpLength,         // < 16 or not a multiple of 4
  NoTerminator,         // table without a (0, 0) entry
  DatagramOutOfBounds,  // index < 12 or index + length > wBlockLength
  DatagramTooShort,     // shorter than the minimum (14 by default)
  NdpLoop,              // an NDP chain that comes back on itself
  NdpChainTooLong,
};
const char* ToString(ParseError e);

struct Datagram {
  uint32_t offset = 0;  // from the start of the NTB
  uint32_t length = 0;
  bool operator==(const Datagram&) const = default;
};

struct ParseOptions {
  uint32_t maxBlockLength = kMaxBlockLength;  // negotiated NTB maximum
  uint32_t minDatagramLength = kMinDatagramLength;
  bool acceptCrcNdp = false;  // "NCM1" tables
};

struct ParseResult {
  ParseError error = ParseError::None;
  uint16_t sequence = 0;
  uint16_t blockLength = 0;
  std::vector<Datagram> datagrams;  // empty unless error == None
  bool ok() const { return error == ParseError::None; }
};

// Parses `transferLength` bytes at `data` (never reads beyond them). On any
// rule broken the whole NTB is rejected.
ParseResult Parse(const uint8_t* data, size_t transferLength,
                  const ParseOptions& opt = {});
// Parse into `out`, reusing its storage; returns out.error.
ParseError ParseInto(const uint8_t* data, size_t transferLength,
                     const ParseOptions& opt, ParseResult& out);

enum class NdpPlacement {
  BeforeDatagrams,  // NDP right after the NTH
  AfterDatagrams,   // NDP after the last datagram
};

struct BuildOptions {
  uint16_t sequence = 0;
  NdpPlacement placement = NdpPlacement::BeforeDatagrams;
  uint32_t alignment = 4;  // datagram start offsets (power of two)
};

// Bytes an NTB with these datagram lengths takes.
size_t BuiltSize(std::span<const uint32_t> lengths, const BuildOptions& opt);
// At least BuiltSize of any `count` datagrams of `totalLength` bytes in
// all (every gap at its widest), in constant time: datagrams that fit by it
// fit, so a builder adding one at a time needs the exact size only near
// its limit.
// Inline: a builder asks once per datagram it adds.
namespace detail {
inline uint32_t Alignment(const BuildOptions& opt) {
  uint32_t a = opt.alignment == 0 ? 1 : opt.alignment;
  // Only powers of two make sense as NCM alignments.
  return (a & (a - 1)) == 0 ? a : 4;
}
inline size_t AlignUp(size_t v, size_t a) { return (v + a - 1) & ~(a - 1); }
inline uint16_t NdpLength(size_t n) {
  size_t len = kNdpHeaderLength + kNdpEntryLength * (n + 1);
  return static_cast<uint16_t>(len < kNdpMinLength ? kNdpMinLength : len);
}
}  // namespace detail
inline size_t BuiltSizeBound(size_t count, size_t totalLength,
                             const BuildOptions& opt) {
  // The NTH, the NDP's alignment, the NDP, and each datagram after the
  // widest gap its alignment can leave.
  return kNthLength + 3 + detail::NdpLength(count) + totalLength +
         count * (detail::Alignment(opt) - 1);
}

// Writes one NTB holding the datagrams into out[0, capacity). Returns its
// length, or 0 when it does not fit or is longer than 0xFFFF. Padding bytes
// are zero. The datagrams must not overlap out.
size_t BuildInto(uint8_t* out, size_t capacity,
                 std::span<const std::span<const uint8_t>> datagrams,
                 const BuildOptions& opt = {});
// The same, and where each datagram went into `placed` (cleared first;
// left empty when the NTB does not fit): what a parse of the NTB finds.
size_t BuildInto(uint8_t* out, size_t capacity,
                 std::span<const std::span<const uint8_t>> datagrams,
                 const BuildOptions& opt, std::vector<Datagram>& placed);
std::vector<uint8_t> Build(const std::vector<std::vector<uint8_t>>& datagrams,
                           const BuildOptions& opt = {});

// Little-endian field access, for building deliberately broken NTBs. On a
// little-endian host each is one load or store.
inline uint16_t Get16(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint16_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
  }
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline uint32_t Get32(const uint8_t* p) {
  if constexpr (std::endian::native == std::endian::little) {
    uint32_t v;
    std::memcpy(&v, p, sizeof(v));
    return v;
  }
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline void Put16(uint8_t* p, uint16_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof(v));
    return;
  }
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void Put32(uint8_t* p, uint32_t v) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(p, &v, sizeof(v));
    return;
  }
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// One NTB of the one datagram `d`, laid out as BuildInto lays it out, and
// where the datagram went in *placed (left as it was when it does not fit).
// Inline, as the receive path's common case builds one per frame; only the
// bytes between the parts are cleared, not the whole block.
inline size_t BuildSingle(uint8_t* out, size_t capacity,
                          std::span<const uint8_t> d, const BuildOptions& opt,
                          Datagram* placed) {
  const size_t length = d.size();
  if (length > kMaxBlockLength) return 0;
  const size_t align = detail::Alignment(opt);
  constexpr size_t ndpLength = kNdpMinLength;  // NdpLength(1)
  const bool before = opt.placement == NdpPlacement::BeforeDatagrams;
  const size_t start = before ? kNthLength + ndpLength : kNthLength;
  const size_t at = detail::AlignUp(start, align);
  const size_t end = at + length;
  const size_t ndpAt = before ? kNthLength : detail::AlignUp(end, 4);
  const size_t block = before ? end : ndpAt + ndpLength;
  if (block > capacity || block > kMaxBlockLength) return 0;
  Put32(out, kNthSignature);
  Put16(out + 4, kNthLength);
  Put16(out + 6, opt.sequence);
  Put16(out + 8, static_cast<uint16_t>(block));
  Put16(out + 10, static_cast<uint16_t>(ndpAt));
  uint8_t* ndp = out + ndpAt;
  Put32(ndp, kNdpSignature);
  Put16(ndp + 4, static_cast<uint16_t>(ndpLength));
  Put16(ndp + 6, 0);
  Put16(ndp + kNdpHeaderLength, static_cast<uint16_t>(at));
  Put16(ndp + kNdpHeaderLength + 2, static_cast<uint16_t>(length));
  Put32(ndp + kNdpHeaderLength + kNdpEntryLength, 0);  // the terminator
  // The padding before the datagram, and (NDP last) after it.
  if (at != start) std::memset(out + start, 0, at - start);
  if (!before && ndpAt != end) std::memset(out + end, 0, ndpAt - end);
  if (length != 0) std::memmove(out + at, d.data(), length);
  placed->offset = static_cast<uint32_t>(at);
  placed->length = static_cast<uint32_t>(length);
  return block;
}

}  // namespace velkcr::ntb16
