// A list that keeps its first N entries in itself and only a longer one on
// the heap: a write's datagrams and NTBs, built per call on the writer's
// stack, cost no allocation and no thread-local storage in the common case
// of a few records a write. For trivially copyable entries.
#pragma once

#include <cstddef>
#include <new>
#include <span>
#include <type_traits>
#include <vector>

namespace velkcr {

template <typename T, size_t N>
class InlineList {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  InlineList() = default;
  InlineList(const InlineList&) = delete;
  InlineList& operator=(const InlineList&) = delete;

  void push_back(const T& v) {
    if (size_ == N && data_ == Inline()) {
      heap_.assign(Inline(), Inline() + N);
      heap_.push_back(v);
      data_ = heap_.data();
    } else if (data_ != Inline()) {
      heap_.push_back(v);
      data_ = heap_.data();
    } else {
      new (Inline() + size_) T(v);
    }
    ++size_;
  }
  void clear() {
    size_ = 0;
    data_ = Inline();
    heap_.clear();
  }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const T& operator[](size_t i) const { return data_[i]; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  std::span<const T> span() const { return {data_, size_}; }

 private:
  T* Inline() { return reinterpret_cast<T*>(storage_); }

  // Left uninitialised: an entry is written before it is read.
  alignas(T) unsigned char storage_[N * sizeof(T)];
  std::vector<T> heap_;  // all entries, once there are more than N
  T* data_ = Inline();
  size_t size_ = 0;
};

}  // namespace velkcr
