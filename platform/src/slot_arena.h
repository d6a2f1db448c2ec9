// The pool's small chunks, carved from one reserved range: a region of its
// own for each size class, at a fixed stride within it, with a record per
// chunk beside the range. Whether an address lies in a chunk, and which
// block the chunk holds, is then a range check, a shift and a division
// rather than a table lookup, and a block's entry and removal are stores to
// its record. Chunks too large for it, or of a class whose region is full,
// are the heap's as before. Not locked: its owner's lock covers it.
// Reserved, not committed: only the pages carved chunks use take memory.
//
// Carved chunks are poisoned whole until a block takes one, and the stretch
// of the region after the last carved chunk is poisoned a batch ahead, so
// an overrun past a region's end is caught as one past a heap chunk is.
// Under the leak checker every carved batch is a root region: a pointer the
// driver keeps only inside a block still holds what it points to.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "chunk_cache.h"
#include "platform/model.h"
#include "platform/sanitizer.h"
#if TAV_ASAN
#include <sanitizer/lsan_interface.h>
#endif

namespace tavmodel::detail {

class SlotArena {
 public:
  enum class State : uint8_t { Free, Live, Quarantined };
  // A chunk's record, at the same index of its class's record region as the
  // chunk in its chunk region. Records of chunks never carved read as Free
  // (the range starts zeroed).
  struct Slot {
    BlockInfo block;    // valid while Live or Quarantined
    uint32_t nextFree;  // 1 + the index of the next free chunk, 0 for none
    State state;
  };

  SlotArena() {
    const int prot = PROT_READ | PROT_WRITE;
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    void* chunks = mmap(nullptr, kBytes, prot, flags, -1, 0);
    if (chunks == MAP_FAILED) return;
    void* slots =
        mmap(nullptr, kClasses * kSlotRegionBytes, prot, flags, -1, 0);
    if (slots == MAP_FAILED) {
      munmap(chunks, kBytes);
      return;
    }
    slots_ = static_cast<unsigned char*>(slots);
    base_ = reinterpret_cast<uintptr_t>(chunks);
    limit_ = kBytes;
  }
  SlotArena(const SlotArena&) = delete;
  SlotArena& operator=(const SlotArena&) = delete;

  // A chunk of ChunkCache::Capacity(need) bytes, poisoned whole, for the
  // block `Enter` is to put in its slot `*slot`; nullptr when the arena has
  // none that large.
  unsigned char* Take(size_t need, Slot** slot) {
    const size_t c = ChunkCache::ClassOf(need);
    if (c >= kClasses || limit_ == 0) return nullptr;
    Class& k = classes_[c];
    if (k.firstFree == 0 && !Carve(c)) [[unlikely]]
      return nullptr;
    const size_t i = k.firstFree - 1;
    Slot& s = SlotOf(c, i);
    k.firstFree = s.nextFree;
    *slot = &s;
    return ChunkOf(c, i);
  }

  static void Enter(Slot& s, const BlockInfo& b) {
    s.block = b;
    s.state = State::Live;
  }

  // The slot of the live block that starts at p, or nullptr; p lies in the
  // arena (Holds).
  Slot* LiveAt(const void* p) {
    Slot* s = SlotAt(p);
    if (s->state != State::Live || s->block.base != p) return nullptr;
    return s;
  }

  // The slot whose chunk (carved or not) holds address a, which lies in
  // the arena (Holds); and the chunk's start.
  Slot* SlotAt(const void* a, unsigned char** chunk = nullptr) {
    const uintptr_t offset = reinterpret_cast<uintptr_t>(a) - base_;
    const size_t c = offset >> kRegionShift;
    const size_t i = (offset & (kRegionBytes - 1)) / ChunkCache::ClassSize(c);
    if (chunk != nullptr) *chunk = ChunkOf(c, i);
    return &SlotOf(c, i);
  }

  bool Holds(const void* a) const {
    return reinterpret_cast<uintptr_t>(a) - base_ < limit_;
  }

  // The chunk `raw` of a block, poisoned whole, is free for the next block.
  void Release(unsigned char* raw) {
    const uintptr_t offset = reinterpret_cast<uintptr_t>(raw) - base_;
    const size_t c = offset >> kRegionShift;
    const size_t i = (offset & (kRegionBytes - 1)) / ChunkCache::ClassSize(c);
    Slot& s = SlotOf(c, i);
    s.state = State::Free;
    s.nextFree = classes_[c].firstFree;
    classes_[c].firstFree = static_cast<uint32_t>(i + 1);
  }

  // fn(Slot&) for every slot holding a live block.
  template <typename Fn>
  void ForEachLive(Fn&& fn) {
    for (size_t c = 0; c < kClasses; ++c) {
      for (size_t i = 0; i < classes_[c].carved; ++i) {
        if (SlotOf(c, i).state == State::Live) fn(SlotOf(c, i));
      }
    }
  }

  // fn(chunk, capacity) for every carved chunk no block holds.
  template <typename Fn>
  void ForEachFree(Fn&& fn) {
    for (size_t c = 0; c < kClasses; ++c) {
      for (size_t i = 0; i < classes_[c].carved; ++i) {
        if (SlotOf(c, i).state == State::Free) {
          fn(ChunkOf(c, i), ChunkCache::ClassSize(c));
        }
      }
    }
  }

 private:
  static constexpr size_t kLargestChunk = 4096;
  static constexpr size_t kClasses = ChunkCache::ClassOf(kLargestChunk) + 1;
  static constexpr unsigned kRegionShift = 24;  // 16 MiB of each class
  static constexpr size_t kRegionBytes = size_t{1} << kRegionShift;
  static constexpr size_t kBytes = kClasses * kRegionBytes;
  static constexpr size_t kBatchBytes = 64 << 10;
  static constexpr size_t kFewestBytes = 64;  // the smallest class
  static_assert(ChunkCache::ClassOf(kFewestBytes) == 0);
  static constexpr size_t kSlotRegionBytes =
      kRegionBytes / kFewestBytes * sizeof(Slot);

  struct Class {
    uint32_t firstFree = 0;  // 1 + the index of a free chunk, 0 for none
    uint32_t carved = 0;     // chunks [0, carved) have been handed out
  };

  unsigned char* ChunkOf(size_t c, size_t i) const {
    return reinterpret_cast<unsigned char*>(base_ + (c << kRegionShift)) +
           i * ChunkCache::ClassSize(c);
  }
  Slot& SlotOf(size_t c, size_t i) const {
    return reinterpret_cast<Slot*>(slots_ + c * kSlotRegionBytes)[i];
  }

  // Hands out the next batch of class c's region; false when it is full.
  [[gnu::noinline]] bool Carve(size_t c) {
    const size_t size = ChunkCache::ClassSize(c);
    Class& k = classes_[c];
    const size_t room = kRegionBytes / size - k.carved;
    size_t n = kBatchBytes / size;
    if (n > room) n = room;
    if (n == 0) return false;
    unsigned char* first = ChunkOf(c, k.carved);
    // This batch and the stretch after it: nobody's until a block takes
    // them.
    const size_t regionLeft = (room - n) * size;
    TAV_POISON(first, n * size + std::min(regionLeft, kBatchBytes));
#if TAV_ASAN
    __lsan_register_root_region(first, n * size);
#endif
    // Lowest address first out.
    for (size_t i = k.carved + n; i-- > k.carved;) {
      SlotOf(c, i).nextFree = k.firstFree;
      k.firstFree = static_cast<uint32_t>(i + 1);
    }
    k.carved += static_cast<uint32_t>(n);
    return true;
  }

  uintptr_t base_ = 0;
  size_t limit_ = 0;  // kBytes once reserved: nothing lies in it before
  unsigned char* slots_ = nullptr;
  Class classes_[kClasses];
};

}  // namespace tavmodel::detail
