// Freed NET_BUFFER_LIST and MDL records kept for the next allocation, as
// NDIS keeps the lists of a pool: the receive path allocates and frees a
// list and an MDL per frame, and the heap round trip was most of the
// model's cost. A kept record is filled with the freed pattern as a freed
// one always was and, under the address sanitizer, poisoned, so a touch
// after its free is still caught at the touch. Records are handed out
// again oldest first and only once kHoldBack later ones wait behind them,
// so a stale pointer keeps meeting a freed record for a while, as the
// sanitizer's quarantine made it meet a freed block; a record is zeroed
// when it is handed out. The caller holds the lock that guards the spares.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/sanitizer.h"

namespace tavmodel {

class RecordSpares {
 public:
  static constexpr unsigned char kFreedByte = 0xDB;
  // Frees after a record's own before it is handed out again.
  static constexpr size_t kHoldBack = 256;
  // MEMORY_ALLOCATION_ALIGNMENT on x64.
  static constexpr size_t kAlignment = 16;

  // Keeps at most `keep` records (a power of two above kHoldBack).
  constexpr explicit RecordSpares(size_t keep) : keep_(keep) {}
  ~RecordSpares() { ReleaseAll(); }
  RecordSpares(const RecordSpares&) = delete;
  RecordSpares& operator=(const RecordSpares&) = delete;

  // A zeroed record of `size` bytes: the oldest kept one when enough wait
  // behind it and it has that size, else one from the heap (nullptr when
  // the heap has none).
  void* Take(size_t size) {
    if (count_ > kHoldBack && ring_[head_].size == size) {
      void* record = ring_[head_].record;
      head_ = (head_ + 1) & (keep_ - 1);
      --count_;
      Unpoison(record, size);
      std::memset(record, 0, size);
      return record;
    }
    // Aligned as the pool aligns every allocation; NBLs need all of it.
    const size_t rounded = (size + kAlignment - 1) & ~(kAlignment - 1);
    void* record = std::aligned_alloc(kAlignment, rounded);
    if (record != nullptr) std::memset(record, 0, size);
    return record;
  }

  // Fills the freed record with the freed pattern and keeps it, or gives it
  // back to the heap when enough are kept.
  void Put(void* record, size_t size) {
    std::memset(record, kFreedByte, size);
    if (count_ == keep_) {
      std::free(record);
      return;
    }
    if (ring_.empty()) ring_.resize(keep_);
    ring_[(head_ + count_) & (keep_ - 1)] = {record, size};
    ++count_;
    Poison(record, size);
  }

  void ReleaseAll() {
    for (; count_ > 0; --count_) {
      const Spare& s = ring_[head_];
      Unpoison(s.record, s.size);
      std::free(s.record);
      head_ = (head_ + 1) & (keep_ - 1);
    }
    head_ = 0;
  }

  size_t size() const { return count_; }

 private:
  struct Spare {
    void* record = nullptr;
    size_t size = 0;
  };

  static void Poison(void* p, size_t n) { TAV_POISON(p, n); }
  static void Unpoison(void* p, size_t n) { TAV_UNPOISON(p, n); }

  size_t keep_;
  std::vector<Spare> ring_;  // keep_ slots once the first record is kept
  size_t head_ = 0;          // the oldest kept record
  size_t count_ = 0;
};

}  // namespace tavmodel
