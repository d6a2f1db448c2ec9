// Pause, restart and device PnP events on the real road.
#include <atomic>
#include <thread>

#include "driver/frame/spinlock.h"
#include "tests/unit/lifecycle/road.h"

namespace tavlife {
namespace {

using PauseTest = RoadTest;

TEST_F(PauseTest, WithoutAReceiveInProgressReturnsAtOnce) {
  Road road;
  road.ndis.keywords.SetInteger("TAVOUSB_DebugLevel", 0x801);
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  const uint64_t start = tavmodel::NowMs();
  EXPECT_EQ(road.Pause(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(tavmodel::NowMs(), start);
  EXPECT_TRUE(road.adapter->inPause);
  EXPECT_FALSE(road.adapter->isPausing);
  EXPECT_EQ(LogCount("+TAVOMP_Pause, Reason is 0x2."), 1u);
  EXPECT_EQ(LogCount("-TAVOMP_Pause"), 1u);
  road.Restart();
  EXPECT_TRUE(road.HaltClean());
}

// Two read completions under way when the pause looks; the second ends
// 1200 ms into the pause. The pause waits in periods of 500 ms, with its
// line each period, until none is left.
TEST_F(PauseTest, WithReceivesInProgressWaitsInPeriodsUntilTheyEnd) {
  Road road;
  road.ndis.keywords.SetInteger("TAVOUSB_DebugLevel", 0x8);
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  PADAPTER adapter = road.adapter;
  adapter->bInRxProcessing = 2;
  auto endOne = [adapter] {
    TAVO_ADAPTER_LOCK(adapter);
    adapter->bInRxProcessing--;
  };
  tavmodel::ScheduleAfterUs(300000, endOne);
  tavmodel::ScheduleAfterUs(1200000, endOne);
  const uint64_t start = tavmodel::NowMs();
  EXPECT_EQ(road.Pause(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(tavmodel::NowMs() - start, 1500u);
  EXPECT_EQ(LogCount(" TAVOMP_Pause: waiting for 0x2 receive completion(s) "
                     "in progress."),
            1u);
  EXPECT_EQ(LogCount(" TAVOMP_Pause: waiting for 0x1 receive completion(s) "
                     "in progress."),
            2u);
  EXPECT_TRUE(adapter->inPause);
  EXPECT_FALSE(adapter->isPausing);
  road.Restart();
  EXPECT_TRUE(road.HaltClean());
}

// A read of two frames whose first indication is held inside the protocol
// until the pause has returned or is well into its second period: the
// pause must not return before both are indicated, and neither may reach
// a Paused adapter.
TEST_F(PauseTest, ReturnsOnlyAfterEveryFrameOfAReadUnderWayIsIndicated) {
  Road road;
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  std::atomic<bool> inIndication{false};
  std::atomic<bool> pauseReturned{false};
  // Virtual time stands still until the pause sleeps.
  const uint64_t pauseStart = tavmodel::NowMs();
  std::atomic<size_t> indications{0};
  road.ndis.onReceive = [&](PNET_BUFFER_LIST, NDIS_PORT_NUMBER, ULONG, ULONG) {
    if (indications == 0) {
      inIndication = true;
      while (!pauseReturned &&
             tavmodel::NowMs() < pauseStart + TAVOMP_PAUSE_RX_WAIT_MS + 100) {
        std::this_thread::yield();
      }
    }
    ++indications;
  };
  std::thread lower([&] {
    road.device->ReceiveBurstFromWire({Frame(0x01), Frame(0x02)});
  });
  while (!inIndication) std::this_thread::yield();

  EXPECT_EQ(road.Pause(), NDIS_STATUS_SUCCESS);
  const size_t atPause = indications;
  pauseReturned = true;
  lower.join();

  EXPECT_EQ(atPause, 2u) << "pause returned while a receive was still being "
                            "indicated";
  EXPECT_EQ(indications, 2u);
  ASSERT_EQ(road.Restart(), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(road.HaltClean());
}

TEST_F(PauseTest, ReturnsHoldingNoSendList) {
  Road road;
  auto lists = road.StartWithTwoWritesOutTwoQueued();
  ASSERT_FALSE(HasFailure());

  const uint64_t start = tavmodel::NowMs();
  EXPECT_EQ(road.Pause(), NDIS_STATUS_SUCCESS);
  // Every list is back with NDIS: the queued ones as paused, the written
  // ones through their send completion, waited for.
  const auto done = road.SendCompletions();
  ASSERT_EQ(done.size(), 4u);
  EXPECT_EQ(done[0].nbl, lists[2]);
  EXPECT_EQ(done[0].status, NDIS_STATUS_PAUSED);
  EXPECT_EQ(done[1].nbl, lists[3]);
  EXPECT_EQ(done[1].status, NDIS_STATUS_PAUSED);
  EXPECT_EQ(done[2].status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(done[3].status, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(road.adapter->SendNblsOutstanding, 0u);
  EXPECT_EQ(road.adapter->QueuedTxPackets, 0u);
  EXPECT_LT(tavmodel::NowMs() - start, 100u);
  road.Restart();
  EXPECT_TRUE(road.HaltClean());
}

// A send completion on its way back to NDIS, caught inside
// NdisMSendNetBufferListsComplete on another processor, while NDIS pauses.
// The completion is held there until the pause has either returned or gone
// to sleep waiting: a pause that returns first returned holding the send.
TEST_F(PauseTest, WaitsForASendCompletionStillOnItsWayBack) {
  Road road;
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  road.device->write.mode = velkcr::Completion::Held;
  road.Send({1});
  ASSERT_EQ(road.device->WritesOutstanding(), 1u);

  std::atomic<bool> inCompletion{false};
  std::atomic<bool> pauseReturned{false};
  const uint64_t t0 = tavmodel::NowMs();
  auto record = road.ndis.onSendComplete;
  road.ndis.onSendComplete = [&](PNET_BUFFER_LIST nbl, ULONG flags) {
    inCompletion = true;
    // A pause that waits sleeps, and virtual time moves on.
    while (!pauseReturned && tavmodel::NowMs() == t0) std::this_thread::yield();
    record(nbl, flags);
  };
  std::thread lower([&] { road.device->ReleaseHeld(); });
  while (!inCompletion) std::this_thread::yield();

  EXPECT_EQ(road.Pause(), NDIS_STATUS_SUCCESS);
  const size_t backAtPause = road.SendCompletions().size();
  pauseReturned = true;
  lower.join();
  road.ndis.onSendComplete = record;

  EXPECT_EQ(backAtPause, 1u) << "pause returned while the send was still "
                                "the miniport's";
  EXPECT_EQ(road.adapter->SendNblsOutstanding, 0u);
  road.Restart();
  EXPECT_TRUE(road.HaltClean());
}

// A write the lower driver keeps past the bound: its transfers are
// abandoned, the send comes back failed, and only then does the pause
// return. The reads abandoned with it are posted again by the restart.
TEST_F(PauseTest, AWriteHeldPastTheBoundIsAbandonedAndWaitedFor) {
  Road road;
  road.ndis.keywords.SetInteger("TAVOUSB_DebugLevel", 0x10);
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  road.device->write.mode = velkcr::Completion::Held;
  road.Send({1});
  ASSERT_EQ(road.device->WritesOutstanding(), 1u);
  const uint64_t start = tavmodel::NowMs();
  EXPECT_EQ(road.Pause(), NDIS_STATUS_SUCCESS);
  const uint64_t waited = tavmodel::NowMs() - start;
  EXPECT_GE(waited, TAVOMP_PAUSE_SEND_DRAIN_MS);
  EXPECT_LT(waited, TAVOMP_PAUSE_SEND_DRAIN_MS + 100);
  EXPECT_EQ(LogCount(" TAVOMP_Pause: 0x1 sends still out in the lower "
                     "driver."),
            1u);
  const auto done = road.SendCompletions();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].status, STATUS_CANCELLED);
  EXPECT_EQ(road.adapter->SendNblsOutstanding, 0u);
  EXPECT_EQ(road.device->WritesOutstanding(), 0u);
  EXPECT_TRUE(road.adapter->inPause);

  road.device->write.mode = velkcr::Completion::Inline;
  ASSERT_EQ(road.Restart(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(road.device->PostedReads(), TAVOMP_NUM_RX_BUFFERS);
  EXPECT_TRUE(road.HaltClean());
}

// After initialization the adapter is Paused until NDIS restarts it: frames
// the device already has, or gets meanwhile, fill the reads posted at
// initialization but reach no one before the first restart; the restart
// posts the reads again and the next frames are indicated.
TEST_F(PauseTest, NothingIsIndicatedBeforeTheFirstRestart) {
  Road road;
  road.cfg.maxDatagramsPerNtb = 1;
  road.Plug();
  road.device->ReceiveFromWire(Frame(0x01));
  ASSERT_EQ(road.InitializePaused(), NDIS_STATUS_SUCCESS);
  road.device->ReceiveFromWire(Frame(0x02));
  tavmodel::AdvanceMs(20);
  EXPECT_EQ(road.Receives(), 0u);

  ASSERT_EQ(road.Restart(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(road.device->PostedReads(), TAVOMP_NUM_RX_BUFFERS);
  road.device->ReceiveFromWire(Frame(0x03));
  tavmodel::AdvanceMs(5);
  EXPECT_EQ(road.Receives(), 1u);
  EXPECT_TRUE(road.HaltClean());
}

// NDIS sends OID requests to an adapter it has not restarted yet, and a
// protocol may wait for one before it lets the restart happen: a request
// the device answers later completes while the adapter is still Paused.
struct PausedOidCase {
  const char* name;
  NDIS_REQUEST_TYPE type;
  NDIS_OID oid;
};

void PrintTo(const PausedOidCase& c, std::ostream* os) { *os << c.name; }

class OidBeforeFirstRestartTest
    : public RoadTest,
      public ::testing::WithParamInterface<PausedOidCase> {};

TEST_P(OidBeforeFirstRestartTest, CompletesWithoutTheRestart) {
  const PausedOidCase& c = GetParam();
  Road road;
  road.Plug();
  road.device->setPacketFilter.mode = velkcr::Completion::Later;
  road.device->getAllStatistics.mode = velkcr::Completion::Later;
  ASSERT_EQ(road.InitializePaused(), NDIS_STATUS_SUCCESS);
  std::vector<NDIS_STATUS> completions;
  road.ndis.onOidComplete = [&](PNDIS_OID_REQUEST, NDIS_STATUS s) {
    completions.push_back(s);
  };

  uint8_t info[sizeof(NDIS_STATISTICS_INFO)] = {};
  ULONG filter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_BROADCAST;
  NDIS_OID_REQUEST request{};
  request.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
  request.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
  request.Header.Size = sizeof(request);
  request.RequestType = c.type;
  request.DATA.QUERY_INFORMATION.Oid = c.oid;
  if (c.type == NdisRequestSetInformation) {
    request.DATA.SET_INFORMATION.InformationBuffer = &filter;
    request.DATA.SET_INFORMATION.InformationBufferLength = sizeof(filter);
  } else {
    request.DATA.QUERY_INFORMATION.InformationBuffer = info;
    request.DATA.QUERY_INFORMATION.InformationBufferLength = sizeof(info);
  }
  ASSERT_EQ(road.OidRequest(&request), NDIS_STATUS_PENDING);

  tavmodel::AdvanceMs(100);  // the device answers after 1 ms
  ASSERT_EQ(completions.size(), 1u) << "still pending on a Paused adapter";
  EXPECT_EQ(completions[0], NDIS_STATUS_SUCCESS);
  EXPECT_EQ(road.adapter->OidsPending, 0u);
  // Nothing is indicated before the restart all the same.
  EXPECT_EQ(road.Receives(), 0u);
  ASSERT_EQ(road.Restart(), NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(road.HaltClean());
}

INSTANTIATE_TEST_SUITE_P(
    Requests, OidBeforeFirstRestartTest,
    ::testing::Values(PausedOidCase{"PacketFilterSet",
                                    NdisRequestSetInformation,
                                    OID_GEN_CURRENT_PACKET_FILTER},
                      PausedOidCase{"StatisticsQuery",
                                    NdisRequestQueryInformation,
                                    OID_GEN_STATISTICS}),
    [](const ::testing::TestParamInfo<PausedOidCase>& i) {
      return std::string(i.param.name);
    });

TEST_F(PauseTest, ReceivesAgainAfterPauseAndRestart) {
  Road road;
  road.cfg.maxDatagramsPerNtb = 1;
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(road.Pause(), NDIS_STATUS_SUCCESS);
  // Frames during the pause use up every posted read and reach no one.
  for (int i = 0; i < TAVOMP_NUM_RX_BUFFERS; ++i) {
    road.device->ReceiveFromWire(Frame(static_cast<uint8_t>(i)));
  }
  tavmodel::AdvanceMs(5);
  ASSERT_EQ(road.device->PostedReads(), 0u);
  EXPECT_EQ(road.Receives(), 0u);

  ASSERT_EQ(road.Restart(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(road.device->PostedReads(), TAVOMP_NUM_RX_BUFFERS);
  road.device->ReceiveFromWire(Frame(0xAB));
  tavmodel::AdvanceMs(5);
  EXPECT_EQ(road.Receives(), 1u);
  EXPECT_TRUE(road.HaltClean());
}

TEST_F(PauseTest, RestartReportsEachAttributeAndClearsTheFlags) {
  Road road;
  road.ndis.keywords.SetInteger("TAVOUSB_DebugLevel", 0x8);
  ASSERT_EQ(road.InitializePaused(), NDIS_STATUS_SUCCESS);
  const char* kLine = "pRestartAttr->Oid : 0x";

  // The first restart, after initialization: success, flags clear.
  EXPECT_EQ(road.Restart(), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(road.adapter->inPause);
  EXPECT_FALSE(road.adapter->isPausing);
  EXPECT_EQ(LogCount(kLine), 0u);

  ASSERT_EQ(road.Pause(), NDIS_STATUS_SUCCESS);
  NDIS_RESTART_ATTRIBUTES attrs[3] = {};
  attrs[0].Oid = OID_GEN_MAXIMUM_TOTAL_SIZE;
  attrs[1].Oid = OID_GEN_CURRENT_LOOKAHEAD;
  attrs[2].Oid = OID_802_3_CURRENT_ADDRESS;
  attrs[0].Next = &attrs[1];
  attrs[1].Next = &attrs[2];
  const ULONG filter = road.adapter->CurrentPacketFilter;
  EXPECT_EQ(road.Restart(attrs), NDIS_STATUS_SUCCESS);
  EXPECT_FALSE(road.adapter->inPause);
  EXPECT_EQ(LogCount(kLine), 3u);
  EXPECT_EQ(LogCount("pRestartAttr->Oid : 0x10111."), 1u);
  EXPECT_EQ(LogCount("pRestartAttr->Oid : 0x1010f."), 1u);
  EXPECT_EQ(LogCount("pRestartAttr->Oid : 0x1010102."), 1u);
  EXPECT_EQ(road.adapter->CurrentPacketFilter, filter);
  EXPECT_TRUE(road.HaltClean());
}

struct PnpCase {
  NDIS_DEVICE_PNP_EVENT event;
  const char* message;
  bool surpriseRemoval;
};

void PrintTo(const PnpCase& c, std::ostream* os) {
  *os << "event " << static_cast<int>(c.event);
}

class PnpEventTest : public RoadTest,
                     public ::testing::WithParamInterface<PnpCase> {};

TEST_P(PnpEventTest, ActsOnlyOnSurpriseRemoval) {
  const PnpCase& c = GetParam();
  Road road;
  road.ndis.keywords.SetInteger("TAVOUSB_DebugLevel", 0x8);
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  NET_DEVICE_PNP_EVENT event{};
  event.DevicePnPEvent = c.event;
  Chars().DevicePnPEventNotifyHandler(road.adapter, &event);
  EXPECT_EQ(LogCount(c.message), 1u);
  EXPECT_EQ(road.adapter->inSurpriseRemoval, c.surpriseRemoval ? 1 : 0);
  road.Send({9});
  const auto done = road.SendCompletions();
  if (c.surpriseRemoval) {
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].status, NDIS_STATUS_NOT_ACCEPTED);
  }
  tavmodel::AdvanceMs(20);
  EXPECT_TRUE(road.HaltClean());
}

// The handler is pageable: NDIS calls it at PASSIVE_LEVEL only, and entered
// at DISPATCH_LEVEL it is the verifier's bug check.
TEST_F(PauseTest, PnpEventAtDispatchLevelIsAPagedCodeBreach) {
  Road road;
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  NET_DEVICE_PNP_EVENT event{};
  event.DevicePnPEvent = NdisDevicePnPEventPowerProfileChanged;
  {
    tavmodel::ExpectBreach expect("irql.paged_code");
    {
      tavmodel::ScopedIrql at(DISPATCH_LEVEL);
      Chars().DevicePnPEventNotifyHandler(road.adapter, &event);
    }
    ASSERT_EQ(expect.count(), 1);
    EXPECT_NE(expect.caught()[0].message.find("TAVOMP_DevicePnPEventNotify"),
              std::string::npos);
  }
  EXPECT_TRUE(road.HaltClean());
}

INSTANTIATE_TEST_SUITE_P(
    Events, PnpEventTest,
    ::testing::Values(
        PnpCase{NdisDevicePnPEventSurpriseRemoved,
                " TAVOMP_DevicePnPEventNotify : "
                "NdisDevicePnPEventSurpriseRemoved ",
                true},
        PnpCase{NdisDevicePnPEventPowerProfileChanged,
                " TAVOMP_DevicePnPEventNotify : "
                "NdisDevicePnPEventPowerProfileChanged ",
                false},
        PnpCase{static_cast<NDIS_DEVICE_PNP_EVENT>(6),
                " TAVOMP_DevicePnPEventNotify unknown PnpEvent 0x6", false}),
    [](const ::testing::TestParamInfo<PnpCase>& i) {
      return "Event" + std::to_string(static_cast<int>(i.param.event));
    });

}  // namespace
}  // namespace tavlife
