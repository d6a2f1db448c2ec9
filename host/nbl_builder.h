// Send NET_BUFFER_LIST chains as a protocol driver hands them to a miniport:
// several NET_BUFFERs per list, a frame spread over MDLs of chosen sizes, a
// DataOffset that skips bytes in the first MDL or over several, MDLs with
// and without a system address, zero-length MDLs and NET_BUFFERs, cancel
// IDs. The host allocates everything (plain new) and frees it after the
// miniport has completed the list. A freed list's records are kept and
// handed out again (oldest first, after many later frees; poisoned
// meanwhile under the address sanitizer), so a long run allocates nothing
// per frame.
#pragma once

#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "platform/ndis.h"

namespace tavhost {

using Bytes = std::vector<uint8_t>;

// How one MDL's memory is described.
enum class MdlMapping {
  // MDL_SOURCE_IS_NONPAGED_POOL, MappedSystemVa set (NdisAllocateMdl style).
  NonPaged,
  // MDL_MAPPED_TO_SYSTEM_VA | MDL_PAGES_LOCKED, MappedSystemVa set.
  Mapped,
  // MDL_PAGES_LOCKED only, MappedSystemVa NULL: StartVa/ByteOffset describe
  // the bytes and MmMapLockedPagesSpecifyCache must map them.
  Unmapped,
};

struct MdlSpec {
  ULONG byteCount = 0;
  MdlMapping mapping = MdlMapping::NonPaged;
};

// One NET_BUFFER: the concatenated bytes of its MDLs are
// [dataOffset filler bytes][frame][tail filler]. The MDL sizes must cover
// dataOffset + frame.size(); an empty `mdls` means one NonPaged MDL of
// exactly that size (a zero-length MDL when both are 0).
struct NbSpec {
  Bytes frame;
  ULONG dataOffset = 0;
  std::vector<MdlSpec> mdls;
};

struct NblSpec {
  std::vector<NbSpec> nbs;
  PVOID cancelId = nullptr;  // set with NDIS_SET_NET_BUFFER_LIST_CANCEL_ID
};

// Filler written into the bytes before DataOffset and after the data, so a
// miniport that reads outside the data is caught by content.
constexpr uint8_t kHeadFill = 0xCC;
constexpr uint8_t kTailFill = 0xDD;

// A single NET_BUFFER in one NonPaged MDL.
NbSpec SimpleNb(Bytes frame);
// A frame cut into MDLs of the given sizes; a last MDL takes whatever the
// sizes leave of dataOffset + frame. Every MDL gets `mapping`.
NbSpec SplitNb(Bytes frame, const std::vector<ULONG>& sizes,
               ULONG dataOffset = 0, MdlMapping mapping = MdlMapping::NonPaged);
// One list with one simple NET_BUFFER per frame.
NblSpec SimpleNbl(const std::vector<Bytes>& frames);

class NblBuilder {
 public:
  NblBuilder();
  ~NblBuilder();  // frees every list still owned
  NblBuilder(const NblBuilder&) = delete;
  NblBuilder& operator=(const NblBuilder&) = delete;

  // Builds one list (Next NULL). Aborts on a spec whose MDLs are too short.
  PNET_BUFFER_LIST Build(const NblSpec& spec);
  // Builds the lists and links them through Next, in order.
  PNET_BUFFER_LIST BuildChain(const std::vector<NblSpec>& specs);

  // Frees one list built here (its NET_BUFFERs, MDLs and memory). The list's
  // Next is ignored. Returns false for a list this builder does not own.
  bool Free(PNET_BUFFER_LIST nbl);
  // Frees each list of a chain (following Next before freeing).
  void FreeChain(PNET_BUFFER_LIST head);
  bool Owns(const NET_BUFFER_LIST* nbl) const;
  size_t LiveLists() const { return lists_.size(); }
  // The frames a list was built with, one per NET_BUFFER.
  const std::vector<Bytes>* FramesOf(const NET_BUFFER_LIST* nbl) const;

  // The pool handle stamped into every list and NET_BUFFER built here.
  NDIS_HANDLE PoolHandle() const { return const_cast<NblBuilder*>(this); }

 private:
  struct Record;
  std::unique_ptr<Record> TakeSpare();
  void Retire(std::unique_ptr<Record> rec);
  std::unordered_map<const NET_BUFFER_LIST*, std::unique_ptr<Record>> lists_;
  std::deque<std::unique_ptr<Record>> spares_;
};

// The bytes an MDL describes: MappedSystemVa when the MDL says it is
// valid, otherwise StartVa + ByteOffset.
inline const uint8_t* MdlBytes(const MDL* mdl) {
  if ((mdl->MdlFlags &
       (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL)) &&
      mdl->MappedSystemVa != nullptr) {
    return static_cast<const uint8_t*>(mdl->MappedSystemVa);
  }
  return static_cast<const uint8_t*>(mdl->StartVa) + mdl->ByteOffset;
}
// Copies `length` bytes starting `offset` bytes into the chain at `mdl`;
// false (and what it got) when the chain ends first.
bool ReadChain(const MDL* mdl, size_t offset, size_t length, Bytes* out);
// The bytes of a NET_BUFFER: DataLength bytes from DataOffset along the MDL
// chain. Returns false (and what it got) when the chain ends before
// DataOffset + DataLength. Every received frame is read here: the common
// case, a first MDL that holds the whole frame, is one copy inline.
inline bool ReadNetBuffer(const NET_BUFFER* nb, Bytes* out) {
  const MDL* mdl = nb->MdlChain;
  const size_t offset = nb->DataOffset;
  const size_t length = nb->DataLength;
  if (mdl != nullptr && length != 0 && offset < mdl->ByteCount &&
      mdl->ByteCount - offset >= length) {
    // A buffer reused frame after frame mostly has the size already.
    if (out->size() != length) out->resize(length);
    std::memcpy(out->data(), MdlBytes(mdl) + offset, length);
    return true;
  }
  return ReadChain(mdl, offset, length, out);
}
Bytes NetBufferBytes(const NET_BUFFER* nb);
// The same read started from CurrentMdl/CurrentMdlOffset; a consistent
// NET_BUFFER gives the same bytes.
bool ReadNetBufferFromCurrent(const NET_BUFFER* nb, Bytes* out);
// Frames of every NET_BUFFER of a list.
std::vector<Bytes> NblFrames(const NET_BUFFER_LIST* nbl);
size_t CountNetBuffers(const NET_BUFFER_LIST* nbl);
size_t CountLists(const NET_BUFFER_LIST* head);

// Seeded random layouts for soak tests.
struct RandomLayoutOptions {
  size_t maxMdls = 6;          // per NET_BUFFER (before zero-length ones)
  ULONG maxDataOffset = 96;    // DataOffset drawn in [0, maxDataOffset]
  ULONG maxTail = 32;          // spare bytes after the data
  double unmappedShare = 0.3;  // MDLs without a system address
  double zeroLengthMdlShare = 0.1;
  double zeroLengthNbShare = 0.0;  // NET_BUFFERs with no data
  size_t maxNbsPerList = 4;
  double cancelIdShare = 0.0;  // lists that get a cancel ID
};

class RandomLayout {
 public:
  explicit RandomLayout(uint64_t seed, RandomLayoutOptions options = {});
  // A random layout of one frame.
  NbSpec Shape(Bytes frame);
  // One list whose NET_BUFFERs carry the frames, each randomly laid out.
  NblSpec ListOf(const std::vector<Bytes>& frames);
  // Groups frames into lists of 1..maxNbsPerList NET_BUFFERs.
  std::vector<NblSpec> Lists(const std::vector<Bytes>& frames);
  // A frame of random bytes with the given size.
  Bytes RandomFrame(size_t size);
  std::mt19937_64& rng() { return rng_; }

 private:
  bool Chance(double p);
  RandomLayoutOptions options_;
  std::mt19937_64 rng_;
  uintptr_t nextCancelId_ = 1;
};

}  // namespace tavhost
