// What the model knows of each OID request record NDIS handed to an
// adapter's miniport (oid_requests.cpp).
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/model.h"

namespace tavmodel {

class OidLedger {
 public:
  enum class Phase {
    InCall,     // the miniport's OID entry has not returned
    Pended,     // answered NDIS_STATUS_PENDING, not yet completed
    Answered,   // answered in its call with a final status
    Completed,  // completed with NdisMOidRequestComplete
    Released,   // the issuer took the record back
  };
  struct Record {
    Phase phase = Phase::InCall;
    uint64_t generation = 0;     // requests this record has carried
    bool pended = false;         // this request was answered PENDING
    bool earlierPended = false;  // its previous request was PENDING
    bool completedInCall = false;
    NDIS_REQUEST_TYPE type = NdisRequestQueryInformation;
    NDIS_OID oid = 0;
    PVOID buffer = nullptr;
    UINT length = 0;
    UINT handedBytes = 0;           // BytesWritten / BytesRead as handed over
    std::vector<uint8_t> setBytes;  // a set's buffer as handed over
  };

  // Released records stay known, so that a late completion of one is named
  // as such, but only the most recent kKeptReleased of them: an adapter
  // that lives for millions of requests at ever new addresses would
  // otherwise keep them all. A completion of a forgotten one is still a
  // breach (oid.complete_unknown).
  static constexpr size_t kKeptReleased = 4096;
  struct ReleasedEntry {
    const NDIS_OID_REQUEST* request;
    uint64_t generation;
  };

  std::mutex mu;
  std::map<const NDIS_OID_REQUEST*, Record> records;
  std::deque<ReleasedEntry> released;  // oldest first
};

}  // namespace tavmodel
