/*
 * Sends OID requests to a miniport and follows each from issue to answer under a ticket. Begin
 * takes a record from a free list, fills in the request and calls the handler; the answer is
 * either the handler's return value or a later OnComplete, and both end in Finish, which copies
 * the result into the ticket's entry and frees the record. Wait turns this into a blocking call,
 * on which the query and set helpers are built. Buffers carry guard bytes while in use and a fill
 * pattern while free, so stray writes by the driver show up. mu_ guards records, entries and the
 * pending ticket, and is released before the driver is called.
 */
#include "host/oid_requester.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "platform/entry_scope.h"

namespace tavhost {

namespace {
// Guard bytes follow the usable part of each buffer: a 4-byte query gets 36 bytes, of which 4 to
// 35 must still hold kGuardByte when the answer comes.
constexpr size_t kGuard = 32;
constexpr uint8_t kGuardByte = 0xA5;
constexpr uint8_t kFreeByte = 0xDB;  // a free record's buffer
}  // namespace

// One entry of the free list. While free, its buffer holds kFreeByte and
// `kept` a copy of the request as it was when it came back.
struct OidRequester::Record {
  // The address of req is what the driver hands back, and byRequest_ finds the record by it.
  // Records are owned through unique_ptr, so growing records_ does not move them.
  NDIS_OID_REQUEST req{};
  NDIS_OID_REQUEST kept{};
  Bytes buffer;  // length + kGuard bytes in use; never shrinks
  UINT length = 0;
  Ticket ticket = 0;  // 0: on the free list
};

// One per ticket, kept after the answer so that the result can still be read. The record is only
// borrowed and goes back to the free list when the request is done.
struct OidRequester::Entry {
  Record* record = nullptr;  // until the request is answered
  NDIS_OID oid = 0;
  uint64_t issuedMs = 0;
  uint64_t doneMs = 0;
  // returned and completed can come in either order, since a driver may complete the request
  // before its handler returns.
  bool returned = false;  // the handler has returned
  bool pended = false;
  bool completed = false;  // via NdisMOidRequestComplete
  bool done = false;
  bool lateReported = false;
  NDIS_STATUS status = NDIS_STATUS_PENDING;
  OidResult result;  // once done
};

// The callback captures this, so the destructor takes it out of the adapter again; the adapter
// must outlive this object.
OidRequester::OidRequester(tavmodel::Adapter& adapter) : adapter_(adapter) {
  adapter_.onOidComplete = [this](PNDIS_OID_REQUEST req, NDIS_STATUS status) {
    OnComplete(req, status);
  };
}

OidRequester::~OidRequester() { adapter_.onOidComplete = nullptr; }

// Whatever is left null here falls back, at the time of each call, to the loaded driver's handler
// or the adapter's own context.
void OidRequester::SetMiniport(MINIPORT_OID_REQUEST_HANDLER request,
                               MINIPORT_CANCEL_OID_REQUEST_HANDLER cancel,
                               NDIS_HANDLE context) {
  request_ = request;
  cancel_ = cancel;
  context_ = context;
}

// Must run before Finish overwrites the buffer. It stops at the first changed byte, so one overrun
// gives one report; for a 4-byte buffer, a write to index 4 is reported as byte 0 past the end.
void OidRequester::CheckBuffer(const Record& r, const char* when) {
  for (size_t i = r.length; i < r.length + kGuard; ++i) {
    if (r.buffer[i] != kGuardByte) {
      tavmodel::ReportBreach("oid.buffer_overrun",
                             "adapter '%s': %s for %s: byte %zu past the "
                             "%u-byte buffer was written",
                             adapter_.name.c_str(), when,
                             OidName(r.req.DATA.QUERY_INFORMATION.Oid).c_str(),
                             i - r.length, r.length);
      break;
    }
  }
}

// Call with mu_ held. The record freed last is taken first, so a record is soon reused and a write
// made after its completion is soon noticed.
OidRequester::Record* OidRequester::TakeRecord(UINT length) {
  Record* r;
  if (free_.empty()) {
    records_.push_back(std::make_unique<Record>());
    r = records_.back().get();
    // Ids count from 1 and belong to the record, not to the request: the first record keeps id 1
    // each time it is used.
    r->req.RequestId =
        reinterpret_cast<PVOID>(static_cast<uintptr_t>(records_.size()));
    byRequest_[&r->req] = r;
  } else {
    r = free_.back();
    free_.pop_back();
    // Compares the raw bytes of the whole struct, so a change to any field made after the
    // completion is noticed, not just to the answer fields.
    const bool requestKept =
        std::memcmp(&r->req, &r->kept, sizeof(r->req)) == 0;
    const bool bufferKept =
        std::all_of(r->buffer.begin(), r->buffer.end(),
                    [](uint8_t b) { return b == kFreeByte; });
    if (!requestKept || !bufferKept) {
      tavmodel::ReportBreach(
          "oid.record_written_while_free",
          "adapter '%s': the OID request record %p (last %s) had its %s "
          "written while it was free",
          adapter_.name.c_str(), static_cast<void*>(&r->req),
          OidName(r->kept.DATA.QUERY_INFORMATION.Oid).c_str(),
          requestKept ? "buffer" : "request fields");
    }
  }
  // assign() keeps the buffer where it is while it fits, as a lookaside
  // entry's buffer stays put.
  r->length = length;
  // The usable part is filled with the guard byte as well, so a query that claims bytes it did not
  // write returns this pattern and not the remains of an earlier answer.
  r->buffer.assign(length + kGuard, kGuardByte);
  return r;
}

// Call with mu_ held and e.status already set. The order matters: check the guard, copy the answer
// out, then release and overwrite. Once this returns, the request and its buffer no longer belong
// to the driver.
void OidRequester::Finish(Entry& e, const char* when) {
  Record& r = *e.record;
  e.done = true;
  e.doneMs = tavmodel::NowMs();
  CheckBuffer(r, when);
  OidResult& o = e.result;
  o.status = e.status;
  o.pended = e.pended;
  o.latencyMs = e.doneMs - e.issuedMs;
  if (r.req.RequestType == NdisRequestSetInformation) {
    o.bytesRead = r.req.DATA.SET_INFORMATION.BytesRead;
    o.bytesNeeded = r.req.DATA.SET_INFORMATION.BytesNeeded;
  } else {
    o.bytesWritten = r.req.DATA.QUERY_INFORMATION.BytesWritten;
    o.bytesNeeded = r.req.DATA.QUERY_INFORMATION.BytesNeeded;
    // The driver's count is not trusted for the copy. If it claims 8 bytes for a 4-byte buffer,
    // data gets 4 bytes while bytesWritten still shows 8.
    UINT n = std::min(o.bytesWritten, r.length);
    o.data.assign(r.buffer.begin(), r.buffer.begin() + n);
  }
  tavmodel::ReleaseOidRequest(adapter_, &r.req);
  std::fill(r.buffer.begin(), r.buffer.end(), kFreeByte);
  // Taken after the last change made here to the request, and with memcpy, so that padding is
  // copied too and the memcmp in TakeRecord does not see a difference where no field changed.
  std::memcpy(&r.kept, &r.req, sizeof(r.req));
  // Ticket 0 makes OnComplete ignore a further completion of this record until it is issued again.
  r.ticket = 0;
  free_.push_back(&r);
  e.record = nullptr;
}

// A set takes its buffer size from data and ignores length; a query uses length and ignores data.
// The work is split around the handler call because OnComplete may run inside that call and needs
// mu_.
OidRequester::Ticket OidRequester::Begin(NDIS_REQUEST_TYPE type, NDIS_OID oid,
                                         const Bytes& data, UINT length,
                                         KIRQL irql) {
  Ticket t;
  Entry* e;
  PNDIS_OID_REQUEST req;
  {
    std::lock_guard<std::mutex> g(mu_);
    // The overlap is reported, but the request is issued all the same and its ticket replaces the
    // older one in pending_.
    if (pending_ != 0) {
      tavmodel::ReportBreach("oid.two_outstanding",
                             "adapter '%s': %s issued while request %llu is "
                             "still pending",
                             adapter_.name.c_str(), OidName(oid).c_str(),
                             static_cast<unsigned long long>(pending_));
    }
    t = next_++;
    auto entry = std::make_unique<Entry>();
    e = entry.get();
    const bool set = type == NdisRequestSetInformation;
    Record* rec = TakeRecord(set ? static_cast<UINT>(data.size()) : length);
    rec->ticket = t;
    e->record = rec;
    e->oid = oid;
    // An empty vector may have a null data pointer, which must not be passed to memcpy.
    if (set && !data.empty()) {
      std::memcpy(rec->buffer.data(), data.data(), data.size());
    }
    NDIS_OID_REQUEST& r = rec->req;
    const PVOID id = r.RequestId;  // the record's own, as a lookaside's
    // Clears what the previous use left behind, so the driver sees no old byte counts or reserved
    // fields.
    r = NDIS_OID_REQUEST{};
    r.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    r.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
    r.Header.Size = NDIS_SIZEOF_OID_REQUEST_REVISION_1;
    r.RequestType = type;
    r.PortNumber = 0;
    r.RequestId = id;
    r.RequestHandle = this;
    // Query and set share the layout of Oid, buffer and length.
    r.DATA.QUERY_INFORMATION.Oid = oid;
    // A zero-length request passes a null pointer, although the record's buffer still holds its
    // guard bytes.
    r.DATA.QUERY_INFORMATION.InformationBuffer =
        rec->length ? rec->buffer.data() : nullptr;
    r.DATA.QUERY_INFORMATION.InformationBufferLength = rec->length;
    req = &r;
    // Taken before the call, so the latency includes the time spent in the handler. The entry is
    // stored before the call too, as a completion inside it looks the entry up by ticket.
    e->issuedMs = tavmodel::NowMs();
    entries_[t] = std::move(entry);
    pending_ = t;  // until the handler says otherwise
  }
  MINIPORT_OID_REQUEST_HANDLER h =
      request_ ? request_ : tavmodel::Driver().chars.OidRequestHandler;
  NDIS_HANDLE ctx = context_ ? context_ : adapter_.miniportContext;
  const NDIS_STATUS s = tavmodel::CallOidRequest(adapter_, h, ctx, req, irql);
  {
    std::lock_guard<std::mutex> g(mu_);
    // Three outcomes meet here: pended and still open, pended but already completed inside the
    // call, and answered at once. In the second, Finish copied pended while it was still false, so
    // the stored result is corrected below.
    e->returned = true;
    if (s == NDIS_STATUS_PENDING) {
      e->pended = true;
      // A completion inside the call has finished it already.
      if (e->done) e->result.pended = true;
      if (e->completed && pending_ == t) pending_ = 0;
    } else if (!e->completed) {
      // A completion inside the call as well is the model's breach; the
      // request keeps that completion's answer.
      e->status = s;
      if (pending_ == t) pending_ = 0;
      Finish(*e, "immediate answer");
    }
  }
  cv_.notify_all();
  return t;
}

void OidRequester::OnComplete(PNDIS_OID_REQUEST req, NDIS_STATUS status) {
  {
    // The model has checked the completion against the record's request.
    std::lock_guard<std::mutex> g(mu_);
    auto it = byRequest_.find(req);
    // Completions of an unknown request, or of a record already back on the free list, change
    // nothing here.
    if (it == byRequest_.end() || it->second->ticket == 0) return;
    const Ticket t = it->second->ticket;
    Entry& e = *entries_[t];
    e.completed = true;
    e.status = status;
    Finish(e, "completion");
    // Judged after Finish, which sets doneMs. lateReported is shared with Wait, so a request
    // reported as late while pending is not reported again when it completes.
    if (e.doneMs - e.issuedMs > kOidLateMs && !e.lateReported) {
      e.lateReported = true;
      tavmodel::ReportBreach(
          "oid.late", "adapter '%s': %s completed after %llu ms",
          adapter_.name.c_str(), OidName(e.oid).c_str(),
          static_cast<unsigned long long>(e.doneMs - e.issuedMs));
    }
    // The comparison keeps an older request that completes late from clearing the mark of a newer
    // one.
    if (pending_ == t) pending_ = 0;
  }
  cv_.notify_all();
}

bool OidRequester::Done(Ticket t) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(t);
  return it != entries_.end() && it->second->done;
}

// Call with mu_ held. An unanswered request gives a default result in which just pended is filled
// in, so a timed-out Wait can still tell whether the handler pended it.
OidResult OidRequester::ResultOf(const Entry& e) const {
  if (e.done) return e.result;
  OidResult r;
  r.pended = e.pended;
  return r;
}

// An unknown ticket gives a default result at once. Running out of time neither cancels nor
// forgets the request; the same ticket can be waited for again.
OidResult OidRequester::Wait(Ticket t, uint64_t limitMs) {
  Entry* e;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = entries_.find(t);
    if (it == entries_.end()) return {};
    // Used after the lock is dropped: the map holds entries by unique_ptr and nothing here erases
    // them, so the pointer stays good.
    e = it->second.get();
  }
  const uint64_t start = tavmodel::NowMs();
  auto lateCheck = [&] {
    // Called with mu_ held.
    uint64_t now = tavmodel::NowMs();
    if (!e->done && !e->lateReported && now - e->issuedMs > kOidLateMs) {
      e->lateReported = true;
      tavmodel::ReportBreach(
          "oid.late", "adapter '%s': %s still pending after %llu ms",
          adapter_.name.c_str(), OidName(e->oid).c_str(),
          static_cast<unsigned long long>(now - e->issuedMs));
    }
  };
  // Virtual time moves only when it is advanced, so this loop drives it, without mu_, since a
  // completion run by the advance needs that lock. An answer already there is returned even with a
  // limit of 0.
  if (tavmodel::GetClockMode() == tavmodel::ClockMode::Virtual) {
    for (;;) {
      {
        std::lock_guard<std::mutex> g(mu_);
        if (e->done) break;
        lateCheck();
      }
      if (tavmodel::NowMs() - start >= limitMs) break;
      tavmodel::AdvanceMs(1);
    }
  } else {
    std::unique_lock<std::mutex> g(mu_);
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    while (!e->done && std::chrono::steady_clock::now() < deadline) {
      // Waiting in steps of 10 ms lets the late check run even when no completion wakes the
      // thread. The wait gives up mu_ meanwhile, so OnComplete can get in.
      cv_.wait_for(g, std::chrono::milliseconds(10));
      lateCheck();
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  return ResultOf(*e);
}

// Does nothing for an unknown or already answered ticket. The driver gets the request's id, not
// its address, and cancelling does not finish the request: the answer still has to come by the
// usual way.
void OidRequester::Cancel(Ticket t) {
  PVOID id;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = entries_.find(t);
    if (it == entries_.end() || it->second->record == nullptr) return;
    id = it->second->record->req.RequestId;
  }
  MINIPORT_CANCEL_OID_REQUEST_HANDLER h =
      cancel_ ? cancel_ : tavmodel::Driver().chars.CancelOidRequestHandler;
  NDIS_HANDLE ctx = context_ ? context_ : adapter_.miniportContext;
  tavmodel::CheckNoLockHeld("CancelOidRequestHandler");
  tavmodel::CheckEntry(adapter_, tavmodel::MiniportEntry::CancelOidRequest);
  tavmodel::EntryScope scope(adapter_,
                             tavmodel::MiniportEntry::CancelOidRequest);
  if (h != nullptr) h(ctx, id);
}

// The pointer is good for this ticket until the request is answered; then the record is free and
// may serve another request.
PNDIS_OID_REQUEST OidRequester::Request(Ticket t) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(t);
  if (it == entries_.end() || it->second->record == nullptr) return nullptr;
  return &it->second->record->req;
}

OidResult OidRequester::Query(NDIS_OID oid, UINT length) {
  return Wait(Begin(NdisRequestQueryInformation, oid, {}, length));
}

OidResult OidRequester::QueryStatistics(NDIS_OID oid, UINT length) {
  return Wait(Begin(NdisRequestQueryStatistics, oid, {}, length));
}

OidResult OidRequester::Set(NDIS_OID oid, const Bytes& data) {
  return Wait(Begin(NdisRequestSetInformation, oid, data, 0));
}

std::optional<ULONG> OidRequester::QueryUlong(NDIS_OID oid) {
  OidResult r = Query(oid, sizeof(ULONG));
  // The answer must be exactly 4 bytes: a success with 2 bytes gives no value, not a half-filled
  // one.
  if (!r.ok() || r.data.size() != sizeof(ULONG)) return std::nullopt;
  ULONG v;
  std::memcpy(&v, r.data.data(), sizeof(v));
  return v;
}

namespace {
std::optional<Mac> AsMac(const OidResult& r) {
  if (!r.ok() || r.data.size() != 6) return std::nullopt;
  Mac m;
  std::memcpy(m.data(), r.data.data(), 6);
  return m;
}
Bytes UlongBytes(ULONG v) {
  Bytes b(sizeof(v));
  std::memcpy(b.data(), &v, sizeof(v));
  return b;
}
}  // namespace

std::optional<Mac> OidRequester::PermanentAddress() {
  return AsMac(Query(OID_802_3_PERMANENT_ADDRESS, 6));
}

std::optional<Mac> OidRequester::CurrentAddress() {
  return AsMac(Query(OID_802_3_CURRENT_ADDRESS, 6));
}

std::optional<ULONG> OidRequester::LinkSpeed() {
  return QueryUlong(OID_GEN_LINK_SPEED);
}

std::optional<ULONG> OidRequester::MediaConnectStatus() {
  return QueryUlong(OID_GEN_MEDIA_CONNECT_STATUS);
}

// 4096 bytes leave room for 1024 OIDs. A length that is not a whole number of entries, such as 10
// bytes, is refused, while a successful empty answer gives an empty list.
std::optional<std::vector<ULONG>> OidRequester::SupportedList() {
  OidResult r = Query(OID_GEN_SUPPORTED_LIST, 4096);
  if (!r.ok() || r.data.size() % 4 != 0) return std::nullopt;
  std::vector<ULONG> v(r.data.size() / 4);
  std::memcpy(v.data(), r.data.data(), r.data.size());
  return v;
}

std::optional<NDIS_STATISTICS_INFO> OidRequester::Statistics() {
  OidResult r =
      QueryStatistics(OID_GEN_STATISTICS, sizeof(NDIS_STATISTICS_INFO));
  if (!r.ok() || r.data.size() < sizeof(NDIS_STATISTICS_INFO)) {
    return std::nullopt;
  }
  NDIS_STATISTICS_INFO s;
  std::memcpy(&s, r.data.data(), sizeof(s));
  return s;
}

NDIS_STATUS OidRequester::SetPacketFilter(ULONG filter) {
  OidResult r = Set(OID_GEN_CURRENT_PACKET_FILTER, UlongBytes(filter));
  // Remembered only once accepted, since NdisEdge sends this value again after a reset that lost
  // the addressing.
  if (r.ok()) lastPacketFilter = filter;
  return r.status;
}

// The addresses are packed back to back, so 3 of them make 18 bytes. An empty list becomes a
// zero-length set and, if accepted, is remembered as an empty list, which differs from none having
// been set.
NDIS_STATUS OidRequester::SetMulticastList(const std::vector<Mac>& list) {
  Bytes b;
  for (const Mac& m : list) b.insert(b.end(), m.begin(), m.end());
  OidResult r = Set(OID_802_3_MULTICAST_LIST, b);
  if (r.ok()) lastMulticastList = list;
  return r.status;
}

NDIS_STATUS OidRequester::SetLookahead(ULONG bytes) {
  return Set(OID_GEN_CURRENT_LOOKAHEAD, UlongBytes(bytes)).status;
}

NDIS_STATUS OidRequester::SetPower(NDIS_DEVICE_POWER_STATE state) {
  return Set(OID_PNP_SET_POWER, UlongBytes(static_cast<ULONG>(state))).status;
}

// Counts requests the driver pended and has not completed. One whose handler is still running is
// left out, although pending_ already names it.
size_t OidRequester::Pending() const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const auto& [t, e] : entries_) n += e->returned && e->pended && !e->done;
  return n;
}

// Entries are kept after their answer, so this is the number of requests issued so far, not of
// those still open.
uint64_t OidRequester::RequestCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return entries_.size();
}

bool OidRequester::CheckNonePending(const char* when) {
  size_t n = Pending();
  if (n == 0) return true;
  tavmodel::ReportBreach("oid.pending_at_halt",
                         "adapter '%s': %zu pended OID request(s) not "
                         "completed %s",
                         adapter_.name.c_str(), n, when);
  return false;
}

std::string OidName(NDIS_OID oid) {
  switch (oid) {
// The case label uses the constant's value, while # turns the argument's own spelling into the
// string, so name and value cannot drift apart.
#define TAV_OID(x) \
  case x:          \
    return #x;
    TAV_OID(OID_GEN_SUPPORTED_LIST)
    TAV_OID(OID_GEN_HARDWARE_STATUS)
    TAV_OID(OID_GEN_MEDIA_SUPPORTED)
    TAV_OID(OID_GEN_MEDIA_IN_USE)
    TAV_OID(OID_GEN_MAXIMUM_LOOKAHEAD)
    TAV_OID(OID_GEN_MAXIMUM_FRAME_SIZE)
    TAV_OID(OID_GEN_LINK_SPEED)
    TAV_OID(OID_GEN_TRANSMIT_BUFFER_SPACE)
    TAV_OID(OID_GEN_RECEIVE_BUFFER_SPACE)
    TAV_OID(OID_GEN_TRANSMIT_BLOCK_SIZE)
    TAV_OID(OID_GEN_RECEIVE_BLOCK_SIZE)
    TAV_OID(OID_GEN_VENDOR_ID)
    TAV_OID(OID_GEN_VENDOR_DESCRIPTION)
    TAV_OID(OID_GEN_CURRENT_PACKET_FILTER)
    TAV_OID(OID_GEN_CURRENT_LOOKAHEAD)
    TAV_OID(OID_GEN_DRIVER_VERSION)
    TAV_OID(OID_GEN_MAXIMUM_TOTAL_SIZE)
    TAV_OID(OID_GEN_PROTOCOL_OPTIONS)
    TAV_OID(OID_GEN_MAC_OPTIONS)
    TAV_OID(OID_GEN_MEDIA_CONNECT_STATUS)
    TAV_OID(OID_GEN_MAXIMUM_SEND_PACKETS)
    TAV_OID(OID_GEN_VENDOR_DRIVER_VERSION)
    TAV_OID(OID_GEN_PHYSICAL_MEDIUM)
    TAV_OID(OID_GEN_LINK_PARAMETERS)
    TAV_OID(OID_GEN_INTERRUPT_MODERATION)
    TAV_OID(OID_GEN_XMIT_OK)
    TAV_OID(OID_GEN_RCV_OK)
    TAV_OID(OID_GEN_XMIT_ERROR)
    TAV_OID(OID_GEN_RCV_ERROR)
    TAV_OID(OID_GEN_RCV_NO_BUFFER)
    TAV_OID(OID_GEN_STATISTICS)
    TAV_OID(OID_802_3_PERMANENT_ADDRESS)
    TAV_OID(OID_802_3_CURRENT_ADDRESS)
    TAV_OID(OID_802_3_MULTICAST_LIST)
    TAV_OID(OID_802_3_MAXIMUM_LIST_SIZE)
    TAV_OID(OID_PNP_CAPABILITIES)
    TAV_OID(OID_PNP_SET_POWER)
    TAV_OID(OID_PNP_QUERY_POWER)
#undef TAV_OID
    default: {
      // The hexadecimal form needs 11 characters with its terminator, so it fits.
      char b[16];
      std::snprintf(b, sizeof(b), "0x%08X", oid);
      return b;
    }
  }
}

}  // namespace tavhost
