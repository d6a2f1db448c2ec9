// Random and mutated transfers fed to the NTB16 parser. Each input sits in a
// heap block of exactly its length, so a read past it is caught by the
// address sanitizer; every datagram the parser returns must lie inside the
// block and obey the options it was given.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "lowerdrv/ntb16.h"

namespace {

using namespace velkcr::ntb16;

struct Input {
  std::vector<uint8_t> bytes;
  ParseOptions opt;
};

void CheckParse(const Input& in, uint64_t iteration) {
  const size_t len = in.bytes.size();
  std::unique_ptr<uint8_t[]> exact(new uint8_t[len == 0 ? 1 : len]);
  if (len != 0) std::memcpy(exact.get(), in.bytes.data(), len);
  const uint8_t* data = len == 0 ? nullptr : exact.get();

  const ParseResult r = Parse(data, len, in.opt);
  if (!r.ok()) {
    ASSERT_TRUE(r.datagrams.empty()) << "iteration " << iteration;
    return;
  }
  ASSERT_LE(r.blockLength, len) << "iteration " << iteration;
  ASSERT_LE(len, static_cast<size_t>(r.blockLength) + 1)
      << "iteration " << iteration;
  ASSERT_LE(r.blockLength, in.opt.maxBlockLength) << "iteration " << iteration;
  for (const Datagram& d : r.datagrams) {
    ASSERT_GE(d.offset, kNthLength) << "iteration " << iteration;
    ASSERT_LE(static_cast<size_t>(d.offset) + d.length, r.blockLength)
        << "iteration " << iteration;
    ASSERT_GE(d.length, std::max<uint32_t>(1, in.opt.minDatagramLength))
        << "iteration " << iteration;
  }
  // Pure: the same bytes give the same answer.
  const ParseResult again = Parse(data, len, in.opt);
  ASSERT_EQ(r.datagrams, again.datagrams) << "iteration " << iteration;
}

class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  uint32_t Below(uint32_t n) { return n == 0 ? 0 : rng_() % n; }

  ParseOptions Options() {
    ParseOptions o;
    switch (Below(4)) {
      case 0:
        break;
      case 1:
        o.maxBlockLength = 64 + Below(2048);
        break;
      case 2:
        o.minDatagramLength = Below(20);
        break;
      default:
        o.acceptCrcNdp = true;
        break;
    }
    return o;
  }

  // Uniform noise, sometimes with a valid NTH signature in front.
  std::vector<uint8_t> Noise() {
    std::vector<uint8_t> b(Below(600));
    for (auto& x : b) x = static_cast<uint8_t>(rng_());
    if (b.size() >= 12 && Below(2) == 0) {
      Put32(b.data(), kNthSignature);
      Put16(b.data() + 4, kNthLength);
      Put16(b.data() + 8, static_cast<uint16_t>(b.size() - Below(2)));
    }
    return b;
  }

  // A well-formed NTB from the builder.
  std::vector<uint8_t> Valid() {
    std::vector<std::vector<uint8_t>> dgs(Below(10));
    for (auto& d : dgs) {
      d.resize(14 + Below(300));
      for (auto& x : d) x = static_cast<uint8_t>(rng_());
    }
    BuildOptions opt;
    opt.placement =
        Below(2) ? NdpPlacement::AfterDatagrams : NdpPlacement::BeforeDatagrams;
    opt.alignment = 1u << Below(4);
    return Build(dgs, opt);
  }

  // A valid NTB with a few header and table words set to edge values, or
  // random bytes flipped, and the transfer cut or padded.
  std::vector<uint8_t> Mutated() {
    std::vector<uint8_t> b = Valid();
    const int rounds = 1 + Below(4);
    for (int i = 0; i < rounds && !b.empty(); ++i) {
      switch (Below(5)) {
        case 0:  // one byte anywhere
          b[Below(b.size())] = static_cast<uint8_t>(rng_());
          break;
        case 1: {  // a 16-bit word at an even offset, set to an edge value
          if (b.size() < 2) break;
          const size_t at = Below(static_cast<uint32_t>(b.size() / 2)) * 2;
          static const uint16_t kEdges[] = {
              0, 1, 4, 8, 11, 12, 13, 14, 16, 0x7FFF, 0x8000, 0xFFFC, 0xFFFF};
          uint16_t v = kEdges[Below(sizeof(kEdges) / sizeof(kEdges[0]))];
          if (Below(2)) v = static_cast<uint16_t>(b.size() + Below(9) - 4);
          if (at + 1 < b.size()) Put16(b.data() + at, v);
          break;
        }
        case 2:  // point the first NDP at its own next field's target
          if (b.size() >= 12) {
            const uint16_t ndp = Get16(b.data() + 10);
            if (ndp + 8u <= b.size()) Put16(b.data() + ndp + 6, ndp);
          }
          break;
        case 3:  // cut the transfer
          b.resize(Below(static_cast<uint32_t>(b.size() + 1)));
          break;
        default:  // pad the transfer
          b.resize(b.size() + 1 + Below(3), static_cast<uint8_t>(rng_()));
          break;
      }
    }
    return b;
  }

 private:
  std::mt19937 rng_;
};

TEST(Ntb16Fuzz, ParserStaysInsideEveryInput) {
  Generator g(0x7A40D15);
  constexpr uint64_t kIterations = 60000;
  uint64_t accepted = 0;
  for (uint64_t i = 0; i < kIterations; ++i) {
    Input in;
    switch (i % 3) {
      case 0:
        in.bytes = g.Noise();
        break;
      case 1:
        in.bytes = g.Mutated();
        break;
      default:
        in.bytes = g.Valid();
        break;
    }
    in.opt = g.Options();
    CheckParse(in, i);
    if (::testing::Test::HasFatalFailure()) return;
    accepted += Parse(in.bytes.data(), in.bytes.size(), in.opt).ok();
  }
  // The generator reaches past the header checks into the tables.
  EXPECT_GT(accepted, kIterations / 10);
}

TEST(Ntb16Fuzz, WhatTheBuilderMakesAlwaysParsesBack) {
  Generator g(0x51DE);
  for (int i = 0; i < 5000; ++i) {
    std::vector<uint8_t> b = g.Valid();
    const ParseResult r = Parse(b.data(), b.size());
    ASSERT_TRUE(r.ok()) << "iteration " << i << ": " << ToString(r.error);
  }
}

}  // namespace

namespace {

// Where the builder says it put each datagram is where the parser finds it,
// whatever the placement and alignment: the device gives a read's frame
// list from the builder's answer without parsing the NTB again.
TEST(Ntb16Fuzz, TheBuildersPlacesAreWhatTheParserFinds) {
  std::mt19937 rng(0x9A7E);
  std::vector<Datagram> placed;
  for (int i = 0; i < 2000; ++i) {
    std::vector<std::vector<uint8_t>> dgs(1 + rng() % 12);
    std::vector<std::span<const uint8_t>> spans;
    for (auto& d : dgs) {
      d.resize(14 + rng() % 1500);
      for (auto& x : d) x = static_cast<uint8_t>(rng());
      spans.emplace_back(d.data(), d.size());
    }
    BuildOptions opt;
    opt.placement = rng() % 2 ? NdpPlacement::AfterDatagrams
                              : NdpPlacement::BeforeDatagrams;
    opt.alignment = 1u << (rng() % 4);
    std::vector<uint8_t> out(16384);
    const size_t n = BuildInto(out.data(), out.size(), spans, opt, placed);
    if (n == 0) {
      EXPECT_TRUE(placed.empty()) << "iteration " << i;
      continue;
    }
    const ParseResult r = Parse(out.data(), n);
    ASSERT_TRUE(r.ok()) << "iteration " << i << ": " << ToString(r.error);
    ASSERT_EQ(placed, r.datagrams) << "iteration " << i;
  }
}

}  // namespace
