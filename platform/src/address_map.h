// A map keyed by non-null addresses in one flat table (open addressing,
// linear probing, deletion by backward shift): no allocation per entry and
// a lookup in a probe or two, for the tables the model consults on every
// call (live blocks, live adapters).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace tavmodel::detail {

template <typename V>
class AddressMap {
 public:
  V* Find(const void* key) {
    if (slots_.empty()) return nullptr;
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
    if ((size_ + 1) * 2 > slots_.size()) Grow();
    size_t i = Home(key);
    for (; slots_[i].key != nullptr; i = Next(i)) {
      if (slots_[i].key == key) {
        slots_[i].value = value;
        return;
      }
    }
    slots_[i] = Slot{key, value};
    ++size_;
  }

  // False when the key was not there.
  bool Erase(const void* key) {
    if (slots_.empty()) return false;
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
    return true;
  }

  void Clear() {
    slots_.clear();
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
    return static_cast<size_t>(v >> 20) & (slots_.size() - 1);
  }
  size_t Next(size_t i) const { return (i + 1) & (slots_.size() - 1); }

  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    slots_.assign(old.empty() ? 64 : old.size() * 2, Slot{});
    size_ = 0;
    for (const Slot& s : old) {
      if (s.key != nullptr) Put(s.key, s.value);
    }
  }

  std::vector<Slot> slots_;  // a power of two, at most half full
  size_t size_ = 0;
};

}  // namespace tavmodel::detail

namespace tavmodel::detail {

// The bases of the live blocks in address order, for finding the block that
// contains an address. Kept lazily so that an allocation or a free costs an
// append: new bases wait in a short unsorted list, freed ones stay until
// the next merge, and a lookup asks the exact table whether a base is still
// live. Blocks never overlap, so the greatest live base at or below an
// address is the only one whose block can contain it.
template <typename Info>
class OrderedBases {
 public:
  void Added(const void* base, const AddressMap<Info>& live) {
    recent_.push_back(base);
    if (recent_.size() > kMostPending) {
      // Most blocks are short-lived: drop the freed ones first, and order
      // the rest only when many are still live.
      std::erase_if(recent_,
                    [&](const void* b) { return live.Find(b) == nullptr; });
      if (recent_.size() > kMostPending / 2) Merge(live);
    }
  }
  // Freed bases stay where they are until a lookup merges.
  void Removed() { ++removed_; }
  void Clear() {
    sorted_.clear();
    recent_.clear();
    removed_ = 0;
  }

  // The live block containing p; contains(info, p) says whether it does.
  template <typename Contains>
  const Info* Find(const void* p, const AddressMap<Info>& live,
                   Contains&& contains) {
    // Merged when asked, so that the common case (nobody asks) costs
    // nothing more than the appends.
    if (recent_.size() + removed_ > kScanned) Merge(live);
    const auto* q = static_cast<const unsigned char*>(p);
    for (const void* b : recent_) {
      if (static_cast<const unsigned char*>(b) > q) continue;
      if (const Info* info = live.Find(b); info && contains(*info, p)) {
        return info;
      }
    }
    size_t i = UpperBound(q);
    while (i > 0) {
      const Info* info = live.Find(sorted_[--i]);
      if (info == nullptr) continue;  // freed since the merge
      return contains(*info, p) ? info : nullptr;
    }
    return nullptr;
  }

 private:
  static constexpr size_t kScanned = 64;           // pending a lookup takes
  static constexpr size_t kMostPending = 1 << 16;  // pending ever kept

  size_t UpperBound(const unsigned char* q) const {
    size_t lo = 0, hi = sorted_.size();
    while (lo < hi) {
      const size_t mid = (lo + hi) / 2;
      if (static_cast<const unsigned char*>(sorted_[mid]) <= q) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  void Merge(const AddressMap<Info>& live) {
    std::sort(recent_.begin(), recent_.end(), Less);
    std::vector<const void*> out;
    out.reserve(sorted_.size() + recent_.size());
    auto keep = [&](const void* b) {
      if (live.Find(b) != nullptr && (out.empty() || out.back() != b)) {
        out.push_back(b);
      }
    };
    size_t i = 0, j = 0;
    while (i < sorted_.size() || j < recent_.size()) {
      if (j == recent_.size() ||
          (i < sorted_.size() && Less(sorted_[i], recent_[j]))) {
        keep(sorted_[i++]);
      } else {
        keep(recent_[j++]);
      }
    }
    sorted_.swap(out);
    recent_.clear();
    removed_ = 0;
  }

  static bool Less(const void* a, const void* b) {
    return std::less<const void*>()(a, b);
  }

  std::vector<const void*> sorted_;
  std::vector<const void*> recent_;
  size_t removed_ = 0;  // frees since the merge
};

}  // namespace tavmodel::detail
