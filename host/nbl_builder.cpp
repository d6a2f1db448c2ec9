/*
 * Builds, reads back and recycles NET_BUFFER_LIST chains whose memory layout is chosen down to the
 * single MDL. Specs written by hand or drawn by RandomLayout go to NblBuilder::Build, which lays
 * the frames into separate blocks, links the descriptors over them and files the owning Record
 * under the list's address. Free finds the Record by that address and queues it, poisoned, for a
 * later Build; the poison has to be lifted before the memory is used again or released. The
 * reading helpers walk the MDL chain alone and need no builder.
 */
#include "host/nbl_builder.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/sanitizer.h"

namespace tavhost {

namespace {

// Frame memory placed so that a block of up to a page never crosses a page
// boundary and a longer one starts a page: the pages an MDL spans, and so a
// NET_BUFFER's physical page count, follow from its sizes alone and not from
// where the heap happened to put it. Layouts that cross pages say so with
// their MDL sizes.
struct BlockDelete {
  // Memory from aligned new[] must be released with the alignment it was allocated with, and that
  // differs from block to block, so the deleter carries it.
  std::align_val_t align;
  void operator()(uint8_t* p) const { ::operator delete[](p, align); }
};
using Block = std::unique_ptr<uint8_t[], BlockDelete>;

// The alignment is the size rounded up to a power of two, at most a page. With 4096-byte pages,
// 1514 bytes are aligned to 2048 and cannot straddle a page boundary, while 9000 would round to
// 16384 and are held at 4096.
Block NewBlock(size_t size) {
  size_t align = std::bit_ceil(size);
  align = std::clamp<size_t>(align, alignof(std::max_align_t), PAGE_SIZE);
  const std::align_val_t a{align};
  return Block(static_cast<uint8_t*>(::operator new[](size, a)),
               BlockDelete{a});
}

}  // namespace

// `size` is the allocated size, so 1 for the block behind a zero-length MDL. Build compares it
// when reusing blocks.
struct SizedBlock {
  Block block;
  size_t size = 0;
};

// A freed record is handed out again only after this many later frees, so
// that a stale pointer into a completed list keeps meeting poisoned memory
// a while; no more spares than the cap are kept.
constexpr size_t kSpareQuarantine = 256;
constexpr size_t kSpareCap = 2048;

// Owns all that one list is made of. The descriptors sit behind unique_ptr so that their
// addresses, which the chain links and the miniport hold, survive growth of the vectors.
struct NblBuilder::Record {
  std::unique_ptr<NET_BUFFER_LIST> nbl;
  std::vector<std::unique_ptr<NET_BUFFER>> nbs;
  std::vector<std::unique_ptr<MDL>> mdls;
  std::vector<SizedBlock> memory;
  std::vector<Bytes> frames;
  size_t nbsUsed = 0, mdlsUsed = 0;

  // Poisons (or unpoisons) what a caller could still point into.
  void Poison(bool on) const {
    auto mark = [on](const void* p, size_t n) {
      if (on) {
        TAV_POISON(p, n);
      } else {
        TAV_UNPOISON(p, n);
      }
    };
    // Only the memory pointed to is marked. The vectors holding the pointers stay readable, so a
    // later Poison(false) can walk them.
    mark(nbl.get(), sizeof(NET_BUFFER_LIST));
    for (const auto& nb : nbs) mark(nb.get(), sizeof(NET_BUFFER));
    for (const auto& m : mdls) mark(m.get(), sizeof(MDL));
    for (const SizedBlock& b : memory) mark(b.block.get(), b.size);
  }
};

NbSpec SimpleNb(Bytes frame) {
  NbSpec nb;
  nb.frame = std::move(frame);
  return nb;
}

// A 100-byte frame at offset 10 with sizes 20 and 30 has 50 of the 110 bytes it needs, so an MDL
// of 60 is added. Sizes beyond the need are kept and become tail filler. With no sizes one MDL is
// added even when nothing is needed, so the chain is not empty.
NbSpec SplitNb(Bytes frame, const std::vector<ULONG>& sizes, ULONG dataOffset,
               MdlMapping mapping) {
  NbSpec nb;
  nb.dataOffset = dataOffset;
  size_t need = dataOffset + frame.size();
  size_t have = 0;
  for (ULONG s : sizes) {
    nb.mdls.push_back({s, mapping});
    have += s;
  }
  if (have < need || nb.mdls.empty()) {
    nb.mdls.push_back(
        {static_cast<ULONG>(need > have ? need - have : 0), mapping});
  }
  nb.frame = std::move(frame);
  return nb;
}

NblSpec SimpleNbl(const std::vector<Bytes>& frames) {
  NblSpec spec;
  for (const Bytes& f : frames) spec.nbs.push_back(SimpleNb(f));
  return spec;
}

NblBuilder::NblBuilder() = default;
NblBuilder::~NblBuilder() {
  // Lists still in `lists_` carry no poison; only the spares need it lifted before their memory
  // goes back to the heap.
  for (auto& rec : spares_) rec->Poison(false);
}

namespace {

// Places `mdl` over `len` bytes at `p` as the mapping asks.
void DescribeMdl(MDL* mdl, uint8_t* p, ULONG len, MdlMapping mapping) {
  // This also resets Next, so a recycled MDL starts out as the end of its chain.
  std::memset(mdl, 0, sizeof(*mdl));
  mdl->Size = static_cast<CSHORT>(sizeof(MDL));
  uintptr_t addr = reinterpret_cast<uintptr_t>(p);
  // Page base and remainder add up to `p` again: with 4096-byte pages, 0x12345 splits into 0x12000
  // and 0x345.
  mdl->StartVa = reinterpret_cast<PVOID>(addr & ~uintptr_t{PAGE_SIZE - 1});
  mdl->ByteOffset = static_cast<ULONG>(addr & (PAGE_SIZE - 1));
  mdl->ByteCount = len;
  switch (mapping) {
    case MdlMapping::NonPaged:
      mdl->MdlFlags = MDL_SOURCE_IS_NONPAGED_POOL;
      mdl->MappedSystemVa = p;
      break;
    case MdlMapping::Mapped:
      mdl->MdlFlags = MDL_MAPPED_TO_SYSTEM_VA | MDL_PAGES_LOCKED;
      mdl->MappedSystemVa = p;
      break;
    case MdlMapping::Unmapped:
      mdl->MdlFlags = MDL_PAGES_LOCKED;
      mdl->MappedSystemVa = nullptr;
      break;
  }
}

[[noreturn]] void BadSpec(const char* what) {
  std::fprintf(stderr, "NblBuilder: bad layout: %s\n", what);
  std::abort();
}

}  // namespace

// Whole MDLs are skipped until the offset falls inside one: offset 50 over MDLs of 20, 20 and 60
// bytes starts 10 bytes into the third. Zero-length MDLs are passed by the same test.
bool ReadChain(const MDL* mdl, size_t offset, size_t length, Bytes* out) {
  while (mdl != nullptr && offset >= mdl->ByteCount) {
    offset -= mdl->ByteCount;
    mdl = mdl->Next;
  }
  // Nearly always one MDL holds the whole frame: one copy.
  if (length != 0 && mdl != nullptr && mdl->ByteCount - offset >= length) {
    const uint8_t* p = MdlBytes(mdl) + offset;
    out->assign(p, p + length);
    return true;
  }
  // Gathers a range spread over several MDLs. A length of 0 also lands here and succeeds with an
  // empty result, even without an MDL.
  out->clear();
  out->reserve(length);
  while (mdl != nullptr && out->size() < length) {
    size_t avail = mdl->ByteCount - offset;
    size_t take = std::min(avail, length - out->size());
    if (take > 0) {
      const uint8_t* p = MdlBytes(mdl) + offset;
      out->insert(out->end(), p, p + take);
    }
    // Only the first MDL is entered part way; the later ones are read from their start.
    offset = 0;
    mdl = mdl->Next;
  }
  return out->size() == length;
}

// Reuse starts once more than kSpareQuarantine spares wait. Taking the oldest then leaves at least
// 256 behind it, which is what holds each Record back for that many later frees.
std::unique_ptr<NblBuilder::Record> NblBuilder::TakeSpare() {
  if (spares_.size() <= kSpareQuarantine) {
    auto rec = std::make_unique<Record>();
    rec->nbl = std::make_unique<NET_BUFFER_LIST>();
    return rec;
  }
  std::unique_ptr<Record> rec = std::move(spares_.front());
  spares_.pop_front();
  rec->Poison(false);
  return rec;
}

void NblBuilder::Retire(std::unique_ptr<Record> rec) {
  rec->Poison(true);
  spares_.push_back(std::move(rec));
  if (spares_.size() > kSpareCap) {
    spares_.front()->Poison(false);
    spares_.pop_front();
  }
}

PNET_BUFFER_LIST NblBuilder::Build(const NblSpec& spec) {
  std::unique_ptr<Record> rec = TakeSpare();
  PNET_BUFFER_LIST nbl = rec->nbl.get();
  // A recycled list still has the links and fields of its earlier use.
  std::memset(nbl, 0, sizeof(*nbl));
  nbl->NdisPoolHandle = PoolHandle();
  NDIS_SET_NET_BUFFER_LIST_CANCEL_ID(nbl, spec.cancelId);

  // Blocks of the earlier use are taken again where the size is the same,
  // so that an MDL still ends where its memory does.
  std::vector<SizedBlock> old = std::move(rec->memory);
  // A moved-from vector has no promised content, hence the clear.
  rec->memory.clear();
  size_t oldNext = 0;
  rec->nbsUsed = rec->mdlsUsed = 0;
  rec->frames.resize(spec.nbs.size());

  // `link` is the field that must name the next NET_BUFFER: first the list's own, then Next of the
  // latest one. The first needs no special case.
  PNET_BUFFER* link = &nbl->FirstNetBuffer;
  // Lives outside the branch that fills it because `mdls` may point at it for the rest of the
  // iteration.
  MdlSpec single;
  for (size_t ni = 0; ni < spec.nbs.size(); ++ni) {
    const NbSpec& nbs = spec.nbs[ni];
    const size_t need = nbs.dataOffset + nbs.frame.size();
    const MdlSpec* mdls = nbs.mdls.data();
    size_t mdlCount = nbs.mdls.size();
    if (mdlCount == 0) {
      single = {static_cast<ULONG>(need), MdlMapping::NonPaged};
      mdls = &single;
      mdlCount = 1;
    }
    size_t total = 0;
    for (size_t i = 0; i < mdlCount; ++i) total += mdls[i].byteCount;
    // The copy below stops where the MDLs end, so without this check the rest of the frame would
    // be dropped while DataLength still counted it.
    if (total < need) BadSpec("MDLs shorter than DataOffset + frame");

    if (rec->nbsUsed == rec->nbs.size()) {
      rec->nbs.push_back(std::make_unique<NET_BUFFER>());
    }
    NET_BUFFER* nb = rec->nbs[rec->nbsUsed++].get();
    std::memset(nb, 0, sizeof(NET_BUFFER));
    PMDL* mdlLink = &nb->MdlChain;
    // The NET_BUFFER's byte stream is [head fill][frame][tail fill], cut
    // into separate blocks so that a walk past the end of one MDL does not
    // run into the next.
    const size_t frameEnd = need;
    // `pos` is where the current MDL starts in that stream. With offset 10, a 100-byte frame and
    // MDLs of 20, 60 and 40, the first gets 10 bytes of head fill and frame bytes 0-9, the second
    // 10-69, the third 70-99 and 10 bytes of tail fill.
    size_t pos = 0;
    for (size_t i = 0; i < mdlCount; ++i) {
      const MdlSpec& m = mdls[i];
      // A zero-length MDL still points at real (one-byte) memory.
      const size_t alloc = m.byteCount > 0 ? m.byteCount : 1;
      SizedBlock mem;
      // The search only moves forward, and a block passed over is freed with `old`. Old sizes 100,
      // 200 against new sizes 200, 100 reuse the 200 and allocate the 100 afresh.
      while (oldNext < old.size() && mem.block == nullptr) {
        SizedBlock& o = old[oldNext++];
        if (o.size == alloc) mem = std::move(o);
      }
      if (mem.block == nullptr) mem = {NewBlock(alloc), alloc};
      uint8_t* p = mem.block.get();
      // Gives the spare byte of a zero-length MDL a known value; in a longer block the steps below
      // overwrite it.
      p[0] = kTailFill;
      const size_t end = pos + m.byteCount;
      size_t at = pos;
      if (at < nbs.dataOffset && at < end) {
        const size_t n = std::min<size_t>(end, nbs.dataOffset) - at;
        std::memset(p + (at - pos), kHeadFill, n);
        at += n;
      }
      // Any head fill is finished when this holds, so `at` is not below dataOffset and the
      // subtraction cannot wrap.
      if (at < frameEnd && at < end) {
        const size_t n = std::min(end, frameEnd) - at;
        std::memcpy(p + (at - pos), nbs.frame.data() + (at - nbs.dataOffset),
                    n);
        at += n;
      }
      if (at < end) std::memset(p + (at - pos), kTailFill, end - at);
      if (rec->mdlsUsed == rec->mdls.size()) {
        rec->mdls.push_back(std::make_unique<MDL>());
      }
      MDL* mdl = rec->mdls[rec->mdlsUsed++].get();
      DescribeMdl(mdl, p, m.byteCount, m.mapping);
      *mdlLink = mdl;
      mdlLink = &mdl->Next;
      rec->memory.push_back(std::move(mem));
      pos = end;
    }
    nb->DataOffset = nbs.dataOffset;
    nb->DataLength = static_cast<ULONG>(nbs.frame.size());
    nb->NdisPoolHandle = PoolHandle();
    // CurrentMdl is the MDL holding the first data byte (the last MDL when
    // the data ends the chain).
    PMDL cur = nb->MdlChain;
    ULONG off = nbs.dataOffset;
    // An offset right at the end of an MDL moves on: offset 20 with a first MDL of 20 bytes gives
    // the second MDL at offset 0.
    while (cur->Next != nullptr && off >= cur->ByteCount) {
      off -= cur->ByteCount;
      cur = cur->Next;
    }
    nb->CurrentMdl = cur;
    nb->CurrentMdlOffset = off;

    *link = nb;
    link = &nb->Next;
    rec->frames[ni].assign(nbs.frame.begin(), nbs.frame.end());
  }
  // What the earlier use had beyond this one's needs goes.
  rec->nbs.resize(rec->nbsUsed);
  rec->mdls.resize(rec->mdlsUsed);
  lists_.emplace(nbl, std::move(rec));
  return nbl;
}

PNET_BUFFER_LIST NblBuilder::BuildChain(const std::vector<NblSpec>& specs) {
  PNET_BUFFER_LIST head = nullptr;
  PNET_BUFFER_LIST* link = &head;
  for (const NblSpec& s : specs) {
    PNET_BUFFER_LIST nbl = Build(s);
    *link = nbl;
    link = &nbl->Next;
  }
  return head;
}

// A second Free of the same list finds no entry and returns false, unless its Record has meanwhile
// been reused, which brings the same address back.
bool NblBuilder::Free(PNET_BUFFER_LIST nbl) {
  auto it = lists_.find(nbl);
  if (it == lists_.end()) return false;
  std::unique_ptr<Record> rec = std::move(it->second);
  lists_.erase(it);
  Retire(std::move(rec));
  return true;
}

void NblBuilder::FreeChain(PNET_BUFFER_LIST head) {
  while (head != nullptr) {
    // Next must be read first, as Free poisons the list. A list not owned here is left alone and
    // the walk goes on past it.
    PNET_BUFFER_LIST next = head->Next;
    Free(head);
    head = next;
  }
}

bool NblBuilder::Owns(const NET_BUFFER_LIST* nbl) const {
  return lists_.count(nbl) != 0;
}

// The result points into the list's Record, so copy frames that must outlive Free. Null means the
// list is not owned here.
const std::vector<Bytes>* NblBuilder::FramesOf(
    const NET_BUFFER_LIST* nbl) const {
  auto it = lists_.find(nbl);
  return it == lists_.end() ? nullptr : &it->second->frames;
}

// The success flag is dropped: a chain that ends early shows only as fewer bytes than DataLength.
Bytes NetBufferBytes(const NET_BUFFER* nb) {
  Bytes out;
  ReadNetBuffer(nb, &out);
  return out;
}

bool ReadNetBufferFromCurrent(const NET_BUFFER* nb, Bytes* out) {
  return ReadChain(nb->CurrentMdl, nb->CurrentMdlOffset, nb->DataLength, out);
}

std::vector<Bytes> NblFrames(const NET_BUFFER_LIST* nbl) {
  std::vector<Bytes> frames;
  for (const NET_BUFFER* nb = nbl->FirstNetBuffer; nb != nullptr;
       nb = nb->Next) {
    frames.push_back(NetBufferBytes(nb));
  }
  return frames;
}

size_t CountNetBuffers(const NET_BUFFER_LIST* nbl) {
  size_t n = 0;
  for (const NET_BUFFER* nb = nbl->FirstNetBuffer; nb != nullptr;
       nb = nb->Next) {
    ++n;
  }
  return n;
}

size_t CountLists(const NET_BUFFER_LIST* head) {
  size_t n = 0;
  for (; head != nullptr; head = head->Next) ++n;
  return n;
}

// ---------------------------------------------------------------------------

RandomLayout::RandomLayout(uint64_t seed, RandomLayoutOptions options)
    : options_(options), rng_(seed) {}

bool RandomLayout::Chance(double p) {
  // Returns without drawing, so a share set to 0 takes nothing from the seeded sequence.
  if (p <= 0) return false;
  return std::uniform_real_distribution<double>(0.0, 1.0)(rng_) < p;
}

Bytes RandomLayout::RandomFrame(size_t size) {
  Bytes f(size);
  for (auto& b : f) b = static_cast<uint8_t>(rng_());
  return f;
}

NbSpec RandomLayout::Shape(Bytes frame) {
  NbSpec nb;
  nb.dataOffset = static_cast<ULONG>(
      std::uniform_int_distribution<ULONG>(0, options_.maxDataOffset)(rng_));
  ULONG tail = static_cast<ULONG>(
      std::uniform_int_distribution<ULONG>(0, options_.maxTail)(rng_));
  size_t total = nb.dataOffset + frame.size() + tail;
  size_t pieces = std::uniform_int_distribution<size_t>(
      1, std::max<size_t>(1, options_.maxMdls))(rng_);
  // There are only total - 1 places to cut, so asking for more pieces than bytes would keep the
  // loop below from ending. With a total of 0 or 1 it is not entered, and its range stays valid.
  pieces = std::min(pieces, std::max<size_t>(1, total));
  // Cut points: pieces - 1 distinct positions inside (0, total).
  std::vector<size_t> cuts;
  while (cuts.size() + 1 < pieces) {
    size_t c = std::uniform_int_distribution<size_t>(1, total - 1)(rng_);
    if (std::find(cuts.begin(), cuts.end(), c) == cuts.end()) {
      cuts.push_back(c);
    }
  }
  std::sort(cuts.begin(), cuts.end());
  // The total closes the last piece: cuts at 30 and 70 of 100 give MDLs of 30, 40 and 30.
  cuts.push_back(total);
  size_t prev = 0;
  auto mapping = [&] {
    return Chance(options_.unmappedShare)
               ? MdlMapping::Unmapped
               : (Chance(0.5) ? MdlMapping::NonPaged : MdlMapping::Mapped);
  };
  for (size_t c : cuts) {
    // Zero-length MDLs come on top of the pieces, before each and after the last, so 6 pieces can
    // grow to 13 MDLs.
    if (Chance(options_.zeroLengthMdlShare)) nb.mdls.push_back({0, mapping()});
    nb.mdls.push_back({static_cast<ULONG>(c - prev), mapping()});
    prev = c;
  }
  if (Chance(options_.zeroLengthMdlShare)) nb.mdls.push_back({0, mapping()});
  nb.frame = std::move(frame);
  return nb;
}

NblSpec RandomLayout::ListOf(const std::vector<Bytes>& frames) {
  NblSpec spec;
  for (const Bytes& f : frames) {
    // The empty NET_BUFFER is an extra ahead of the frame's own, so a list from Lists may exceed
    // maxNbsPerList, which counts frames.
    if (Chance(options_.zeroLengthNbShare)) spec.nbs.push_back(Shape({}));
    spec.nbs.push_back(Shape(f));
  }
  if (Chance(options_.cancelIdShare)) {
    // IDs count up from 1, which keeps them apart from the null of a list without one.
    spec.cancelId = reinterpret_cast<PVOID>(nextCancelId_++);
  }
  return spec;
}

std::vector<NblSpec> RandomLayout::Lists(const std::vector<Bytes>& frames) {
  std::vector<NblSpec> out;
  size_t i = 0;
  while (i < frames.size()) {
    size_t n = std::uniform_int_distribution<size_t>(
        1, std::max<size_t>(1, options_.maxNbsPerList))(rng_);
    // The last list takes what is left: 5 frames with draws of 3 and 4 give lists of 3 and 2. A
    // draw is at least 1, so the loop advances.
    n = std::min(n, frames.size() - i);
    std::vector<Bytes> group(frames.begin() + i, frames.begin() + i + n);
    out.push_back(ListOf(group));
    i += n;
  }
  return out;
}

}  // namespace tavhost
