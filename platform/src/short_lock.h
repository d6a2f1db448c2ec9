// The lock of the model's own tables that every data-path call consults
// (live lists and MDLs with their kept records): each holder only looks up,
// inserts or erases an entry and fills a record, and calls out to nothing,
// so a waiter yields its core until the holder is done. Uncontended it
// costs an exchange and a store, where a mutex's pair is about fifty
// instructions, taken several times per received frame. Usable with
// std::lock_guard.
#pragma once

#include <atomic>
#include <thread>

namespace tavmodel {

class ShortLock {
 public:
  void lock() {
    while (held_.exchange(true, std::memory_order_acquire)) {
      while (held_.load(std::memory_order_relaxed)) std::this_thread::yield();
    }
  }
  void unlock() { held_.store(false, std::memory_order_release); }

 private:
  std::atomic<bool> held_{false};
};

}  // namespace tavmodel
