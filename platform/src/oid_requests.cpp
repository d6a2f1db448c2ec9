// NDIS's side of OID requests: the record of each request handed to the
// miniport, the checks of its answer, and the checks of
// NdisMOidRequestComplete against that record.
#include <cstring>
#include <optional>

#include "internal.h"
#include "oid_ledger.h"
#include "platform/entry_scope.h"
#include "platform/trace.h"

namespace tavmodel {
namespace {

using Phase = OidLedger::Phase;

bool IsQuery(NDIS_REQUEST_TYPE t) { return t != NdisRequestSetInformation; }

// Checks the result fields and buffer of a request answered or completed
// with `status`. A byte count the miniport left as NDIS handed it over is
// NDIS's own value, not the miniport's answer. Called with the ledger's lock
// held.
void CheckResult(const Adapter& a, const OidLedger::Record& r,
                 const NDIS_OID_REQUEST& req, NDIS_STATUS status,
                 const char* when) {
  if (IsQuery(r.type)) {
    const auto& q = req.DATA.QUERY_INFORMATION;
    if (status == NDIS_STATUS_SUCCESS && q.BytesWritten != r.handedBytes &&
        q.BytesWritten > r.length) {
      ReportBreach("oid.bytes_written",
                   "adapter '%s': %s of OID 0x%08X: BytesWritten %u with a "
                   "%u-byte buffer",
                   a.name.c_str(), when, r.oid, q.BytesWritten, r.length);
    }
    if ((status == NDIS_STATUS_BUFFER_TOO_SHORT ||
         status == NDIS_STATUS_INVALID_LENGTH) &&
        q.BytesNeeded <= r.length) {
      ReportBreach("oid.bytes_needed",
                   "adapter '%s': %s of OID 0x%08X: refused 0x%08X with "
                   "BytesNeeded %u for a %u-byte buffer",
                   a.name.c_str(), when, r.oid, static_cast<unsigned>(status),
                   q.BytesNeeded, r.length);
    }
    return;
  }
  const auto& s = req.DATA.SET_INFORMATION;
  if (status == NDIS_STATUS_SUCCESS && s.BytesRead != r.handedBytes &&
      s.BytesRead > r.length) {
    ReportBreach("oid.bytes_read",
                 "adapter '%s': %s of OID 0x%08X: BytesRead %u with a %u-byte "
                 "buffer",
                 a.name.c_str(), when, r.oid, s.BytesRead, r.length);
  }
  if (!r.setBytes.empty() &&
      std::memcmp(r.buffer, r.setBytes.data(), r.setBytes.size()) != 0) {
    ReportBreach("oid.set_buffer_written",
                 "adapter '%s': %s of OID 0x%08X: the set's %u-byte buffer "
                 "was written",
                 a.name.c_str(), when, r.oid, r.length);
  }
}

// The rule for a completion of, or a completion inside the call of, a
// request answered in its call: on a reused record whose earlier request was
// pended, the completion is that earlier request's.
const char* AnsweredRule(const OidLedger::Record& r) {
  return r.earlierPended ? "oid.complete_reused" : "oid.completed_not_pended";
}

}  // namespace

NDIS_STATUS CallOidRequest(Adapter& a, MINIPORT_OID_REQUEST_HANDLER handler,
                           NDIS_HANDLE context, PNDIS_OID_REQUEST request,
                           KIRQL irql) {
  OidLedger& l = *a.oidLedger;
  OidLedger::Record* r;
  {
    std::lock_guard<std::mutex> g(l.mu);
    r = &l.records[request];
    if (r->generation > 0 &&
        (r->phase == Phase::InCall || r->phase == Phase::Pended)) {
      ReportBreach("oid.record_busy",
                   "adapter '%s': the record %p of OID 0x%08X was handed out "
                   "again while its request is outstanding",
                   a.name.c_str(), static_cast<void*>(request), r->oid);
    }
    r->earlierPended = r->generation > 0 && r->pended;
    r->pended = false;
    ++r->generation;
    r->phase = Phase::InCall;
    r->completedInCall = false;
    r->type = request->RequestType;
    // Query and set share the layout of Oid, buffer and length.
    r->oid = request->DATA.QUERY_INFORMATION.Oid;
    r->buffer = request->DATA.QUERY_INFORMATION.InformationBuffer;
    r->length = request->DATA.QUERY_INFORMATION.InformationBufferLength;
    // Query and set share the layout of BytesWritten and BytesRead.
    r->handedBytes = request->DATA.QUERY_INFORMATION.BytesWritten;
    r->setBytes.clear();
    if (!IsQuery(r->type) && r->buffer != nullptr && r->length > 0) {
      const auto* b = static_cast<const uint8_t*>(r->buffer);
      r->setBytes.assign(b, b + r->length);
    }
  }
  CheckNoLockHeld("OidRequestHandler");
  CheckEntry(a, MiniportEntry::OidRequest);
  if (trace::On()) [[unlikely]]
    trace::OidRequested(request);
  NDIS_STATUS status;
  {
    // Raised before the entry begins, so that its observers see the IRQL
    // the miniport is called at.
    std::optional<ScopedIrql> raised;
    if (irql >= DISPATCH_LEVEL) raised.emplace(DISPATCH_LEVEL);
    EntryScope scope(a, MiniportEntry::OidRequest);
    status = handler(context, request);
  }
  if (status != NDIS_STATUS_PENDING && trace::On()) [[unlikely]] {
    trace::OidAnswered(request, status, false);
  }
  std::lock_guard<std::mutex> g(l.mu);
  if (status == NDIS_STATUS_PENDING) {
    r->pended = true;
    if (r->phase == Phase::InCall) r->phase = Phase::Pended;
    return status;
  }
  if (r->completedInCall) {
    ReportBreach(AnsweredRule(*r),
                 "adapter '%s': OID 0x%08X was completed with "
                 "NdisMOidRequestComplete inside its call and then answered "
                 "0x%08X",
                 a.name.c_str(), r->oid, static_cast<unsigned>(status));
    return status;
  }
  r->phase = Phase::Answered;
  CheckResult(a, *r, *request, status, "answer");
  return status;
}

void ReleaseOidRequest(Adapter& a, PNDIS_OID_REQUEST request) {
  OidLedger& l = *a.oidLedger;
  std::lock_guard<std::mutex> g(l.mu);
  auto it = l.records.find(request);
  if (it == l.records.end()) return;
  OidLedger::Record& r = it->second;
  r.phase = Phase::Released;
  // Only an answer or a completion compares the set's buffer with its copy.
  std::vector<uint8_t>().swap(r.setBytes);
  l.released.push_back({request, r.generation});
  while (l.released.size() > OidLedger::kKeptReleased) {
    const OidLedger::ReleasedEntry oldest = l.released.front();
    l.released.pop_front();
    auto old = l.records.find(oldest.request);
    // Not when the record has carried a request since.
    if (old != l.records.end() && old->second.phase == Phase::Released &&
        old->second.generation == oldest.generation) {
      l.records.erase(old);
    }
  }
}

size_t PendedOidRequests(Adapter& a) {
  OidLedger& l = *a.oidLedger;
  std::lock_guard<std::mutex> g(l.mu);
  size_t n = 0;
  for (const auto& [req, r] : l.records) n += r.phase == Phase::Pended;
  return n;
}

namespace detail {

bool CheckOidComplete(Adapter& a, PNDIS_OID_REQUEST request,
                      NDIS_STATUS status) {
  OidLedger& l = *a.oidLedger;
  std::lock_guard<std::mutex> g(l.mu);
  auto it = l.records.find(request);
  if (it == l.records.end()) {
    ReportBreach("oid.complete_unknown",
                 "adapter '%s': NdisMOidRequestComplete for %p, which NDIS "
                 "never handed to the miniport",
                 a.name.c_str(), static_cast<void*>(request));
    return false;
  }
  OidLedger::Record& r = it->second;
  switch (r.phase) {
    case Phase::Released:
      ReportBreach("oid.complete_released",
                   "adapter '%s': NdisMOidRequestComplete for %p, whose "
                   "request (OID 0x%08X) was already answered and whose "
                   "record NDIS has taken back",
                   a.name.c_str(), static_cast<void*>(request), r.oid);
      return false;
    case Phase::Completed:
      ReportBreach("oid.completed_twice",
                   "adapter '%s': OID 0x%08X completed a second time",
                   a.name.c_str(), r.oid);
      return false;
    case Phase::Answered:
      ReportBreach(AnsweredRule(r),
                   "adapter '%s': OID 0x%08X was answered in its call and "
                   "then completed with NdisMOidRequestComplete (0x%08X)",
                   a.name.c_str(), r.oid, static_cast<unsigned>(status));
      return false;
    case Phase::InCall:
      r.completedInCall = true;
      break;
    case Phase::Pended:
      break;
  }
  r.phase = Phase::Completed;
  CheckResult(a, r, *request, status, "completion");
  return true;
}

}  // namespace detail
}  // namespace tavmodel
