// The calling thread's IRQL and spin-lock bookkeeping in one thread-local
// record: the lock services, on every acquire and release, reach all of it
// with a single thread-local access and no call.
#pragma once

#include "platform/kernel.h"

namespace tavmodel::detail {

struct ThreadState {
  KIRQL irql = PASSIVE_LEVEL;
  int held = 0;         // driver spin locks held
  ULONG_PTR token = 0;  // this thread's lock-word value; 0 until its first lock
};

// Defined in irql.cpp. constinit lets every user reach it directly, without
// the wrapper call a dynamically initialised thread_local needs.
extern constinit thread_local ThreadState t_thread;

}  // namespace tavmodel::detail
