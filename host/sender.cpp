#include "host/sender.h"

#include "host/wire.h"
#include "platform/entry_scope.h"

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

Sender::Sender(tavmodel::Adapter& adapter, NblBuilder& builder)
    : adapter_(adapter), builder_(builder) {
  adapter_.onSendComplete = [this](PNET_BUFFER_LIST nbl, ULONG flags) {
    OnComplete(nbl, flags);
  };
}

Sender::~Sender() {
  adapter_.onSendComplete = nullptr;
  FreeCompleted();
}

void Sender::SetMiniport(MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER handler,
                         NDIS_HANDLE context) {
  handler_ = handler;
  context_ = context;
}

void Sender::SetCancelHandler(MINIPORT_CANCEL_SEND_HANDLER handler) {
  cancel_ = handler;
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

PNET_BUFFER_LIST Sender::Send(const std::vector<NblSpec>& specs, KIRQL irql) {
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
  const auto state = adapter_.state.load();
  if (state != tavmodel::Adapter::State::Paused &&
      state != tavmodel::Adapter::State::Restarting) {
    tavmodel::CheckEntry(adapter_, tavmodel::MiniportEntry::Send);
  }
  size_t callIndex;
  {
    std::lock_guard<std::mutex> g(mu_);
    callIndex = calls_.size();
    calls_.push_back(Call{});
    calls_.back().started = ++stamp_;
    for (PNET_BUFFER_LIST n = head; n != nullptr; n = n->Next) {
      auto it = records_.find(n);
      if (it != records_.end() && !it->second.completed) {
        tavmodel::ReportBreach("send.resubmitted",
                               "list %p sent again while still out with the "
                               "miniport",
                               static_cast<void*>(n));
      }
      Record rec;
      rec.submittedMs = now;
      rec.stateAtSubmit = state;
      n->Status = kStatusNotStamped;
      for (PNET_BUFFER nb = n->FirstNetBuffer; nb != nullptr; nb = nb->Next) {
        ++stats_.netBuffersSubmitted;
        stats_.bytesSubmitted += nb->DataLength;
        if (watchingWire_ && nb->DataLength > 0) {
          Call& c = calls_[callIndex];
          rec.wireEntries.push_back(wire_.size());
          c.entries.push_back(wire_.size());
          wire_.push_back(
              {NetBufferBytes(nb), n, callIndex, c.entries.size() - 1, false});
        }
      }
      records_[n] = std::move(rec);
      ++stats_.nblsSubmitted;
    }
    if (!calls_[callIndex].entries.empty()) activeCalls_.push_back(callIndex);
  }
  // Stamped when the call returns: a call started after it is ordered behind.
  struct Returned {
    Sender* self;
    size_t call;
    ~Returned() {
      std::lock_guard<std::mutex> g(self->mu_);
      self->calls_[call].returned = ++self->stamp_;
    }
  } returned{this, callIndex};
  if (state == tavmodel::Adapter::State::Paused ||
      state == tavmodel::Adapter::State::Restarting) {
    // NDIS does not pass a send to a paused miniport: it completes the
    // lists itself.
    for (PNET_BUFFER_LIST n = head; n != nullptr; n = n->Next) {
      n->Status = NDIS_STATUS_PAUSED;
    }
    OnComplete(head, 0);
    return;
  }
  MINIPORT_SEND_NET_BUFFER_LISTS_HANDLER h = handler_;
  NDIS_HANDLE ctx = context_;
  if (h == nullptr) h = tavmodel::Driver().chars.SendNetBufferListsHandler;
  if (ctx == nullptr) ctx = adapter_.miniportContext;
  tavmodel::CheckNoLockHeld("SendNetBufferListsHandler");
  tavmodel::EntryScope scope(adapter_, tavmodel::MiniportEntry::Send);
  if (irql >= DISPATCH_LEVEL) {
    tavmodel::ScopedIrql raised(DISPATCH_LEVEL);
    h(ctx, head, 0, NDIS_SEND_FLAGS_DISPATCH_LEVEL);
  } else {
    h(ctx, head, 0, 0);
  }
}

void Sender::OnComplete(PNET_BUFFER_LIST head, ULONG flags) {
  (void)flags;
  const uint64_t now = tavmodel::NowMs();
  std::vector<std::pair<PNET_BUFFER_LIST, NDIS_STATUS>> done;
  {
    std::lock_guard<std::mutex> g(mu_);
    for (PNET_BUFFER_LIST n = head; n != nullptr; n = n->Next) {
      auto it = records_.find(n);
      if (it == records_.end()) {
        tavmodel::ReportBreach("send.not_submitted",
                               "adapter '%s': NdisMSendNetBufferListsComplete "
                               "with list %p, which was never sent to it",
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
      ++stats_.nblsCompleted;
      ++stats_.byStatus[r.status];
      if (r.status == kStatusNotStamped) {
        tavmodel::ReportBreach("send.no_status",
                               "adapter '%s': list %p completed without a "
                               "status in it",
                               adapter_.name.c_str(), static_cast<void*>(n));
      }
      if (now - r.submittedMs > kSendLateMs && !r.lateReported) {
        tavmodel::ReportBreach(
            "send.late",
            "adapter '%s': list %p completed %llu ms after "
            "it was sent",
            adapter_.name.c_str(), static_cast<void*>(n),
            static_cast<unsigned long long>(now - r.submittedMs));
      }
      using S = tavmodel::Adapter::State;
      if ((r.stateAtSubmit == S::Pausing || r.stateAtSubmit == S::Paused) &&
          r.status != NDIS_STATUS_PAUSED) {
        tavmodel::ReportBreach("send.paused",
                               "adapter '%s': list %p sent while paused came "
                               "back with 0x%08X, not NDIS_STATUS_PAUSED",
                               adapter_.name.c_str(), static_cast<void*>(n),
                               static_cast<unsigned>(r.status));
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
    watchingWire_ = true;
  }
  wire.Listen([this](WireDirection dir, const Bytes& frame) {
    if (dir == WireDirection::FromDevice) OnWire(frame);
  });
}

bool Sender::Failed(const WireEntry& e) const {
  // A list already given back with a failure (aborted, cancelled) put
  // nothing more on the wire; a frame equal to one of its frames belongs to
  // a later list.
  auto rec = records_.find(e.nbl);
  return rec != records_.end() && rec->second.completed &&
         rec->second.status != NDIS_STATUS_SUCCESS;
}

bool Sender::Precedes(const Call& first, const Call& then) const {
  return first.returned != 0 && first.returned < then.started;
}

bool Sender::HasRemaining(const Call& c) const {
  for (size_t k = c.cursor; k < c.entries.size(); ++k) {
    const WireEntry& e = wire_[c.entries[k]];
    if (!e.seen && !Failed(e)) return true;
  }
  return false;
}

void Sender::OnWire(const Bytes& frame) {
  std::lock_guard<std::mutex> g(mu_);
  // The frame may be the next of any call that no unfinished earlier call
  // still stands in front of. Preferred: a call's very next frame with
  // nothing owed ahead of it; otherwise the earliest call that has the
  // frame further on (what it passes over is missing, or comes later out of
  // order).
  size_t bestCall = SIZE_MAX, bestPos = 0;
  bool bestClean = false;
  for (size_t ci : activeCalls_) {
    const Call& c = calls_[ci];
    size_t pos = SIZE_MAX;
    bool skips = false;
    for (size_t k = c.cursor; k < c.entries.size(); ++k) {
      const WireEntry& e = wire_[c.entries[k]];
      if (e.seen || Failed(e)) continue;
      if (e.frame == frame) {
        pos = k;
        break;
      }
      skips = true;
    }
    if (pos == SIZE_MAX) continue;
    bool owed = false;
    for (size_t di : activeCalls_) {
      if (di != ci && Precedes(calls_[di], c) && HasRemaining(calls_[di])) {
        owed = true;
        break;
      }
    }
    const bool clean = !skips && !owed;
    if (bestCall == SIZE_MAX || (clean && !bestClean)) {
      bestCall = ci;
      bestPos = pos;
      bestClean = clean;
    }
    if (clean) break;
  }
  if (bestCall != SIZE_MAX) {
    Call& c = calls_[bestCall];
    wire_[c.entries[bestPos]].seen = true;
    c.cursor = bestPos + 1;
    for (size_t di : activeCalls_) {
      if (Precedes(calls_[di], c))
        calls_[di].cursor = calls_[di].entries.size();
    }
    // Calls with nothing more to come leave the search.
    std::vector<size_t> still;
    for (size_t di : activeCalls_) {
      const Call& d = calls_[di];
      if (d.cursor < d.entries.size() && (d.returned == 0 || HasRemaining(d))) {
        still.push_back(di);
      }
    }
    activeCalls_.swap(still);
    ++stats_.wireFrames;
    return;
  }
  if (foreignFrame && foreignFrame(frame)) {
    ++stats_.foreignFrames;
    return;
  }
  // A frame already passed over, seen again, means reordering or a
  // duplicate; anything else was never sent.
  bool earlier = false;
  for (const WireEntry& e : wire_) {
    if (e.frame == frame && e.pos < calls_[e.call].cursor) {
      earlier = true;
      break;
    }
  }
  tavmodel::ReportBreach(
      "send.wire_frame", "adapter '%s': a %zu-byte frame on the wire %s",
      adapter_.name.c_str(), frame.size(),
      earlier ? "repeats or comes after a later frame (out of order)"
              : "is not any frame that was sent");
}

bool Sender::VerifyWire() {
  std::lock_guard<std::mutex> g(mu_);
  bool ok = true;
  for (const auto& [nbl, r] : records_) {
    if (!r.completed || r.status != NDIS_STATUS_SUCCESS) continue;
    for (size_t idx : r.wireEntries) {
      if (!wire_[idx].seen) {
        tavmodel::ReportBreach("send.wire_missing",
                               "adapter '%s': list %p completed with success "
                               "but its %zu-byte frame never reached the wire "
                               "(or came out of order)",
                               adapter_.name.c_str(),
                               static_cast<const void*>(nbl),
                               wire_[idx].frame.size());
        ok = false;
      }
    }
  }
  return ok;
}

size_t Sender::Outstanding() const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const auto& [nbl, r] : records_) n += !r.completed;
  return n;
}

bool Sender::IsCompleted(const NET_BUFFER_LIST* nbl) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = records_.find(nbl);
  return it != records_.end() && it->second.completed;
}

NDIS_STATUS Sender::StatusOf(const NET_BUFFER_LIST* nbl) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = records_.find(nbl);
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
  for (auto& [nbl, r] : records_) {
    if (r.completed || r.lateReported || now - r.submittedMs <= kSendLateMs) {
      continue;
    }
    r.lateReported = true;
    tavmodel::ReportBreach(
        "send.late", "adapter '%s': list %p out for %llu ms",
        adapter_.name.c_str(), static_cast<const void*>(nbl),
        static_cast<unsigned long long>(now - r.submittedMs));
  }
}

void Sender::FreeCompleted() {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& [nbl, r] : records_) {
    if (r.completed && builder_.Owns(nbl)) {
      builder_.Free(const_cast<PNET_BUFFER_LIST>(nbl));
    }
  }
}

bool Sender::ForgetSettled(bool verifyWire) {
  if (Outstanding() != 0) return false;
  bool watching;
  {
    std::lock_guard<std::mutex> g(mu_);
    watching = watchingWire_;
  }
  const bool wireOk = !watching || !verifyWire || VerifyWire();
  std::lock_guard<std::mutex> g(mu_);
  for (auto& [nbl, r] : records_) {
    if (builder_.Owns(nbl)) builder_.Free(const_cast<PNET_BUFFER_LIST>(nbl));
  }
  records_.clear();
  wire_.clear();
  calls_.clear();
  activeCalls_.clear();
  return wireOk;
}

Sender::Stats Sender::stats() const {
  std::lock_guard<std::mutex> g(mu_);
  return stats_;
}

}  // namespace tavhost
