// The hint a spinning waiter gives the processor between two looks at a
// word another thread will change (the pause instruction), so that the spin
// costs its sibling thread and the memory system as little as it can.
#pragma once

namespace tavmodel::detail {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace tavmodel::detail
