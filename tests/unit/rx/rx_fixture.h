// A ready adapter with its RxPend timer object, for the receive path. Reads
// still posted at the end are cancelled, replies completed and the timer
// stopped and freed before the pools go away.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "driver/frame/spinlock.h"
#include "driver/notify/notify.h"
#include "driver/rx/rx.h"
#include "driver/tx/tx.h"
#include "platform/model.h"
#include "tests/support/driver_fixture.h"

namespace tavtest {

using Bytes = std::vector<uint8_t>;

class RxTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    NDIS_TIMER_CHARACTERISTICS chars{};
    chars.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    chars.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
    chars.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
    chars.AllocationTag = TAVOMP_MEMORY_TAG;
    chars.TimerFunction = TAVOMP_Receive_RxPendTimer;
    chars.FunctionContext = adapter;
    ASSERT_EQ(
        NdisAllocateTimerObject(ndis.Handle(), &chars, &adapter->RxPendTimer),
        NDIS_STATUS_SUCCESS);
    adapter->RxPendTimerAllocated = 1;
  }

  void TearDown() override {
    // As teardown does: stopped, and its function flushed out before the
    // free. On the real clock an expiry that decided to re-arm before the
    // stop has armed it again by the time the flush returns; the next stop
    // cancels that one.
    for (bool running = true; running;) {
      TAVOMP_Receive_StopTimer(adapter);
      KeFlushQueuedDpcs();
      TavoLockGuard guard(&adapter->Lock, &adapter->LockIrql);
      running = adapter->bRxTimerRunning != 0;
    }
    adapter->isPausing = 0;
    adapter->inPause = 0;
    while (lower.CompleteNextRead({}, STATUS_CANCELLED)) {
    }
    lower.CompleteAllWrites();
    Pass();
    NdisFreeTimerObject(adapter->RxPendTimer);
    DriverFixture::TearDown();
  }

  // Completes the oldest posted read with these frames.
  void Receive(const std::vector<Bytes>& frames,
               NTSTATUS status = STATUS_SUCCESS) {
    ASSERT_TRUE(lower.CompleteNextRead(frames, status));
  }

  static Bytes Frame(size_t size, uint8_t seed = 1) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + i);
    return b;
  }

  // The line a log message makes: the prefix and the message.
  static std::string Line(const std::string& message) {
    return "TAVONDIS: " + message;
  }
  static std::string Ptr(const void* p) {
    char b[32];
    std::snprintf(
        b, sizeof b, "%016llX",
        static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return b;
  }
};

}  // namespace tavtest
