// The model's NET_BUFFER_LIST and MDL records, carved from one reserved
// range per kind and kept for the next allocation when freed, as NDIS keeps
// the lists of a pool: the receive path allocates and frees a list and an
// MDL per frame. Every record sits at a fixed stride in its range, so
// whether an address is a live record is a range check, a shift and a read
// of the record's tag (who holds it) rather than a table lookup, and it
// needs no lock: a tag is set before its record is handed out and cleared
// before the record is kept.
//
// A freed record is filled with the freed pattern by its owner and, under
// the address sanitizer, poisoned here, so a touch after its free is still
// caught at the touch. Freed records are handed out again oldest first and
// only once kHoldBack later ones wait behind them, so a stale pointer keeps
// meeting a freed record for a while, as the sanitizer's quarantine made it
// meet a freed block. The caller holds the lock that guards the spares for
// Take, Put and Clear.
#pragma once

#include <sys/mman.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/sanitizer.h"

namespace tavmodel {

// Fills the first kBytes of a record (16-byte aligned, kBytes a multiple of
// 16) with `byte`, in 16-byte stores: the compiler's own fill of a record
// this size is a string instruction that steps 8 bytes at a time.
template <size_t kBytes>
inline void FillRecord(void* record, unsigned char byte) {
  static_assert(kBytes % 16 == 0);
#if defined(__SSE2__)
  const __m128i v = _mm_set1_epi8(static_cast<char>(byte));
  auto* q = static_cast<__m128i*>(record);
#pragma GCC unroll 64
  for (size_t i = 0; i < kBytes / 16; ++i) _mm_store_si128(q + i, v);
#else
  std::memset(record, byte, kBytes);
#endif
}

class RecordSpares {
 public:
  static constexpr unsigned char kFreedByte = 0xDB;
  // Frees after a record's own before it is handed out again.
  static constexpr size_t kHoldBack = 256;
  static constexpr size_t kNotRecord = ~size_t{0};

  // Records of `stride` bytes (a power of two, at least 16: the pool's
  // MEMORY_ALLOCATION_ALIGNMENT on x64), at most `capacity` live or kept.
  // The range is reserved at the first Take.
  constexpr RecordSpares(size_t stride, size_t capacity)
      : shift_(Log2(stride)),
        capacity_(capacity),
        bytes_(capacity << Log2(stride)),
        strideMask_(stride - 1) {}
  // The ranges stay mapped until the process ends: a record freed by a
  // static destructor after this one must still find its range.
  ~RecordSpares() = default;
  RecordSpares(const RecordSpares&) = delete;
  RecordSpares& operator=(const RecordSpares&) = delete;

  // A record for `holder` (and `owner`, kept beside it), not zeroed: the
  // oldest kept one when enough wait behind it, else a new one, else the
  // oldest kept one; nullptr when the range is full or cannot be reserved.
  // Its first `size` bytes are the caller's; the sanitizer catches a touch
  // of the rest of the stride.
  void* Take(void* holder, void* owner, size_t size) {
    uint32_t i;
    if (kept_ > kHoldBack || (carved_ == capacity_ && kept_ > 0)) {
      i = head_;
      head_ = tags_[i].next;
      --kept_;
    } else if (carved_ < capacity_ && Reserve()) {
      i = static_cast<uint32_t>(carved_++);
    } else {
      return nullptr;
    }
    Tag& t = tags_[i];
    std::atomic_ref<void*>(t.owner).store(owner, std::memory_order_relaxed);
    std::atomic_ref<void*>(t.holder).store(holder, std::memory_order_release);
    void* record = Record(i);
    TAV_POISON(record, Stride());
    TAV_UNPOISON(record, size);
    return record;
  }

  // Keeps record `i`, which its owner has filled with the freed pattern: it
  // is no longer live.
  void Put(size_t i) {
    Tag& t = tags_[i];
    std::atomic_ref<void*>(t.holder).store(nullptr, std::memory_order_release);
    TAV_POISON(Record(i), Stride());
    t.next = 0;
    if (kept_ == 0) {
      head_ = static_cast<uint32_t>(i);
    } else {
      tags_[tail_].next = static_cast<uint32_t>(i);
    }
    tail_ = static_cast<uint32_t>(i);
    ++kept_;
  }

  // The index of the record that starts at p, or kNotRecord; any address,
  // no lock.
  size_t IndexOf(const void* p) const {
    const uintptr_t base = base_.load(std::memory_order_acquire);
    const uintptr_t offset = reinterpret_cast<uintptr_t>(p) - base;
    if (offset >= bytes_ || (offset & strideMask_) != 0 || base == 0) {
      return kNotRecord;
    }
    return offset >> shift_;
  }
  // Record i's holder, nullptr when it is not live; no lock. Its owner is
  // read after it, and was set before it.
  void* Holder(size_t i) const {
    return std::atomic_ref<void*>(tags_[i].holder)
        .load(std::memory_order_acquire);
  }
  void* Owner(size_t i) const {
    return std::atomic_ref<void*>(tags_[i].owner)
        .load(std::memory_order_relaxed);
  }
  void* Record(size_t i) const {
    return reinterpret_cast<void*>(base_.load(std::memory_order_relaxed) +
                                   (i << shift_));
  }

  // Visits every live record as fn(record, holder, owner).
  template <typename Fn>
  void ForEachLive(Fn&& fn) const {
    for (size_t i = 0; i < carved_; ++i) {
      if (void* h = Holder(i)) fn(Record(i), h, Owner(i));
    }
  }

  // Every record back to unused and nothing kept; the pages go back to the
  // system (and read as zero again).
  void Clear() {
    if (carved_ != 0) {
      TAV_UNPOISON(Record(0), carved_ << shift_);
      madvise(Record(0), carved_ << shift_, MADV_DONTNEED);
      madvise(tags_, carved_ * sizeof(Tag), MADV_DONTNEED);
    }
    carved_ = 0;
    kept_ = 0;
    head_ = tail_ = 0;
  }

  size_t size() const { return kept_; }  // records kept
  size_t Stride() const { return size_t{1} << shift_; }

 private:
  struct Tag {
    void* holder;  // nullptr while the record is not live
    void* owner;
    uint32_t next;  // the next kept record, oldest first
  };

  static constexpr unsigned Log2(size_t v) {
    unsigned s = 0;
    while ((size_t{1} << s) < v) ++s;
    return s;
  }

  bool Reserve() {
    if (base_.load(std::memory_order_relaxed) != 0) return true;
    const int prot = PROT_READ | PROT_WRITE;
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    void* tags = mmap(nullptr, capacity_ * sizeof(Tag), prot, flags, -1, 0);
    if (tags == MAP_FAILED) return false;
    void* records = mmap(nullptr, bytes_, prot, flags, -1, 0);
    if (records == MAP_FAILED) {
      munmap(tags, capacity_ * sizeof(Tag));
      return false;
    }
    tags_ = static_cast<Tag*>(tags);
    base_.store(reinterpret_cast<uintptr_t>(records),
                std::memory_order_release);
    return true;
  }

  unsigned shift_;
  size_t capacity_;
  size_t bytes_;  // of the range
  size_t strideMask_;
  std::atomic<uintptr_t> base_{0};
  Tag* tags_ = nullptr;
  size_t carved_ = 0;  // records [0, carved_) have been handed out
  size_t kept_ = 0;
  uint32_t head_ = 0;  // the oldest kept record
  uint32_t tail_ = 0;  // the newest
};

}  // namespace tavmodel
