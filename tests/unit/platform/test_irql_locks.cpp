// IRQL transitions and the spin lock rules.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "model_helpers.h"
#include "platform/explorer.h"

namespace {

using tavmodel::ExpectBreach;

// The level belongs to the thread, not the process: a thread started while this one sits at
// DISPATCH_LEVEL must still read PASSIVE_LEVEL.
TEST(Irql, RaiseAndLowerFollowTheThread) {
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  // 0xFF is no level in use here, so the check on old passes only if KeRaiseIrql really stored the
  // previous level.
  KIRQL old = 0xFF;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(tavmodel::CurrentIrql(), DISPATCH_LEVEL);
  KIRQL other = 0xFF;
  std::thread([&] { other = KeGetCurrentIrql(); }).join();
  EXPECT_EQ(other, PASSIVE_LEVEL);
  KeLowerIrql(PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// Both wrong directions fall under one rule, so the same expectation counts them, to 1 and then 2.
// The first call is reported yet still moves the thread up, which is what makes PASSIVE_LEVEL lie
// below the current level in the second.
TEST(Irql, WrongDirectionIsABreach) {
  ExpectBreach expect("irql.bad_transition");
  KeLowerIrql(DISPATCH_LEVEL);  // "lowering" above the current level
  EXPECT_EQ(expect.count(), 1);
  KIRQL old;
  KeRaiseIrql(PASSIVE_LEVEL, &old);  // "raising" below it
  EXPECT_EQ(expect.count(), 2);
  // Index 0 is the earlier breach, so its message has to name the lower and not the raise.
  EXPECT_NE(expect.caught()[0].message.find("KeLowerIrql"), std::string::npos);
}

// Unlike a wrong-way KeLowerIrql, a write beyond HIGH_LEVEL is refused outright: the breach is
// counted and the thread stays at PASSIVE_LEVEL.
TEST(Irql, RegisterTakesNoLevelAboveHigh) {
  ExpectBreach expect("irql.bad_transition");
  WriteCR8(HIGH_LEVEL + 1);
  ASSERT_EQ(expect.count(), 1);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

// PAGED_CODE sits in a routine of its own because the test below looks for this routine's name in
// the breach message; renaming it means changing that string too.
void PageableRoutine() { PAGED_CODE(); }

// The table straddles the limit: APC_LEVEL is the highest level still allowed and DISPATCH_LEVEL
// the first that breaches.
TEST(Irql, PagedCodeAboveApcLevelIsABreach) {
  const struct {
    KIRQL irql;
    bool breach;
  } kCases[] = {{PASSIVE_LEVEL, false},
                {APC_LEVEL, false},
                {DISPATCH_LEVEL, true},
                {HIGH_LEVEL, true}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.irql));
    if (!c.breach) {
      tavmodel::ScopedIrql at(c.irql);
      PageableRoutine();  // a breach here fails the test
      continue;
    }
    // Declared outside the inner block, so the level is back to normal before the count and
    // message are looked at.
    ExpectBreach expect("irql.paged_code");
    {
      tavmodel::ScopedIrql at(c.irql);
      PageableRoutine();
    }
    ASSERT_EQ(expect.count(), 1);
    EXPECT_NE(expect.caught()[0].message.find("PageableRoutine"),
              std::string::npos);
  }
}

TEST(Irql, ScopedIrqlRestores) {
  {
    tavmodel::ScopedIrql at(DISPATCH_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  }
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(Irql, PassiveOnlyCallAtDispatchNamesTheCall) {
  tavmodel::CheckPassive("NdisOpenConfigurationEx");  // fine at PASSIVE
  ExpectBreach expect("irql.passive_only");
  // Destroyed before expect, as locals go in reverse order, so the level is restored while the
  // expectation still stands.
  tavmodel::ScopedIrql at(DISPATCH_LEVEL);
  tavmodel::CheckPassive("NdisMSleep");
  ASSERT_EQ(expect.count(), 1);
  EXPECT_NE(expect.caught()[0].message.find("NdisMSleep"), std::string::npos);
}

// The kernel bug-checks on the store; the model reports it and goes on.
TEST(SpinLock, InitializingNoLockIsABreach) {
  ExpectBreach expect("lock.null");
  KeInitializeSpinLock(nullptr);
  EXPECT_EQ(expect.count(), 1);
}

TEST(SpinLock, AcquireRaisesAndReleaseRestores) {
  // A nonzero start value shows that initializing writes the word; a lock that began at 0 would
  // pass the next check by luck.
  KSPIN_LOCK lock = 12345;
  KeInitializeSpinLock(&lock);
  EXPECT_EQ(lock, 0u);
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
  EXPECT_EQ(old, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  // Only nonzero is required of a held lock's word; 0 is the free state, which the release must
  // bring back.
  EXPECT_NE(lock, 0u);
  EXPECT_EQ(tavmodel::HeldSpinLocks(), 1);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(lock, 0u);
  EXPECT_EQ(tavmodel::HeldSpinLocks(), 0);
}

// The acquire hands back the level it found, not a fixed PASSIVE_LEVEL, so a release nested in
// DISPATCH_LEVEL code must not drop the thread below it.
TEST(SpinLock, AcquireAtDispatchReturnsDispatch) {
  tavmodel::ScopedIrql at(DISPATCH_LEVEL);
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
  EXPECT_EQ(old, DISPATCH_LEVEL);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
}

TEST(SpinLock, RecursiveAcquireIsReportedWithoutHanging) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
  {
    ExpectBreach expect("lock.recursive");
    // A real second acquire would spin for ever on the thread's own lock. Here it returns after
    // the report without adding to the held count, so the single release below, with the level
    // from the first acquire, balances everything.
    KeAcquireSpinLockRaiseToDpc(&lock);
    EXPECT_EQ(expect.count(), 1);
  }
  EXPECT_EQ(tavmodel::HeldSpinLocks(), 1);
  KeReleaseSpinLock(&lock, old);
}

// A lock word holding the model's freed fill: the block around it was freed.
// Acquiring it stops the run (a fault on Windows) instead of spinning on a
// word no thread will ever clear.
TEST(SpinLock, LockInFreedMemoryIsReportedWithoutSpinning) {
  KSPIN_LOCK lock;
  // The fill replaces KeInitializeSpinLock on purpose: initializing would zero the word and wipe
  // out the pattern the rule looks for.
  std::memset(&lock, 0xDD, sizeof(lock));
  {
    ExpectBreach expect("lock.in_freed_memory");
    // With the breach expected, the call comes back without taking the lock or raising the level,
    // so no release may follow.
    EXPECT_EQ(KeAcquireSpinLockRaiseToDpc(&lock), PASSIVE_LEVEL);
    EXPECT_EQ(expect.count(), 1);
  }
  EXPECT_EQ(tavmodel::HeldSpinLocks(), 0);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(SpinLock, LockInFreedMemoryStopsTheRunWhenNotExpected) {
  // The threadsafe style runs the test binary afresh for the child instead of carrying on from a
  // bare fork, which matters in a program whose tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  KSPIN_LOCK lock;
  std::memset(&lock, 0xDD, sizeof(lock));
  // No ExpectBreach is in force, so the rule ends the process. The acquire runs in the child only,
  // and the pattern is matched against what the child writes to stderr.
  EXPECT_DEATH(KeAcquireSpinLockRaiseToDpc(&lock),
               "stopping on rule lock.in_freed_memory: spin lock .* lies in "
               "freed memory");
}

TEST(SpinLock, TwoLocksHeldIsABreach) {
  KSPIN_LOCK a, b;
  KeInitializeSpinLock(&a);
  KeInitializeSpinLock(&b);
  KIRQL oldA = KeAcquireSpinLockRaiseToDpc(&a);
  ExpectBreach expect("lock.two_held");
  // The second lock is really taken despite the breach, and oldB is DISPATCH_LEVEL. Releasing b
  // first therefore keeps the level up while a is held, and only oldA brings it down to
  // PASSIVE_LEVEL.
  KIRQL oldB = KeAcquireSpinLockRaiseToDpc(&b);
  EXPECT_EQ(expect.count(), 1);
  EXPECT_EQ(tavmodel::HeldSpinLocks(), 2);
  KeReleaseSpinLock(&b, oldB);
  KeReleaseSpinLock(&a, oldA);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(SpinLock, ReleaseOfALockNotHeldIsABreach) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  {
    ExpectBreach expect("lock.not_held");
    KeReleaseSpinLock(&lock, PASSIVE_LEVEL);  // free lock
    EXPECT_EQ(expect.count(), 1);
  }
  // Held by another thread: this thread may not release it.
  std::atomic<int> stage{0};
  // stage is the handshake: 1 means the owner holds the lock, 2 lets it go. Without it the main
  // thread could try its release while the lock is still free and merely repeat the first case.
  std::thread owner([&] {
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
    KeReleaseSpinLock(&lock, old);
  });
  while (stage.load() != 1) std::this_thread::yield();
  {
    ExpectBreach expect("lock.not_held");
    KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
    EXPECT_EQ(expect.count(), 1);
    EXPECT_NE(lock, 0u);  // still the owner's
  }
  // Set only after the refused release has been checked, so the owner is sure to hold the lock
  // until then.
  stage = 2;
  owner.join();
  EXPECT_EQ(lock, 0u);
}

// Four threads of 2000 increments must give 8000; two threads inside the lock at once could lose
// an increment and leave the total short.
TEST(SpinLock, ExcludesOtherThreads) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  int counter = 0;  // plain int: only the lock protects it
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
        ++counter;
        KeReleaseSpinLock(&lock, old);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8000);
}

TEST(SpinLock, NdisCallWithALockHeldIsABreach) {
  tavmodel::Adapter adapter;
  adapter.state = tavmodel::Adapter::State::Running;
  NDIS_OID_REQUEST request{};
  // The request is made pending before the lock is taken, leaving the held lock as the one thing
  // wrong with the completion.
  tavplat::PendOidRequest(adapter, request);
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
  {
    ExpectBreach expect("lock.held_across_ndis");
    NdisMOidRequestComplete(adapter.Handle(), &request, NDIS_STATUS_SUCCESS);
    ASSERT_EQ(expect.count(), 1);
    EXPECT_NE(expect.caught()[0].message.find("NdisMOidRequestComplete"),
              std::string::npos);
  }
  KeReleaseSpinLock(&lock, old);
  // The same check, run with no lock and outside any expectation, must stay silent.
  tavmodel::CheckNoLockHeld("NdisMOidRequestComplete");  // fine now
}

// Runs `call` holding a spin lock: exactly one lock.held_across_ndis, and
// it names the call. Calls that need PASSIVE_LEVEL breach that rule too.
void ExpectHeldLockBreach(const char* name, const std::function<void()>& call,
                          bool passiveOnly = false) {
  SCOPED_TRACE(name);
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
  {
    // Holding the lock puts the thread at DISPATCH_LEVEL, so a call that needs PASSIVE_LEVEL
    // breaks two rules at once. Expecting both lets the count be 1 for such calls and 0 for the
    // others.
    ExpectBreach passive("irql.passive_only");
    ExpectBreach held("lock.held_across_ndis");
    // The call still does its work after the report; callers rely on this to collect the objects
    // it creates.
    call();
    EXPECT_EQ(passive.count(), passiveOnly ? 1 : 0);
    ASSERT_EQ(held.count(), 1);
    EXPECT_NE(held.caught()[0].message.find(name), std::string::npos);
  }
  KeReleaseSpinLock(&lock, old);
}

// A timer needs a callback to be allocated; this one has nothing to do, as the timer is cancelled
// before it is due.
VOID NoTimerWork(PVOID, PVOID, PVOID, PVOID) {}

// Every NDIS service the driver calls checks that it holds no spin lock,
// through the whole life of each object; NdisSetEvent alone may be called
// with one (it never waits and cannot re-enter the driver).
TEST(SpinLock, EveryNdisCallButSetEventIsABreachWithALockHeld) {
  tavmodel::Adapter adapter;
  adapter.state = tavmodel::Adapter::State::Initializing;
  const NDIS_HANDLE h = adapter.Handle();

  // Each result is kept outside the lambda, because the object made in one step is the input of
  // the next and has to be freed later.
  PVOID memory = nullptr;
  ExpectHeldLockBreach("NdisAllocateMemoryWithTagPriority", [&] {
    memory = NdisAllocateMemoryWithTagPriority(h, 64, tavplat::kTag,
                                               NormalPoolPriority);
  });
  ASSERT_NE(memory, nullptr);
  ExpectHeldLockBreach("NdisFreeMemory",
                       [&] { NdisFreeMemory(memory, 64, 0); });

  NDIS_HANDLE pool = nullptr;
  NET_BUFFER_LIST_POOL_PARAMETERS params = tavplat::PoolParams();
  ExpectHeldLockBreach("NdisAllocateNetBufferListPool", [&] {
    pool = NdisAllocateNetBufferListPool(h, &params);
  });
  ASSERT_NE(pool, nullptr);
  uint8_t bytes[64] = {};
  PMDL mdl = nullptr;
  ExpectHeldLockBreach("NdisAllocateMdl",
                       [&] { mdl = NdisAllocateMdl(h, bytes, sizeof(bytes)); });
  ASSERT_NE(mdl, nullptr);
  PNET_BUFFER_LIST nbl = nullptr;
  ExpectHeldLockBreach("NdisAllocateNetBufferAndNetBufferList", [&] {
    nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0,
                                                sizeof(bytes));
  });
  ASSERT_NE(nbl, nullptr);
  ExpectHeldLockBreach("NdisQueryNetBufferPhysicalCount", [&] {
    (void)NdisQueryNetBufferPhysicalCount(NET_BUFFER_LIST_FIRST_NB(nbl));
  });
  // Teardown runs against the order of creation: the list refers to the MDL and comes from the
  // pool, so it goes first and the pool last.
  ExpectHeldLockBreach("NdisFreeNetBufferList",
                       [&] { NdisFreeNetBufferList(nbl); });
  ExpectHeldLockBreach("NdisFreeMdl", [&] { NdisFreeMdl(mdl); });
  ExpectHeldLockBreach("NdisFreeNetBufferListPool",
                       [&] { NdisFreeNetBufferListPool(pool); });

  NDIS_TIMER_CHARACTERISTICS chars{};
  chars.Header.Type = NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS;
  chars.Header.Revision = NDIS_TIMER_CHARACTERISTICS_REVISION_1;
  chars.Header.Size = NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1;
  chars.AllocationTag = tavplat::kTag;
  chars.TimerFunction = NoTimerWork;
  NDIS_HANDLE timer = nullptr;
  ExpectHeldLockBreach("NdisAllocateTimerObject", [&] {
    (void)NdisAllocateTimerObject(h, &chars, &timer);
  });
  ASSERT_NE(timer, nullptr);
  LARGE_INTEGER due;
  // Due times count in units of 100 ns and a negative one is relative, so 10,000,000 units make
  // the second. The period of 0 passed below makes it a one-shot timer.
  due.QuadPart = -10000000;  // 1 s, relative
  ExpectHeldLockBreach("NdisSetTimerObject",
                       [&] { (void)NdisSetTimerObject(timer, due, 0, NULL); });
  // The cancel must return TRUE, which says the timer was still queued; it also has to come before
  // the timer is freed.
  ExpectHeldLockBreach("NdisCancelTimerObject",
                       [&] { EXPECT_TRUE(NdisCancelTimerObject(timer)); });
  ExpectHeldLockBreach("NdisFreeTimerObject",
                       [&] { NdisFreeTimerObject(timer); });

  NDIS_EVENT event;
  ExpectHeldLockBreach("NdisInitializeEvent",
                       [&] { NdisInitializeEvent(&event); });
  ExpectHeldLockBreach("NdisResetEvent", [&] { NdisResetEvent(&event); });
  {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
    // An expectation that should stay at zero: if NdisSetEvent did breach the rule, the count
    // would show it here.
    ExpectBreach held("lock.held_across_ndis");
    NdisSetEvent(&event);
    EXPECT_EQ(held.count(), 0);
    KeReleaseSpinLock(&lock, old);
  }

  NDIS_CONFIGURATION_OBJECT object{};
  object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
  object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
  object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
  object.NdisHandle = h;
  NDIS_HANDLE config = nullptr;
  // Opened with no lock held, since only the calls on the open handle are under test. Those three
  // need PASSIVE_LEVEL as well, hence the true passed to each.
  ASSERT_EQ(NdisOpenConfigurationEx(&object, &config), NDIS_STATUS_SUCCESS);
  const std::u16string name = u"TAVOUSB_DebugLevel";
  NDIS_STRING keyword = tavplat::Counted(name);
  ExpectHeldLockBreach(
      "NdisReadConfiguration",
      [&] {
        NDIS_STATUS status;
        PNDIS_CONFIGURATION_PARAMETER value = nullptr;
        NdisReadConfiguration(&status, &value, config, &keyword,
                              NdisParameterInteger);
      },
      true);
  ExpectHeldLockBreach(
      "NdisReadNetworkAddress",
      [&] {
        NDIS_STATUS status;
        PVOID address = nullptr;
        UINT length = 0;
        NdisReadNetworkAddress(&status, &address, &length, config);
      },
      true);
  ExpectHeldLockBreach(
      "NdisCloseConfiguration", [&] { NdisCloseConfiguration(config); }, true);
  // By now everything allocated or opened above has been given back, so the adapter must report
  // nothing left over.
  EXPECT_TRUE(adapter.CheckClean("the test"));
}

// A free lock on a thread with nothing to check is taken on a short path;
// each state below must still reach the rule it breaks.
struct ShortPathCase {
  const char* rule;
  // Each entry is a lambda without captures, so it converts to a plain function pointer. It gets a
  // free lock and must leave it free, with the thread at PASSIVE_LEVEL.
  void (*run)(PKSPIN_LOCK lock);
};

const ShortPathCase kShortPathCases[] = {
    {"irql.too_high",
     [](PKSPIN_LOCK lock) {
       // One level above the highest at which the lock may be taken. Only the acquire may count as
       // a breach; the release that follows must add none.
       tavmodel::ScopedIrql high(DISPATCH_LEVEL + 1);
       KIRQL old = KeAcquireSpinLockRaiseToDpc(lock);
       KeReleaseSpinLock(lock, old);
     }},
    {"irql.bad_transition",
     [](PKSPIN_LOCK lock) {
       KIRQL old = KeAcquireSpinLockRaiseToDpc(lock);
       KeReleaseSpinLock(lock, DISPATCH_LEVEL + 1);  // "lowering" upwards
       // The release was given a level above DISPATCH_LEVEL, so it did not bring the thread down;
       // this line does.
       KeLowerIrql(old);
     }},
    {"lock.not_held",
     [](PKSPIN_LOCK lock) {
       // This thread holds a lock, but not this one.
       KSPIN_LOCK other;
       KeInitializeSpinLock(&other);
       KIRQL old = KeAcquireSpinLockRaiseToDpc(&other);
       // The thread's held count is 1 at this point, so a test of the count alone would let this
       // release through; the lock itself has to be matched.
       KeReleaseSpinLock(lock, old);
       KeReleaseSpinLock(&other, old);
     }},
};

TEST(SpinLock, EveryBreachLeavesTheShortPath) {
  for (const ShortPathCase& c : kShortPathCases) {
    SCOPED_TRACE(c.rule);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    {
      ExpectBreach expect(c.rule);
      c.run(&lock);
      EXPECT_EQ(expect.count(), 1);
    }
    // Checked after every case, so that a state left behind by one rule can't carry over into the
    // next.
    EXPECT_EQ(lock, 0u);
    EXPECT_EQ(tavmodel::HeldSpinLocks(), 0);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  }
}

// With an entry hook set every acquire and release goes the checked way:
// the hook sees both entry points and the bookkeeping is the same.
std::atomic<int> g_lockPoints{0};

TEST(SpinLock, APairWithAnEntryHookSetGoesTheCheckedWay) {
  g_lockPoints = 0;
  // The hook captures nothing, which is why its counter lives at namespace scope and is reset at
  // the start of the test.
  tavmodel::EntryHook old = tavmodel::SetEntryHook([](tavmodel::Point p) {
    // Other entry points may reach the hook too; only the two lock points are counted.
    if (p == tavmodel::Point::LockAcquire || p == tavmodel::Point::LockRelease)
      ++g_lockPoints;
  });
  KSPIN_LOCK a, b;
  KeInitializeSpinLock(&a);
  KeInitializeSpinLock(&b);
  KIRQL oldA = KeAcquireSpinLockRaiseToDpc(&a);
  EXPECT_EQ(oldA, PASSIVE_LEVEL);
  EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
  EXPECT_EQ(tavmodel::HeldSpinLocks(), 1);
  {
    ExpectBreach expect("lock.two_held");
    KIRQL oldB = KeAcquireSpinLockRaiseToDpc(&b);
    EXPECT_EQ(expect.count(), 1);
    KeReleaseSpinLock(&b, oldB);
  }
  KeReleaseSpinLock(&a, oldA);
  // The earlier hook goes back in place, or later tests would keep running this one and lose the
  // short path.
  tavmodel::SetEntryHook(old);
  // Two acquires and two releases make 4, so the acquire that breached lock.two_held passed the
  // hook like the other.
  EXPECT_EQ(g_lockPoints.load(), 4);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(tavmodel::HeldSpinLocks(), 0);
  EXPECT_EQ(a, 0u);
  EXPECT_EQ(b, 0u);
}

}  // namespace
