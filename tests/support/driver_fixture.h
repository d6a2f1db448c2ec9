// A ready adapter without the initialization code: the model's adapter
// object in state Running, an ADAPTER record with the configuration defaults
// and the FakeLower's device figures, both DBUF pools and the NBL pool.
// Captures everything the driver tells NDIS about the adapter.
//
// Customise in a derived fixture: override Configure(ADAPTER*) (runs after
// the defaults, before the pools are built), set buildPools_ = false in the
// constructor to skip TAVOMP_AllocBuffers, or change `lower` before SetUp.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "driver/frame/frame.h"
#include "platform/model.h"
#include "tests/support/fake_lower.h"

namespace tavtest {

class DriverFixture : public ::testing::Test {
 public:
  struct LinkIndication {
    NDIS_STATUS_INDICATION indication;  // copy; StatusBuffer points nowhere
    NDIS_LINK_STATE state;              // copy of the status buffer
    uint64_t atMs;                      // tavmodel::NowMs() when indicated
  };
  struct StatusIndication {
    NDIS_STATUS_INDICATION indication;
    std::vector<uint8_t> buffer;
    uint64_t atMs;
  };
  struct SendCompletion {
    PNET_BUFFER_LIST nbl;
    NDIS_STATUS status;  // the NBL's Status when it came back
    ULONG flags;
  };
  struct Receive {
    std::vector<uint8_t> bytes;  // the first NET_BUFFER's data
    ULONG flags;
    NDIS_STATUS status;
  };
  struct OidCompletion {
    PNDIS_OID_REQUEST request;
    NDIS_STATUS status;
  };
  struct ResetCompletion {
    NDIS_STATUS status;
    BOOLEAN addressingReset;
  };

 protected:
  DriverFixture();
  ~DriverFixture() override;

  void SetUp() override;
  void TearDown() override;

  // Runs after the defaults are in place, before the pools are built.
  virtual void Configure(ADAPTER* adapter) { (void)adapter; }

  // --- helpers -------------------------------------------------------------
  void SetDebugLevel(ULONG mask);
  bool LogContains(const std::string& substr) const;
  // Number of log lines containing substr.
  size_t LogCount(const std::string& substr) const;
  std::vector<std::string> LogLines() const;
  void ClearLog();
  void Pass();  // one TAVOMP_ProcessDeferredWork call
  void AdvanceMs(uint64_t ms);
  // DBUFs in each pool (walks the list).
  size_t RxPoolCount() const;
  size_t TxPoolCount() const;

  // --- state ---------------------------------------------------------------
  tavmodel::Adapter ndis;
  FakeLower lower;
  ADAPTER* adapter = nullptr;
  bool buildPools_ = true;
  NDIS_STATUS allocBuffersStatus = NDIS_STATUS_SUCCESS;

  // Captures (guarded by captureMu when threads are involved).
  std::mutex captureMu;
  std::vector<LinkIndication> linkIndications;
  std::vector<StatusIndication> statusIndications;  // every status
  std::vector<SendCompletion> sendCompletions;      // one per NBL
  std::vector<Receive> receives;                    // one per NBL
  std::vector<OidCompletion> oidCompletions;
  std::vector<ResetCompletion> resetCompletions;

 private:
  void InstallHooks();
};

// Copies the data of a NET_BUFFER across its MDL chain.
std::vector<uint8_t> NetBufferBytes(PNET_BUFFER nb);

}  // namespace tavtest
