// A set of non-null pointers in one flat table (open addressing, linear
// probing, deletion by backward shift): no allocation per element, so the
// device can mark each transmit buffer out and back on every write.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace velkcr {

class PointerSet {
 public:
  bool Contains(const void* p) const {
    if (slots_.empty()) return false;
    for (size_t i = Home(p);; i = Next(i)) {
      if (slots_[i] == p) return true;
      if (slots_[i] == nullptr) return false;
    }
  }

  // False when p was in the set already.
  bool Insert(const void* p) {
    if ((size_ + 1) * 2 > slots_.size()) Grow();
    size_t i = Home(p);
    for (; slots_[i] != nullptr; i = Next(i)) {
      if (slots_[i] == p) return false;
    }
    slots_[i] = p;
    ++size_;
    return true;
  }

  // False when p was not in the set.
  bool Erase(const void* p) {
    if (slots_.empty()) return false;
    size_t i = Home(p);
    for (; slots_[i] != p; i = Next(i)) {
      if (slots_[i] == nullptr) return false;
    }
    // Pull later members of the run back over the hole, so that every
    // member stays reachable from its home slot without tombstones.
    for (size_t j = Next(i);; j = Next(j)) {
      const void* q = slots_[j];
      if (q == nullptr) break;
      const size_t h = Home(q);
      // q may fill the hole at i unless its home lies in (i, j].
      const bool homeBetween = i <= j ? (h > i && h <= j) : (h > i || h <= j);
      if (!homeBetween) {
        slots_[i] = q;
        i = j;
      }
    }
    slots_[i] = nullptr;
    --size_;
    return true;
  }

  size_t size() const { return size_; }

 private:
  size_t Home(const void* p) const {
    auto v = reinterpret_cast<uintptr_t>(p);
    v ^= v >> 17;
    v *= 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(v >> 20) & (slots_.size() - 1);
  }
  size_t Next(size_t i) const { return (i + 1) & (slots_.size() - 1); }

  void Grow() {
    std::vector<const void*> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, nullptr);
    size_ = 0;
    for (const void* p : old) {
      if (p != nullptr) Insert(p);
    }
  }

  std::vector<const void*> slots_;  // a power of two, at most half full
  size_t size_ = 0;
};

}  // namespace velkcr
