// Hand-built NDIS_OID_REQUEST records and a fixture around a ready adapter
// for the OID path's tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/oid/oid_internal.h"
#include "tests/support/driver_fixture.h"

namespace oidtest {

// BytesWritten/BytesRead/BytesNeeded start as this so a test can tell
// "not written" from "written as 0".
constexpr UINT kUntouched = 0xDEADBEEFu;
// Every byte of a fresh information buffer.
constexpr uint8_t kPoison = 0xEE;

struct Request {
  NDIS_OID_REQUEST r{};
  std::vector<uint8_t> buffer;

  Request(NDIS_REQUEST_TYPE type, NDIS_OID oid, size_t length, uintptr_t id)
      : buffer(length + 16, kPoison) {  // 16 guard bytes after the buffer
    r.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    r.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
    r.Header.Size = sizeof(NDIS_OID_REQUEST);
    r.RequestType = type;
    r.RequestId = reinterpret_cast<PVOID>(id);
    // Query and set share the layout of Oid, buffer and length.
    r.DATA.QUERY_INFORMATION.Oid = oid;
    r.DATA.QUERY_INFORMATION.InformationBuffer = buffer.data();
    r.DATA.QUERY_INFORMATION.InformationBufferLength =
        static_cast<UINT>(length);
    r.DATA.QUERY_INFORMATION.BytesWritten = kUntouched;
    r.DATA.QUERY_INFORMATION.BytesNeeded = kUntouched;
  }
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  PNDIS_OID_REQUEST get() { return &r; }
  UINT& written() { return r.DATA.QUERY_INFORMATION.BytesWritten; }
  UINT& read() { return r.DATA.SET_INFORMATION.BytesRead; }
  UINT& needed() { return r.DATA.QUERY_INFORMATION.BytesNeeded; }
  uint8_t* data() { return buffer.data(); }
  UINT length() const {
    return r.DATA.QUERY_INFORMATION.InformationBufferLength;
  }

  void Fill(const void* bytes, size_t n) {
    std::memcpy(buffer.data(), bytes, n);
  }
  void FillU32(ULONG v) { Fill(&v, sizeof(v)); }
  // True when no byte from `from` to the end (guards included) was written.
  bool UntouchedFrom(size_t from) const {
    for (size_t i = from; i < buffer.size(); ++i) {
      if (buffer[i] != kPoison) return false;
    }
    return true;
  }
};

inline uintptr_t NextId() {
  static uintptr_t id = 0x1000;
  return ++id;
}

inline std::unique_ptr<Request> Query(NDIS_OID oid, size_t length) {
  return std::make_unique<Request>(NdisRequestQueryInformation, oid, length,
                                   NextId());
}
inline std::unique_ptr<Request> Set(NDIS_OID oid, size_t length) {
  return std::make_unique<Request>(NdisRequestSetInformation, oid, length,
                                   NextId());
}
inline std::unique_ptr<Request> SetU32(NDIS_OID oid, ULONG value) {
  auto r = Set(oid, sizeof(ULONG));
  r->FillU32(value);
  return r;
}

inline std::vector<uint8_t> U32(ULONG v) {
  return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

class OidFixture : public tavtest::DriverFixture {
 protected:
  // MiniportOidRequest as NDIS calls it: the model checks the answer and
  // every completion of the request as it does for the OS side.
  NDIS_STATUS Submit(Request& req, KIRQL irql = PASSIVE_LEVEL) {
    return tavmodel::CallOidRequest(ndis, TAVOMP_NdisOidRequest, adapter,
                                    req.get(), irql);
  }
  size_t CompletionsOf(const Request& req) {
    size_t n = 0;
    for (const auto& c : oidCompletions) n += c.request == &req.r;
    return n;
  }
  // Status of the only completion of req; fails the test otherwise.
  NDIS_STATUS OnlyCompletion(const Request& req) {
    EXPECT_EQ(CompletionsOf(req), 1u);
    for (const auto& c : oidCompletions) {
      if (c.request == &req.r) return c.status;
    }
    return 0x7FFFFFFF;
  }
  ULONG Pending() const { return adapter->OidsPending; }
};

}  // namespace oidtest
