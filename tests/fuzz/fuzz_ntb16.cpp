// The NTB16 codec alone. Input: one options byte, then the transfer. The
// transfer sits in a heap block of exactly its length, so a read past it is
// the address sanitizer's; every datagram found must lie inside the block
// and obey the options, the parse must be pure, and what the parser finds,
// built again, must parse to the same lengths and bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "lowerdrv/ntb16.h"

namespace {

using namespace velkcr::ntb16;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz oracle: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  ParseOptions opt;
  if (flags & 1) opt.acceptCrcNdp = true;
  if (flags & 2) opt.minDatagramLength = flags >> 4;
  if (flags & 4) opt.maxBlockLength = 64u + (static_cast<uint32_t>(flags) << 6);
  const size_t len = size - 1;
  std::unique_ptr<uint8_t[]> exact(new uint8_t[len == 0 ? 1 : len]);
  if (len != 0) std::memcpy(exact.get(), data + 1, len);
  const uint8_t* block = len == 0 ? nullptr : exact.get();

  const ParseResult r = Parse(block, len, opt);
  if (!r.ok()) {
    if (!r.datagrams.empty()) Fail("a rejected NTB gave datagrams");
    return 0;
  }
  if (r.blockLength > len || len > static_cast<size_t>(r.blockLength) + 1) {
    Fail("block length and transfer length disagree");
  }
  if (r.blockLength > opt.maxBlockLength) Fail("block over the maximum");
  for (const Datagram& d : r.datagrams) {
    if (d.offset < kNthLength) Fail("datagram inside the NTH");
    if (static_cast<size_t>(d.offset) + d.length > r.blockLength) {
      Fail("datagram past the block");
    }
    const uint32_t min = opt.minDatagramLength == 0 ? 1 : opt.minDatagramLength;
    if (d.length < min) Fail("datagram under the minimum");
  }
  if (!(Parse(block, len, opt).datagrams == r.datagrams)) Fail("not pure");

  std::vector<std::vector<uint8_t>> frames;
  for (const Datagram& d : r.datagrams) {
    frames.emplace_back(block + d.offset, block + d.offset + d.length);
  }
  BuildOptions bo;
  bo.sequence = r.sequence;
  bo.placement = (flags & 8) ? NdpPlacement::AfterDatagrams
                             : NdpPlacement::BeforeDatagrams;
  const std::vector<uint8_t> again = Build(frames, bo);
  if (again.empty()) return 0;  // the rebuilt block may exceed 0xFFFF
  ParseOptions po = opt;
  po.maxBlockLength = kMaxBlockLength;
  const ParseResult r2 = Parse(again.data(), again.size(), po);
  if (!r2.ok() || r2.datagrams.size() != frames.size()) {
    Fail("a rebuilt NTB does not parse to the same datagrams");
  }
  for (size_t i = 0; i < frames.size(); ++i) {
    const Datagram& d = r2.datagrams[i];
    if (d.length != frames[i].size() ||
        std::memcmp(again.data() + d.offset, frames[i].data(), d.length) != 0) {
      Fail("a rebuilt datagram differs");
    }
  }
  return 0;
}
