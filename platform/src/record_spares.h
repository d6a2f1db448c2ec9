// Freed NET_BUFFER_LIST and MDL records kept for the next allocation, as
// NDIS keeps the lists of a pool: the receive path allocates and frees a
// list and an MDL per frame, and the heap round trip was most of the
// model's cost. A kept record is filled with the freed pattern as a freed
// one always was and, under the address sanitizer, poisoned, so a touch
// after its free is still caught at the touch; it is zeroed only when it is
// handed out again. The caller holds the lock that guards the spares.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#define TAV_SPARES_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TAV_SPARES_ASAN 1
#endif
#endif
#ifndef TAV_SPARES_ASAN
#define TAV_SPARES_ASAN 0
#endif
#if TAV_SPARES_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tavmodel {

class RecordSpares {
 public:
  static constexpr unsigned char kFreedByte = 0xDB;

  constexpr explicit RecordSpares(size_t keep) : keep_(keep) {}
  ~RecordSpares() { ReleaseAll(); }
  RecordSpares(const RecordSpares&) = delete;
  RecordSpares& operator=(const RecordSpares&) = delete;

  // A zeroed record of `size` bytes from the spares, else from the heap
  // (nullptr when the heap has none).
  void* Take(size_t size) {
    if (!spares_.empty() && spares_.back().size == size) {
      void* record = spares_.back().record;
      spares_.pop_back();
      Unpoison(record, size);
      std::memset(record, 0, size);
      return record;
    }
    return std::calloc(1, size);
  }

  // Fills the freed record with the freed pattern and keeps it, or gives it
  // back to the heap when enough are kept.
  void Put(void* record, size_t size) {
    std::memset(record, kFreedByte, size);
    if (spares_.size() >= keep_) {
      std::free(record);
      return;
    }
    spares_.push_back({record, size});
    Poison(record, size);
  }

  void ReleaseAll() {
    for (const Spare& s : spares_) {
      Unpoison(s.record, s.size);
      std::free(s.record);
    }
    spares_.clear();
  }

  size_t size() const { return spares_.size(); }

 private:
  struct Spare {
    void* record;
    size_t size;
  };

  static void Poison(void* p, size_t n) {
#if TAV_SPARES_ASAN
    ASAN_POISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
  }
  static void Unpoison(void* p, size_t n) {
#if TAV_SPARES_ASAN
    ASAN_UNPOISON_MEMORY_REGION(p, n);
#else
    (void)p;
    (void)n;
#endif
  }

  size_t keep_;
  std::vector<Spare> spares_;
};

}  // namespace tavmodel
