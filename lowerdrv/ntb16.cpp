#include "lowerdrv/ntb16.h"

#include <cstring>

namespace velkcr::ntb16 {

const char* ToString(ParseError e) {
  switch (e) {
    case ParseError::None:
      return "none";
    case ParseError::TooShort:
      return "too short";
    case ParseError::BadNthSignature:
      return "bad NTH16 signature";
    case ParseError::BadHeaderLength:
      return "bad NTH16 header length";
    case ParseError::BlockTooShort:
      return "block length below the NTH16";
    case ParseError::BlockLongerThanTransfer:
      return "block length beyond the transfer";
    case ParseError::TransferTooLong:
      return "transfer longer than block + 1";
    case ParseError::BlockOverMax:
      return "block length over the maximum";
    case ParseError::BadNdpIndex:
      return "bad NDP16 index";
    case ParseError::NdpOutOfBounds:
      return "NDP16 beyond the block";
    case ParseError::BadNdpSignature:
      return "bad NDP16 signature";
    case ParseError::BadNdpLength:
      return "bad NDP16 length";
    case ParseError::NoTerminator:
      return "NDP16 without terminator";
    case ParseError::DatagramOutOfBounds:
      return "datagram beyond the block";
    case ParseError::DatagramTooShort:
      return "datagram too short";
    case ParseError::NdpLoop:
      return "NDP16 chain loop";
    case ParseError::NdpChainTooLong:
      return "NDP16 chain too long";
  }
  return "?";
}

namespace {

// A rejected NTB yields nothing but the error.
ParseError Fail(ParseResult& r, ParseError e) {
  r.datagrams.clear();
  r.sequence = 0;
  r.blockLength = 0;
  r.error = e;
  return e;
}

size_t AlignUp(size_t v, size_t a) { return (v + a - 1) & ~(a - 1); }

uint32_t Alignment(const BuildOptions& opt) {
  uint32_t a = opt.alignment == 0 ? 1 : opt.alignment;
  // Only powers of two make sense as NCM alignments.
  return (a & (a - 1)) == 0 ? a : 4;
}

uint16_t NdpLength(size_t n) {
  size_t len = kNdpHeaderLength + kNdpEntryLength * (n + 1);
  return static_cast<uint16_t>(len < kNdpMinLength ? kNdpMinLength : len);
}

// Offsets of every datagram and of the NDP, and the block length.
struct Layout {
  std::vector<uint32_t> offsets;
  size_t ndp = 0;
  size_t block = 0;
};

Layout Plan(std::span<const uint32_t> lengths, const BuildOptions& opt) {
  Layout l;
  const uint32_t align = Alignment(opt);
  const size_t ndpLen = NdpLength(lengths.size());
  size_t pos = kNthLength;
  if (opt.placement == NdpPlacement::BeforeDatagrams) {
    l.ndp = AlignUp(pos, 4);
    pos = l.ndp + ndpLen;
  }
  for (uint32_t len : lengths) {
    pos = AlignUp(pos, align);
    l.offsets.push_back(static_cast<uint32_t>(pos));
    pos += len;
  }
  if (opt.placement == NdpPlacement::AfterDatagrams) {
    l.ndp = AlignUp(pos, 4);
    pos = l.ndp + ndpLen;
  }
  l.block = pos;
  return l;
}

}  // namespace

ParseError ParseInto(const uint8_t* data, size_t transferLength,
                     const ParseOptions& opt, ParseResult& r) {
  r.error = ParseError::None;
  r.sequence = 0;
  r.blockLength = 0;
  r.datagrams.clear();
  if (data == nullptr || transferLength < kNthLength) {
    return Fail(r, ParseError::TooShort);
  }
  if (Get32(data) != kNthSignature) return Fail(r, ParseError::BadNthSignature);
  if (Get16(data + 4) != kNthLength)
    return Fail(r, ParseError::BadHeaderLength);
  const size_t block = Get16(data + 8);
  if (block < kNthLength) return Fail(r, ParseError::BlockTooShort);
  if (block > transferLength) {
    return Fail(r, ParseError::BlockLongerThanTransfer);
  }
  // One byte of padding after the block is how hosts avoid a zero-length
  // packet; anything more is not an NTB we understand.
  if (transferLength > block + 1) return Fail(r, ParseError::TransferTooLong);
  if (block > opt.maxBlockLength) return Fail(r, ParseError::BlockOverMax);

  r.sequence = Get16(data + 6);
  r.blockLength = static_cast<uint16_t>(block);

  size_t visited[kMaxNdpChain];
  unsigned nVisited = 0;
  size_t ndp = Get16(data + 10);
  for (;;) {
    if (ndp < kNthLength || (ndp & 3) != 0) {
      return Fail(r, ParseError::BadNdpIndex);
    }
    if (ndp + kNdpHeaderLength > block) {
      return Fail(r, ParseError::NdpOutOfBounds);
    }
    const uint8_t* p = data + ndp;
    const uint32_t sig = Get32(p);
    if (sig != kNdpSignature &&
        !(opt.acceptCrcNdp && sig == kNdpCrcSignature)) {
      return Fail(r, ParseError::BadNdpSignature);
    }
    const size_t len = Get16(p + 4);
    if (len < kNdpMinLength || (len & 3) != 0) {
      return Fail(r, ParseError::BadNdpLength);
    }
    if (ndp + len > block) return Fail(r, ParseError::NdpOutOfBounds);
    visited[nVisited++] = ndp;

    bool terminated = false;
    for (size_t e = kNdpHeaderLength; e + kNdpEntryLength <= len;
         e += kNdpEntryLength) {
      const uint32_t index = Get16(p + e);
      const uint32_t dlen = Get16(p + e + 2);
      if (index == 0 && dlen == 0) {
        terminated = true;
        break;
      }
      if (index < kNthLength || index + dlen > block) {
        return Fail(r, ParseError::DatagramOutOfBounds);
      }
      if (dlen < opt.minDatagramLength || dlen == 0) {
        return Fail(r, ParseError::DatagramTooShort);
      }
      r.datagrams.push_back({index, dlen});
    }
    if (!terminated) return Fail(r, ParseError::NoTerminator);

    const size_t next = Get16(p + 6);
    if (next == 0) break;
    for (unsigned i = 0; i < nVisited; ++i) {
      if (visited[i] == next) return Fail(r, ParseError::NdpLoop);
    }
    if (nVisited == kMaxNdpChain) return Fail(r, ParseError::NdpChainTooLong);
    ndp = next;
  }
  return ParseError::None;
}

ParseResult Parse(const uint8_t* data, size_t transferLength,
                  const ParseOptions& opt) {
  ParseResult r;
  ParseInto(data, transferLength, opt, r);
  return r;
}

size_t BuiltSize(std::span<const uint32_t> lengths, const BuildOptions& opt) {
  return Plan(lengths, opt).block;
}

size_t BuildInto(uint8_t* out, size_t capacity,
                 std::span<const std::span<const uint8_t>> datagrams,
                 const BuildOptions& opt) {
  std::vector<uint32_t> lengths;
  lengths.reserve(datagrams.size());
  for (const auto& d : datagrams) {
    if (d.size() > kMaxBlockLength) return 0;
    lengths.push_back(static_cast<uint32_t>(d.size()));
  }
  const Layout l = Plan(lengths, opt);
  if (l.block > capacity || l.block > kMaxBlockLength) return 0;

  std::memset(out, 0, l.block);
  Put32(out, kNthSignature);
  Put16(out + 4, kNthLength);
  Put16(out + 6, opt.sequence);
  Put16(out + 8, static_cast<uint16_t>(l.block));
  Put16(out + 10, static_cast<uint16_t>(l.ndp));

  uint8_t* ndp = out + l.ndp;
  Put32(ndp, kNdpSignature);
  Put16(ndp + 4, NdpLength(datagrams.size()));
  Put16(ndp + 6, 0);
  for (size_t i = 0; i < datagrams.size(); ++i) {
    if (!datagrams[i].empty()) {
      std::memmove(out + l.offsets[i], datagrams[i].data(),
                   datagrams[i].size());
    }
    Put16(ndp + kNdpHeaderLength + kNdpEntryLength * i,
          static_cast<uint16_t>(l.offsets[i]));
    Put16(ndp + kNdpHeaderLength + kNdpEntryLength * i + 2,
          static_cast<uint16_t>(lengths[i]));
  }
  // The terminator entry is already zero.
  return l.block;
}

std::vector<uint8_t> Build(const std::vector<std::vector<uint8_t>>& datagrams,
                           const BuildOptions& opt) {
  std::vector<std::span<const uint8_t>> spans;
  std::vector<uint32_t> lengths;
  for (const auto& d : datagrams) {
    spans.emplace_back(d.data(), d.size());
    lengths.push_back(static_cast<uint32_t>(d.size()));
  }
  std::vector<uint8_t> out(BuiltSize(lengths, opt));
  size_t n = BuildInto(out.data(), out.size(), spans, opt);
  out.resize(n);
  return out;
}

}  // namespace velkcr::ntb16
