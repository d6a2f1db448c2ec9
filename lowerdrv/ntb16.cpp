/*
 * Parses and builds USB NCM 16-bit transfer blocks: a header, a pointer table called an NDP, and
 * the datagrams it indexes. ParseInto checks the header, then follows the chain of NDPs and
 * records each datagram as an offset and length into the caller's buffer, without copying payload.
 * On the build side, Layout fixes every offset from the lengths alone, so BuiltSize can size a
 * buffer and BuildInto can fill it from the same arithmetic. A single datagram takes a separate
 * route through BuildSingle. Parsing reports failure through ParseError, building by returning 0.
 */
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
  // Reached only by a value that matches no enumerator. With no default case in the switch,
  // compilers that check enum coverage can flag an enumerator added without its text.
  return "?";
}

namespace {

// A rejected NTB yields nothing but the error.
ParseError Fail(ParseResult& r, ParseError e) {
  // clear() keeps the vector's capacity, so a result reused across ParseInto calls need not
  // allocate again.
  r.datagrams.clear();
  r.sequence = 0;
  r.blockLength = 0;
  r.error = e;
  return e;
}

using detail::AlignUp;

using detail::Alignment;
using detail::NdpLength;

// Where the NDP and each datagram go, worked out in order: the NDP's
// offset and the block length up front, each datagram's offset as it is
// reached. Nothing is stored per datagram.
class Layout {
 public:
  // Takes lengths through a callable, so BuiltSize can feed plain integers and BuildInto can feed
  // spans without a temporary array.
  template <typename LengthOf>
  Layout(size_t n, LengthOf lengthOf, const BuildOptions& opt)
      : align_(Alignment(opt)),
        before_(opt.placement == NdpPlacement::BeforeDatagrams),
        ndpLength_(NdpLength(n)) {
    size_t pos = Start();
    // Padding goes in front of a datagram, never after the last. With alignment 4 and a trailing
    // NDP, lengths 5 and 6 starting at 12 occupy 12 to 17 and 20 to 26, and the NDP lands at 28.
    for (size_t i = 0; i < n; ++i) pos = AlignUp(pos, align_) + lengthOf(i);
    if (before_) {
      block_ = pos;
    } else {
      ndp_ = AlignUp(pos, 4);
      block_ = ndp_ + ndpLength_;
    }
    // Rewinds for Next(). With a trailing NDP, Start() leaves ndp_ alone, so the offset computed
    // above survives this second call.
    next_ = Start();
  }
  size_t ndp() const { return ndp_; }
  size_t ndpLength() const { return ndpLength_; }
  size_t block() const { return block_; }
  // The offset of the next datagram, which is `length` bytes long.
  size_t Next(size_t length) {
    // Repeats the constructor's step, so offsets agree with block() only if Next() is called once
    // per datagram, in the same order and with the same lengths.
    const size_t at = AlignUp(next_, align_);
    next_ = at + length;
    return at;
  }

 private:
  size_t Start() {
    if (!before_) return kNthLength;
    ndp_ = AlignUp(kNthLength, 4);
    return ndp_ + ndpLength_;
  }

  uint32_t align_;
  bool before_;
  size_t ndpLength_;
  size_t ndp_ = 0;
  size_t block_ = 0;
  size_t next_ = 0;
};

// Turns BuildSingle's single output into the list form BuildInto reports; a result of 0 leaves the
// list as it was.
size_t BuildOne(uint8_t* out, size_t capacity, std::span<const uint8_t> d,
                const BuildOptions& opt, std::vector<Datagram>& placed) {
  Datagram at;
  const size_t block = BuildSingle(out, capacity, d, opt, &at);
  if (block != 0) placed.push_back(at);
  return block;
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
  // From here on, bounds are tested against the block length alone, which is enough because the
  // block is known to fit in the transfer.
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
    // The fixed NDP header must lie inside the block before its signature and length can be read;
    // the full length is tested once it is known.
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
    // Stays in bounds because the chain limit is tested before the loop comes round again.
    visited[nVisited++] = ndp;

    bool terminated = false;
    // Stops at the first all-zero entry; anything after it in this NDP is ignored.
    for (size_t e = kNdpHeaderLength; e + kNdpEntryLength <= len;
         e += kNdpEntryLength) {
      const uint32_t index = Get16(p + e);
      const uint32_t dlen = Get16(p + e + 2);
      if (index == 0 && dlen == 0) {
        terminated = true;
        break;
      }
      // Both values come from 16-bit fields, so the 32-bit sum cannot wrap. In a block of 100,
      // index 90 with length 10 ends exactly at the limit and passes, while length 11 fails.
      if (index < kNthLength || index + dlen > block) {
        return Fail(r, ParseError::DatagramOutOfBounds);
      }
      // Zero length is refused even when minDatagramLength is 0.
      if (dlen < opt.minDatagramLength || dlen == 0) {
        return Fail(r, ParseError::DatagramTooShort);
      }
      r.datagrams.push_back({index, dlen});
    }
    if (!terminated) return Fail(r, ParseError::NoTerminator);

    const size_t next = Get16(p + 6);
    if (next == 0) break;
    // Comes before the chain limit, so a link back from the last permitted NDP is reported as a
    // loop, not as a chain that is too long.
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
  return Layout(
             lengths.size(), [&](size_t i) { return lengths[i]; }, opt)
      .block();
}

size_t BuildInto(uint8_t* out, size_t capacity,
                 std::span<const std::span<const uint8_t>> datagrams,
                 const BuildOptions& opt) {
  // Scratch list for callers that don't want the placements; one per thread, and its capacity
  // carries over between calls.
  thread_local std::vector<Datagram> placed;
  return BuildInto(out, capacity, datagrams, opt, placed);
}

size_t BuildInto(uint8_t* out, size_t capacity,
                 std::span<const std::span<const uint8_t>> datagrams,
                 const BuildOptions& opt, std::vector<Datagram>& placed) {
  // Cleared first, so a failed build leaves no stale placements. An empty list is not itself a
  // failure: zero datagrams still produce a header and an NDP.
  placed.clear();
  if (datagrams.size() == 1)
    return BuildOne(out, capacity, datagrams[0], opt, placed);
  for (const auto& d : datagrams) {
    // Tested before Layout adds the sizes up, so one huge length cannot wrap the total.
    if (d.size() > kMaxBlockLength) return 0;
  }
  Layout l(
      datagrams.size(), [&](size_t i) { return datagrams[i].size(); }, opt);
  // Both limits are tested before the first write, so a refusal here leaves the output buffer
  // untouched.
  if (l.block() > capacity || l.block() > kMaxBlockLength) return 0;

  Put32(out, kNthSignature);
  Put16(out + 4, kNthLength);
  Put16(out + 6, opt.sequence);
  Put16(out + 8, static_cast<uint16_t>(l.block()));
  Put16(out + 10, static_cast<uint16_t>(l.ndp()));

  // Every byte of the block is written once: the parts, and zeros between
  // them and after the NDP's last entry (the terminator and any rest).
  uint8_t* ndp = out + l.ndp();
  Put32(ndp, kNdpSignature);
  Put16(ndp + 4, static_cast<uint16_t>(l.ndpLength()));
  Put16(ndp + 6, 0);
  const size_t entriesEnd =
      kNdpHeaderLength + kNdpEntryLength * datagrams.size();
  std::memset(ndp + entriesEnd, 0, l.ndpLength() - entriesEnd);
  const bool before = opt.placement == NdpPlacement::BeforeDatagrams;
  // Tracks the end of what has been written, so each alignment gap can be zeroed from there to the
  // next datagram.
  size_t pos = before ? l.ndp() + l.ndpLength() : kNthLength;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    const size_t at = l.Next(datagrams[i].size());
    if (at != pos) std::memset(out + pos, 0, at - pos);
    // An empty span may hold a null pointer, which memmove must not be given even for zero bytes.
    // The datagram still gets its entry, with length 0.
    if (!datagrams[i].empty()) {
      std::memmove(out + at, datagrams[i].data(), datagrams[i].size());
    }
    pos = at + datagrams[i].size();
    Put16(ndp + kNdpHeaderLength + kNdpEntryLength * i,
          static_cast<uint16_t>(at));
    Put16(ndp + kNdpHeaderLength + kNdpEntryLength * i + 2,
          static_cast<uint16_t>(datagrams[i].size()));
    placed.push_back({static_cast<uint32_t>(at),
                      static_cast<uint32_t>(datagrams[i].size())});
  }
  if (!before && l.ndp() != pos) std::memset(out + pos, 0, l.ndp() - pos);
  return l.block();
}

std::vector<uint8_t> Build(const std::vector<std::vector<uint8_t>>& datagrams,
                           const BuildOptions& opt) {
  std::vector<std::span<const uint8_t>> spans;
  std::vector<uint32_t> lengths;
  for (const auto& d : datagrams) {
    // The spans borrow the caller's vectors, which need only outlive this call.
    spans.emplace_back(d.data(), d.size());
    lengths.push_back(static_cast<uint32_t>(d.size()));
  }
  std::vector<uint8_t> out(BuiltSize(lengths, opt));
  size_t n = BuildInto(out.data(), out.size(), spans, opt);
  // When BuildInto refuses, n is 0 and the caller gets an empty vector.
  out.resize(n);
  return out;
}

}  // namespace velkcr::ntb16
