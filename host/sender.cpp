/*
 * Hands chains of NET_BUFFER_LISTs to a miniport's send handler and accounts for them until they
 * come back. SendChain records a list before the handler runs, OnComplete settles that record, and
 * FreeCompleted later gives the memory back to the builder. Once WatchWire has been called, the
 * frames of a send call are also queued in order, and OnWire takes them off as they appear.
 * Records, queues and counters are shared between these paths under mu_, which is released before
 * the miniport or the onComplete callback is called. A frame's fate depends on both its list's
 * status and the wire, in whichever order they arrive, and VerifyWire reports the successes that
 * never showed up.
 */
#include "host/sender.h"

#include <optional>

#include "host/wire.h"
#include "platform/entry_scope.h"
#include "platform/trace.h"

namespace tavhost {

const char* NdisStatusName(NDIS_STATUS s) {
  switch (s) {
    case NDIS_STATUS_SUCCESS:
      return "NDIS_STATUS_SUCCESS";
    case NDIS_STATUS_PENDING:
      return "NDIS_STATUS_PENDING";
    case NDIS_STATUS_NOT_ACCEPTED:
      return "NDIS_STATUS_NOT_ACCEPTED";
    case NDIS_STATUS_BUFFER_OVERFLOW:
      return "NDIS_STATUS_BUFFER_OVERFLOW";
    case NDIS_STATUS_HARD_ERRORS:
      return "NDIS_STATUS_HARD_ERRORS";
    case NDIS_STATUS_FAILURE:
      return "NDIS_STATUS_FAILURE";
    case NDIS_STATUS_INVALID_PARAMETER:
      return "NDIS_STATUS_INVALID_PARAMETER";
    case NDIS_STATUS_RESOURCES:
      return "NDIS_STATUS_RESOURCES";
    case NDIS_STATUS_NOT_SUPPORTED:
      return "NDIS_STATUS_NOT_SUPPORTED";
    case NDIS_STATUS_MULTICAST_FULL:
      return "NDIS_STATUS_MULTICAST_FULL";
    case NDIS_STATUS_REQUEST_ABORTED:
      return "NDIS_STATUS_REQUEST_ABORTED";
    case NDIS_STATUS_RESET_IN_PROGRESS:
      return "NDIS_STATUS_RESET_IN_PROGRESS";
    case NDIS_STATUS_INVALID_LENGTH:
      return "NDIS_STATUS_INVALID_LENGTH";
    case NDIS_STATUS_INVALID_DATA:
      return "NDIS_STATUS_INVALID_DATA";
    case NDIS_STATUS_INVALID_OID:
      return "NDIS_STATUS_INVALID_OID";
    case NDIS_STATUS_SEND_ABORTED:
      return "NDIS_STATUS_SEND_ABORTED";
    case NDIS_STATUS_PAUSED:
      return "NDIS_STATUS_PAUSED";
    case kStatusNotStamped:
      return "(no status)";
    default:
      return "(other status)";
  }
}

namespace {

// A cheap fingerprint of a frame (its size and bytes at its two ends); only
// the wording of a wire report depends on it.
uint64_t Fingerprint(const Bytes& f) {
  // Hashes at most 96 bytes. A frame of 80 bytes is covered whole, since the second loop starts at
  // 48; one of 200 bytes contributes bytes 0 to 47 and 152 to 199. Frames that differ only in the
  // middle therefore share a value.
  uint64_t h = 1469598103934665603ull ^ f.size();
  const size_t n = f.size();
  const size_t head = n < 48 ? n : 48;
  for (size_t i = 0; i < head; ++i) h = (h ^ f[i]) * 1099511628211ull;
  for (size_t i = n > 96 ? n - 48 : head; i < n; ++i) {
    h = (h ^ f[i]) * 1099511628211ull;
  }
  return h | 1;  // 0 marks an empty slot
}

}  // namespace

Sender::Sender(tavmodel::Adapter& adapter, NblBuilder& builder)
    : adapter_(adapter), builder_(builder) {
  adapter_.onSendComplete = [this](PNET_BUFFER_LIST nbl, ULONG flags) {
    OnComplete(nbl, flags);
  };
}

Sender::~Sender() {
  // The callback captures this, so it goes before anything else is torn down. FreeCompleted then
  // frees only lists that came back; lists still out are left alone.
  adapter_.onSendComplete = nullptr;
  FreeCompleted();
}

void Sender::SetMiniport(MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER handler,
                         NDIS_HANDLE context) {
  // Handler and context fall back separately when null: SendChain then uses the registered
  // driver's handler or the adapter's own context. Neither is guarded by mu_, so set them while no
  // send is running.
  handler_ = handler;
  context_ = context;
}

void Sender::SetCancelHandler(MINIPORT_CANCEL_SEND_HANDLER handler) {
  cancel_ = handler;
}

void Sender::SetLateLimitMs(uint64_t ms) {
  std::lock_guard<std::mutex> g(mu_);
  // Zero restores the default limit instead of making every send late.
  lateLimitMs_ = ms == 0 ? kSendLateMs : ms;
}

uint64_t Sender::LateLimitMs() const {
  std::lock_guard<std::mutex> g(mu_);
  return lateLimitMs_;
}

void Sender::AllowWireLoss(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  // Consulted when a list completes, not when it is sent, so it must be on before the completions
  // it is meant to excuse.
  wireLossAllowed_ = on;
}

void Sender::SetRecycle(bool on) {
  std::lock_guard<std::mutex> g(mu_);
  recycle_ = on;
}

void Sender::CancelSends(PVOID cancelId) {
  MINIPORT_CANCEL_SEND_HANDLER h =
      cancel_ ? cancel_ : tavmodel::Driver().chars.CancelSendHandler;
  NDIS_HANDLE ctx = context_ ? context_ : adapter_.miniportContext;
  tavmodel::CheckNoLockHeld("CancelSendHandler");
  tavmodel::CheckEntry(adapter_, tavmodel::MiniportEntry::CancelSend);
  tavmodel::EntryScope scope(adapter_, tavmodel::MiniportEntry::CancelSend);
  if (h != nullptr) h(ctx, cancelId);
}

// With recycling on, this frees lists that completed earlier, so a pointer from a previous Send
// must not be used after the next one. The returned list may already be completed, as the miniport
// can finish it inside the call.
PNET_BUFFER_LIST Sender::Send(const std::vector<NblSpec>& specs, KIRQL irql) {
  bool recycle;
  {
    std::lock_guard<std::mutex> g(mu_);
    recycle = recycle_;
  }
  // Freed before the new lists are built, so the builder can reuse them.
  if (recycle) FreeCompleted();
  PNET_BUFFER_LIST head = builder_.BuildChain(specs);
  SendChain(head, irql);
  return head;
}

PNET_BUFFER_LIST Sender::SendFrames(const std::vector<Bytes>& frames,
                                    KIRQL irql) {
  std::vector<NblSpec> specs;
  for (const Bytes& f : frames) specs.push_back(SimpleNbl({f}));
  return Send(specs, irql);
}

void Sender::SendChain(PNET_BUFFER_LIST head, KIRQL irql) {
  if (head == nullptr) return;
  const uint64_t now = tavmodel::NowMs();
  // Read once, so that the entry check, the record and the choice to bypass the miniport agree
  // even if the adapter changes state meanwhile.
  const auto state = adapter_.state.load();
  if (state != tavmodel::Adapter::State::Paused &&
      state != tavmodel::Adapter::State::Restarting) {
    tavmodel::CheckEntry(adapter_, tavmodel::MiniportEntry::Send);
  }
  Call* call = nullptr;
  uint64_t callGeneration = 0;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Start and return stamps come from one counter under mu_, which gives calls on different
    // threads a common order for Precedes.
    const uint64_t started = ++stamp_;
    for (PNET_BUFFER_LIST n = head; n != nullptr; n = n->Next) {
      auto [it, fresh] = records_.try_emplace(n);
      Record& rec = it->second;
      if (!fresh) {
        if (!rec.completed) {
          tavmodel::ReportBreach("send.resubmitted",
                                 "list %p sent again while still out with the "
                                 "miniport",
                                 static_cast<void*>(n));
          // Has to come before the record is reset: wiping its links while its neighbours still
          // point at it would corrupt the list of sends still out. The count is lowered too,
          // because the list is counted again below.
          UnlinkOut(rec);
          --outstanding_;
        }
        rec = Record{};
      }
      rec.nbl = n;
      rec.submittedMs = now;
      rec.stateAtSubmit = state;
      // A marker the miniport must overwrite; if it is still there at completion, OnComplete
      // reports that no status was set.
      n->Status = kStatusNotStamped;
      for (PNET_BUFFER nb = n->FirstNetBuffer; nb != nullptr; nb = nb->Next) {
        ++stats_.netBuffersSubmitted;
        stats_.bytesSubmitted += nb->DataLength;
        // Empty buffers are counted but no frame is expected from them. A Call is taken only for
        // the first frame to watch, so an unwatched send has none.
        if (!watchingWire_ || nb->DataLength == 0) continue;
        if (call == nullptr) {
          // Calls are pooled and owned by calls_, so raw pointers to them stay valid. Since a
          // pointer may later mean a different send, holders also keep the generation and compare
          // it before use.
          if (spareCalls_.empty()) {
            calls_.push_back(std::make_unique<Call>());
            spareCalls_.push_back(calls_.back().get());
          }
          call = spareCalls_.back();
          spareCalls_.pop_back();
          call->started = started;
          call->returned = 0;
          call->entries.clear();
          call->base = 0;
          call->live = 0;
          callGeneration = call->generation;
          active_.push_back(call);
        }
        // The list's frames take consecutive positions from firstPos. Positions never shift: the
        // index is the position minus base, and base grows with each removal at the front. With
        // three entries and one removed, base is 1 and position 2 is at index 1.
        if (rec.frames == 0) {
          rec.call = call;
          rec.callGeneration = callGeneration;
          rec.firstPos = call->base + call->entries.size();
        }
        ++rec.frames;
        Entry& e = call->entries.emplace_back();
        // Read before the miniport gets the list, so later matching does not depend on the list's
        // memory.
        ReadNetBuffer(nb, &e.frame);
        e.nbl = n;
        ++call->live;
      }
      // Newest at the end of the lists still out.
      rec.older = newestOut_;
      rec.newer = nullptr;
      (newestOut_ != nullptr ? newestOut_->newer : oldestOut_) = &rec;
      // Moved only after the previous newest has been linked to this record. Submission order
      // matters because CheckLate stops at the first list still in time.
      newestOut_ = &rec;
      rec.inOutList = true;
      ++outstanding_;
      ++stats_.nblsSubmitted;
    }
  }
  // Stamped when the call returns: a call started after it is ordered behind.
  struct Returned {
    Sender* self;
    Call* call;
    uint64_t generation;
    ~Returned() {
      // This object is declared before the IRQL and entry scopes, so it is destroyed after them
      // and the stamp marks the true end of the call.
      if (call == nullptr) return;
      std::lock_guard<std::mutex> g(self->mu_);
      // ForgetSettled may have recycled the Call if its lists all came back before the handler
      // returned; stamping it then would mark someone else's send.
      if (call->generation != generation) return;
      call->returned = ++self->stamp_;
      // Frames may have all been settled during the call, when a zero return stamp kept the Call
      // from being retired, so this is tried again here.
      self->RetireIfDone(call);
    }
  } returned{this, call, callGeneration};
  if (tavmodel::trace::On()) tavmodel::trace::NblsSent(head);
  if (state == tavmodel::Adapter::State::Paused ||
      state == tavmodel::Adapter::State::Restarting) {
    // NDIS does not pass a send to a paused miniport: it completes the
    // lists itself.
    for (PNET_BUFFER_LIST n = head; n != nullptr; n = n->Next) {
      n->Status = NDIS_STATUS_PAUSED;
    }
    if (tavmodel::trace::On()) tavmodel::trace::NblsCompleted(head);
    // Uses the ordinary completion path, so counters and callbacks behave as for a real completion
    // and the queued frames become Failed, no longer awaited.
    OnComplete(head, 0);
    return;
  }
  MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER h = handler_;
  NDIS_HANDLE ctx = context_;
  if (h == nullptr) h = tavmodel::Driver().chars.SendNetBufferListsHandler;
  if (ctx == nullptr) ctx = adapter_.miniportContext;
  tavmodel::CheckNoLockHeld("SendNetBufferListsHandler");
  // Raised before the entry begins, so that its observers see the IRQL the
  // miniport is called at.
  const bool atDispatch = irql >= DISPATCH_LEVEL;
  std::optional<tavmodel::ScopedIrql> raised;
  if (atDispatch) raised.emplace(DISPATCH_LEVEL);
  tavmodel::EntryScope scope(adapter_, tavmodel::MiniportEntry::Send);
  // mu_ must not be held here: the miniport may complete lists within this call, and OnComplete
  // locks the same non-recursive mutex.
  h(ctx, head, 0, atDispatch ? NDIS_SEND_FLAGS_DISPATCH_LEVEL : 0);
}

void Sender::SendChainHeld(PNET_BUFFER_LIST head, KIRQL irql) {
  {
    std::unique_lock<std::mutex> g(gateMu_);
    // Only sends made through this method honour the gate; Send and SendChain go straight through.
    gateCv_.wait(g, [this] { return holds_ == 0; });
    ++heldSendsUnderWay_;
  }
  struct Done {
    Sender* self;
    ~Done() {
      std::lock_guard<std::mutex> g(self->gateMu_);
      if (--self->heldSendsUnderWay_ == 0) self->gateCv_.notify_all();
    }
  } done{this};
  SendChain(head, irql);
}

void Sender::HoldSends() {
  std::unique_lock<std::mutex> g(gateMu_);
  // Raised before waiting so that no new held send can enter while those inside finish. Calling
  // this from within SendChainHeld, for instance in a completion callback, would wait forever for
  // itself.
  ++holds_;
  gateCv_.wait(g, [this] { return heldSendsUnderWay_ == 0; });
}

void Sender::ReleaseSends() {
  std::lock_guard<std::mutex> g(gateMu_);
  // Holds nest: after two HoldSends, the first release leaves the gate shut and the second opens
  // it.
  if (--holds_ == 0) gateCv_.notify_all();
}

void Sender::UnlinkOut(Record& r) {
  // Makes a second unlink harmless, which is needed because CheckLate removes a late list before
  // it completes. The caller holds mu_.
  if (!r.inOutList) return;
  (r.older != nullptr ? r.older->newer : oldestOut_) = r.newer;
  (r.newer != nullptr ? r.newer->older : newestOut_) = r.older;
  r.older = r.newer = nullptr;
  r.inOutList = false;
}

void Sender::OnComplete(PNET_BUFFER_LIST head, ULONG flags) {
  (void)flags;
  const uint64_t now = tavmodel::NowMs();
  // Gathered under the lock and reported after it, so onComplete may call back into the Sender.
  // Lists rejected as unknown or already completed are left out.
  std::vector<std::pair<PNET_BUFFER_LIST, NDIS_STATUS>> done;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (PNET_BUFFER_LIST n = head; n != nullptr; n = n->Next) {
      auto it = records_.find(n);
      if (it == records_.end()) {
        tavmodel::ReportBreach("send.not_submitted",
                               "adapter '%s': NdisMSendNetBufferListsComplete "
                               "with list %p, which was never sent to it (or "
                               "came back and was freed before)",
                               adapter_.name.c_str(), static_cast<void*>(n));
        continue;
      }
      Record& r = it->second;
      if (r.completed) {
        tavmodel::ReportBreach("send.completed_twice",
                               "adapter '%s': list %p completed again (first "
                               "with 0x%08X)",
                               adapter_.name.c_str(), static_cast<void*>(n),
                               static_cast<unsigned>(r.status));
        continue;
      }
      r.completed = true;
      r.status = n->Status;
      UnlinkOut(r);
      --outstanding_;
      completedUnfreed_.push_back(n);
      ++stats_.nblsCompleted;
      ++stats_.byStatus[r.status];
      const uint64_t took = now - r.submittedMs;
      if (took > stats_.longestSendMs) stats_.longestSendMs = took;
      if (r.status == kStatusNotStamped) {
        tavmodel::ReportBreach("send.no_status",
                               "adapter '%s': list %p completed without a "
                               "status in it",
                               adapter_.name.c_str(), static_cast<void*>(n));
      }
      // CheckLate may have reported this list while it was out; the flag keeps it from being
      // counted twice.
      if (took > lateLimitMs_ && !r.lateReported) {
        ++stats_.lateSends;
        tavmodel::ReportBreach("send.late",
                               "adapter '%s': list %p completed %llu ms after "
                               "it was sent (the limit is %llu ms)",
                               adapter_.name.c_str(), static_cast<void*>(n),
                               static_cast<unsigned long long>(took),
                               static_cast<unsigned long long>(lateLimitMs_));
      }
      using S = tavmodel::Adapter::State;
      // In the Pausing state the list still goes to the miniport, which must itself answer with
      // the paused status. Lists sent while Restarting are not held to this.
      if ((r.stateAtSubmit == S::Pausing || r.stateAtSubmit == S::Paused) &&
          r.status != NDIS_STATUS_PAUSED) {
        tavmodel::ReportBreach("send.paused",
                               "adapter '%s': list %p sent while paused came "
                               "back with 0x%08X, not NDIS_STATUS_PAUSED",
                               adapter_.name.c_str(), static_cast<void*>(n),
                               static_cast<unsigned>(r.status));
      }
      // Its frames still awaited on the wire learn how it ended: a list
      // given back with a failure (aborted, cancelled) puts nothing more on
      // the wire, and a frame equal to one of its frames belongs to a later
      // list.
      const bool ok = r.status == NDIS_STATUS_SUCCESS;
      r.mayBeLost = ok && wireLossAllowed_;
      // A differing generation means the Call was retired or forgotten and perhaps reused, so the
      // stored positions no longer refer to this list.
      if (r.call != nullptr && r.call->generation == r.callGeneration) {
        Call& c = *r.call;
        for (uint64_t p = r.firstPos; p < r.firstPos + r.frames; ++p) {
          // Positions below base have already been matched or passed over on the wire.
          if (p < c.base || p - c.base >= c.entries.size()) continue;
          Entry& e = c.entries[p - c.base];
          if (e.state != EntryState::Out) continue;
          // A frame reaches the wire before its list comes back: one still
          // awaited from a list back while the cable was out was dropped,
          // and an equal frame later on the wire is another list's.
          if (ok && r.mayBeLost) ++stats_.wireLostCableOut;
          e.state =
              ok && !r.mayBeLost ? EntryState::Succeeded : EntryState::Failed;
          // Succeeded frames stay live, since the wire still owes them; Failed ones stop blocking
          // the Call from being retired.
          if (e.state == EntryState::Failed) --c.live;
        }
        PopSettled(c);
        RetireIfDone(&c);
      }
      r.call = nullptr;
      if (r.passedOver != 0) {
        // Frames of it passed over on the wire while it was out: missing
        // now that it says it sent them.
        for (size_t k = 0; k < passedWhileOut_.size();) {
          if (passedWhileOut_[k].nbl != n) {
            ++k;
            continue;
          }
          if (ok && r.mayBeLost) {
            ++stats_.wireLostCableOut;
          } else if (ok) {
            missing_.push_back(passedWhileOut_[k]);
            ++stats_.wireMissing;
          }
          // Removal by moving the last element in; k stays put so that the moved element is
          // examined too.
          passedWhileOut_[k] = passedWhileOut_.back();
          passedWhileOut_.pop_back();
        }
        r.passedOver = 0;
      }
      done.emplace_back(n, r.status);
    }
  }
  if (onComplete) {
    for (auto& [n, s] : done) onComplete(n, s);
  }
}

void Sender::WatchWire(Wire& wire) {
  {
    std::lock_guard<std::mutex> g(mu_);
    // Set before listening starts, so frames sent from then on are queued before they can be seen.
    // Sends made earlier have no entries and their frames cannot be matched. The listener captures
    // this, so the Sender must outlive the wire's traffic.
    watchingWire_ = true;
  }
  wire.Listen([this](WireDirection dir, const Bytes& frame) {
    if (dir == WireDirection::FromDevice) OnWire(frame);
  });
}

bool Sender::Precedes(const Call& first, const Call& then) const {
  // Overlapping calls have no order. Stamps 1 to 2 and then 3 to 4 put the first call ahead; if
  // the second starts at 2 and the first returns at 3, neither precedes and their frames may
  // interleave.
  return first.returned != 0 && first.returned < then.started;
}

void Sender::Remember(const Bytes& frame) {
  // A ring: once full, the oldest fingerprint is overwritten, so only recent repeats are
  // recognised.
  recent_[recentNext_] = Fingerprint(frame);
  recentNext_ = (recentNext_ + 1) % recent_.size();
}

bool Sender::Recent(const Bytes& frame) const {
  const uint64_t f = Fingerprint(frame);
  for (uint64_t r : recent_) {
    if (r == f) return true;
  }
  return false;
}

// An entry the wire went past: it is lost, or comes later out of order.
void Sender::PassOver(Entry& e) {
  // Lets a late arrival be described as out of order instead of never sent. Removing the entry and
  // adjusting live is left to the caller.
  Remember(e.frame);
  switch (e.state) {
    case EntryState::Failed:
      return;
    case EntryState::Succeeded:
      missing_.push_back({e.nbl, e.frame.size()});
      ++stats_.wireMissing;
      return;
    // No verdict is possible yet: OnComplete turns this into a missing frame if the list reports
    // success, or drops it otherwise.
    case EntryState::Out: {
      auto it = records_.find(e.nbl);
      if (it != records_.end()) {
        ++it->second.passedOver;
        passedWhileOut_.push_back({e.nbl, e.frame.size()});
      }
      return;
    }
  }
}

// Failed entries at the front need no more looking at.
void Sender::PopSettled(Call& c) {
  // The live count is untouched, as it was lowered when the entry became Failed. Failed entries
  // behind a live one wait their turn.
  while (!c.entries.empty() && c.entries.front().state == EntryState::Failed) {
    c.entries.pop_front();
    ++c.base;
  }
}

void Sender::RetireIfDone(Call* c) {
  // A call still running keeps its place even with nothing live, because its return stamp is
  // needed to order later calls.
  if (c->returned == 0 || c->live != 0) return;
  for (size_t i = 0; i < active_.size(); ++i) {
    if (active_[i] == c) {
      // Erased in place, not swapped with the last, because OnWire relies on active_ being in
      // start order.
      active_.erase(active_.begin() + static_cast<std::ptrdiff_t>(i));
      break;
    }
  }
  ++c->generation;
  c->entries.clear();
  c->live = 0;
  spareCalls_.push_back(c);
}

void Sender::OnWire(const Bytes& frame) {
  std::lock_guard<std::mutex> g(mu_);
  // The frame may be the next of any call that no unfinished earlier call
  // still stands in front of. Preferred: a call's very next frame with
  // nothing owed ahead of it; otherwise the earliest call that has the
  // frame further on (what it passes over is missing, or comes later out of
  // order). Calls are kept in the order they started, and only an earlier
  // one can be owed.
  size_t bestCall = SIZE_MAX, bestPos = 0;
  bool bestClean = false;
  for (size_t ci = 0; ci < active_.size(); ++ci) {
    const Call& c = *active_[ci];
    size_t pos = SIZE_MAX;
    bool skips = false;
    // With A, B, C queued and C on the wire, the match is at index 2 and skips is set. Failed
    // entries in front do not count as skipped.
    for (size_t k = 0; k < c.entries.size(); ++k) {
      const Entry& e = c.entries[k];
      if (e.state == EntryState::Failed) continue;
      if (e.frame == frame) {
        pos = k;
        break;
      }
      skips = true;
    }
    if (pos == SIZE_MAX) continue;
    bool owed = false;
    for (size_t di = 0; di < ci; ++di) {
      if (active_[di]->live != 0 && Precedes(*active_[di], c)) {
        owed = true;
        break;
      }
    }
    const bool clean = !skips && !owed;
    // The earliest candidate stands unless a clean one follows. If two overlapping calls hold the
    // frame, second in one and first in the other, the latter wins.
    if (bestCall == SIZE_MAX || (clean && !bestClean)) {
      bestCall = ci;
      bestPos = pos;
      bestClean = clean;
    }
    if (clean) break;
  }
  if (bestCall != SIZE_MAX) {
    Call* c = active_[bestCall];
    // Clears what lies ahead of the match, leaving it at the front. For A, B, C matched at C, A
    // and B are passed over, C is then removed, and base has grown by 3.
    for (size_t k = 0; k < bestPos; ++k) {
      Entry& e = c->entries.front();
      if (e.state != EntryState::Failed) {
        PassOver(e);
        --c->live;
      }
      c->entries.pop_front();
      ++c->base;
    }
    Remember(c->entries.front().frame);
    c->entries.pop_front();
    ++c->base;
    --c->live;
    PopSettled(*c);
    // Calls ordered before this one have nothing more to come.
    std::vector<Call*> done;
    for (size_t di = 0; di < bestCall; ++di) {
      Call* d = active_[di];
      if (!Precedes(*d, *c)) continue;
      for (Entry& e : d->entries) {
        if (e.state != EntryState::Failed) PassOver(e);
      }
      // Advancing base past the removed entries makes OnComplete skip those positions when their
      // lists come back.
      d->base += d->entries.size();
      d->entries.clear();
      d->live = 0;
      // Retired after the loop, since retiring erases from active_ and would shift the indices
      // being walked.
      done.push_back(d);
    }
    for (Call* d : done) RetireIfDone(d);
    RetireIfDone(c);
    ++stats_.wireFrames;
    return;
  }
  // Asked only when no queued frame matches. It runs with mu_ held, so it must not call Sender
  // methods that take the lock.
  if (foreignFrame && foreignFrame(frame)) {
    ++stats_.foreignFrames;
    return;
  }
  // A frame lately matched or passed over, seen again, means reordering or
  // a duplicate; anything else was never sent (or was altered).
  const bool earlier = Recent(frame);
  ++stats_.wireUnexpected;
  tavmodel::ReportBreach(
      "send.wire_frame", "adapter '%s': a %zu-byte frame on the wire %s",
      adapter_.name.c_str(), frame.size(),
      earlier ? "repeats or comes after a later frame (out of order)"
              : "is not any frame that was sent");
}

// Frames of lists still out are not judged, so call this when sends have settled. Nothing is
// cleared, and a second call reports the same frames again.
bool Sender::VerifyWire() {
  std::lock_guard<std::mutex> g(mu_);
  bool ok = true;
  auto report = [&](const NET_BUFFER_LIST* nbl, size_t bytes) {
    tavmodel::ReportBreach("send.wire_missing",
                           "adapter '%s': list %p completed with success "
                           "but its %zu-byte frame never reached the wire "
                           "(or came out of order)",
                           adapter_.name.c_str(), static_cast<const void*>(nbl),
                           bytes);
    ok = false;
  };
  for (const Missing& m : missing_) report(m.nbl, m.bytes);
  for (const Call* c : active_) {
    for (const Entry& e : c->entries) {
      if (e.state == EntryState::Succeeded) report(e.nbl, e.frame.size());
    }
  }
  return ok;
}

size_t Sender::Outstanding() const {
  std::lock_guard<std::mutex> g(mu_);
  return outstanding_;
}

Sender::Held Sender::HeldNow() const {
  std::lock_guard<std::mutex> g(mu_);
  Held h;
  // Includes completed lists not yet freed, so this can exceed Outstanding.
  h.lists = records_.size();
  h.calls = active_.size();
  for (const Call* c : active_) h.frames += c->entries.size();
  return h;
}

uint64_t Sender::OldestOutstandingMs() const {
  const uint64_t now = tavmodel::NowMs();
  std::lock_guard<std::mutex> g(mu_);
  // Lists already reported by CheckLate have left this chain and no longer count here, although
  // Outstanding still includes them. Zero means none, or one sent this very millisecond.
  return oldestOut_ == nullptr ? 0 : now - oldestOut_->submittedMs;
}

bool Sender::IsCompleted(const NET_BUFFER_LIST* nbl) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = records_.find(nbl);
  return it != records_.end() && it->second.completed;
}

NDIS_STATUS Sender::StatusOf(const NET_BUFFER_LIST* nbl) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = records_.find(nbl);
  // A list unknown here or already freed gives the same value as one completed without a status.
  return it == records_.end() ? kStatusNotStamped : it->second.status;
}

bool Sender::CheckNoneHeld(const char* rule, const char* when) {
  size_t n = Outstanding();
  if (n == 0) return true;
  tavmodel::ReportBreach(rule,
                         "adapter '%s': %zu send list(s) still held by "
                         "the miniport %s",
                         adapter_.name.c_str(), n, when);
  return false;
}

void Sender::CheckLate() {
  const uint64_t now = tavmodel::NowMs();
  std::lock_guard<std::mutex> g(mu_);
  // Oldest first: the first one in time ends the walk.
  while (oldestOut_ != nullptr &&
         now - oldestOut_->submittedMs > lateLimitMs_) {
    Record& r = *oldestOut_;
    // Leaving the chain means one report per list and lets the walk advance. With a limit of 1000
    // ms and lists sent at 0 and 400, a check at 1200 reports the first and stops at the second.
    // outstanding_ stays as it is, since the miniport still has the list.
    UnlinkOut(r);
    r.lateReported = true;
    ++stats_.lateSends;
    tavmodel::ReportBreach(
        "send.late",
        "adapter '%s': list %p out for %llu ms (the limit is %llu "
        "ms)",
        adapter_.name.c_str(), static_cast<const void*>(r.nbl),
        static_cast<unsigned long long>(now - r.submittedMs),
        static_cast<unsigned long long>(lateLimitMs_));
  }
}

void Sender::FreeCompletedLocked(std::vector<PNET_BUFFER_LIST>* toFree) {
  for (const NET_BUFFER_LIST* nbl : completedUnfreed_) {
    auto it = records_.find(nbl);
    // Sent again since it came back: the new send owns the record.
    if (it == records_.end() || !it->second.completed) continue;
    // A list sent and completed twice is queued twice; erasing the record makes the second lookup
    // fail, so it is freed once.
    records_.erase(it);
    toFree->push_back(const_cast<PNET_BUFFER_LIST>(nbl));
  }
  completedUnfreed_.clear();
}

void Sender::FreeCompleted() {
  std::vector<PNET_BUFFER_LIST> toFree;
  {
    std::lock_guard<std::mutex> g(mu_);
    FreeCompletedLocked(&toFree);
  }
  for (PNET_BUFFER_LIST nbl : toFree) {
    // Lists handed to SendChain from elsewhere are only forgotten; their owner frees them.
    if (builder_.Owns(nbl)) builder_.Free(nbl);
  }
}

// False has two meanings: with sends outstanding nothing is forgotten, while after a failed wire
// check everything is forgotten all the same.
bool Sender::ForgetSettled(bool verifyWire) {
  if (Outstanding() != 0) return false;
  bool watching;
  {
    std::lock_guard<std::mutex> g(mu_);
    watching = watchingWire_;
  }
  const bool wireOk = !watching || !verifyWire || VerifyWire();
  std::vector<PNET_BUFFER_LIST> toFree;
  {
    std::lock_guard<std::mutex> g(mu_);
    // Checked again because VerifyWire takes the lock itself, and a send may have started in
    // between.
    if (outstanding_ != 0) return false;
    FreeCompletedLocked(&toFree);
    records_.clear();
    for (Call* c : active_) {
      // Tells a SendChain still unwinding on another thread that its Call is no longer its own.
      ++c->generation;
      c->entries.clear();
      c->live = 0;
      spareCalls_.push_back(c);
    }
    active_.clear();
    missing_.clear();
    passedWhileOut_.clear();
  }
  for (PNET_BUFFER_LIST nbl : toFree) {
    if (builder_.Owns(nbl)) builder_.Free(nbl);
  }
  return wireOk;
}

Sender::Stats Sender::stats() const {
  std::lock_guard<std::mutex> g(mu_);
  return stats_;
}

}  // namespace tavhost
