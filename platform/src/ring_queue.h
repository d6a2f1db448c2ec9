// A first-in first-out queue in one ring that doubles when full and never
// shrinks: pushing and popping cost no allocation once it has grown to its
// working size (unlike std::deque, which allocates a node every few
// entries).
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace tavmodel::detail {

template <typename T>
class RingQueue {
 public:
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  T& front() { return slots_[head_]; }

  void push_back(T value) {
    if (count_ == capacity_) Grow();
    slots_[(head_ + count_) & (capacity_ - 1)] = std::move(value);
    ++count_;
  }
  void pop_front() {
    head_ = (head_ + 1) & (capacity_ - 1);
    --count_;
  }
  void clear() {
    head_ = 0;
    count_ = 0;
  }

  // Visits the entries oldest first, or newest first.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (size_t i = 0; i < count_; ++i) fn(At(i));
  }
  template <typename Fn>
  void ForEachNewestFirst(Fn&& fn) const {
    for (size_t i = count_; i > 0; --i) fn(At(i - 1));
  }

 private:
  const T& At(size_t i) const { return slots_[(head_ + i) & (capacity_ - 1)]; }
  void Grow() {
    std::vector<T> bigger(capacity_ == 0 ? 64 : capacity_ * 2);
    for (size_t i = 0; i < count_; ++i)
      bigger[i] = std::move(slots_[(head_ + i) & (capacity_ - 1)]);
    slots_.swap(bigger);
    capacity_ = slots_.size();
    head_ = 0;
  }

  std::vector<T> slots_;  // a power of two
  // slots_.size(), kept: for entries of most sizes that is a division.
  size_t capacity_ = 0;
  size_t head_ = 0;
  size_t count_ = 0;
};

}  // namespace tavmodel::detail
