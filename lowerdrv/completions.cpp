// How completions reach the miniport: inside the call, on the timeline, from
// a worker, or held for the test. Every callback into the miniport is made
// with no model lock held; deferred ones run at DISPATCH_LEVEL as a USB
// completion would.
#include <algorithm>

#include "lowerdrv/internal.h"
#include "platform/model.h"
#include "platform/trace.h"

namespace velkcr {

namespace {

// Gives a noun phrase, since Check puts it into "made %s after it"; Count and values outside the
// enum come out as "a call".
const char* PointName(tavmodel::Point p) {
  switch (p) {
    case tavmodel::Point::LockAcquire:
      return "a spin-lock acquire";
    case tavmodel::Point::LockRelease:
      return "a spin-lock release";
    case tavmodel::Point::Interlocked:
    case tavmodel::Point::CountZero:
      return "an interlocked slot";
    case tavmodel::Point::LowerCall:
      return "a lower-driver call";
    case tavmodel::Point::Completion:
      return "a completion";
    case tavmodel::Point::Indication:
      return "an NDIS indication";
    case tavmodel::Point::TimerExpiry:
      return "a timer service";
    case tavmodel::Point::Count:
      break;
  }
  return "a call";
}

// The check runs at every entry point inside a callback once any callback
// has been overtaken, and costs nothing before: the first overtake installs
// it, just before it marks the callback. A hook a test has set stays.
void InstallCallbackCheck() {
  tavmodel::EntryHook none = nullptr;
  if (tavmodel::detail::g_callbackEntryHook.compare_exchange_strong(
          none, &CallbackScope::Check, std::memory_order_acq_rel)) {
    tavmodel::detail::EntryGateChanged();
  }
}

const char* OpName(Op op) {
  switch (op) {
    case Op::Open:
      return "WdmOpen";
    case Op::Close:
      return "WdmClose";
    case Op::GetDeviceInfo:
      return "WdmGetDeviceInfo";
    case Op::GetSupportedOids:
      return "WdmGetSupportedOids";
    case Op::SetNetworkAddress:
      return "WdmSetNetworkAddress";
    case Op::Control:
      return "WdmControl";
    case Op::SetPacketFilter:
      return "WdmSetPacketFilter";
    case Op::SetMulticastList:
      return "WdmSetMulticastList";
    case Op::GetStatistic:
      return "WdmGetStatistic";
    case Op::GetAllStatistics:
      return "WdmGetAllStatistics";
    case Op::Write:
      return "WdmWrite";
    case Op::Read:
      return "WdmRead";
    case Op::Count:
      break;
  }
  return "operation";
}

std::function<void()> Deferred(std::weak_ptr<DeviceImpl> w,
                               std::function<void()> fn) {
  return WhileDeviceLives(std::move(w), std::move(fn));
}

}  // namespace

constinit thread_local CallbackScope* t_callback = nullptr;

// Wraps fn for a run that may come after the device has gone. The weak pointer is locked when the
// wrapper runs: if that fails, fn is dropped; otherwise d holds the device until fn has returned,
// which keeps a raw this inside fn valid. The IRQL drops back before d lets go, as locals are
// destroyed in reverse order.
std::function<void()> WhileDeviceLives(std::weak_ptr<DeviceImpl> w,
                                       std::function<void()> fn) {
  return [w = std::move(w), fn = std::move(fn)] {
    auto d = w.lock();
    if (!d) return;
    tavmodel::ScopedIrql irql(DISPATCH_LEVEL);
    fn();
  };
}

// Builds the scope without entering it, for a caller that must enter in the same lock hold as
// other bookkeeping, as RunRx does; that caller then calls EnterLocked with the device lock held.
// The other constructor enters at once.
CallbackScope::CallbackScope(DeviceImpl& d, Deferred)
    : d_(d), outer_(t_callback) {
  tavmodel::ExplorePoint(tavmodel::Point::Completion);
}

CallbackScope::CallbackScope(DeviceImpl& d) : CallbackScope(d, Deferred{}) {
  std::lock_guard<DeviceLock> g(d_.mu);
  EnterLocked();
}

// Every slot is taken: this scope's own goes on the device's list. Out of
// line, so that the common entry saves no registers for it.
__attribute__((noinline)) void CallbackScope::UseOwnSlotLocked() {
  slot_ = &own_.emplace();
  d_.callbacks.push_back(slot_);
}

__attribute__((noinline)) void CallbackScope::LeaveOwnSlot() {
  std::lock_guard<DeviceLock> g(d_.mu);
  auto& v = d_.callbacks;
  v.erase(std::find(v.begin(), v.end(), slot_));
}

void CallbackSlot::Overtake(const char* r, const char* w) {
  if (!inUse.load(std::memory_order_acquire)) return;
  if (thread == std::this_thread::get_id()) return;  // called from inside it
  if (rule.load() != nullptr) return;
  // Before the mark: an entry point that finds no check came before it.
  InstallCallbackCheck();
  // Stored before rule, because Check reads rule first and uses what only once that is non-null.
  // An earlier mark is kept, so the first rule to overtake a callback is the one reported.
  what = w;
  rule.store(r);
}

// Looks only at the scope in t_callback and reports at most once for it. For example, a worker is
// inside a completion routine when another thread calls OvertakeCallbacksLocked: the worker's slot
// gets the rule, and its next spin-lock acquire is reported as made after that call.
void CallbackScope::Check(tavmodel::Point p) {
  CallbackScope* s = t_callback;
  if (s == nullptr || s->reported_) return;
  const char* rule = s->slot_->rule.load();
  if (rule == nullptr) return;
  s->reported_ = true;
  tavmodel::ReportBreach(rule,
                         "a callback into the miniport that was still running "
                         "when %s was called made %s after it: its last "
                         "release came too early",
                         s->slot_->what, PointName(p));
}

void DeviceImpl::OvertakeCallbacksLocked(const char* rule, const char* what) {
  for (CallbackSlot& s : callbackSlots) s.Overtake(rule, what);
  for (CallbackSlot* s : callbacks) s->Overtake(rule, what);
}

// Call without the device lock: an Inline item runs before this returns, and routine and read
// items take that lock themselves. Later and Worker items are dropped if the device goes first;
// Held ones wait for ReleaseHeld or, if they are reads or writes, AbortPendingIo.
void DeviceImpl::Defer(const Decision& d, HeldItem item) {
  switch (d.mode) {
    case Completion::Inline:
      item.run();
      return;
    case Completion::Later:
      tavmodel::ScheduleAfterUs(d.delayUs,
                                Deferred(weak_from_this(), std::move(item.run)),
                                DISPATCH_LEVEL);
      return;
    case Completion::Worker:
      tavmodel::RunOnWorker(Deferred(weak_from_this(), std::move(item.run)));
      return;
    case Completion::Held: {
      std::lock_guard<DeviceLock> g(mu);
      held.push_back(std::move(item));
      return;
    }
  }
}

NTSTATUS DeviceImpl::CompleteRoutine(Op op, WDM_COMPLETION_ROUTINE routine,
                                     PVOID context,
                                     std::function<void(NTSTATUS)> fill) {
  Decision d;
  PADAPTER adapterCtx;
  std::function<void()> during;
  {
    std::lock_guard<DeviceLock> g(mu);
    d = Decide(op);
    adapterCtx = client.context;
    // Counted in the same lock hold as the decision, and only where an item will follow to take
    // the count down again; the immediate and null-routine returns below leave it untouched.
    if (routine != nullptr && !d.immediate) ++routinesPending;
    if (const OpControl* c = ControlOf(op)) during = c->during;
  }
  if (during) during();
  // An immediate result is returned directly and the routine is not called, so here it may be
  // null. Otherwise the caller gets STATUS_PENDING, even if Inline has already run the routine.
  if (d.immediate) {
    if (fill) fill(d.status);
    return d.status;
  }
  if (routine == nullptr) {
    ContractBreach("operation %d called without a completion routine",
                   static_cast<int>(op));
    return STATUS_INVALID_PARAMETER;
  }
  const NTSTATUS status = d.status;
  const UCHAR deferred = d.mode == Completion::Inline ? FALSE : TRUE;
  HeldItem item;
  item.kind = HeldItem::Kind::Routine;
  item.run = [this, op, routine, context, adapterCtx, status, deferred,
              fill = std::move(fill)] {
    // The results are filled in before the routine runs, so that it can read them. The pending
    // count drops first too, so code called from the routine no longer finds this one counted.
    if (fill) fill(status);
    {
      std::lock_guard<DeviceLock> g(mu);
      --routinesPending;
    }
    CallbackScope scope(*this);
    tavmodel::trace::Span span(tavmodel::trace::kLower, "completion routine");
    if (span.on()) [[unlikely]] {
      span.args()
          .Str("operation", OpName(op))
          .Status("status", status)
          .Uint("deferred", deferred)
          .Uint("irql", tavmodel::CurrentIrql());
    }
    routine(adapterCtx, context, static_cast<ULONG>(status), deferred);
  };
  Defer(d, std::move(item));
  return STATUS_PENDING;
}

// Runs up to n held items, fewer if the queue is shorter. The shuffle covers the whole queue
// before the cut, so a late write can leave early. With W1, R, W2, W3 held and n = 2, slots is 0,
// 2, 3; if the writes shuffle to W3, W1, W2, the queue becomes W3, R, W1, W2, and W3 and R run.
void DeviceImpl::ReleaseHeld(size_t n) {
  std::vector<HeldItem> batch;
  {
    std::lock_guard<DeviceLock> g(mu);
    const bool shuffle = owner != nullptr && owner->outOfOrderWrites;
    if (shuffle) {
      // Writes leave in a random order among themselves; everything else
      // keeps its place.
      std::vector<size_t> slots;
      for (size_t i = 0; i < held.size(); ++i) {
        if (held[i].kind == HeldItem::Kind::Write) slots.push_back(i);
      }
      std::vector<HeldItem> writes;
      for (size_t i : slots) writes.push_back(std::move(held[i]));
      std::shuffle(writes.begin(), writes.end(), rng);
      for (size_t k = 0; k < slots.size(); ++k) {
        held[slots[k]] = std::move(writes[k]);
      }
    }
    while (n > 0 && !held.empty()) {
      batch.push_back(std::move(held.front()));
      held.pop_front();
      --n;
    }
  }
  tavmodel::ScopedIrql irql(DISPATCH_LEVEL);
  for (auto& item : batch) item.run();
}

void DeviceImpl::AbortPendingIo() {
  std::vector<PostedRead> reads;
  std::vector<HeldItem> io;
  {
    std::lock_guard<DeviceLock> g(mu);
    reads.reserve(posted.size());
    posted.ForEach([&](const PostedRead& r) { reads.push_back(r); });
    // RunRx takes one off readsInFlight for each read it completes, so posted reads have to be
    // added as they leave the posted list. Held reads get no such addition here.
    readsInFlight += posted.size();
    posted.clear();
    for (auto it = held.begin(); it != held.end();) {
      // Held routines stay queued in their order; only reads and writes are cancelled.
      if (it->kind != HeldItem::Kind::Routine) {
        io.push_back(std::move(*it));
        it = held.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (const auto& r : reads) {
    auto rx = std::make_shared<RxDelivery>();
    rx->buffer = r.buffer;
    rx->status = STATUS_CANCELLED;
    rx->urb = r.urb;
    RunRx(*rx);
  }
  for (auto& item : io) {
    if (item.kind == HeldItem::Kind::Write) {
      item.tx->status = STATUS_CANCELLED;
      RunTx(*item.tx);
    } else {
      item.rx->status = STATUS_CANCELLED;
      // A cancelled read delivers no frames, whatever it held before.
      item.rx->datagrams.clear();
      item.rx->ntbLength = 0;
      RunRx(*item.rx);
    }
  }
}

void DeviceImpl::DeferRead(const Decision& d,
                           const std::shared_ptr<RxDelivery>& rx,
                           bool overlap) {
  // With overlap set, worker reads skip this queue and go through Defer, where each is a job of
  // its own and may finish out of order.
  if (d.mode == Completion::Worker && !overlap) {
    // A bulk-in pipe gives its transfers back in order: workers take them
    // from one queue, one at a time.
    {
      std::lock_guard<DeviceLock> g(mu);
      readsDone.push_back(rx);
    }
    tavmodel::RunOnWorker(
        Deferred(weak_from_this(), [this] { DrainReadsDone(); }));
    return;
  }
  HeldItem item;
  item.kind = HeldItem::Kind::Read;
  item.rx = rx;
  item.run = [this, rx] { RunRx(*rx); };
  Defer(d, std::move(item));
}

void DeviceImpl::DrainReadsDone() {
  for (;;) {
    std::shared_ptr<RxDelivery> rx;
    {
      std::lock_guard<DeviceLock> g(mu);
      // Leaving while another worker delivers loses nothing, as that worker clears the flag and
      // looks at the queue again. With reads A and B, worker 2 returns while A is being delivered,
      // and worker 1 then takes B.
      if (readsDelivering || readsDone.empty()) return;
      rx = std::move(readsDone.front());
      readsDone.pop_front();
      readsDelivering = true;
    }
    RunRx(*rx);
    std::lock_guard<DeviceLock> g(mu);
    readsDelivering = false;
  }
}

void DeviceImpl::RunRx(RxDelivery& rx) {
  MPORT_READ_COMPLETE cb;
  PADAPTER ctx;
  std::shared_ptr<UsbObserver> observer;
  // The read stops counting as in flight and its callback starts counting
  // in one hold of the device lock, after an observer has seen the
  // transfer.
  CallbackScope scope(*this, CallbackScope::Deferred{});
  // Runs once per read, under the lock: in the first hold without an observer, otherwise in a
  // second one after Completed, which is called unlocked. With a null callback the scope is not
  // entered.
  const auto handOver = [&] {
    --readsInFlight;
    if (cb != nullptr) scope.EnterLocked();
  };
  {
    std::lock_guard<DeviceLock> g(mu);
    cb = client.readComplete;
    ctx = client.context;
    if (rx.urb != 0) observer = usb;
    if (!observer) handOver();
  }
  if (observer) {
    observer->Completed({rx.urb, UsbPipe::BulkIn, rx.status, rx.ntbLength,
                         std::span(rx.buffer, rx.ntbLength)});
    std::lock_guard<DeviceLock> g(mu);
    handOver();
  }
  CallReadComplete(cb, ctx, rx);
}

void TracedReadComplete(MPORT_READ_COMPLETE cb, PADAPTER ctx,
                        const RxDelivery& rx, RX_PACKET* list, size_t count) {
  tavmodel::trace::Span span(tavmodel::trace::kLower, "read complete");
  if (span.on()) {
    span.args()
        .Ptr("dbuf", rx.buffer)
        .Uint("ntb_length", rx.ntbLength)
        .Uint("frames", count)
        .Status("status", rx.status)
        .Uint("irql", tavmodel::CurrentIrql());
  }
  cb(ctx, rx.buffer, rx.ntbLength, list, static_cast<ULONG>(count),
     static_cast<ULONG>(rx.status));
}

// Builds the packet list in a vector that lives for this one callback, so the miniport must not
// keep pointers to its entries after returning.
void CallReadCompleteLong(MPORT_READ_COMPLETE cb, PADAPTER ctx,
                          const RxDelivery& rx) {
  std::vector<RX_PACKET> list(rx.datagrams.size());
  LinkReadFrames(rx, list.data(), list.size());
  CallReadCompleteWith(cb, ctx, rx, list.data(), list.size());
}

}  // namespace velkcr
