// The calling thread's IRQL and spin-lock bookkeeping in one thread-local
// record: the lock services, on every acquire and release, reach all of it
// with a single thread-local access and no call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "platform/kernel.h"

namespace tavmodel::detail {

// struct ThreadState and t_thread are declared with the IRQL register
// (platform/kernel.h).

// The first three fields read as one word, irql | noToken << 8 | held << 16:
// at most DISPATCH_LEVEL exactly when the thread, at an IRQL a spin lock may
// be taken from, holds none and has its token. The acquire's short path
// tests that with one compare and sets irql and held with one store.
static_assert(offsetof(ThreadState, irql) == 0);
static_assert(offsetof(ThreadState, noToken) == 1);
static_assert(offsetof(ThreadState, held) == 2);
inline uint32_t LockGate(const ThreadState& t) {
  uint32_t w;
  std::memcpy(&w, static_cast<const void*>(&t), sizeof(w));
  return w;
}
inline void SetLockGate(ThreadState& t, uint32_t w) {
  std::memcpy(static_cast<void*>(&t), &w, sizeof(w));
}
constexpr uint32_t kGateOneHeld = uint32_t{1} << 16;

}  // namespace tavmodel::detail
