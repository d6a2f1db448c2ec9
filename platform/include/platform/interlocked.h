// The kernel's interlocked operations, volatile accessors and barriers, under
// their kernel names and signatures. On Windows these are compiler
// intrinsics; here they are the compiler's atomic builtins, which compile to
// the same locked instructions on x64 and import nothing.
//
// Interlocked* are full barriers. *NoFence reads and writes are single,
// untorn accesses with no ordering; *Acquire reads and *Release writes order
// the accesses after (before) them.
#pragma once

#include "platform/ntdef.h"

#ifdef __cplusplus
extern "C" {
#endif

FORCEINLINE LONG InterlockedIncrement(LONG volatile* Addend) {
  return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedDecrement(LONG volatile* Addend) {
  return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}
// Returns the value before the addition.
FORCEINLINE LONG InterlockedExchangeAdd(LONG volatile* Addend, LONG Value) {
  return __atomic_fetch_add(Addend, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE LONG InterlockedExchange(LONG volatile* Target, LONG Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
// Returns the value found; the exchange happened when it equals Comparand.
FORCEINLINE LONG InterlockedCompareExchange(LONG volatile* Destination,
                                            LONG Exchange, LONG Comparand) {
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false,
                              __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comparand;
}
FORCEINLINE PVOID InterlockedExchangePointer(PVOID volatile* Target,
                                             PVOID Value) {
  return __atomic_exchange_n(Target, Value, __ATOMIC_SEQ_CST);
}
FORCEINLINE PVOID InterlockedCompareExchangePointer(PVOID volatile* Destination,
                                                    PVOID Exchange,
                                                    PVOID Comparand) {
  __atomic_compare_exchange_n(Destination, &Comparand, Exchange, false,
                              __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return Comparand;
}

FORCEINLINE LONG ReadNoFence(LONG const volatile* Source) {
  return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
FORCEINLINE VOID WriteNoFence(LONG volatile* Destination, LONG Value) {
  __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
FORCEINLINE LONG ReadAcquire(LONG const volatile* Source) {
  return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
FORCEINLINE VOID WriteRelease(LONG volatile* Destination, LONG Value) {
  __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}

FORCEINLINE ULONG ReadULongNoFence(ULONG const volatile* Source) {
  return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
FORCEINLINE VOID WriteULongNoFence(ULONG volatile* Destination, ULONG Value) {
  __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
FORCEINLINE ULONG ReadULongAcquire(ULONG const volatile* Source) {
  return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
FORCEINLINE VOID WriteULongRelease(ULONG volatile* Destination, ULONG Value) {
  __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}

FORCEINLINE UCHAR ReadUCharNoFence(UCHAR const volatile* Source) {
  return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
FORCEINLINE VOID WriteUCharNoFence(UCHAR volatile* Destination, UCHAR Value) {
  __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
FORCEINLINE UCHAR ReadUCharAcquire(UCHAR const volatile* Source) {
  return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}
FORCEINLINE VOID WriteUCharRelease(UCHAR volatile* Destination, UCHAR Value) {
  __atomic_store_n(Destination, Value, __ATOMIC_RELEASE);
}

// One untorn 64-bit access; the ULONG64 type carries the 8-byte alignment
// that makes it one.
FORCEINLINE ULONG64 ReadULong64NoFence(ULONG64 const volatile* Source) {
  return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
FORCEINLINE VOID WriteULong64NoFence(ULONG64 volatile* Destination,
                                     ULONG64 Value) {
  __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}

FORCEINLINE PVOID ReadPointerNoFence(PVOID const volatile* Source) {
  return __atomic_load_n(Source, __ATOMIC_RELAXED);
}
FORCEINLINE VOID WritePointerNoFence(PVOID volatile* Destination, PVOID Value) {
  __atomic_store_n(Destination, Value, __ATOMIC_RELAXED);
}
FORCEINLINE PVOID ReadPointerAcquire(PVOID const volatile* Source) {
  return __atomic_load_n(Source, __ATOMIC_ACQUIRE);
}

// A full processor memory barrier.
FORCEINLINE VOID KeMemoryBarrier(VOID) {
  __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
// Keeps the compiler from moving memory accesses across it; no fence.
FORCEINLINE VOID KeMemoryBarrierWithoutFence(VOID) {
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
}
// Spin-wait hint: lets the sibling hardware thread run. Also a compiler
// barrier, so a spin loop re-reads what it waits on.
FORCEINLINE VOID YieldProcessor(VOID) {
#if defined(__x86_64__) || defined(_M_X64)
  __builtin_ia32_pause();
#endif
  __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

#ifdef __cplusplus
}
#endif
