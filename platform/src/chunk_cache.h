// The pool's own store of raw chunks that have left the quarantine, so that
// the next block of a similar size reuses one instead of going back to the
// heap (whose allocator, under the address sanitizer, records a stack and
// runs its own quarantine for every call). Chunks are kept by size class,
// most recently returned first, up to a bound in bytes; large chunks go
// back to the heap. Not locked: its owner's lock covers it.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdlib>
#include <vector>

namespace tavmodel::detail {

class ChunkCache {
 public:
  // The size a chunk for `need` bytes is given: its class's size, or `need`
  // itself when chunks that large are not kept.
  static size_t Capacity(size_t need) {
    const size_t c = ClassOf(need);
    return c < kClasses ? ClassSize(c) : need;
  }

  // Class c > 0 holds sizes in (ClassSize(c - 1), ClassSize(c)].
  static constexpr size_t ClassOf(size_t need) {
    if (need <= kSmallest) return 0;
    const unsigned top = std::bit_width(need - 1) - 1;  // 2^top < need
    // A step is 2^top / kSteps: a shift, as kSteps is a power of two no
    // larger than kSmallest (so 2^top, at least kSmallest, is a multiple).
    static_assert(std::has_single_bit(kSteps) && kSmallest >= kSteps);
    const unsigned stepShift = top - std::bit_width(kSteps - 1);
    const size_t within = (need - 1 - (size_t{1} << top)) >> stepShift;
    return (top + 1 - std::bit_width(kSmallest)) * kSteps + within + 1;
  }
  static constexpr size_t ComputeClassSize(size_t c) {
    if (c == 0) return kSmallest;
    const unsigned top = (c - 1) / kSteps + std::bit_width(kSmallest) - 1;
    const size_t step = (size_t{1} << top) / kSteps;
    return (size_t{1} << top) + ((c - 1) % kSteps + 1) * step;
  }
  // Looked up on every allocation and free: a table, not the arithmetic.
  static size_t ClassSize(size_t c) {
    static constexpr auto kSizes = [] {
      std::array<size_t, kClasses> sizes{};
      for (size_t k = 0; k < kClasses; ++k) sizes[k] = ComputeClassSize(k);
      return sizes;
    }();
    return kSizes[c];
  }

  // A kept chunk of Capacity(need) bytes, or nullptr.
  void* Take(size_t need) {
    const size_t c = ClassOf(need);
    if (c >= kClasses || free_[c].empty()) return nullptr;
    void* chunk = free_[c].back();
    free_[c].pop_back();
    bytes_ -= ClassSize(c);
    return chunk;
  }

  // Keeps a chunk of Capacity(need) bytes, or hands it to
  // release(chunk, capacity) for the heap when chunks that large are not
  // kept. When the store is full, the class holding the most bytes gives
  // chunks back first: sizes that stopped coming must not crowd out the
  // ones in use.
  template <typename Fn>
  void Keep(void* chunk, size_t need, Fn&& release) {
    const size_t c = ClassOf(need);
    if (c >= kClasses) {
      release(chunk, need);
      return;
    }
    if (bytes_ + ClassSize(c) > kMostBytes) [[unlikely]]
      MakeRoom(c, release);
    free_[c].push_back(chunk);
    bytes_ += ClassSize(c);
  }

  // Visits every kept chunk as fn(chunk, capacity).
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (size_t c = 0; c < kClasses; ++c) {
      for (void* chunk : free_[c]) fn(chunk, ClassSize(c));
    }
  }

  // Hands every kept chunk to release(chunk, capacity) and forgets it.
  template <typename Fn>
  void Drain(Fn&& release) {
    ForEach(release);
    for (auto& list : free_) list.clear();
    bytes_ = 0;
  }

 private:
  // Gives chunks back until one of class c fits. Out of line: a full store
  // is rare, and the common Keep then saves no registers.
  template <typename Fn>
  [[gnu::noinline]] void MakeRoom(size_t c, Fn& release) {
    while (bytes_ + ClassSize(c) > kMostBytes) {
      size_t fullest = c;
      for (size_t k = 0; k < kClasses; ++k) {
        if (free_[k].size() * ClassSize(k) >
            free_[fullest].size() * ClassSize(fullest)) {
          fullest = k;
        }
      }
      if (free_[fullest].empty()) break;  // nothing to give back
      release(free_[fullest].back(), ClassSize(fullest));
      free_[fullest].pop_back();
      bytes_ -= ClassSize(fullest);
    }
  }

  // Four classes per power of two from 64 bytes to 1 MiB: a chunk wastes
  // at most a quarter of its size.
  static constexpr size_t kSmallest = 64;
  static constexpr unsigned kSteps = 4;
  static constexpr size_t kLargest = size_t{1} << 20;
  static constexpr size_t kMostBytes = size_t{64} << 20;
  static constexpr size_t kClasses =
      (std::bit_width(kLargest) - std::bit_width(kSmallest)) * kSteps + 1;

  std::vector<void*> free_[kClasses];
  size_t bytes_ = 0;
};

}  // namespace tavmodel::detail
