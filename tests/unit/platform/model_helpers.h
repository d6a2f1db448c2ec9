// Small helpers shared by the platform model's unit tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/model.h"
#include "platform/ndis.h"

namespace tavplat {

// 'Tndi' as it sits in memory.
constexpr ULONG kTag = 0x69646E54;

// The driver's common pool parameters for a receive NBL pool.
inline NET_BUFFER_LIST_POOL_PARAMETERS PoolParams() {
  NET_BUFFER_LIST_POOL_PARAMETERS p{};
  p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
  p.Header.Revision = NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
  p.Header.Size = NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1;
  p.ProtocolId = NDIS_PROTOCOL_ID_DEFAULT;
  p.fAllocateNetBuffer = TRUE;
  p.PoolTag = 0x4B4C4556;  // "VELK"
  return p;
}

// A UNICODE_STRING over a u"" literal or a u16string that outlives it.
inline NDIS_STRING Counted(const std::u16string& s) {
  NDIS_STRING n;
  n.Buffer = const_cast<char16_t*>(s.c_str());
  n.Length = static_cast<USHORT>(s.size() * 2);
  n.MaximumLength = static_cast<USHORT>(s.size() * 2 + 2);
  return n;
}

// Hands `request` to a miniport OID entry that answers NDIS_STATUS_PENDING,
// as NDIS would while the adapter is Running, so that the model accepts one
// NdisMOidRequestComplete for it.
inline void PendOidRequest(tavmodel::Adapter& adapter,
                           NDIS_OID_REQUEST& request) {
  const tavmodel::Adapter::State kept = adapter.state;
  adapter.state = tavmodel::Adapter::State::Running;
  (void)tavmodel::CallOidRequest(
      adapter,
      [](NDIS_HANDLE, PNDIS_OID_REQUEST) { return NDIS_STATUS_PENDING; },
      nullptr, &request);
  adapter.state = kept;
}

// One adapter object as NDIS would hand it to the initialize handler.
class AdapterTest : public ::testing::Test {
 protected:
  AdapterTest() { adapter.state = tavmodel::Adapter::State::Running; }
  NDIS_HANDLE H() { return adapter.Handle(); }
  tavmodel::Adapter adapter;
};

}  // namespace tavplat
