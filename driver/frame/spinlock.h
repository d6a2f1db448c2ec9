// Scoped spin lock that keeps the saved KIRQL in the field beside the lock,
// as every lock of the ADAPTER does.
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
