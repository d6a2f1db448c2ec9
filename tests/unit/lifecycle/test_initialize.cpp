// Initialization on the real road: every step, every failing step's unwind,
// and the release of an adapter whose last step fails.
#include <thread>

#include "tests/unit/lifecycle/road.h"

namespace tavlife {
namespace {

using InitializeTest = RoadTest;

TEST_F(InitializeTest, OpensReadsAndDescribesTheAdapter) {
  Road road;
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  PADAPTER a = road.adapter;
  ASSERT_NE(a, nullptr);

  EXPECT_TRUE(a->isOpen);
  EXPECT_TRUE(road.device->IsOpen());
  EXPECT_EQ(road.device->PostedReads(), TAVOMP_NUM_RX_BUFFERS);
  EXPECT_EQ(a->buffersPending, TAVOMP_NUM_RX_BUFFERS);
  EXPECT_TRUE(a->bRxTimerRunning);
  EXPECT_EQ(a->CurrentPacketFilter, 0x2Fu);

  // The first open of a device uses open option FALSE.
  const auto calls = road.device->Calls();
  EXPECT_EQ(road.device->CallCount("WdmOpen"), 1u);
  const auto controls = road.device->Controls();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].code, WDM_CONTROL_INITIALIZED);

  const auto& reg = road.ndis.registration;
  ASSERT_TRUE(road.ndis.haveRegistration);
  EXPECT_EQ(reg.Header.Type, 0x9E);
  EXPECT_EQ(reg.Header.Revision, 1);
  EXPECT_EQ(reg.Header.Size, 28);  // through InterfaceType
  EXPECT_EQ(reg.MiniportAdapterContext, a);
  EXPECT_EQ(reg.AttributeFlags, 6u);
  EXPECT_EQ(reg.CheckForHangTimeInSeconds, 20u);
  EXPECT_EQ(reg.InterfaceType, NdisInterfaceInternal);

  const auto& g = road.ndis.general;
  ASSERT_TRUE(road.ndis.haveGeneral);
  EXPECT_EQ(g.Header.Type, 0x9F);
  EXPECT_EQ(g.Header.Revision, 2);
  EXPECT_EQ(g.Header.Size, 224);
  EXPECT_EQ(g.Flags, 0u);
  EXPECT_EQ(g.MediaType, NdisMedium802_3);
  EXPECT_EQ(g.PhysicalMediumType, NdisPhysicalMedium802_3);
  EXPECT_EQ(g.MtuSize, 1500u);
  EXPECT_EQ(g.MaxXmitLinkSpeed, 10000000u);
  EXPECT_EQ(g.XmitLinkSpeed, 10000000u);
  EXPECT_EQ(g.MaxRcvLinkSpeed, 10000000u);
  EXPECT_EQ(g.RcvLinkSpeed, 10000000u);
  EXPECT_EQ(g.MediaConnectState, MediaConnectStateConnected);
  EXPECT_EQ(g.MediaDuplexState, MediaDuplexStateUnknown);
  EXPECT_EQ(g.LookaheadSize, 1514u);
  EXPECT_EQ(g.PowerManagementCapabilities, nullptr);
  EXPECT_EQ(g.MacOptions, 0xDu);
  EXPECT_EQ(g.SupportedPacketFilters, 0x2Fu);
  EXPECT_EQ(g.MaxMulticastListSize, 32u);
  EXPECT_EQ(g.MacAddressLength, 6);
  const uint8_t mac[6] = {0x02, 0x50, 0xC2, 0x00, 0x00, 0x01};
  EXPECT_EQ(std::memcmp(g.PermanentMacAddress, mac, 6), 0);
  EXPECT_EQ(std::memcmp(g.CurrentMacAddress, mac, 6), 0);
  EXPECT_EQ(g.RecvScaleCapabilities, nullptr);
  EXPECT_EQ(g.AccessType, NET_IF_ACCESS_BROADCAST);
  EXPECT_EQ(g.DirectionType, NET_IF_DIRECTION_SENDRECEIVE);
  EXPECT_EQ(g.ConnectionType, NET_IF_CONNECTION_DEDICATED);
  EXPECT_EQ(g.IfType, 6);
  EXPECT_TRUE(g.IfConnectorPresent);
  EXPECT_EQ(g.SupportedStatistics, 0x55Fu);
  EXPECT_EQ(g.SupportedPauseFunctions, 0u);
  EXPECT_EQ(g.DataBackFillSize, 0u);
  EXPECT_EQ(g.ContextBackFillSize, 0u);
  EXPECT_EQ(g.AutoNegotiationFlags, 0u);
  // The list NDIS is given is the lower driver's answer.
  EXPECT_EQ(g.SupportedOidList, a->pSupportedOidList);
  EXPECT_EQ(g.SupportedOidListLength, a->SupportedOidListLength);
  EXPECT_EQ(road.ndis.generalPmCaps.Header.Type, 0x80);
  EXPECT_EQ(road.ndis.generalPmCaps.Header.Revision, 1);
  EXPECT_EQ(road.ndis.generalPmCaps.Header.Size, 52);
  NDIS_PM_CAPABILITIES zero{};
  zero.Header = road.ndis.generalPmCaps.Header;
  EXPECT_EQ(std::memcmp(&zero, &road.ndis.generalPmCaps, sizeof(zero)), 0);

  EXPECT_TRUE(road.HaltClean());
  EXPECT_FALSE(road.device->IsOpen());
}

}  // namespace
}  // namespace tavlife

namespace tavlife {
namespace {

// Every allocation of the initialization fails once, in turn, until a run
// makes fewer allocations than the one that would fail. A failed run must
// leave nothing behind; a run that tolerates its failure must halt clean.
TEST_F(InitializeTest, EveryFailingAllocationUnwindsCleanly) {
  int failedRuns = 0;
  int toleratedRuns = 0;
  for (int64_t n = 1; n < 2000; ++n) {
    Road road;
    road.ndis.keywords.SetString("NetCfgInstanceId", u"{1234-5678}");
    road.Plug();
    const uint64_t before = tavmodel::AllocationCount();
    tavmodel::SetAllocFaults(tavmodel::AllocFaults{n, -1, nullptr});
    NDIS_STATUS s = road.Initialize();
    const uint64_t made = tavmodel::AllocationCount() - before;
    tavmodel::ResetFaults();
    if (s != NDIS_STATUS_SUCCESS) {
      ++failedRuns;
      EXPECT_EQ(road.ndis.state, State::Failed);
      EXPECT_TRUE(road.Clean("failed initialization")) << "failing n=" << n;
      EXPECT_FALSE(road.device->IsOpen()) << "failing n=" << n;
      EXPECT_EQ(road.device->CallCount("crwdm_CloseCrInterfaceHandle"), 1u)
          << "failing n=" << n;
      continue;
    }
    road.Halt();
    EXPECT_TRUE(road.Clean("halt")) << "failing n=" << n;
    if (made < static_cast<uint64_t>(n)) break;  // the fault never hit
    ++toleratedRuns;
  }
  // The adapter record, the OID buffers, the open request and both pools
  // at least.
  EXPECT_GT(failedRuns, 2 * TAVOMP_NUM_RX_BUFFERS);
  // Only the copy of NetCfgInstanceId may fail without ending the
  // initialization.
  EXPECT_EQ(toleratedRuns, 1);
}

struct LowerFault {
  const char* name;
  void (*arrange)(Road&);
  NDIS_STATUS expected;
  const char* message;  // in the log, or nullptr
};

void PrintTo(const LowerFault& f, std::ostream* os) { *os << f.name; }

void Quiet(Road& r) { r.ndis.keywords.SetInteger("TAVOUSB_DebugLevel", 0x18); }

const LowerFault kLowerFaults[] = {
    {"no device for the handle", [](Road&) {}, NDIS_STATUS_FAILURE,
     "TAVOMP_SafeInitialize: FindSysHandleByNdisMiniportHandle fail $c000009d"},
    {"registration rejected", [](Road& r) { r.cfg.rejectRegistration = true; },
     NDIS_STATUS_FAILURE,
     "TAVOMP_InitializeEx: IOCTL_REGISTER failed, status c0000001"},
    {"QUERYPENDING fails", [](Road& r) { r.cfg.queryPendingFails = true; },
     NDIS_STATUS_FAILURE, " TAVOMP_InitializeEx:  QUERYPENDING fail"},
    {"table refused", [](Road& r) { r.cfg.refuseTable = true; },
     NDIS_STATUS_FAILURE, " TAVOMP_NewDevice: WdmSwitch validation failed"},
    {"NEW_DEVICE without ClientContext",
     [](Road& r) { r.cfg.noClientContextInNewDevice = true; },
     NDIS_STATUS_FAILURE, " TAVOMP_InitializeEx:  WdmSwitch == NULL"},
    {"device description fails",
     [](Road& r) { r.Plug()->getDeviceInfo.status = STATUS_DEVICE_REMOVED; },
     STATUS_DEVICE_REMOVED, nullptr},
    {"supported OIDs fail",
     [](Road& r) { r.Plug()->getSupportedOids.status = STATUS_UNSUCCESSFUL; },
     STATUS_UNSUCCESSFUL, " TAVOMP_InitializeEx:  FilterOidLIst failed"},
    {"receive data size 0", [](Road& r) { r.cfg.info.RxBufferDataSize = 0; },
     NDIS_STATUS_FAILURE, " TAVOMP_InitializeEx:  AllocBuffers failed"},
    // A DBUF of the size plus its header would wrap to a 63-byte block.
    {"receive data size wraps",
     [](Road& r) { r.cfg.info.RxBufferDataSize = 0xFFFFFFFF; },
     NDIS_STATUS_FAILURE, " TAVOMP_InitializeEx:  AllocBuffers failed"},
    {"transmit data size wraps",
     [](Road& r) { r.cfg.info.TxBufferDataSize = 0xFFFFFFC1; },
     NDIS_STATUS_FAILURE, " TAVOMP_InitializeEx:  AllocBuffers failed"},
    {"registration attributes refused",
     [](Road& r) {
       r.ndis.failAttributesType = 0x9E;
       r.ndis.failAttributesStatus = NDIS_STATUS_RESOURCES;
     },
     NDIS_STATUS_RESOURCES, nullptr},
    {"general attributes refused",
     [](Road& r) {
       r.ndis.failAttributesType = 0x9F;
       r.ndis.failAttributesStatus = NDIS_STATUS_INVALID_PARAMETER;
     },
     NDIS_STATUS_INVALID_PARAMETER, nullptr},
    {"open fails",
     [](Road& r) { r.Plug()->open.status = STATUS_DEVICE_NOT_CONNECTED; },
     STATUS_DEVICE_NOT_CONNECTED,
     " TAVOMP_InitializeEx:  StartDevice failed ($c000009d)"},
    {"open fails later",
     [](Road& r) {
       r.Plug()->open.mode = velkcr::Completion::Later;
       r.Plug()->open.delayUs = 250000;
       r.Plug()->open.status = STATUS_UNSUCCESSFUL;
     },
     STATUS_UNSUCCESSFUL,
     " TAVOMP_InitializeEx:  StartDevice failed ($c0000001)"},
    {"address refused",
     [](Road& r) { r.Plug()->setNetworkAddress.status = STATUS_UNSUCCESSFUL; },
     STATUS_UNSUCCESSFUL, nullptr},
};

class LowerFaultTest : public RoadTest,
                       public ::testing::WithParamInterface<LowerFault> {};

TEST_P(LowerFaultTest, FailsWithTheStepsStatusAndLeavesNothing) {
  const LowerFault& f = GetParam();
  Road road;
  Quiet(road);
  const bool plugged = std::string(f.name) != "no device for the handle";
  f.arrange(road);
  if (plugged) {
    road.Plug();
  }
  NDIS_STATUS s;
  if (plugged) {
    s = road.Initialize();
  } else {
    NDIS_MINIPORT_INIT_PARAMETERS params{};
    road.ndis.state = State::Initializing;
    s = Chars().InitializeHandlerEx(road.ndis.Handle(),
                                    tavmodel::Driver().driverContext, &params);
    road.ndis.state = State::Failed;
  }
  EXPECT_EQ(s, f.expected);
  if (f.message != nullptr) {
    EXPECT_EQ(LogCount(f.message), 1u) << f.message;
  }
  EXPECT_TRUE(road.Clean("failed initialization"));
  if (plugged) {
    EXPECT_FALSE(road.device->IsOpen());
    EXPECT_EQ(road.device->PostedReads(), 0u);
    EXPECT_EQ(road.device->CallCount("crwdm_CloseCrInterfaceHandle"), 1u);
    // The rejected registration leaves nothing to deregister before the
    // adapter exists; teardown deregisters whatever the system handle.
    EXPECT_EQ(road.device->CallCount("crwdm_callex(IOCTL_DEREGISTER)"), 1u);
  }
}

INSTANTIATE_TEST_SUITE_P(Steps, LowerFaultTest,
                         ::testing::ValuesIn(kLowerFaults),
                         [](const ::testing::TestParamInfo<LowerFault>& info) {
                           std::string n;
                           for (const char* c = info.param.name; *c; ++c) {
                             n += std::isalnum(static_cast<unsigned char>(*c))
                                      ? *c
                                      : '_';
                           }
                           return n;
                         });

TEST_F(InitializeTest, AsksAgainWithTwiceTheRoomWhileTheOidListFillsIt) {
  // The driver offers 36 OIDs (144 bytes); the device answers them plus
  // its own. An answer as long as the room may have been cut short.
  struct Case {
    size_t extraOids;
    size_t calls;
    ULONG finalSize;
  };
  const Case cases[] = {
      {0, 2, 288},   // 144 of 144 is full: once more with 288
      {10, 2, 288},  // 184 bytes: 144 full, 288 fits
      {40, 3, 576},  // 304 bytes: 144 and 288 full, 576 fits
  };
  for (const Case& c : cases) {
    Road road;
    for (size_t i = 0; i < c.extraOids; ++i) {
      road.cfg.extraOids.push_back(0xFF000000u + static_cast<ULONG>(i));
    }
    ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(road.device->CallCount("WdmGetSupportedOids"), c.calls)
        << c.extraOids;
    PADAPTER a = road.adapter;
    EXPECT_EQ(a->SupportedOidListSize, c.finalSize) << c.extraOids;
    EXPECT_EQ(a->SupportedOidListLength, (36 + c.extraOids) * sizeof(ULONG));
    // The lower driver's list, with its own additions, goes to NDIS.
    EXPECT_EQ(road.ndis.generalOidList.size(), 36 + c.extraOids);
    EXPECT_TRUE(road.HaltClean());
  }
}

struct AddressCase {
  const char* name;
  bool registryAddress;
  NTSTATUS addressStatus;
  NDIS_STATUS expected;
};

void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.name; }

class AddressStatusTest : public RoadTest,
                          public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AddressStatusTest, DecidesTheInitialization) {
  const AddressCase& c = GetParam();
  Road road;
  if (c.registryAddress) {
    road.ndis.keywords.SetNetworkAddress({0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE});
  }
  road.Plug()->setNetworkAddress.status = c.addressStatus;
  EXPECT_EQ(road.Initialize(), c.expected);
  if (c.expected == NDIS_STATUS_SUCCESS) {
    // Every success starts the data path, informational ones included.
    EXPECT_EQ(road.device->PostedReads(), TAVOMP_NUM_RX_BUFFERS);
    EXPECT_TRUE(road.adapter->bRxTimerRunning);
    road.Halt();
  } else {
    EXPECT_EQ(road.device->PostedReads(), 0u);
  }
  EXPECT_TRUE(road.Clean("end"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AddressStatusTest,
    ::testing::Values(AddressCase{"NotImplementedOwnAddress", false,
                                  STATUS_NOT_IMPLEMENTED, NDIS_STATUS_SUCCESS},
                      AddressCase{"NotImplementedRegistryAddress", true,
                                  STATUS_NOT_IMPLEMENTED,
                                  STATUS_NOT_IMPLEMENTED},
                      AddressCase{"PositiveStatus", false, (NTSTATUS)0x40000000,
                                  NDIS_STATUS_SUCCESS},
                      AddressCase{"PositiveStatusRegistryAddress", true,
                                  STATUS_TIMEOUT, NDIS_STATUS_SUCCESS}),
    [](const ::testing::TestParamInfo<AddressCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(InitializeTest, FailingFinalControlReleasesTheStartedAdapter) {
  Road road;
  road.ndis.keywords.SetInteger("TAVOUSB_DebugLevel", 0x8);
  road.Plug()->control.status = STATUS_UNSUCCESSFUL;
  EXPECT_EQ(road.Initialize(), STATUS_UNSUCCESSFUL);
  EXPECT_EQ(road.ndis.state, State::Failed);
  // Released as halt releases: reads back, device closed, timer gone.
  EXPECT_EQ(road.device->PostedReads(), 0u);
  EXPECT_FALSE(road.device->IsOpen());
  EXPECT_EQ(road.device->CallCount("WdmAbortPendingIo"), 1u);
  EXPECT_EQ(road.device->CallCount("WdmClose"), 1u);
  EXPECT_EQ(LogCount(" TAVOMP_HaltEx: close complete"), 1u);
  EXPECT_TRUE(road.Clean("failed initialization"));
  // Nothing of the adapter runs afterwards.
  tavmodel::AdvanceMs(100);
  EXPECT_EQ(road.ndis.callsAfterHalt.load(), 0u);
}

TEST_F(InitializeTest, InformationalControlStatusIsASuccessToNdis) {
  Road road;
  road.Plug()->control.status = STATUS_TIMEOUT;
  EXPECT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(road.adapter->CurrentPacketFilter, 0x2Fu);
  EXPECT_TRUE(road.HaltClean());
}

// Two NDIS threads on the virtual clock: the waits of both advance it, and
// no timer callback runs beside the halts.
TEST_F(InitializeTest, TwoAdaptersInitialiseOneAtATime) {
  Road first;
  Road second;
  // The exit trace is the last line printed under the init lock.
  first.ndis.keywords.SetInteger("TAVOUSB_DebugLevel", 0x800);
  second.ndis.keywords.SetInteger("TAVOUSB_DebugLevel", 0x800);
  // Each open takes a while, so the two initializations overlap in time.
  first.Plug()->open.mode = velkcr::Completion::Later;
  first.Plug()->open.delayUs = 30000;
  second.Plug()->open.mode = velkcr::Completion::Later;
  second.Plug()->open.delayUs = 30000;
  NDIS_STATUS s1 = NDIS_STATUS_FAILURE;
  NDIS_STATUS s2 = NDIS_STATUS_FAILURE;
  std::thread t1([&] { s1 = first.Initialize(); });
  std::thread t2([&] { s2 = second.Initialize(); });
  t1.join();
  t2.join();
  EXPECT_EQ(s1, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(s2, NDIS_STATUS_SUCCESS);

  // The init lock lets one SafeInitialize run at a time: in the log every
  // "+TAVOMP_SafeInitialize" is followed by its own exit trace before the
  // next begins.
  int inside = 0;
  int maxInside = 0;
  for (const std::string& line : tavmodel::DebugLines()) {
    if (line.find("+TAVOMP_SafeInitialize") != std::string::npos) {
      maxInside = std::max(maxInside, ++inside);
    }
    if (line.find("-TAVOMP_InitializeEx ($0)") != std::string::npos) {
      --inside;
    }
  }
  EXPECT_EQ(maxInside, 1);
  first.Halt();
  second.Halt();
  EXPECT_TRUE(first.Clean("halt"));
  EXPECT_TRUE(second.Clean("halt"));
}

}  // namespace
}  // namespace tavlife

namespace tavlife {
namespace {

// The open completes through a work item, and only the initialization's
// own passes, one every 100 ms, can run it.
TEST_F(InitializeTest, OpenIsDrivenByAPassEvery100Ms) {
  struct Case {
    velkcr::Completion mode;
    uint64_t delayUs;
    uint64_t elapsedMs;
  };
  const Case cases[] = {
      {velkcr::Completion::Inline, 0, 100},
      {velkcr::Completion::Later, 250000, 400},
  };
  for (const Case& c : cases) {
    Road road;
    road.Plug()->open.mode = c.mode;
    road.Plug()->open.delayUs = c.delayUs;
    const uint64_t start = tavmodel::NowMs();
    ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(tavmodel::NowMs() - start, c.elapsedMs);
    EXPECT_TRUE(road.adapter->isOpen);
    EXPECT_TRUE(road.HaltClean());
  }
}

}  // namespace
}  // namespace tavlife
