// The NTB16 codec on its own: round trips and every parser rule.
#include <gtest/gtest.h>

#include <cctype>

#include "lowerdrv/ntb16.h"

namespace {

using namespace velkcr::ntb16;

// The first byte depends on the seed (31 for seed 1, 62 for seed 2) and the rest count up from it,
// wrapping at 256, so datagrams that were swapped or shifted do not compare equal.
std::vector<uint8_t> Payload(size_t len, uint8_t seed) {
  std::vector<uint8_t> d(len);
  for (size_t i = 0; i < len; ++i) d[i] = static_cast<uint8_t>(seed * 31 + i);
  return d;
}

// --- round trips ----------------------------------------------------------

struct RoundTripCase {
  std::vector<size_t> lengths;
  NdpPlacement placement;
  uint32_t alignment;
};

class RoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

// Builds a block, checks both size forecasts against it, parses it back, then builds it again into
// a used buffer. An empty list of lengths is a valid case and skips the loops.
TEST_P(RoundTrip, ParseGivesBackEveryDatagramInPlaceAndAligned) {
  const RoundTripCase& c = GetParam();
  std::vector<std::vector<uint8_t>> dgs;
  for (size_t i = 0; i < c.lengths.size(); ++i) {
    dgs.push_back(Payload(c.lengths[i], static_cast<uint8_t>(i + 1)));
  }
  BuildOptions opt;
  opt.placement = c.placement;
  opt.alignment = c.alignment;
  opt.sequence = 0xBEEF;
  std::vector<uint8_t> ntb = Build(dgs, opt);
  std::vector<uint32_t> lens(c.lengths.begin(), c.lengths.end());
  // BuiltSize must be exact, since callers can size a buffer by it.
  ASSERT_EQ(BuiltSize(lens, opt), ntb.size());
  size_t total = 0;
  for (size_t len : c.lengths) total += len;
  // The bound is given only the count and the sum of the lengths, so it cannot know the exact
  // padding. It may be too large but not too small.
  EXPECT_GE(BuiltSizeBound(lens.size(), total, opt), ntb.size());

  ParseResult r = Parse(ntb.data(), ntb.size());
  ASSERT_TRUE(r.ok()) << ToString(r.error);
  EXPECT_EQ(0xBEEF, r.sequence);
  EXPECT_EQ(ntb.size(), r.blockLength);
  ASSERT_EQ(dgs.size(), r.datagrams.size());
  // The 16-bit field at offset 10 of the header holds the position of the first NDP.
  const uint32_t ndp = Get16(ntb.data() + 10);
  for (size_t i = 0; i < dgs.size(); ++i) {
    const velkcr::ntb16::Datagram& d = r.datagrams[i];
    EXPECT_EQ(0u, d.offset % c.alignment) << i;
    ASSERT_EQ(dgs[i].size(), d.length);
    EXPECT_TRUE(
        std::equal(dgs[i].begin(), dgs[i].end(), ntb.begin() + d.offset))
        << i;
    if (c.placement == NdpPlacement::BeforeDatagrams) {
      EXPECT_GT(d.offset, ndp);
    } else {
      // The + 1 allows a datagram to end exactly where the NDP begins: end < ndp + 1 means end <=
      // ndp.
      EXPECT_LT(d.offset + d.length, ndp + 1);
    }
  }
  if (c.placement == NdpPlacement::BeforeDatagrams) {
    // The NDP follows the 12-byte header directly, whatever datagram alignment was asked for.
    EXPECT_EQ(12u, ndp);
  }
  EXPECT_EQ(0u, ndp % 4);

  // Into a buffer that still holds an older block: every byte of the new
  // one is written, its padding as zeros, and nothing past it.
  std::vector<uint8_t> reused(ntb.size() + 8, 0xEE);
  // The spans only refer to the bytes in dgs, which must stay alive and unchanged until BuildInto
  // is done.
  std::vector<std::span<const uint8_t>> spans(dgs.begin(), dgs.end());
  // The capacity is 8 bytes more than needed, so the result must be the length of the block and
  // not that of the buffer.
  ASSERT_EQ(ntb.size(), BuildInto(reused.data(), reused.size(), spans, opt));
  EXPECT_TRUE(std::equal(ntb.begin(), ntb.end(), reused.begin()));
  EXPECT_EQ(0xEE, reused[ntb.size()]);
}

// For 61 bytes at alignment 16, the NDP at 12 takes at least 16 bytes, so the datagram can start
// no earlier than 32. With the NDP last and alignment 8, a datagram at 16 ends at 77 and the NDP
// can start no earlier than 80. The row of 40 holds 60560 payload bytes, close to the 64 KiB
// limit.
INSTANTIATE_TEST_SUITE_P(
    Tables, RoundTrip,
    ::testing::Values(
        RoundTripCase{{}, NdpPlacement::BeforeDatagrams, 4},
        RoundTripCase{{}, NdpPlacement::AfterDatagrams, 4},
        RoundTripCase{{60}, NdpPlacement::BeforeDatagrams, 4},
        RoundTripCase{{1514}, NdpPlacement::AfterDatagrams, 4},
        RoundTripCase{{14, 15, 17, 1514}, NdpPlacement::BeforeDatagrams, 4},
        RoundTripCase{{14, 15, 17, 1514}, NdpPlacement::AfterDatagrams, 4},
        // One datagram with padding before it, and (NDP last) after it.
        RoundTripCase{{61}, NdpPlacement::BeforeDatagrams, 16},
        RoundTripCase{{61}, NdpPlacement::AfterDatagrams, 8},
        RoundTripCase{{61, 63, 65}, NdpPlacement::BeforeDatagrams, 8},
        RoundTripCase{{61, 63, 65}, NdpPlacement::AfterDatagrams, 16},
        RoundTripCase{std::vector<size_t>(32, 99), NdpPlacement::AfterDatagrams,
                      4},
        RoundTripCase{std::vector<size_t>(40, 1514),
                      NdpPlacement::BeforeDatagrams, 4}));

TEST(Ntb16Build, RefusesWhatDoesNotFitTheCapacityOr64K) {
  std::vector<uint8_t> a = Payload(1000, 1);
  std::span<const uint8_t> one(a.data(), a.size());
  std::vector<uint32_t> len{1000};
  const size_t need = BuiltSize(len, {});
  std::vector<uint8_t> out(need);
  // One byte too few gives 0, not a shortened block; the exact size on the next line is enough.
  EXPECT_EQ(0u, BuildInto(out.data(), need - 1, std::span(&one, 1)));
  EXPECT_EQ(need, BuildInto(out.data(), need, std::span(&one, 1)));

  // 50 times 1514 is 75700 bytes, more than the 16-bit block length can state, so Build answers
  // with an empty vector.
  std::vector<std::vector<uint8_t>> many(50, Payload(1514, 2));  // > 64 KiB
  EXPECT_TRUE(Build(many).empty());
}

// --- parser rules -----------------------------------------------------------

// A hand-made NTB: NTH at 0, NDPs where the case puts them.
struct NdpSpec {
  // Rows fill these fields by position, in the order at, entries, next, length, signature, so
  // reordering them would change the meaning of the rows without a compile error in every case.
  size_t at;
  std::vector<std::pair<uint16_t, uint16_t>> entries;  // terminator included
  // Position of the following NDP; 0 ends the chain.
  uint16_t next = 0;
  uint16_t length = 0;  // 0: from the entries
  uint32_t signature = kNdpSignature;
};

// Writes what it is told without checking it, so a row can describe a broken block. The block
// argument goes into the header, while transfer sets how many bytes the parser receives; 0 makes
// the two equal.
std::vector<uint8_t> Manual(size_t block, uint16_t ndpIndex,
                            const std::vector<NdpSpec>& ndps,
                            size_t transfer = 0) {
  // The 256 spare bytes take the writes of an NDP placed across the end of the block, and the
  // resize at the end cuts them off. The 0xEE filling keeps bytes nobody wrote from passing for a
  // zero terminator.
  std::vector<uint8_t> b(std::max(block, transfer) + 256, 0xEE);
  Put32(b.data(), kNthSignature);
  Put16(b.data() + 4, kNthLength);
  Put16(b.data() + 6, 7);
  Put16(b.data() + 8, static_cast<uint16_t>(block));
  Put16(b.data() + 10, ndpIndex);
  for (const NdpSpec& n : ndps) {
    uint8_t* p = b.data() + n.at;
    Put32(p, n.signature);
    // Two entries give 8 + 4 * 2 = 16. A non-zero length replaces that, so the header can disagree
    // with the entries really written.
    Put16(p + 4, n.length ? n.length
                          : static_cast<uint16_t>(8 + 4 * n.entries.size()));
    Put16(p + 6, n.next);
    for (size_t i = 0; i < n.entries.size(); ++i) {
      // Each entry is an offset from the start of the block followed by a length.
      Put16(p + 8 + 4 * i, n.entries[i].first);
      Put16(p + 10 + 4 * i, n.entries[i].second);
    }
  }
  b.resize(transfer ? transfer : block);
  return b;
}

struct RuleCase {
  const char* name;
  std::vector<uint8_t> ntb;
  ParseError expect;
  // Compared only when the row expects ParseError::None; a rejected block must give no datagrams
  // at all.
  size_t datagrams = 0;  // when accepted
  ParseOptions opt = {};
};

// Most rows change one value of a valid block, so the expected error can have only one cause.
// Limits come in pairs, one row just inside and one just outside.
std::vector<RuleCase> RuleCases() {
  // One NDP at 12 with one 64-byte datagram at 28: block 92.
  auto one = [](size_t block, size_t transfer, uint16_t idx, uint16_t len) {
    return Manual(block, 12, {{12, {{idx, len}, {0, 0}}}}, transfer);
  };
  std::vector<RuleCase> v;
  v.push_back({"valid", one(92, 0, 28, 64), ParseError::None, 1});
  // The header still says 92 while only 91 bytes are handed over.
  v.push_back({"transfer one byte short of the block", one(92, 91, 28, 64),
               ParseError::BlockLongerThanTransfer});
  v.push_back({"one pad byte after the block", one(92, 93, 28, 64),
               ParseError::None, 1});
  // One byte beyond the block is accepted in the row above; the second one is too many.
  v.push_back({"two bytes after the block", one(92, 94, 28, 64),
               ParseError::TransferTooLong});
  {
    RuleCase c{"block over the negotiated maximum", one(92, 0, 28, 64),
               ParseError::BlockOverMax};
    // The limit is inclusive: a block of 92 fails against 91 and passes against 92.
    c.opt.maxBlockLength = 91;
    v.push_back(c);
    RuleCase d{"block at the negotiated maximum", one(92, 0, 28, 64),
               ParseError::None, 1};
    d.opt.maxBlockLength = 92;
    v.push_back(d);
  }
  v.push_back({"shorter than an NTH", std::vector<uint8_t>(11, 0),
               ParseError::TooShort});
  {
    auto b = one(92, 0, 28, 64);
    b[0] ^= 1;
    v.push_back({"NTH signature", b, ParseError::BadNthSignature});
    // Built afresh, so that the signature is good again and only the header length is wrong.
    b = one(92, 0, 28, 64);
    Put16(b.data() + 4, 16);
    v.push_back({"NTH header length", b, ParseError::BadHeaderLength});
  }
  // The 12 bytes handed over hold a full header, so the error must come from the stated block
  // length of 8 and not from a short transfer.
  v.push_back({"block length below the NTH", one(8, 12, 28, 64),
               ParseError::BlockTooShort});
  // 8 is a multiple of 4, so only the rule about staying clear of the header is broken. The next
  // row is the reverse: 14 lies past the header but is not a multiple of 4.
  v.push_back({"NDP index inside the NTH",
               Manual(92, 8, {{12, {{28, 64}, {0, 0}}}}),
               ParseError::BadNdpIndex});
  v.push_back({"NDP index not aligned",
               Manual(92, 14, {{12, {{28, 64}, {0, 0}}}}),
               ParseError::BadNdpIndex});
  // 88 is aligned and lies below 92, but the 8-byte NDP header would run to 96.
  v.push_back({"NDP header past the block",
               Manual(92, 88, {{12, {{28, 64}, {0, 0}}}}),
               ParseError::NdpOutOfBounds});
  // wLength (16) alone is below the block; with its offset (80) it is not.
  v.push_back({"NDP table past the block counting its offset",
               Manual(92, 80, {{80, {{12, 64}, {0, 0}}}}),
               ParseError::NdpOutOfBounds});
  // 76 + 16 is 92, the last position that fits. The datagram fills 12 to 76, right up to the
  // table.
  v.push_back({"NDP table ending exactly at the block",
               Manual(92, 76, {{76, {{12, 64}, {0, 0}}}}), ParseError::None,
               1});
  v.push_back({"NDP signature",
               Manual(92, 12, {{12, {{28, 64}, {0, 0}}, 0, 0, 0x324D434E}}),
               ParseError::BadNdpSignature});
  v.push_back(
      {"NDP with CRC not negotiated",
       Manual(92, 12, {{12, {{28, 64}, {0, 0}}, 0, 0, kNdpCrcSignature}}),
       ParseError::BadNdpSignature});
  {
    RuleCase c{
        "NDP with CRC negotiated",
        Manual(92, 12, {{12, {{28, 64}, {0, 0}}, 0, 0, kNdpCrcSignature}}),
        ParseError::None, 1};
    c.opt.acceptCrcNdp = true;
    v.push_back(c);
  }
  // 12 is a multiple of 4, so only the minimum is broken; 18 in the next row is long enough but
  // not a multiple of 4.
  v.push_back({"NDP length below 16",
               Manual(92, 12, {{12, {{28, 64}, {0, 0}}, 0, 12}}),
               ParseError::BadNdpLength});
  v.push_back({"NDP length not a multiple of 4",
               Manual(92, 12, {{12, {{28, 64}, {0, 0}}, 0, 18}}),
               ParseError::BadNdpLength});
  // 28 + 65 is 93, one more than the block.
  v.push_back({"datagram one byte past the block", one(92, 0, 28, 65),
               ParseError::DatagramOutOfBounds});
  v.push_back({"datagram ending exactly at the block", one(92, 0, 28, 64),
               ParseError::None, 1});
  v.push_back({"datagram starting inside the NTH", one(92, 0, 4, 64),
               ParseError::DatagramOutOfBounds});
  // 0xFFF0 + 0x20 is 0x10010. In 16-bit arithmetic that would become 16 and look as if it lay
  // inside the block, so the sum has to be formed in a wider type.
  v.push_back({"index wraps past 64K", one(92, 0, 0xFFF0, 0x20),
               ParseError::DatagramOutOfBounds});
  v.push_back({"datagram of 13 bytes", one(92, 0, 28, 13),
               ParseError::DatagramTooShort});
  v.push_back(
      {"datagram of 14 bytes", one(92, 0, 28, 14), ParseError::None, 1});
  {
    RuleCase c{"short datagram with the minimum lowered", one(92, 0, 28, 5),
               ParseError::None, 1};
    c.opt.minDatagramLength = 1;
    v.push_back(c);
  }
  // Only the pair of two zeros ends the table; a length of zero with a real index is judged as a
  // datagram and is too short.
  v.push_back({"index with zero length is not a terminator", one(92, 0, 28, 0),
               ParseError::DatagramTooShort});
  // Both datagrams fit (28 to 48 and 48 to 68), so the missing zero pair is the only fault.
  v.push_back({"table without terminator",
               Manual(92, 12, {{12, {{28, 20}, {48, 20}}}}),
               ParseError::NoTerminator});
  // The last entry would be out of bounds if it were looked at, so acceptance shows that reading
  // stops at the terminator.
  v.push_back({"entries after the terminator are ignored",
               Manual(92, 12, {{12, {{28, 20}, {0, 0}, {4, 0xFFFF}}}}),
               ParseError::None, 1});
  v.push_back({"empty table", Manual(92, 12, {{12, {{0, 0}, {0, 0}}}}),
               ParseError::None, 0});
  // NDP after the datagrams.
  v.push_back({"NDP after the datagrams",
               Manual(104, 84, {{84, {{12, 30}, {44, 40}, {0, 0}}}}),
               ParseError::None, 2});
  // Chains: A at 12 -> B at 28; datagrams from 44.
  v.push_back({"chain of two NDPs",
               Manual(120, 12,
                      {{12, {{44, 20}, {0, 0}}, 28}, {28, {{68, 20}, {0, 0}}}}),
               ParseError::None, 2});
  v.push_back(
      {"chain loop A-B-A",
       Manual(120, 12,
              {{12, {{44, 20}, {0, 0}}, 28}, {28, {{68, 20}, {0, 0}}, 12}}),
       ParseError::NdpLoop});
  v.push_back({"NDP pointing at itself",
               Manual(120, 12, {{12, {{44, 20}, {0, 0}}, 12}}),
               ParseError::NdpLoop});
  // 116 is aligned and below 120, but an 8-byte header there would end at 124: a next pointer is
  // held to the same bounds as the first index.
  v.push_back({"chain next NDP out of bounds",
               Manual(120, 12, {{12, {{44, 20}, {0, 0}}, 116}}),
               ParseError::NdpOutOfBounds});
  {
    // Nine NDPs in a line, each 16 bytes, datagram at the end.
    std::vector<NdpSpec> chain;
    for (size_t i = 0; i < kMaxNdpChain + 1; ++i) {
      // Each NDP takes 16 bytes (8 of header, two entries), so they stand at 12, 28, 44 and so on,
      // each pointing to the next. All of them name the same 14-byte datagram behind the last one.
      const size_t at = 12 + 16 * i;
      chain.push_back(
          {at,
           {{static_cast<uint16_t>(12 + 16 * (kMaxNdpChain + 1)), 14}, {0, 0}},
           static_cast<uint16_t>(i == kMaxNdpChain ? 0 : at + 16)});
    }
    v.push_back({"chain longer than followed",
                 Manual(12 + 16 * (kMaxNdpChain + 1) + 14, 12, chain),
                 ParseError::NdpChainTooLong});
    chain.pop_back();
    // The new last NDP would otherwise still point at the place of the removed one. The block
    // keeps its size, so the datagram's offset stays right, and the shared datagram is counted
    // once per NDP.
    chain.back().next = 0;
    v.push_back({"chain as long as followed",
                 Manual(12 + 16 * (kMaxNdpChain + 1) + 14, 12, chain),
                 ParseError::None, kMaxNdpChain});
  }
  return v;
}

class ParserRule : public ::testing::TestWithParam<RuleCase> {};

TEST_P(ParserRule, AcceptsOrRejectsAsTheRuleSays) {
  const RuleCase& c = GetParam();
  ParseResult r = Parse(c.ntb.data(), c.ntb.size(), c.opt);
  EXPECT_EQ(c.expect, r.error) << c.name << ": got " << ToString(r.error);
  if (c.expect == ParseError::None) {
    EXPECT_EQ(c.datagrams, r.datagrams.size()) << c.name;
    for (const auto& d : r.datagrams) {
      EXPECT_LE(d.offset + d.length, r.blockLength) << c.name;
    }
  } else {
    // Holds even where a good datagram comes before the fault, as in the loop rows: a rejected
    // block hands out no partial result.
    EXPECT_TRUE(r.datagrams.empty()) << c.name;
  }
}

INSTANTIATE_TEST_SUITE_P(Table, ParserRule, ::testing::ValuesIn(RuleCases()),
                         [](const auto& info) {
                           // Turns the row's name into one gtest accepts: "chain loop A-B-A"
                           // becomes "chain_loop_A_B_A".
                           std::string n = info.param.name;
                           for (char& ch : n) {
                             if (!isalnum(static_cast<unsigned char>(ch))) {
                               ch = '_';
                             }
                           }
                           return n;
                         });

TEST(Ntb16Parse, NullBufferIsTooShort) {
  // The stated length of 100 would be enough for a header, so the result must come from the null
  // pointer itself.
  EXPECT_EQ(ParseError::TooShort, Parse(nullptr, 100).error);
}

}  // namespace
