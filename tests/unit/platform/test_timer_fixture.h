// Shared fixture of the timer tests: an adapter to own timers and a log of
// every expiry (which timer, when, at what IRQL, on which thread).
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/model.h"

namespace tavtest {

struct Expiry {
  std::string name;
  uint64_t at100ns;
  KIRQL irql;
  std::thread::id thread;
};

class TimerTest : public ::testing::Test {
 protected:
  // What one timer's callback gets as its context. `onFire` runs inside the
  // callback, after the expiry is logged.
  struct Probe {
    TimerTest* test = nullptr;
    std::string name;
    NDIS_HANDLE timer = nullptr;
    std::function<void(Probe&)> onFire;
  };

  void TearDown() override {
    for (Probe* p : probes_) {
      if (p->timer != nullptr) {
        NdisCancelTimerObject(p->timer);
        NdisFreeTimerObject(p->timer);
      }
      delete p;
    }
    probes_.clear();
    EXPECT_EQ(adapter_.timers.load(), 0);
    EXPECT_EQ(adapter_.armedTimers.load(), 0);
  }

  static NDIS_TIMER_CHARACTERISTICS Characteristics(PVOID context) {
    NDIS_TIMER_CHARACTERISTICS c{};
    c.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
    c.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
    c.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
    c.AllocationTag = 0x69646e54;  // "Tndi"
    c.TimerFunction = &TimerTest::OnTimer;
    c.FunctionContext = context;
    return c;
  }

  Probe& NewTimer(const std::string& name) {
    auto* p = new Probe;
    p->test = this;
    p->name = name;
    NDIS_TIMER_CHARACTERISTICS c = Characteristics(p);
    EXPECT_EQ(NdisAllocateTimerObject(adapter_.Handle(), &c, &p->timer),
              NDIS_STATUS_SUCCESS);
    probes_.push_back(p);
    return *p;
  }

  // Frees the timer now; TearDown leaves it alone.
  void Free(Probe& p) {
    NdisFreeTimerObject(p.timer);
    p.timer = nullptr;
  }

  static LARGE_INTEGER RelativeMs(int64_t ms) {
    LARGE_INTEGER d;
    d.QuadPart = -ms * 10000;
    return d;
  }

  std::vector<Expiry> Log() {
    std::lock_guard<std::mutex> lk(mu_);
    return log_;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> names;
    for (const Expiry& e : Log()) names.push_back(e.name);
    return names;
  }
  // Expiry times in ms since the test's start.
  std::vector<uint64_t> TimesMs() {
    std::vector<uint64_t> times;
    for (const Expiry& e : Log()) times.push_back((e.at100ns - start_) / 10000);
    return times;
  }

  static VOID OnTimer(PVOID s1, PVOID context, PVOID s2, PVOID s3) {
    EXPECT_EQ(s1, nullptr);
    EXPECT_EQ(s2, nullptr);
    EXPECT_EQ(s3, nullptr);
    auto* p = static_cast<Probe*>(context);
    {
      std::lock_guard<std::mutex> lk(p->test->mu_);
      p->test->log_.push_back(Expiry{p->name, tavmodel::Now100ns(),
                                     KeGetCurrentIrql(),
                                     std::this_thread::get_id()});
    }
    if (p->onFire) p->onFire(*p);
  }

  tavmodel::Adapter adapter_;
  uint64_t start_ = tavmodel::Now100ns();
  std::vector<Probe*> probes_;
  std::mutex mu_;
  std::vector<Expiry> log_;
};

}  // namespace tavtest
