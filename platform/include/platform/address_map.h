// A map and a set keyed by non-null addresses in one flat table (open
// addressing, linear probing, deletion by backward shift; the null address
// marks an empty slot, so it is never a member: found nowhere, erased from
// nowhere, refused as a key): no allocation
// per entry and a lookup in a probe or two, for the tables the model
// consults on every call (live blocks, live adapters, the lower driver's
// transmit buffers out in writes and its posted reads).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tavmodel {

template <typename V>
class AddressMap {
 public:
  V* Find(const void* key) {
    if (size_ == 0 || key == nullptr) return nullptr;
    for (size_t i = Home(key);; i = Next(i)) {
      if (slots_[i].key == key) return &slots_[i].value;
      if (slots_[i].key == nullptr) return nullptr;
    }
  }
  const V* Find(const void* key) const {
    return const_cast<AddressMap*>(this)->Find(key);
  }

  // Inserts or replaces.
  void Put(const void* key, const V& value) {
    if (key == nullptr) return;
    Slot& s = SlotFor(key);
    if (s.key == nullptr) ++size_;
    s = Slot{key, value};
  }

  // Inserts unless the key is there already; false when it was.
  bool Insert(const void* key, const V& value) {
    if (key == nullptr) return false;
    Slot& s = SlotFor(key);
    if (s.key != nullptr) return false;
    s = Slot{key, value};
    ++size_;
    return true;
  }

  // False when the key was not there.
  bool Erase(const void* key) {
    if (size_ == 0 || key == nullptr) return false;
    size_t i = Home(key);
    for (; slots_[i].key != key; i = Next(i)) {
      if (slots_[i].key == nullptr) return false;
    }
    // Pull later members of the run back over the hole, so that every
    // member stays reachable from its home slot without tombstones.
    for (size_t j = Next(i);; j = Next(j)) {
      if (slots_[j].key == nullptr) break;
      const size_t h = Home(slots_[j].key);
      const bool homeBetween = i <= j ? (h > i && h <= j) : (h > i || h <= j);
      if (!homeBetween) {
        slots_[i] = std::move(slots_[j]);
        i = j;
      }
    }
    slots_[i] = Slot{};
    --size_;
    // A table left sparse by a burst of blocks is made small again, so
    // that the next lookups stay in the cache: it halves at one eighth
    // full (to a quarter) and doubles at one half, so each resize follows
    // a number of calls in proportion to its size.
    if (mask_ + 1 > kFewestSlots && size_ * 8 < mask_ + 1) {
      Rehash((mask_ + 1) / 2);
    }
    return true;
  }

  void Clear() {
    slots_.clear();
    mask_ = 0;
    size_ = 0;
  }
  size_t size() const { return size_; }

  // Visits every entry as fn(key, value), in no particular order.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (const Slot& s : slots_) {
      if (s.key != nullptr) fn(s.key, s.value);
    }
  }

 private:
  struct Slot {
    const void* key = nullptr;
    V value{};
  };

  size_t Home(const void* key) const {
    auto v = reinterpret_cast<uintptr_t>(key);
    v ^= v >> 17;
    v *= 0x9E3779B97F4A7C15ull;
    return static_cast<size_t>(v >> 20) & mask_;
  }
  size_t Next(size_t i) const { return (i + 1) & mask_; }

  static constexpr size_t kFewestSlots = 64;

  // The key's slot, or the empty slot where it would go (room made first).
  Slot& SlotFor(const void* key) {
    if (slots_.empty()) {
      Rehash(kFewestSlots);
    } else if ((size_ + 1) * 2 > mask_ + 1) {
      Rehash((mask_ + 1) * 2);
    }
    size_t i = Home(key);
    while (slots_[i].key != nullptr && slots_[i].key != key) i = Next(i);
    return slots_[i];
  }

  void Rehash(size_t slots) {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(slots, Slot{});
    mask_ = slots - 1;
    for (Slot& s : old) {
      if (s.key == nullptr) continue;
      size_t i = Home(s.key);
      while (slots_[i].key != nullptr) i = Next(i);
      slots_[i] = std::move(s);
    }
  }

  std::vector<Slot> slots_;  // a power of two, at most half full
  // slots_.size() - 1, kept: the size of a vector of these slots is a
  // division, and every probe needs it.
  size_t mask_ = 0;
  size_t size_ = 0;
};

// The set form: which addresses are members.
class AddressSet {
 public:
  bool Contains(const void* p) const { return members_.Find(p) != nullptr; }
  // False when p was in the set already.
  bool Insert(const void* p) { return members_.Insert(p, true); }
  // False when p was not in the set.
  bool Erase(const void* p) { return members_.Erase(p); }
  size_t size() const { return members_.size(); }

 private:
  AddressMap<bool> members_;
};

}  // namespace tavmodel
