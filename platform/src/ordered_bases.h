// The live blocks' bases in address order, beside the exact table of
// platform/address_map.h.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "platform/address_map.h"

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
