// Miniport entries in the trace: an entry-scope observer makes each call
// into the miniport a complete event on its thread, with the IRQL it was
// called at and the adapter's state when it was called and when it returned.
#include "platform/entry_scope.h"
#include "thread_state.h"
#include "trace_internal.h"

namespace tavmodel::trace::detail {

namespace {

struct OpenEntry {
  uint64_t startNs;
  KIRQL irql;
  Adapter::State state;
};

// Entries nest (a send from inside a restart's indication, say); deeper
// ones than this are not traced.
constexpr int kDepth = 8;
thread_local OpenEntry t_open[kDepth];
thread_local int t_depth = 0;

void Observe(const EntryEvent& e, void*) {
  if (e.begin) {
    if (t_depth < kDepth && On()) {
      t_open[t_depth] = {NowNs(), tavmodel::detail::t_thread.irql,
                         e.adapter->state.load()};
    } else if (t_depth < kDepth) {
      t_open[t_depth].startNs = 0;  // began before the trace did
    }
    ++t_depth;
    return;
  }
  if (t_depth == 0) return;  // began before the observer was added
  const int depth = --t_depth;
  if (depth >= kDepth || t_open[depth].startNs == 0 || !On()) return;
  const OpenEntry& o = t_open[depth];
  Complete(kMiniport, EntryName(e.entry), o.startNs,
           Args()
               .Uint("irql", o.irql)
               .Str("state", StateName(o.state))
               .Str("state_at_return", StateName(e.adapter->state.load()))
               .Str("adapter", e.adapter->name));
}

}  // namespace

void WatchEntries(bool on) {
  if (on) {
    (void)AddEntryObserver(&Observe, nullptr);
  } else {
    RemoveEntryObserver(&Observe, nullptr);
  }
}

}  // namespace tavmodel::trace::detail
