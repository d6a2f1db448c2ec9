// What the model knows of each OID request record NDIS handed to an
// adapter's miniport (oid_requests.cpp).
#pragma once

#include <cstdint>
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

  std::mutex mu;
  std::map<const NDIS_OID_REQUEST*, Record> records;
};

}  // namespace tavmodel
