/*
 * Hooks onto a model adapter as a protocol would and records what the miniport indicates.
 * OnReceive copies the frames out of the lists, stores and counts them, then hands each copy to
 * onFrame. OnStatus keeps every indication as a StatusEvent, decodes a link state into a LinkEvent
 * as well, and calls onLink last. A breach is reported and the handler goes on with what it could
 * read. Both objects install a plain pointer to themselves, so they must outlive the indications
 * made to their adapter.
 */
#include "host/receiver.h"

#include <cstring>
#include <optional>

namespace tavhost {

Receiver::Receiver(tavmodel::Adapter& adapter) : adapter_(adapter) {
  // The context is set before the handler and the destructor clears them in the reverse order, so
  // the handler is not installed without its context.
  adapter_.receiveContext = this;
  adapter_.receiveHandler = [](void* self, PNET_BUFFER_LIST nbl,
                               NDIS_PORT_NUMBER port, ULONG count,
                               ULONG flags) {
    static_cast<Receiver*>(self)->OnReceive(nbl, port, count, flags);
  };
}

Receiver::~Receiver() {
  adapter_.receiveHandler = nullptr;
  adapter_.receiveContext = nullptr;
}

void Receiver::SetKeepFrames(bool keep) { keep_.store(keep); }

void Receiver::OnReceive(PNET_BUFFER_LIST head, NDIS_PORT_NUMBER port,
                         ULONG count, ULONG flags) {
  (void)port;
  (void)count;
  if ((flags & NDIS_RECEIVE_FLAGS_RESOURCES) == 0) {
    // Without the flag NDIS would keep the lists and return them later
    // through MiniportReturnNetBufferLists; this miniport frees them at once.
    tavmodel::ReportBreach("recv.flags",
                           "adapter '%s': receive indication without "
                           "NDIS_RECEIVE_FLAGS_RESOURCES (flags 0x%X)",
                           adapter_.name.c_str(), flags);
  }
  const bool keep = keep_.load(std::memory_order_relaxed);
  const uint64_t now = keep ? tavmodel::NowMs() : 0;
  // The copies go into this thread's buffers, kept from one indication to
  // the next, so a frame costs a copy and no allocation. An indication made
  // from inside onFrame (a reply looped back inline) uses buffers of its
  // own.
  thread_local std::vector<Bytes> kept;
  thread_local bool keptInUse = false;
  std::optional<std::vector<Bytes>> nested;
  if (keptInUse) nested.emplace();
  std::vector<Bytes>& got = nested ? *nested : kept;
  // Gives the thread's buffers back on every way out, also when onFrame throws. A nested
  // indication holds a null flag, so its end does not release the buffers the outer one is still
  // reading.
  struct Claim {
    bool* flag;
    ~Claim() {
      if (flag != nullptr) *flag = false;
    }
  } claim{nested ? nullptr : &keptInUse};
  keptInUse = true;
  size_t frames = 0;
  uint64_t bytes = 0;
  for (PNET_BUFFER_LIST n = head; n != nullptr; n = n->Next) {
    PNET_BUFFER nb = n->FirstNetBuffer;
    if (nb == nullptr) {
      tavmodel::ReportBreach("recv.data",
                             "adapter '%s': indicated list %p has no "
                             "NET_BUFFER",
                             adapter_.name.c_str(), static_cast<void*>(n));
      continue;
    }
    for (; nb != nullptr; nb = nb->Next) {
      // The list only grows, and slots from earlier indications are used again. A failed read does
      // not advance the index, so the next frame takes its slot: with buffers good, bad, good,
      // frames ends at 2 and the third buffer is in got[1].
      if (frames == got.size()) got.emplace_back();
      if (!ReadNetBuffer(nb, &got[frames])) {
        tavmodel::ReportBreach("recv.data",
                               "adapter '%s': NET_BUFFER %p claims %u bytes "
                               "from offset %u but its MDLs hold less",
                               adapter_.name.c_str(), static_cast<void*>(nb),
                               nb->DataLength, nb->DataOffset);
        continue;
      }
      bytes += got[frames].size();
      ++frames;
    }
  }
  {
    // Counted with the copies kept, so a count read first never runs ahead
    // of frames().
    std::unique_lock<std::mutex> g(mu_, std::defer_lock);
    if (keep) {
      g.lock();
      for (size_t i = 0; i < frames; ++i) {
        frames_.push_back({got[i], flags, now});
      }
    }
    // The indication counts even when none of its buffers could be read.
    Count(frames, bytes);
  }
  if (onFrame) {
    // Bounded by frames and not by got.size(), since the slots after it can hold frames of an
    // earlier, longer indication. The lock is released by now, so onFrame may call frames() or
    // Clear().
    for (size_t i = 0; i < frames; ++i) onFrame(got[i]);
  }
}

// In the reverse of the order readers take them (indications, frames,
// bytes), so that a reader never sees an indication without its frames and
// bytes.
void Receiver::Count(uint64_t frames, uint64_t bytes) {
  bytes_.fetch_add(bytes);
  frameCount_.fetch_add(frames);
  indications_.fetch_add(1);
}

std::vector<ReceivedFrame> Receiver::frames() const {
  std::lock_guard<std::mutex> g(mu_);
  return frames_;
}

uint64_t Receiver::FrameCount() const { return frameCount_.load(); }

uint64_t Receiver::IndicationCount() const { return indications_.load(); }

uint64_t Receiver::ByteCount() const { return bytes_.load(); }

void Receiver::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  // Only the copies go. The counters run on, so FrameCount() can be larger than frames().size()
  // afterwards.
  frames_.clear();
}

// ---------------------------------------------------------------------------

StatusListener::StatusListener(tavmodel::Adapter& adapter) : adapter_(adapter) {
  adapter_.onStatus = [this](PNDIS_STATUS_INDICATION s) { OnStatus(s); };
}

StatusListener::~StatusListener() { adapter_.onStatus = nullptr; }

void StatusListener::OnStatus(PNDIS_STATUS_INDICATION s) {
  const uint64_t now = tavmodel::NowMs();
  StatusEvent ev;
  ev.atMs = now;
  ev.code = s->StatusCode;
  if (s->StatusBuffer != nullptr && s->StatusBufferSize > 0) {
    const uint8_t* p = static_cast<const uint8_t*>(s->StatusBuffer);
    // Copied before any check, so all() also shows the bytes of a link state that is rejected
    // below.
    ev.buffer.assign(p, p + s->StatusBufferSize);
  }
  if (s->SourceHandle != adapter_.Handle()) {
    tavmodel::ReportBreach("status.header",
                           "adapter '%s': indication with SourceHandle %p",
                           adapter_.name.c_str(), s->SourceHandle);
  }
  bool haveLink = false;
  LinkEvent link;
  if (s->StatusCode == NDIS_STATUS_LINK_STATE) {
    NDIS_LINK_STATE ls{};
    if (s->StatusBuffer == nullptr ||
        s->StatusBufferSize < sizeof(NDIS_LINK_STATE)) {
      tavmodel::ReportBreach("status.link_state",
                             "adapter '%s': NDIS_STATUS_LINK_STATE with a "
                             "%u-byte buffer, expected %zu",
                             adapter_.name.c_str(), s->StatusBufferSize,
                             sizeof(NDIS_LINK_STATE));
    } else {
      // Copied out instead of read through a cast, so the buffer needs no particular alignment. A
      // wrong header is reported, but the link state is still recorded.
      std::memcpy(&ls, s->StatusBuffer, sizeof(ls));
      if (ls.Header.Type != NDIS_OBJECT_TYPE_DEFAULT ||
          ls.Header.Revision != NDIS_LINK_STATE_REVISION_1 ||
          ls.Header.Size != NDIS_SIZEOF_LINK_STATE_REVISION_1) {
        tavmodel::ReportBreach(
            "status.link_state",
            "adapter '%s': NDIS_LINK_STATE header 0x%02X/%u/%u, expected "
            "0x%02X/%u/%u",
            adapter_.name.c_str(), ls.Header.Type, ls.Header.Revision,
            ls.Header.Size, NDIS_OBJECT_TYPE_DEFAULT,
            NDIS_LINK_STATE_REVISION_1,
            static_cast<unsigned>(NDIS_SIZEOF_LINK_STATE_REVISION_1));
      }
      // Only a larger buffer can differ here, as a shorter one took the branch above.
      if (s->StatusBufferSize != sizeof(NDIS_LINK_STATE)) {
        tavmodel::ReportBreach("status.link_state",
                               "adapter '%s': StatusBufferSize %u, expected "
                               "%zu",
                               adapter_.name.c_str(), s->StatusBufferSize,
                               sizeof(NDIS_LINK_STATE));
      }
      link.atMs = now;
      link.connect = ls.MediaConnectState;
      link.duplex = ls.MediaDuplexState;
      link.xmitSpeed = ls.XmitLinkSpeed;
      link.rcvSpeed = ls.RcvLinkSpeed;
      link.pauseFunctions = ls.PauseFunctions;
      link.autoNegotiationFlags = ls.AutoNegotiationFlags;
      haveLink = true;
    }
  }
  {
    // Both lists change under one lock, and onLink runs after it is released, so the callback may
    // call links() and finds this event already there.
    std::lock_guard<std::mutex> g(mu_);
    all_.push_back(std::move(ev));
    if (haveLink) links_.push_back(link);
  }
  if (haveLink && onLink) onLink(link);
}

std::vector<LinkEvent> StatusListener::links() const {
  std::lock_guard<std::mutex> g(mu_);
  return links_;
}

std::vector<StatusEvent> StatusListener::all() const {
  std::lock_guard<std::mutex> g(mu_);
  return all_;
}

void StatusListener::Clear() {
  std::lock_guard<std::mutex> g(mu_);
  links_.clear();
  all_.clear();
}

}  // namespace tavhost
