// One miniport entry in progress: the OS side (host/) and the model
// (platform/) hold an EntryScope around every call into a miniport handler.
//
// The scope does two things. Observers (a trace recorder, say) see a begin
// and an end event for every entry, with its kind, its adapter and the
// calling thread. And every entry has a deadline in model time: NDIS's
// verifier limits where it documents one (an OID request's 12 s, a send's
// 30 s), the OS side's watchdogs for pause (30 s) and halt (60 s), and a
// generous 30 s elsewhere. A thread still inside an entry past its deadline
// is reported at once, at its next wait in the model (a sleep, an event
// wait, a spin on a lock), under the entry's rule, with what every model
// thread is doing; the report is fatal, as the verifier's bug check is,
// unless an ExpectBreach scope takes it. An entry that overran and returned
// without waiting again is reported when it returns.
//
// A spin on a spin lock is bounded as well, on the real clock whatever the
// clock mode ("deadline.spin_lock", 5 s): a lock whose release was lost
// would otherwise spin its next taker forever without moving model time.
#pragma once

#include <cstdint>

#include "platform/model.h"

namespace tavmodel {

// One begin or end of a miniport entry, as observers see it.
struct EntryEvent {
  MiniportEntry entry;
  const Adapter* adapter;
  uint32_t thread;     // the model's number for the calling thread
  uint64_t time100ns;  // model system time
  bool begin;          // false: the entry returned
};

// Observers run on the calling thread, inside the entry's bounds (a begin
// before the handler is called, an end after it returned). At most
// kMaxEntryObservers at once; Add returns false when full. Remove waits for
// no call in progress: remove an observer only once no entry runs.
using EntryObserver = void (*)(const EntryEvent& event, void* context);
constexpr int kMaxEntryObservers = 4;
bool AddEntryObserver(EntryObserver observer, void* context);
void RemoveEntryObserver(EntryObserver observer, void* context);

// The rule and limit of an entry's deadline.
const char* EntryDeadlineRule(MiniportEntry e);
uint64_t EntryDeadlineMs(MiniportEntry e);

// The spin-lock wait bound in real milliseconds; returns the old one.
// Tests lower it to reach the rule without waiting.
uint64_t SetSpinDeadlineMs(uint64_t ms);

// The model's number for the calling thread (registers it on first use).
uint32_t ModelThreadNumber();

// What every model thread is doing: its open entries and its wait, one
// line a thread (for a report).
std::string DescribeModelThreads();

class EntryScope {
 public:
  EntryScope(Adapter& adapter, MiniportEntry entry);
  ~EntryScope();
  EntryScope(const EntryScope&) = delete;
  EntryScope& operator=(const EntryScope&) = delete;

 private:
  Adapter& adapter_;
  MiniportEntry entry_;
  int slot_;
};

namespace detail {
// The calling thread waits in the model: checks its open entries'
// deadlines (reports the first overrun once) and notes what it waits on
// for the thread report until the note goes.
void CheckEntryDeadlines();
class WaitNote {
 public:
  WaitNote(const char* what, const void* object);
  ~WaitNote();
  WaitNote(const WaitNote&) = delete;
  WaitNote& operator=(const WaitNote&) = delete;
};
// The spin-lock service: this thread's lock token, once it has one; and a
// spin that has gone on since `startNs` (steady clock) on `lock`, whose
// word holds `holder`. Returns true when the wait broke its bound and was
// reported and caught (the caller gives up the acquire).
void NoteLockToken(uintptr_t token);
bool CheckSpinDeadline(const void* lock, uintptr_t holder, uint64_t startNs);
}  // namespace detail

}  // namespace tavmodel
