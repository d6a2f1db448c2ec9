// Timer objects on the real clock under load: several threads arm, re-arm
// and cancel many timers while their expiries run on the timer thread.
//
// Every arming gets its own record, passed as the function context, so each
// expiry is charged to the arming it belongs to. At the end:
// - an arming cancelled while waiting, or replaced by a re-arm while
//   waiting, never ran;
// - every other one-shot arming ran exactly once;
// - a periodic arming ran at most once after its cancel returned (the
//   expiry that may have been starting just then);
// - the adapter's timer counts are back to what is allocated and armed.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/model.h"
#include "platform/ndis.h"
#include "tests/stress/soak_support.h"

namespace {

enum : uint8_t { kLive = 0, kCancelled = 1, kReplaced = 2 };

struct Arming {
  std::atomic<uint32_t> runs{0};
  std::atomic<uint8_t> fate{kLive};
  // Periodic: runs seen when the cancel or re-arm returned.
  std::atomic<uint32_t> runsAtEnd{0};
  bool periodic = false;
  // Self-re-arming chain: the timer to re-arm, and where to note the new
  // arming.
  NDIS_HANDLE chainTimer = nullptr;
  std::atomic<Arming*>* chainCurrent = nullptr;
};

class Armings {
 public:
  explicit Armings(size_t capacity)
      : slots_(new Arming[capacity]), capacity_(capacity) {}
  // nullptr when the budget is used up.
  Arming* Next() {
    size_t i = next_.fetch_add(1);
    return i < capacity_ ? &slots_[i] : nullptr;
  }
  size_t Used() const { return std::min(next_.load(), capacity_); }
  bool Exhausted() const { return next_.load() >= capacity_; }
  Arming& operator[](size_t i) { return slots_[i]; }

 private:
  std::unique_ptr<Arming[]> slots_;
  size_t capacity_;
  std::atomic<size_t> next_{0};
};

Armings* g_armings = nullptr;

VOID OnExpiry(PVOID, PVOID context, PVOID, PVOID) {
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  auto* a = static_cast<Arming*>(context);
  a->runs.fetch_add(1);
  if (a->chainTimer != nullptr) {
    Arming* next = g_armings->Next();
    if (next == nullptr) return;
    next->chainTimer = a->chainTimer;
    next->chainCurrent = a->chainCurrent;
    a->chainCurrent->store(next);
    LARGE_INTEGER due;
    due.QuadPart = -5000;  // 0.5 ms
    // Its own one-shot timer is not waiting while this runs.
    EXPECT_FALSE(NdisSetTimerObject(a->chainTimer, due, 0, next));
  }
}

struct Rng {
  uint64_t s;
  uint32_t Below(uint32_t n) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return static_cast<uint32_t>(s % n);
  }
};

NDIS_HANDLE NewTimer(tavmodel::Adapter& adapter) {
  NDIS_TIMER_CHARACTERISTICS c{};
  c.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
  c.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
  c.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
  c.AllocationTag = 0x69646e54;  // "Tndi"
  c.TimerFunction = &OnExpiry;
  NDIS_HANDLE t = nullptr;
  EXPECT_EQ(NdisAllocateTimerObject(adapter.Handle(), &c, &t),
            NDIS_STATUS_SUCCESS);
  return t;
}

LARGE_INTEGER RelativeUs(uint32_t us) {
  LARGE_INTEGER d;
  d.QuadPart = -static_cast<LONGLONG>(us) * 10;
  return d;
}

// One owner thread's one-shot timers: only the owner arms and cancels them.
void OneShotOwner(tavmodel::Adapter& adapter, int nTimers, uint64_t seed,
                  const std::atomic<bool>& end) {
  std::vector<NDIS_HANDLE> timers;
  std::vector<Arming*> current(nTimers, nullptr);
  for (int i = 0; i < nTimers; ++i) timers.push_back(NewTimer(adapter));
  Rng rng{seed};
  while (!end.load()) {
    int i = static_cast<int>(rng.Below(nTimers));
    if (rng.Below(3) != 0) {
      Arming* a = g_armings->Next();
      if (a == nullptr) break;
      if (NdisSetTimerObject(timers[i], RelativeUs(rng.Below(2000)), 0, a)) {
        current[i]->fate = kReplaced;
      }
      current[i] = a;
    } else if (current[i] != nullptr && NdisCancelTimerObject(timers[i])) {
      current[i]->fate = kCancelled;
    }
    if (rng.Below(16) == 0) std::this_thread::yield();
  }
  for (int i = 0; i < nTimers; ++i) {
    if (NdisCancelTimerObject(timers[i])) current[i]->fate = kCancelled;
  }
  tavmodel::Drain(5000);
  for (NDIS_HANDLE t : timers) NdisFreeTimerObject(t);
}

// A periodic timer re-armed and cancelled at random.
void PeriodicOwner(tavmodel::Adapter& adapter, uint64_t seed,
                   const std::atomic<bool>& end) {
  NDIS_HANDLE timer = NewTimer(adapter);
  Rng rng{seed};
  Arming* current = nullptr;
  auto retire = [&](uint8_t fate) {
    current->runsAtEnd = current->runs.load();
    current->fate = fate;
  };
  while (!end.load()) {
    Arming* a = g_armings->Next();
    if (a == nullptr) break;
    a->periodic = true;
    if (NdisSetTimerObject(timer, RelativeUs(rng.Below(1000)), 1, a)) {
      retire(kReplaced);
    }
    current = a;
    std::this_thread::sleep_for(std::chrono::microseconds(rng.Below(4000)));
    if (rng.Below(2) == 0) {
      // A periodic timer is waiting from its arming until cancelled.
      EXPECT_TRUE(NdisCancelTimerObject(timer));
      retire(kCancelled);
      current = nullptr;
    }
  }
  if (current != nullptr) {
    EXPECT_TRUE(NdisCancelTimerObject(timer));
    retire(kCancelled);
  }
  tavmodel::Drain(5000);
  NdisFreeTimerObject(timer);
}

// A one-shot timer whose callback re-arms it, cancelled and restarted by
// its owner at random.
void ChainOwner(tavmodel::Adapter& adapter, uint64_t seed,
                const std::atomic<bool>& end) {
  NDIS_HANDLE timer = NewTimer(adapter);
  std::atomic<Arming*> current{nullptr};
  Rng rng{seed};
  auto start = [&] {
    Arming* a = g_armings->Next();
    if (a == nullptr) return false;
    a->chainTimer = timer;
    a->chainCurrent = &current;
    current = a;
    EXPECT_FALSE(NdisSetTimerObject(timer, RelativeUs(500), 0, a));
    return true;
  };
  // Cancel succeeds unless the callback is between its run and its re-arm,
  // or the chain ended because the arming budget ran out.
  auto stop = [&] {
    while (!NdisCancelTimerObject(timer)) {
      if (g_armings->Exhausted()) return;
      std::this_thread::yield();
    }
    current.load()->fate = kCancelled;
  };
  bool running = start();
  while (running && !end.load()) {
    std::this_thread::sleep_for(std::chrono::microseconds(rng.Below(5000)));
    stop();
    running = start();
  }
  if (running) stop();
  tavmodel::Drain(5000);
  NdisFreeTimerObject(timer);
}

TEST(PlatformTimerStress,
     ArmCancelAndReArmFromManyThreadsChargeEveryExpiryOnce) {
  constexpr int kOwners = 4;
  constexpr int kTimersPerOwner = 8;
  Armings armings(1 << 18);
  g_armings = &armings;
  tavmodel::Adapter adapter;
  tavmodel::SetClockMode(tavmodel::ClockMode::Real);
  // The owners run until both sides of the race have been seen often
  // enough, however long that takes on this machine.
  constexpr size_t kEnough = 200;
  std::atomic<bool> end{false};

  std::atomic<bool> done{false};
  std::atomic<int> badArmedCount{0};
  std::thread sampler([&] {
    // Exact bookkeeping means the armed count never leaves its bounds.
    constexpr int kMaxArmed = kOwners * kTimersPerOwner + 2;
    while (!done.load()) {
      int armed = adapter.armedTimers.load();
      if (armed < 0 || armed > kMaxArmed) badArmedCount++;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  std::vector<std::thread> owners;
  for (int i = 0; i < kOwners; ++i) {
    owners.emplace_back(OneShotOwner, std::ref(adapter), kTimersPerOwner,
                        0x9E3779B97F4A7C15ull * (i + 1), std::cref(end));
  }
  owners.emplace_back(PeriodicOwner, std::ref(adapter), 77u, std::cref(end));
  owners.emplace_back(ChainOwner, std::ref(adapter), 99u, std::cref(end));
  const bool enough = tavsoak::WaitFor(
      [&] {
        // Ran and stopped armings are final once seen (periodic ones among
        // them too; the exact one-shot counts are checked at the end).
        size_t ranSoFar = 0, stoppedSoFar = 0;
        const size_t n = armings.Used();
        for (size_t i = 0; i < n; ++i) {
          Arming& a = armings[i];
          if (a.fate.load() != kLive) {
            ++stoppedSoFar;
          } else if (a.runs.load() == 1) {
            ++ranSoFar;
          }
        }
        return ranSoFar >= kEnough && stoppedSoFar >= kEnough;
      },
      120000);
  end = true;
  for (std::thread& t : owners) t.join();
  EXPECT_TRUE(enough) << "the owners never saw both sides of the race";
  done = true;
  sampler.join();
  tavmodel::Drain(5000);
  tavmodel::SetClockMode(tavmodel::ClockMode::Virtual);

  EXPECT_EQ(badArmedCount.load(), 0);
  EXPECT_EQ(adapter.armedTimers.load(), 0);
  EXPECT_EQ(adapter.timers.load(), 0);

  size_t used = armings.Used();
  size_t ran = 0, stopped = 0, oneShot = 0;
  for (size_t i = 0; i < used; ++i) {
    Arming& a = armings[i];
    uint32_t runs = a.runs.load();
    uint8_t fate = a.fate.load();
    if (a.periodic) {
      if (fate != kLive) {
        EXPECT_LE(runs, a.runsAtEnd.load() + 1) << "arming " << i;
      }
      continue;
    }
    ++oneShot;
    if (fate == kLive) {
      EXPECT_EQ(runs, 1u) << "arming " << i;
      ++ran;
    } else {
      EXPECT_EQ(runs, 0u) << "arming " << i << " fate " << int(fate);
      ++stopped;
    }
  }
  // The run did real work on both sides of the race.
  EXPECT_GT(ran, kEnough / 2);
  EXPECT_GT(stopped, kEnough / 2);
  RecordProperty("armings", static_cast<int>(used));
  RecordProperty("one_shot_ran", static_cast<int>(ran));
  g_armings = nullptr;
}

}  // namespace
