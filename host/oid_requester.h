// OID requests as NDIS makes them: one at a time ("oid.two_outstanding"),
// each in an NDIS_OID_REQUEST record with its information buffer (guarded at
// its end) taken from a free list, as a protocol's lookaside list: a record
// goes back to the list as soon as its request is answered or completed and
// the next request takes the most recently freed one, with the same address,
// buffer and RequestId. So a driver that matches a completion on a stale
// pointer or RequestId completes a free or reused record, which the model's
// completion checks catch (tavmodel::CallOidRequest). The free list checks
// that nothing wrote into a record while it was free
// ("oid.record_written_while_free"); a pended request must complete within
// 12 s ("oid.late") and nothing may be written past the buffer
// ("oid.buffer_overrun"). While waiting, the virtual clock runs in 1 ms steps,
// which drives the miniport's timer and its deferred work.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/packets.h"
#include "platform/model.h"

namespace tavhost {

constexpr uint64_t kOidLateMs = 12000;

struct OidResult {
  NDIS_STATUS status = NDIS_STATUS_PENDING;  // PENDING: never completed
  bool pended = false;
  UINT bytesWritten = 0;  // queries
  UINT bytesRead = 0;     // sets
  UINT bytesNeeded = 0;
  Bytes data;  // the first bytesWritten bytes of the buffer (queries)
  uint64_t latencyMs = 0;
  bool ok() const { return status == NDIS_STATUS_SUCCESS; }
};

class OidRequester {
 public:
  using Ticket = uint64_t;

  explicit OidRequester(tavmodel::Adapter& adapter);  // installs onOidComplete
  ~OidRequester();
  OidRequester(const OidRequester&) = delete;
  OidRequester& operator=(const OidRequester&) = delete;

  // Handlers and context; unset: the registered driver's handlers and
  // adapter.miniportContext.
  void SetMiniport(MINIPORT_OID_REQUEST_HANDLER request,
                   MINIPORT_CANCEL_OID_REQUEST_HANDLER cancel,
                   NDIS_HANDLE context);

  // Starts a request. For a set, `data` is the information buffer; for a
  // query, `length` sizes the buffer (data is ignored).
  Ticket Begin(NDIS_REQUEST_TYPE type, NDIS_OID oid, const Bytes& data,
               UINT length, KIRQL irql = PASSIVE_LEVEL);
  bool Done(Ticket t) const;
  // Waits for the completion (virtual: advancing time in 1 ms steps) for up
  // to limitMs; reports "oid.late" after 12 s.
  OidResult Wait(Ticket t, uint64_t limitMs = 60000);
  // MiniportCancelOidRequest with the request's RequestId (nothing once the
  // request is answered: its record may hold another request by then).
  void Cancel(Ticket t);
  // The request's record as the miniport sees it while it is outstanding
  // (tests); nullptr once answered.
  PNDIS_OID_REQUEST Request(Ticket t);

  OidResult Query(NDIS_OID oid, UINT length = 1024);
  OidResult QueryStatistics(NDIS_OID oid, UINT length = 1024);
  OidResult Set(NDIS_OID oid, const Bytes& data);

  std::optional<Mac> PermanentAddress();
  std::optional<Mac> CurrentAddress();
  std::optional<ULONG> QueryUlong(NDIS_OID oid);
  std::optional<ULONG> LinkSpeed();  // units of 100 bit/s
  std::optional<ULONG> MediaConnectStatus();
  std::optional<std::vector<ULONG>> SupportedList();
  std::optional<NDIS_STATISTICS_INFO> Statistics();

  NDIS_STATUS SetPacketFilter(ULONG filter);
  NDIS_STATUS SetMulticastList(const std::vector<Mac>& list);
  NDIS_STATUS SetLookahead(ULONG bytes);
  NDIS_STATUS SetPower(NDIS_DEVICE_POWER_STATE state);

  // Addressing that NDIS restores after a reset that asks for it: the last
  // packet filter and multicast list set with success.
  std::optional<ULONG> lastPacketFilter;
  std::optional<std::vector<Mac>> lastMulticastList;

  size_t Pending() const;
  uint64_t RequestCount() const;
  // Reports "oid.pending_at_halt" when a pended request was not completed.
  bool CheckNonePending(const char* when);

 private:
  struct Record;
  struct Entry;
  Record* TakeRecord(UINT length);  // mu_ held
  // Copies the answer out, checks the buffer and puts the record back on
  // the free list (mu_ held).
  void Finish(Entry& e, const char* when);
  void OnComplete(PNDIS_OID_REQUEST req, NDIS_STATUS status);
  OidResult ResultOf(const Entry& e) const;
  void CheckBuffer(const Record& r, const char* when);

  tavmodel::Adapter& adapter_;
  MINIPORT_OID_REQUEST_HANDLER request_ = nullptr;
  MINIPORT_CANCEL_OID_REQUEST_HANDLER cancel_ = nullptr;
  NDIS_HANDLE context_ = nullptr;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<Ticket, std::unique_ptr<Entry>> entries_;
  std::vector<std::unique_ptr<Record>> records_;  // every record made
  std::vector<Record*> free_;                     // LIFO
  std::map<const NDIS_OID_REQUEST*, Record*> byRequest_;
  Ticket next_ = 1;
  Ticket pending_ = 0;  // the request answered PENDING and not yet completed
};

// "OID_GEN_LINK_SPEED" etc., or the value in hex for unknown OIDs.
std::string OidName(NDIS_OID oid);

}  // namespace tavhost
