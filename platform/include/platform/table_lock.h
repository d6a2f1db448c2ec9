// The lock of the model's own tables that the data path consults on every
// call (the memory pool's blocks, the live lists and MDLs with their kept
// records, the lower driver's device state): each holder only updates a
// table or fills a record and calls out to nothing, so the uncontended path
// must be a single atomic exchange each way (a pthread mutex costs several
// times that in calls through the C library). A waiter spins briefly, then
// sleeps on the lock word (a futex through std::atomic::wait) until the
// holder, seeing the word marked contended, wakes it. Usable with
// std::lock_guard.
#pragma once

#include <atomic>

namespace tavmodel::detail {

class TableLock {
 public:
  void lock() {
    int expected = kFree;
    if (!word_.compare_exchange_strong(expected, kHeld,
                                       std::memory_order_acquire,
                                       std::memory_order_relaxed)) {
      LockContended();
    }
  }
  bool try_lock() {
    int expected = kFree;
    return word_.compare_exchange_strong(
        expected, kHeld, std::memory_order_acquire, std::memory_order_relaxed);
  }
  // Whether the holder's unlock will wake a waiter: one has spun out and
  // may be asleep on the word.
  bool WaiterMaySleep() const {
    return word_.load(std::memory_order_relaxed) == kContended;
  }
  void unlock() {
    if (word_.exchange(kFree, std::memory_order_release) == kContended) {
      word_.notify_one();
    }
  }

 private:
  static constexpr int kFree = 0;
  static constexpr int kHeld = 1;
  static constexpr int kContended = 2;  // held, and someone may sleep on it

  void LockContended() {
    for (int spin = 0; spin < 64; ++spin) {
      if (word_.load(std::memory_order_relaxed) == kFree && try_lock()) return;
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
    }
    // From here on the word says contended while held, so that the holder's
    // unlock wakes a sleeper; taking it as contended is safe when nobody
    // waits (one wake-up too many).
    while (word_.exchange(kContended, std::memory_order_acquire) != kFree) {
      word_.wait(kContended, std::memory_order_relaxed);
    }
  }

  std::atomic<int> word_{kFree};
};

}  // namespace tavmodel::detail
