// Scoped spin lock that keeps the saved KIRQL in the field beside the lock,
// as every lock of the ADAPTER does.
//
// The rules every lock of the driver keeps: it is held only around the
// fields it guards, never together with another, and never across a call
// into NDIS or into another part of the driver; the one lower-driver call
// made under a lock is the read engine's interlocked increment of
// buffersPending.
//
// One exception: TAVOMP_DecrementDriverLock signals DriverLockEvent with
// NdisSetEvent while it holds the adapter's Lock. Halt frees the adapter as
// soon as it reads the count at 0 under that Lock, so the signal has to come
// before the Lock is let go. It is safe there: NdisSetEvent may be called at
// DISPATCH_LEVEL, never waits, and calls nothing in the driver, so it can
// neither take a second lock nor re-enter the holder of this one.
#pragma once

#include "platform/kernel.h"

class TavoLockGuard {
 public:
  TavoLockGuard(PKSPIN_LOCK Lock, PKIRQL SavedIrql)
      : Lock_(Lock), SavedIrql_(SavedIrql) {
    *SavedIrql_ = KeAcquireSpinLockRaiseToDpc(Lock_);
  }
  ~TavoLockGuard() { KeReleaseSpinLock(Lock_, *SavedIrql_); }
  TavoLockGuard(const TavoLockGuard&) = delete;
  TavoLockGuard& operator=(const TavoLockGuard&) = delete;

 private:
  PKSPIN_LOCK Lock_;
  PKIRQL SavedIrql_;
};

// TAVO_LOCKED(adapter, Lock) { ... } holds adapter->Lock with
// adapter->LockIrql.
#define TAVO_ADAPTER_LOCK(a) \
  TavoLockGuard tavoAdapterLock_(&(a)->Lock, &(a)->LockIrql)
