// Miniport entry scopes: what observers see, and the deadlines of an entry
// and of a spin-lock wait, reached on the virtual clock.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "platform/entry_scope.h"
#include "platform/model.h"

namespace {

using tavmodel::EntryEvent;
using tavmodel::EntryScope;
using tavmodel::ExpectBreach;
using tavmodel::MiniportEntry;

struct Seen {
  std::vector<EntryEvent> events;
};
void Record(const EntryEvent& e, void* context) {
  static_cast<Seen*>(context)->events.push_back(e);
}

TEST(EntryScope, ObserversSeeEveryBeginAndEndInOrder) {
  tavmodel::Adapter adapter;
  Seen seen;
  ASSERT_TRUE(tavmodel::AddEntryObserver(Record, &seen));
  {
    EntryScope send(adapter, MiniportEntry::Send);
    NdisMSleep(1000);
    EntryScope oid(adapter, MiniportEntry::OidRequest);
  }
  tavmodel::RemoveEntryObserver(Record, &seen);
  { EntryScope unseen(adapter, MiniportEntry::Pause); }

  struct Want {
    MiniportEntry entry;
    bool begin;
  };
  const Want want[] = {{MiniportEntry::Send, true},
                       {MiniportEntry::OidRequest, true},
                       {MiniportEntry::OidRequest, false},
                       {MiniportEntry::Send, false}};
  ASSERT_EQ(seen.events.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen.events[i].entry, want[i].entry);
    EXPECT_EQ(seen.events[i].begin, want[i].begin);
    EXPECT_EQ(seen.events[i].adapter, &adapter);
    EXPECT_EQ(seen.events[i].thread, tavmodel::ModelThreadNumber());
  }
  // The sleep inside the send is between its begin and the OID's.
  EXPECT_EQ(seen.events[1].time100ns - seen.events[0].time100ns, 10000u);
}

TEST(EntryScope, ObserverTableIsBounded) {
  Seen seen[tavmodel::kMaxEntryObservers + 1];
  for (int i = 0; i < tavmodel::kMaxEntryObservers; ++i) {
    EXPECT_TRUE(tavmodel::AddEntryObserver(Record, &seen[i]));
  }
  EXPECT_FALSE(
      tavmodel::AddEntryObserver(Record, &seen[tavmodel::kMaxEntryObservers]));
  for (int i = 0; i < tavmodel::kMaxEntryObservers; ++i) {
    tavmodel::RemoveEntryObserver(Record, &seen[i]);
  }
}

struct DeadlineCase {
  MiniportEntry entry;
  uint64_t limitMs;
  const char* rule;
};

class EntryDeadline : public ::testing::TestWithParam<DeadlineCase> {};

// The overrun is reported while the entry still runs, at its first wait past
// the limit, once, with the thread report; a wait that ends on the limit is
// not an overrun.
TEST_P(EntryDeadline, FiresAtTheFirstWaitPastTheLimit) {
  const DeadlineCase& c = GetParam();
  EXPECT_EQ(tavmodel::EntryDeadlineMs(c.entry), c.limitMs);
  EXPECT_STREQ(tavmodel::EntryDeadlineRule(c.entry), c.rule);
  tavmodel::Adapter adapter;
  adapter.name = "slow";
  ExpectBreach late(c.rule);
  {
    EntryScope scope(adapter, c.entry);
    NdisMSleep(static_cast<ULONG>(c.limitMs * 1000));
    EXPECT_EQ(late.count(), 0);
    NdisMSleep(1000);
    ASSERT_EQ(late.count(), 1);
    NdisMSleep(1000);
  }
  EXPECT_EQ(late.count(), 1);
  const std::string m = late.caught()[0].message;
  EXPECT_NE(m.find("adapter 'slow'"), std::string::npos) << m;
  EXPECT_NE(m.find("still running"), std::string::npos) << m;
  const std::string line =
      std::string("in ") + tavmodel::EntryName(c.entry) + " of 'slow'";
  EXPECT_NE(m.find(line), std::string::npos) << m;
  EXPECT_NE(m.find("sleeping"), std::string::npos) << m;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, EntryDeadline,
    ::testing::Values(
        DeadlineCase{MiniportEntry::OidRequest, 12000, "deadline.oid_request"},
        DeadlineCase{MiniportEntry::Send, 30000, "deadline.send"},
        DeadlineCase{MiniportEntry::Pause, 30000, "pause.late"},
        DeadlineCase{MiniportEntry::Halt, 60000, "halt.late"},
        DeadlineCase{MiniportEntry::Reset, 30000, "deadline.reset"}));

// An inner entry's deadline is its own: a nested OID past 12 s names the
// OID even though the send around it is still in time.
TEST(EntryScope, NestedEntryIsTimedOnItsOwn) {
  tavmodel::Adapter adapter;
  ExpectBreach oid("deadline.oid_request");
  EntryScope send(adapter, MiniportEntry::Send);
  EntryScope request(adapter, MiniportEntry::OidRequest);
  NdisMSleep(12001 * 1000);
  EXPECT_EQ(oid.count(), 1);
}

class SpinDeadline : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { old_ = tavmodel::SetSpinDeadlineMs(0); }
  void TearDown() override { tavmodel::SetSpinDeadlineMs(old_); }
  uint64_t old_ = 0;
};

// A lock whose release was lost: its next taker is stopped by the spin
// bound, with the holder named (a live thread by number; one that ended by
// its token), instead of spinning forever.
TEST_P(SpinDeadline, LostReleaseIsNamed) {
  const bool holderLives = GetParam();
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  std::promise<uint32_t> taken;
  std::promise<void> finish;
  std::thread holder([&] {
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
    taken.set_value(tavmodel::ModelThreadNumber());
    if (holderLives) {
      finish.get_future().wait();
      KeReleaseSpinLock(&lock, old);
    }
  });
  const uint32_t holderNumber = taken.get_future().get();
  if (!holderLives) holder.join();
  {
    ExpectBreach spin("deadline.spin_lock");
    const KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    ASSERT_EQ(spin.count(), 1);
    // Given up: the lock was not taken.
    EXPECT_EQ(tavmodel::HeldSpinLocks(), 0);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    const std::string m = spin.caught()[0].message;
    const std::string want =
        holderLives ? "held by thread #" + std::to_string(holderNumber)
                    : std::string("a thread that has ended");
    EXPECT_NE(m.find(want), std::string::npos) << m;
    EXPECT_NE(m.find("spinning on spin lock"), std::string::npos) << m;
  }
  if (holderLives) {
    finish.set_value();
    holder.join();
  }
}

INSTANTIATE_TEST_SUITE_P(Holders, SpinDeadline, ::testing::Bool(),
                         [](const auto& info) {
                           return info.param ? "HolderStillRuns"
                                             : "HolderHasEnded";
                         });

}  // namespace
