// NdisEdge's lifecycle checks against a scripted miniport driver loaded into
// the model in place of tavondis: each check is provoked once.
#include <gtest/gtest.h>

#include "host/ndis_edge.h"

namespace tavhost {
namespace {

// What the scripted miniport does; one instance per test.
struct Script {
  // Slow succeeds after 31 seconds, while Pend answers NDIS_STATUS_PENDING and nothing here ever
  // completes that pause.
  enum class Pause { Quick, Slow, Pend } pause = Pause::Quick;
  // Each value pairs what FakeReset returns with when, and how often, NdisMResetComplete is
  // called. Pend is the well-behaved one; the others each break one rule.
  enum class Reset {
    Pend,
    PendTwice,
    AnswerAndComplete,
    CompleteInsideThenPend,
    Never
  } reset = Reset::Pend;
  // While set, FakeSend parks its lists in `held` and completes nothing until ReleaseHeld is
  // called.
  bool holdSends = false;
  // Filled in by FakeInitialize; every completion the fake makes needs it.
  NDIS_HANDLE adapterHandle = nullptr;
  NDIS_HANDLE driverHandle = nullptr;
  std::vector<PNET_BUFFER_LIST> held;
  int sets = 0;
  // A test zeroes this first, so a later nonzero value proves that the filter was set anew.
  ULONG lastFilter = 0;
  bool slowHalt = false;
};
// The handlers are plain functions with no pointer to the test, so they reach its script through
// this global. It must be set before the driver is loaded, because FakeDriverEntry stores
// driverHandle through it, and must stay set until the unload is over.
Script* g_script = nullptr;
int g_context = 0;  // the miniport's adapter context

// Registration attributes go in before the general ones, the order NDIS requires, and they carry
// the context pointer that SetUp later compares with edge->context().
NDIS_STATUS FakeInitialize(NDIS_HANDLE handle, NDIS_HANDLE,
                           PNDIS_MINIPORT_INIT_PARAMETERS) {
  g_script->adapterHandle = handle;
  NDIS_MINIPORT_ADAPTER_ATTRIBUTES a{};
  auto& r = a.RegistrationAttributes;
  r.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
              NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1,
              NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1};
  r.MiniportAdapterContext = &g_context;
  if (NdisMSetMiniportAttributes(handle, &a) != NDIS_STATUS_SUCCESS) {
    return NDIS_STATUS_FAILURE;
  }
  NDIS_MINIPORT_ADAPTER_ATTRIBUTES b{};
  auto& g = b.GeneralAttributes;
  g.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES,
              NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2,
              NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2};
  g.MacAddressLength = 6;
  g.MtuSize = 1500;
  return NdisMSetMiniportAttributes(handle, &b);
}
VOID FakeHalt(NDIS_HANDLE, NDIS_HALT_ACTION) {
  // NdisMSleep takes microseconds, so this is 61 seconds, one more than the minute the halt is
  // checked against.
  if (g_script->slowHalt) NdisMSleep(61 * 1000 * 1000);
}
VOID FakeUnload(PDRIVER_OBJECT) {
  NdisMDeregisterMiniportDriver(g_script->driverHandle);
}
NDIS_STATUS FakePause(NDIS_HANDLE, PNDIS_MINIPORT_PAUSE_PARAMETERS) {
  switch (g_script->pause) {
    case Script::Pause::Quick:
      return NDIS_STATUS_SUCCESS;
    case Script::Pause::Slow:
      // 31 seconds in microseconds, one second past the limit; the pause still ends in success, so
      // only its duration is wrong.
      NdisMSleep(31 * 1000 * 1000);
      return NDIS_STATUS_SUCCESS;
    case Script::Pause::Pend:
      return NDIS_STATUS_PENDING;
  }
  return NDIS_STATUS_FAILURE;
}
NDIS_STATUS FakeRestart(NDIS_HANDLE, PNDIS_MINIPORT_RESTART_PARAMETERS) {
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS FakeOid(NDIS_HANDLE, PNDIS_OID_REQUEST r) {
  if (r->RequestType == NdisRequestSetInformation) {
    ++g_script->sets;
    if (r->DATA.SET_INFORMATION.Oid == OID_GEN_CURRENT_PACKET_FILTER) {
      // The filter value is a ULONG in the request's own buffer, so it is copied out while the
      // call still owns that buffer.
      g_script->lastFilter =
          *static_cast<ULONG*>(r->DATA.SET_INFORMATION.InformationBuffer);
    }
    r->DATA.SET_INFORMATION.BytesRead =
        r->DATA.SET_INFORMATION.InformationBufferLength;
  }
  return NDIS_STATUS_SUCCESS;
}
VOID FakeSend(NDIS_HANDLE, PNET_BUFFER_LIST nbls, NDIS_PORT_NUMBER, ULONG) {
  // The status is set on each list of the chain before the choice below, so held lists also go
  // back as successes.
  for (PNET_BUFFER_LIST n = nbls; n; n = n->Next) n->Status = 0;
  if (g_script->holdSends) {
    // Only the head is stored. The rest of the chain hangs on its Next pointers, so one completion
    // call per entry returns the whole chain.
    g_script->held.push_back(nbls);
    return;
  }
  NdisMSendNetBufferListsComplete(g_script->adapterHandle, nbls, 0);
}
VOID FakeReturn(NDIS_HANDLE, PNET_BUFFER_LIST, ULONG) {}
VOID FakeCancelSend(NDIS_HANDLE, PVOID) {}
VOID FakePnP(NDIS_HANDLE, PNET_DEVICE_PNP_EVENT) {}
VOID FakeShutdown(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION) {}
VOID FakeCancelOid(NDIS_HANDLE, PVOID) {}
NDIS_STATUS FakeReset(NDIS_HANDLE, PBOOLEAN addressing) {
  // Captures nothing, so it can run long after FakeReset has returned; it reads the adapter handle
  // from g_script at that time. TRUE reports that addressing was lost, which asks NDIS to set the
  // filter again.
  auto complete = [] {
    NdisMResetComplete(g_script->adapterHandle, NDIS_STATUS_SUCCESS, TRUE);
  };
  switch (g_script->reset) {
    case Script::Reset::Pend:
      tavmodel::ScheduleAfterUs(50000, complete);
      return NDIS_STATUS_PENDING;
    case Script::Reset::PendTwice:
      tavmodel::ScheduleAfterUs(50000, complete);
      // Falls 10 ms after the first completion, when the reset is already over.
      tavmodel::ScheduleAfterUs(60000, complete);
      return NDIS_STATUS_PENDING;
    case Script::Reset::AnswerAndComplete:
      // Runs 1 ms after the handler has returned a final status, so there is no pended reset left
      // to complete.
      tavmodel::ScheduleAfterUs(1000, complete);
      *addressing = FALSE;
      return NDIS_STATUS_SUCCESS;
    case Script::Reset::CompleteInsideThenPend:
      complete();
      return NDIS_STATUS_PENDING;
    case Script::Reset::Never:
      return NDIS_STATUS_PENDING;
  }
  return NDIS_STATUS_FAILURE;
}

// Registers the fake as an NDIS 6.20 miniport, which goes with revision 2 of the characteristics.
// The handle it receives is kept in the script because FakeUnload has to deregister with it.
NTSTATUS FakeDriverEntry(PDRIVER_OBJECT obj, PUNICODE_STRING path) {
  NDIS_MINIPORT_DRIVER_CHARACTERISTICS c{};
  c.Header = {NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS,
              NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2,
              NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2};
  c.MajorNdisVersion = 6;
  c.MinorNdisVersion = 20;
  c.InitializeHandlerEx = FakeInitialize;
  c.HaltHandlerEx = FakeHalt;
  c.UnloadHandler = FakeUnload;
  c.PauseHandler = FakePause;
  c.RestartHandler = FakeRestart;
  c.OidRequestHandler = FakeOid;
  c.SendNetBufferListsHandler = FakeSend;
  c.ReturnNetBufferListsHandler = FakeReturn;
  c.CancelSendHandler = FakeCancelSend;
  c.ResetHandlerEx = FakeReset;
  c.DevicePnPEventNotifyHandler = FakePnP;
  c.ShutdownHandlerEx = FakeShutdown;
  c.CancelOidRequestHandler = FakeCancelOid;
  return NdisMRegisterMiniportDriver(obj, path, nullptr, &c,
                                     &g_script->driverHandle);
}

// Loads the fake driver and brings up an edge on it for each test, with Script defaults that
// behave well. A test changes the script only after SetUp, so initialization runs undisturbed.
class NdisEdgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    velkcr::ResetAll();
    g_script = &script;
    ASSERT_EQ(tavmodel::LoadDriver(FakeDriverEntry, u"\\Driver\\fakemp"),
              STATUS_SUCCESS);
    EdgeConfig cfg;
    cfg.watchWire = false;  // the scripted miniport has no device
    edge = std::make_unique<NdisEdge>(cfg);
    ASSERT_EQ(edge->Initialize(), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(edge->context(), &g_context);
  }
  // Held sends go back first, while the adapter still exists. The edge and the driver go next, and
  // g_script is cleared last because the fake's handlers read it whenever they are called.
  void TearDown() override {
    ReleaseHeld();
    edge.reset();
    UnloadDriverIfLoaded();
    velkcr::ResetAll();
    g_script = nullptr;
  }
  // Empties the list as well, so a test may call this itself and TearDown then finds nothing to
  // complete twice.
  void ReleaseHeld() {
    for (PNET_BUFFER_LIST n : script.held) {
      NdisMSendNetBufferListsComplete(script.adapterHandle, n, 0);
    }
    script.held.clear();
  }
  Script script;
  std::unique_ptr<NdisEdge> edge;
};

// The late pause is reported once yet still takes effect: the adapter reaches Paused and can be
// restarted.
TEST_F(NdisEdgeTest, PauseTakingLongerThanThirtySecondsIsCaught) {
  script.pause = Script::Pause::Slow;
  tavmodel::ExpectBreach late("pause.late");
  EXPECT_EQ(edge->Pause(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(late.count(), 1);
  EXPECT_EQ(edge->ndis().state.load(), tavmodel::Adapter::State::Paused);
  EXPECT_EQ(edge->Restart(), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(edge->ndis().state.load(), tavmodel::Adapter::State::Running);
  script.pause = Script::Pause::Quick;  // for the pause before the halt
}

// The pause mode stays Quick, so the slow halt handler alone accounts for the breach.
TEST_F(NdisEdgeTest, HaltTakingLongerThanAMinuteIsCaught) {
  script.slowHalt = true;
  tavmodel::ExpectBreach late("halt.late");
  edge->Halt();
  EXPECT_EQ(late.count(), 1);
}

TEST_F(NdisEdgeTest, PendedPauseIsCaught) {
  script.pause = Script::Pause::Pend;
  tavmodel::ExpectBreach pend("pause.pending");
  edge->Pause();
  EXPECT_EQ(pend.count(), 1);
  // Back to a pause that finishes, so that tearing the edge down does not meet the pended one
  // again.
  script.pause = Script::Pause::Quick;
}

TEST_F(NdisEdgeTest, SendHeldWhenPauseCompletesIsCaught) {
  script.holdSends = true;
  // One 60-byte frame, which FakeSend keeps in `held`, so it is still outstanding when the pause
  // returns.
  edge->sender().SendFrames({Bytes(60, 1)});
  tavmodel::ExpectBreach held("send.held_at_pause");
  edge->Pause();
  EXPECT_EQ(held.count(), 1);
  // Given back only now, while paused: a breach of its own.
  tavmodel::ExpectBreach late("state.send_complete");
  // Also empties the list, which keeps TearDown from completing the same send a second time.
  ReleaseHeld();
  EXPECT_EQ(late.count(), 1);
}

TEST_F(NdisEdgeTest, SendHeldAtHaltIsCaught) {
  script.holdSends = true;
  edge->sender().SendFrames({Bytes(60, 1)});
  // NDIS pauses before it halts: the pause finds it held first.
  tavmodel::ExpectBreach atPause("send.held_at_pause");
  tavmodel::ExpectBreach held("send.held_at_halt");
  edge->Halt();
  EXPECT_EQ(atPause.count(), 1);
  EXPECT_EQ(held.count(), 1);
  EXPECT_EQ(edge->ndis().state.load(), tavmodel::Adapter::State::Halted);
  script.held.clear();  // the model would refuse completions now
}

TEST_F(NdisEdgeTest, PendedResetCompletesOnceAndAddressingIsSetAgain) {
  ASSERT_EQ(edge->oids().SetPacketFilter(0xB), NDIS_STATUS_SUCCESS);
  // Clears the trace of the call above; the 0xB found at the end can then only come from a set
  // made during the reset.
  script.lastFilter = 0;
  NdisEdge::ResetOutcome out = edge->Reset();
  EXPECT_EQ(out.returned, NDIS_STATUS_PENDING);
  EXPECT_TRUE(out.completed);
  EXPECT_TRUE(out.addressingReset);
  EXPECT_EQ(script.lastFilter, 0xBu);
}

// NDIS makes no reset call once it has begun to halt the adapter.
TEST_F(NdisEdgeTest, NoResetCallOnceHaltHasBegun) {
  // Taken before the halt, so the comparison below shows that the refused reset never reached the
  // miniport.
  const uint64_t calls = edge->ResetCalls();
  edge->Halt();
  NdisEdge::ResetOutcome out = edge->Reset();
  EXPECT_FALSE(out.called);
  EXPECT_EQ(edge->ResetCalls(), calls);
}

TEST_F(NdisEdgeTest, SecondResetCompletionIsCaught) {
  script.reset = Script::Reset::PendTwice;
  tavmodel::ExpectBreach twice("reset.completed_twice");
  EXPECT_TRUE(edge->Reset().completed);
  // The first completion, at 50 ms, ended Reset; this lets time run past the second one at 60 ms.
  edge->Run(20);
  EXPECT_EQ(twice.count(), 1);
}

TEST_F(NdisEdgeTest, CompletionOfAResetAnsweredAtOnceIsCaught) {
  script.reset = Script::Reset::AnswerAndComplete;
  tavmodel::ExpectBreach notPended("reset.complete_not_pended");
  NdisEdge::ResetOutcome out = edge->Reset();
  EXPECT_EQ(out.returned, NDIS_STATUS_SUCCESS);
  // Reset is over as soon as the handler answers, so time has to be run on for the completion
  // scheduled 1 ms later to arrive.
  edge->Run(5);
  EXPECT_EQ(notPended.count(), 1);
}

// NdisMResetComplete completes a reset already answered NDIS_STATUS_PENDING:
// from inside MiniportResetEx nothing has been answered yet.
TEST_F(NdisEdgeTest, ResetCompletedInsideItsHandlerIsCaught) {
  script.reset = Script::Reset::CompleteInsideThenPend;
  tavmodel::ExpectBreach inside("reset.complete_in_handler");
  NdisEdge::ResetOutcome out = edge->Reset();
  EXPECT_EQ(out.returned, NDIS_STATUS_PENDING);
  EXPECT_EQ(inside.count(), 1);
  // Completed later, from elsewhere, it is legal.
  script.reset = Script::Reset::Pend;
  EXPECT_TRUE(edge->Reset().completed);
  // Still the one breach from the first reset; the well-behaved second one added none.
  EXPECT_EQ(inside.count(), 1);
}

TEST_F(NdisEdgeTest, ResetNeverCompletedIsCaught) {
  script.reset = Script::Reset::Never;
  tavmodel::ExpectBreach never("reset.never_completed");
  // No completion is ever scheduled, so Reset must give up by itself and report the reset as not
  // completed.
  EXPECT_FALSE(edge->Reset(1000).completed);
  EXPECT_EQ(never.count(), 1);
}

}  // namespace
}  // namespace tavhost
