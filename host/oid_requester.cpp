#include "host/oid_requester.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace tavhost {

namespace {
constexpr size_t kGuard = 32;
constexpr uint8_t kGuardByte = 0xA5;
}  // namespace

struct OidRequester::Entry {
  NDIS_OID_REQUEST req{};
  Bytes buffer;  // length + kGuard bytes
  UINT length = 0;
  uint64_t issuedMs = 0;
  uint64_t doneMs = 0;
  bool returned = false;  // the handler has returned
  bool pended = false;
  bool completed = false;  // via NdisMOidRequestComplete
  bool done = false;
  bool lateReported = false;
  NDIS_STATUS status = NDIS_STATUS_PENDING;
};

OidRequester::OidRequester(tavmodel::Adapter& adapter) : adapter_(adapter) {
  adapter_.onOidComplete = [this](PNDIS_OID_REQUEST req, NDIS_STATUS status) {
    OnComplete(req, status);
  };
}

OidRequester::~OidRequester() { adapter_.onOidComplete = nullptr; }

void OidRequester::SetMiniport(MINIPORT_OID_REQUEST_HANDLER request,
                               MINIPORT_CANCEL_OID_REQUEST_HANDLER cancel,
                               NDIS_HANDLE context) {
  request_ = request;
  cancel_ = cancel;
  context_ = context;
}

void OidRequester::CheckBuffer(Entry& e, const char* when) {
  const bool query = e.req.RequestType != NdisRequestSetInformation;
  if (query && e.req.DATA.QUERY_INFORMATION.BytesWritten > e.length) {
    tavmodel::ReportBreach("oid.bytes_written",
                           "adapter '%s': %s for %s: BytesWritten %u with a "
                           "%u-byte buffer",
                           adapter_.name.c_str(), when,
                           OidName(e.req.DATA.QUERY_INFORMATION.Oid).c_str(),
                           e.req.DATA.QUERY_INFORMATION.BytesWritten, e.length);
  }
  for (size_t i = e.length; i < e.buffer.size(); ++i) {
    if (e.buffer[i] != kGuardByte) {
      tavmodel::ReportBreach("oid.buffer_overrun",
                             "adapter '%s': %s for %s: byte %zu past the "
                             "%u-byte buffer was written",
                             adapter_.name.c_str(), when,
                             OidName(e.req.DATA.QUERY_INFORMATION.Oid).c_str(),
                             i - e.length, e.length);
      break;
    }
  }
}

OidRequester::Ticket OidRequester::Begin(NDIS_REQUEST_TYPE type, NDIS_OID oid,
                                         const Bytes& data, UINT length,
                                         KIRQL irql) {
  Ticket t;
  Entry* e;
  {
    std::lock_guard<std::mutex> g(mu_);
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
    e->length = set ? static_cast<UINT>(data.size()) : length;
    e->buffer.assign(e->length + kGuard, kGuardByte);
    if (set && !data.empty()) {
      std::memcpy(e->buffer.data(), data.data(), data.size());
    }
    NDIS_OID_REQUEST& r = e->req;
    r.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    r.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
    r.Header.Size = sizeof(NDIS_OID_REQUEST);
    r.RequestType = type;
    r.PortNumber = 0;
    r.RequestId = reinterpret_cast<PVOID>(static_cast<uintptr_t>(0x10000 + t));
    r.RequestHandle = this;
    if (set) {
      r.DATA.SET_INFORMATION.Oid = oid;
      r.DATA.SET_INFORMATION.InformationBuffer =
          e->length ? e->buffer.data() : nullptr;
      r.DATA.SET_INFORMATION.InformationBufferLength = e->length;
    } else {
      r.DATA.QUERY_INFORMATION.Oid = oid;
      r.DATA.QUERY_INFORMATION.InformationBuffer =
          e->length ? e->buffer.data() : nullptr;
      r.DATA.QUERY_INFORMATION.InformationBufferLength = e->length;
    }
    e->issuedMs = tavmodel::NowMs();
    byRequest_[&e->req] = t;
    entries_[t] = std::move(entry);
    pending_ = t;  // until the handler says otherwise
  }
  MINIPORT_OID_REQUEST_HANDLER h =
      request_ ? request_ : tavmodel::Driver().chars.OidRequestHandler;
  NDIS_HANDLE ctx = context_ ? context_ : adapter_.miniportContext;
  tavmodel::CheckNoLockHeld("OidRequestHandler");
  tavmodel::CheckEntry(adapter_, tavmodel::MiniportEntry::OidRequest);
  NDIS_STATUS s;
  if (irql >= DISPATCH_LEVEL) {
    tavmodel::ScopedIrql raised(DISPATCH_LEVEL);
    s = h(ctx, &e->req);
  } else {
    s = h(ctx, &e->req);
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    e->returned = true;
    if (s == NDIS_STATUS_PENDING) {
      e->pended = true;
      if (!e->completed && pending_ == t) {
        // stays pending
      } else if (pending_ == t) {
        pending_ = 0;
      }
    } else {
      if (e->completed) {
        tavmodel::ReportBreach("oid.completed_not_pended",
                               "adapter '%s': %s was completed with "
                               "NdisMOidRequestComplete and then answered "
                               "0x%08X",
                               adapter_.name.c_str(), OidName(oid).c_str(),
                               static_cast<unsigned>(s));
      }
      e->status = s;
      e->done = true;
      e->doneMs = tavmodel::NowMs();
      if (pending_ == t) pending_ = 0;
      CheckBuffer(*e, "immediate answer");
    }
  }
  cv_.notify_all();
  return t;
}

void OidRequester::OnComplete(PNDIS_OID_REQUEST req, NDIS_STATUS status) {
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = byRequest_.find(req);
    if (it == byRequest_.end()) {
      tavmodel::ReportBreach("oid.completed_not_pended",
                             "adapter '%s': NdisMOidRequestComplete for %p, "
                             "which NDIS never passed to it",
                             adapter_.name.c_str(), static_cast<void*>(req));
      return;
    }
    Entry& e = *entries_[it->second];
    const std::string name = OidName(req->DATA.QUERY_INFORMATION.Oid);
    if (e.completed) {
      tavmodel::ReportBreach("oid.completed_twice",
                             "adapter '%s': %s completed a second time",
                             adapter_.name.c_str(), name.c_str());
      return;
    }
    if (e.returned && !e.pended) {
      tavmodel::ReportBreach("oid.completed_not_pended",
                             "adapter '%s': %s was answered 0x%08X at once and "
                             "then completed with NdisMOidRequestComplete",
                             adapter_.name.c_str(), name.c_str(),
                             static_cast<unsigned>(e.status));
      e.completed = true;
      return;
    }
    e.completed = true;
    e.done = true;
    e.status = status;
    e.doneMs = tavmodel::NowMs();
    if (e.doneMs - e.issuedMs > kOidLateMs && !e.lateReported) {
      e.lateReported = true;
      tavmodel::ReportBreach(
          "oid.late", "adapter '%s': %s completed after %llu ms",
          adapter_.name.c_str(), name.c_str(),
          static_cast<unsigned long long>(e.doneMs - e.issuedMs));
    }
    if (pending_ == it->second) pending_ = 0;
    CheckBuffer(e, "completion");
  }
  cv_.notify_all();
}

bool OidRequester::Done(Ticket t) const {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(t);
  return it != entries_.end() && it->second->done;
}

OidResult OidRequester::ResultOf(const Entry& e) const {
  OidResult r;
  r.status = e.done ? e.status : NDIS_STATUS_PENDING;
  r.pended = e.pended;
  r.latencyMs = e.done ? e.doneMs - e.issuedMs : 0;
  if (e.req.RequestType == NdisRequestSetInformation) {
    r.bytesRead = e.req.DATA.SET_INFORMATION.BytesRead;
    r.bytesNeeded = e.req.DATA.SET_INFORMATION.BytesNeeded;
  } else {
    r.bytesWritten = e.req.DATA.QUERY_INFORMATION.BytesWritten;
    r.bytesNeeded = e.req.DATA.QUERY_INFORMATION.BytesNeeded;
    UINT n = std::min(r.bytesWritten, e.length);
    r.data.assign(e.buffer.begin(), e.buffer.begin() + n);
  }
  return r;
}

OidResult OidRequester::Wait(Ticket t, uint64_t limitMs) {
  Entry* e;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = entries_.find(t);
    if (it == entries_.end()) return {};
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
          adapter_.name.c_str(),
          OidName(e->req.DATA.QUERY_INFORMATION.Oid).c_str(),
          static_cast<unsigned long long>(now - e->issuedMs));
    }
  };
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
      cv_.wait_for(g, std::chrono::milliseconds(10));
      lateCheck();
    }
  }
  std::lock_guard<std::mutex> g(mu_);
  return ResultOf(*e);
}

void OidRequester::Cancel(Ticket t) {
  PVOID id;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = entries_.find(t);
    if (it == entries_.end()) return;
    id = it->second->req.RequestId;
  }
  MINIPORT_CANCEL_OID_REQUEST_HANDLER h =
      cancel_ ? cancel_ : tavmodel::Driver().chars.CancelOidRequestHandler;
  NDIS_HANDLE ctx = context_ ? context_ : adapter_.miniportContext;
  tavmodel::CheckNoLockHeld("CancelOidRequestHandler");
  tavmodel::CheckEntry(adapter_, tavmodel::MiniportEntry::CancelOidRequest);
  if (h != nullptr) h(ctx, id);
}

PNDIS_OID_REQUEST OidRequester::Request(Ticket t) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = entries_.find(t);
  return it == entries_.end() ? nullptr : &it->second->req;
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
  if (r.ok()) lastPacketFilter = filter;
  return r.status;
}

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

size_t OidRequester::Pending() const {
  std::lock_guard<std::mutex> g(mu_);
  size_t n = 0;
  for (const auto& [t, e] : entries_) n += e->returned && e->pended && !e->done;
  return n;
}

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
      char b[16];
      std::snprintf(b, sizeof(b), "0x%08X", oid);
      return b;
    }
  }
}

}  // namespace tavhost
