// The real road for lifecycle tests: the driver loaded through its entry,
// a model adapter with its keywords, a velkcr device plugged in behind the
// adapter's handle, and the NDIS handlers called as NDIS calls them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "driver/frame/frame.h"
#include "driver/lifecycle/lifecycle.h"
#include "host/nbl_builder.h"
#include "lowerdrv/velkcr.h"
#include "platform/model.h"

namespace tavlife {

using State = tavmodel::Adapter::State;

inline const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& Chars() {
  return tavmodel::Driver().chars;
}

// A 60-byte broadcast frame whose payload carries `tag`.
inline std::vector<uint8_t> Frame(uint8_t tag) {
  std::vector<uint8_t> f(60, tag);
  std::fill(f.begin(), f.begin() + 6, 0xFF);
  const uint8_t src[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::copy(src, src + 6, f.begin() + 6);
  f[12] = 0x08;
  f[13] = 0x00;
  return f;
}

inline size_t LogCount(const std::string& text) {
  size_t n = 0;
  for (const std::string& line : tavmodel::DebugLines()) {
    n += line.find(text) != std::string::npos;
  }
  return n;
}

// One adapter of the driver, from initialization to halt.
class Road {
 public:
  struct Completed {
    PNET_BUFFER_LIST nbl;
    NDIS_STATUS status;
  };

  Road() { InstallHooks(); }
  ~Road() {
    if (running) Halt();
    if (device != nullptr) velkcr::Remove(device);
  }

  velkcr::Device* Plug() {
    if (device == nullptr) device = velkcr::PlugIn(ndis.Handle(), cfg);
    return device;
  }

  // InitializeHandlerEx at PASSIVE_LEVEL, then RestartHandler, with the
  // adapter's state moved as NDIS moves it; answers the first failure.
  NDIS_STATUS Initialize() {
    NDIS_STATUS s = InitializePaused();
    return s == NDIS_STATUS_SUCCESS ? Restart() : s;
  }

  // InitializeHandlerEx only: the adapter is left Paused.
  NDIS_STATUS InitializePaused() {
    Plug();
    NDIS_MINIPORT_INIT_PARAMETERS params{};
    params.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS;
    params.Header.Revision = 1;
    params.Header.Size = sizeof(params);
    tavmodel::CheckEntry(ndis, tavmodel::MiniportEntry::Initialize);
    ndis.state = State::Initializing;
    NDIS_STATUS s = Chars().InitializeHandlerEx(
        ndis.Handle(), tavmodel::Driver().driverContext, &params);
    if (s == NDIS_STATUS_SUCCESS) {
      ndis.state = State::Paused;
      adapter = static_cast<PADAPTER>(ndis.miniportContext);
      running = true;
    } else {
      ndis.state = State::Failed;
    }
    return s;
  }

  // MiniportOidRequest as NDIS calls it, the answer checked by the model.
  NDIS_STATUS OidRequest(PNDIS_OID_REQUEST request) {
    return tavmodel::CallOidRequest(ndis, Chars().OidRequestHandler, adapter,
                                    request);
  }

  // NDIS halts a paused adapter: a running one is paused first.
  void Halt() {
    ASSERT_TRUE(running);
    if (ndis.state.load() == State::Running) (void)Pause();
    tavmodel::CheckEntry(ndis, tavmodel::MiniportEntry::Halt);
    ndis.state = State::Halting;
    Chars().HaltHandlerEx(adapter, NdisHaltDeviceDisabled);
    ndis.state = State::Halted;
    running = false;
    adapter = nullptr;
  }

  // Halt of a running adapter with requests still out, which NDIS never
  // makes: it exercises halt's own waits. The state table's breaches this
  // provokes (the entry itself, completions during halt) are the caller's
  // to expect.
  void HaltUnpaused() {
    ASSERT_TRUE(running);
    tavmodel::ExpectBreach entry("state.entry.halt");
    ndis.state = State::Halting;
    Chars().HaltHandlerEx(adapter, NdisHaltDeviceDisabled);
    ndis.state = State::Halted;
    running = false;
    adapter = nullptr;
  }

  NDIS_STATUS Pause() {
    NDIS_MINIPORT_PAUSE_PARAMETERS p{};
    p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    p.Header.Revision = 1;
    p.Header.Size = sizeof(p);
    p.PauseReason = 0x2;
    tavmodel::CheckEntry(ndis, tavmodel::MiniportEntry::Pause);
    ndis.state = State::Pausing;
    NDIS_STATUS s = Chars().PauseHandler(adapter, &p);
    ndis.state = State::Paused;
    return s;
  }

  NDIS_STATUS Restart(PNDIS_RESTART_ATTRIBUTES attributes = nullptr) {
    NDIS_MINIPORT_RESTART_PARAMETERS p{};
    p.Header.Type = NDIS_OBJECT_TYPE_DEFAULT;
    p.Header.Revision = 1;
    p.Header.Size = sizeof(p);
    p.RestartAttributes = attributes;
    tavmodel::CheckEntry(ndis, tavmodel::MiniportEntry::Restart);
    ndis.state = State::Restarting;
    NDIS_STATUS s = Chars().RestartHandler(adapter, &p);
    ndis.state = s == NDIS_STATUS_SUCCESS ? State::Running : State::Paused;
    return s;
  }

  NDIS_STATUS Reset(BOOLEAN* addressing) {
    *addressing = FALSE;
    tavmodel::CheckEntry(ndis, tavmodel::MiniportEntry::Reset);
    tavmodel::ResetHandlerScope inHandler(ndis);
    return Chars().ResetHandlerEx(adapter, addressing);
  }

  // Sends one list per tag, each with one frame, as one chain.
  std::vector<PNET_BUFFER_LIST> Send(const std::vector<uint8_t>& tags) {
    std::vector<tavhost::NblSpec> specs;
    for (uint8_t t : tags) specs.push_back(tavhost::SimpleNbl({Frame(t)}));
    PNET_BUFFER_LIST chain = builder.BuildChain(specs);
    tavmodel::CheckEntry(ndis, tavmodel::MiniportEntry::Send);
    std::vector<PNET_BUFFER_LIST> lists;
    for (PNET_BUFFER_LIST n = chain; n != nullptr; n = n->Next) {
      lists.push_back(n);
    }
    Chars().SendNetBufferListsHandler(adapter, chain, 0, 0);
    return lists;
  }

  // Two transmit buffers, writes the device completes 50 ms later, and four
  // one-frame lists sent: two out in the device, two waiting in the queue.
  std::vector<PNET_BUFFER_LIST> StartWithTwoWritesOutTwoQueued() {
    ndis.keywords.SetInteger("NumTxTransportBuffers", 2);
    if (Initialize() != NDIS_STATUS_SUCCESS) {
      ADD_FAILURE() << "initialization failed";
      return {};
    }
    device->write.mode = velkcr::Completion::Later;
    device->write.delayUs = 50000;
    std::vector<PNET_BUFFER_LIST> lists = Send({1, 2, 3, 4});
    tavmodel::AdvanceMs(12);  // the receive timer's passes run from 10 ms on
    EXPECT_EQ(device->WritesOutstanding(), 2u);
    EXPECT_EQ(adapter->QueuedTxPackets, 2u);
    return lists;
  }

  std::vector<Completed> SendCompletions() {
    std::lock_guard<std::mutex> g(mu);
    return sendCompletions;
  }
  size_t Receives() {
    std::lock_guard<std::mutex> g(mu);
    return receives;
  }
  std::vector<std::pair<NDIS_STATUS, BOOLEAN>> ResetCompletions() {
    std::lock_guard<std::mutex> g(mu);
    return resetCompletions;
  }

  bool Clean(const char* when) { return ndis.CheckClean(when); }
  // Halts as NDIS does and reports whether the adapter left nothing behind.
  bool HaltClean() {
    Halt();
    return Clean("halt");
  }

  tavmodel::Adapter ndis;
  velkcr::DeviceConfig cfg;
  velkcr::Device* device = nullptr;
  PADAPTER adapter = nullptr;
  bool running = false;
  tavhost::NblBuilder builder;

 private:
  void InstallHooks() {
    ndis.onSendComplete = [this](PNET_BUFFER_LIST nbl, ULONG) {
      std::lock_guard<std::mutex> g(mu);
      for (; nbl != nullptr; nbl = nbl->Next) {
        sendCompletions.push_back(Completed{nbl, nbl->Status});
      }
    };
    ndis.onReceive = [this](PNET_BUFFER_LIST nbl, NDIS_PORT_NUMBER, ULONG,
                            ULONG) {
      std::lock_guard<std::mutex> g(mu);
      for (; nbl != nullptr; nbl = nbl->Next) ++receives;
    };
    ndis.onResetComplete = [this](NDIS_STATUS s, BOOLEAN addressing) {
      std::lock_guard<std::mutex> g(mu);
      resetCompletions.push_back({s, addressing});
    };
  }

  std::mutex mu;
  std::vector<Completed> sendCompletions;
  size_t receives = 0;
  std::vector<std::pair<NDIS_STATUS, BOOLEAN>> resetCompletions;
};

// Loads the driver for each test and checks the unload leaves nothing.
class RoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velkcr::ResetAll();
    ASSERT_EQ(tavmodel::LoadDriver(DriverEntry, u"\\Driver\\tavondis"),
              STATUS_SUCCESS);
  }
  void TearDown() override {
    velkcr::ResetAll();
    if (tavmodel::DriverLoaded()) tavmodel::UnloadDriver();
  }
};

// An OID query the device holds until released: keeps OidsPending at 1.
struct HeldOid {
  explicit HeldOid(Road& road) {
    road.device->getAllStatistics.mode = velkcr::Completion::Held;
    request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
    request.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
    request.Header.Size = sizeof(request);
    request.RequestType = NdisRequestQueryInformation;
    request.DATA.QUERY_INFORMATION.Oid = OID_GEN_STATISTICS;
    request.DATA.QUERY_INFORMATION.InformationBuffer = &info;
    request.DATA.QUERY_INFORMATION.InformationBufferLength = sizeof(info);
    status = road.OidRequest(&request);
  }
  NDIS_STATISTICS_INFO info{};
  NDIS_OID_REQUEST request{};
  NDIS_STATUS status;
};

}  // namespace tavlife
