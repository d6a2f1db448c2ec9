// Link-state processing in virtual time: what each sequence of lower-driver
// reports makes the driver indicate to NDIS, and when.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "driver/notify/notify.h"
#include "driver/tx/tx.h"
#include "platform/model.h"
#include "tests/support/driver_fixture.h"

namespace {

using tavtest::DriverFixture;

// Speeds in bits per second. kCS must equal the adapter's default ConnectionSpeed, because the
// driver substitutes that value whenever it has no usable speed to report, and the expected
// results below rely on it. The other two differ from it and from each other, so a swapped rx and
// tx or a placeholder speed shows up in a comparison.
constexpr ULONG kCS = 10000000;  // ConnectionSpeed default
constexpr ULONG k100M = 100000000;
constexpr ULONG k50M = 50000000;

// One scripted action of a case. The meaning of a and b depends on kind, so steps are built
// through the three helpers below rather than by hand.
struct Step {
  enum Kind { Connect, Speeds, Passes } kind;
  ULONG a = 0;  // Connect: wArg; Speeds: rx; Passes: count
  ULONG b = 0;  // Speeds: tx; Passes: ms after each pass
};
// up is passed on as wArg of the connect notification: 0 is reported as media state 2
// (disconnected), 1 as state 1 (connected).
Step Connect(ULONG up) { return {Step::Connect, up, 0}; }
Step Speeds(ULONG rx, ULONG tx) { return {Step::Speeds, rx, tx}; }
// n passes, one every ms milliseconds (the first at once).
Step Passes(ULONG n, ULONG ms = 1) { return {Step::Passes, n, ms}; }

// One expected link-state indication. Times are virtual milliseconds and are compared exactly, so
// a pass that indicates 1 ms late fails the case.
struct Indication {
  ULONG state;
  ULONG rx, tx;
  uint64_t atMs;  // since the case started
};

// One row of the table: adapter settings, a script of steps, and what must have happened by the
// end. The fields are filled by designated initializers, which must follow the declaration order.
// finalMediaState, linkDownControls and queueAborted have no default here, so each row states
// them.
struct LinkCase {
  const char* name;
  ULONG filterMs = 0;
  UCHAR notifications = 1;
  UCHAR force = 0;
  ULONG initialState = 1;
  std::vector<Step> steps;
  std::vector<Indication> expected;
  ULONG finalMediaState;
  // Counted over the whole script. In the table it equals the number of disconnects indicated to
  // NDIS: a disconnect that is filtered out or silenced sends no control.
  size_t linkDownControls;  // WdmControl 0x22256c
  bool queueAborted;        // the send queue was emptied
  std::vector<const char*> logs = {};
};

// Runs one LinkCase against a fresh adapter. Connect and Speeds steps only change the notified
// record; the deferred-work passes compare that record with what NDIS was last told and make the
// indications. The test then checks the recorded indications, the calls to the lower driver and
// the log.
class LinkStateTable : public DriverFixture,
                       public ::testing::WithParamInterface<LinkCase> {
 protected:
  // Starts the adapter in a settled state: what NDIS knows, what the device notified and what the
  // filter last saw all agree, so a pass has no change to act on until a step makes one. The ENTRY
  // bit is needed because the test counts entry traces.
  void Configure(ADAPTER* a) override {
    const LinkCase& c = GetParam();
    a->DebugLevel = TAVO_DBG_INFO | TAVO_DBG_ENTRY;
    a->ConnectFilter = c.filterMs;
    a->EnableConnectNotifications = c.notifications;
    a->ForceDefaultIndication = c.force;
    a->MediaConnectState = c.initialState;
    a->NotifiedLinkState = c.initialState;
    // Must come after NotifiedLinkState is set, since it copies the notified record. A stale copy
    // would look like a change seen by the filter.
    a->FilterLinkRecord = TAVO_ReadNotifiedLink(a);
  }
};

// Plays the steps in order and then compares everything at once. The virtual clock moves only in
// Passes steps, so notifications between two such steps share one time stamp.
TEST_P(LinkStateTable, IndicatesWhatAndWhenExpected) {
  const LinkCase& c = GetParam();
  // Expected times count from here, so the value the virtual clock happens to start with does not
  // matter.
  const uint64_t t0 = tavmodel::NowMs();
  for (const Step& s : c.steps) {
    switch (s.kind) {
      case Step::Connect:
        lower.Notify(MPORT_NOTIFY_CONNECT, static_cast<USHORT>(s.a), 0,
                     nullptr);
        break;
      case Step::Speeds: {
        // The receive speed comes first, then the transmit speed, 8 bytes in all. The array ends
        // with this block, so the driver has to take the values during the call; the passes that
        // use them run later.
        ULONG speeds[2] = {s.a, s.b};
        lower.Notify(MPORT_NOTIFY_SPEED, 0, 8, speeds);
        break;
      }
      case Step::Passes:
        for (ULONG i = 0; i < s.a; ++i) {
          // The pass runs before the clock moves, so Passes(2) runs at 0 and 1 ms and leaves the
          // clock at 2. A change notified after it is therefore indicated at 2, as in
          // ReconnectAfterDisconnect.
          Pass();
          AdvanceMs(s.b);
        }
        break;
    }
  }

  // Fatal, because the loop below indexes linkIndications with the positions of the expected list.
  ASSERT_EQ(linkIndications.size(), c.expected.size());
  for (size_t i = 0; i < c.expected.size(); ++i) {
    const auto& got = linkIndications[i];
    const Indication& want = c.expected[i];
    const NDIS_STATUS_INDICATION& si = got.indication;
    // The header values and sizes are written as literals so that a change to the structures or to
    // how the driver fills them is noticed. 112 is the size of NDIS_STATUS_INDICATION with 8-byte
    // pointers.
    EXPECT_EQ(si.Header.Type, 0x98);
    EXPECT_EQ(si.Header.Revision, 1);
    EXPECT_EQ(si.Header.Size, 112);
    EXPECT_EQ(si.SourceHandle, ndis.Handle());
    EXPECT_EQ(si.PortNumber, 0u);
    EXPECT_EQ(si.Flags, 0u);
    EXPECT_EQ(si.DestinationHandle, nullptr);
    EXPECT_EQ(si.RequestId, nullptr);
    EXPECT_EQ(si.StatusCode, NDIS_STATUS_LINK_STATE);
    EXPECT_EQ(si.StatusBufferSize, 40u);
    const NDIS_LINK_STATE& ls = got.state;
    EXPECT_EQ(ls.Header.Type, 0x80);
    EXPECT_EQ(ls.Header.Revision, 1);
    EXPECT_EQ(ls.Header.Size, 40);
    EXPECT_EQ(ls.MediaDuplexState, MediaDuplexStateUnknown);
    EXPECT_EQ(ls.PauseFunctions, NdisPauseFunctionsUnknown);
    EXPECT_EQ(ls.AutoNegotiationFlags, 0u);
    EXPECT_EQ(static_cast<ULONG>(ls.MediaConnectState), want.state) << i;
    EXPECT_EQ(ls.RcvLinkSpeed, want.rx) << i;
    EXPECT_EQ(ls.XmitLinkSpeed, want.tx) << i;
    EXPECT_EQ(got.atMs - t0, want.atMs) << i;
  }
  // linkIndications holds only the link-state ones; equal counts show that no other kind of status
  // was indicated.
  EXPECT_EQ(statusIndications.size(), linkIndications.size());
  EXPECT_EQ(adapter->MediaConnectState, c.finalMediaState);
  size_t controls = 0;
  // Link down is the one control code these scripts may cause, and its remaining arguments must be
  // zero.
  for (const auto& call : lower.CallsOf("WdmControl")) {
    EXPECT_EQ(call.args[0], WDM_CONTROL_LINK_DOWN);
    for (size_t k = 1; k < call.args.size(); ++k) EXPECT_EQ(call.args[k], 0u);
    ++controls;
  }
  EXPECT_EQ(controls, c.linkDownControls);
  // Emptying the send queue is detected by the entry trace of the function, since these cases
  // queue no sends whose completion could be seen.
  EXPECT_EQ(LogCount("+TAVOMP_EmptyPacketQueue: pAdapter") > 0, c.queueAborted);
  // Each emptying must print the status 0xc001000c, NDIS_STATUS_REQUEST_ABORTED, so the two counts
  // have to match.
  EXPECT_EQ(LogCount("+TAVOMP_EmptyPacketQueue: pAdapter"),
            LogCount("Status (0xc001000c)"));
  for (const char* line : c.logs) EXPECT_TRUE(LogContains(line)) << line;
}

// The two blanks after the prefix are part of the text: entry and exit traces have + or - in place
// of the second one.
const char kZero[] =
    "TAVONDIS:  TAVOMP_ProcessNotifications: one of the link speeds is zero, "
    "so force disconnect";
const char kDisc[] =
    "TAVONDIS:  TAVOMP_ProcessNotifications: indicate disconnect to NDIS";

// A filtered change is indicated on the first pass more than 500 ms after the pass that first saw
// it. Seen at 0, it goes out at 501; when new speeds arrive at 300 the wait restarts and ends at
// 801. A return to the indicated state does not forget the old start: in
// FilterKeepsOldStartForSameRecordLater the same disconnect comes back at 1000 and is indicated at
// once, counted from 0. The forced first indication does not wait, and disabled notifications
// silence only the unfiltered path.
const LinkCase kCases[] = {
    {.name = "DefaultsDisconnectIndicatedOnNextPass",
     .steps = {Connect(0), Passes(3)},
     .expected = {{2, kCS, kCS, 0}},
     .finalMediaState = 2,
     .linkDownControls = 1,
     .queueAborted = true,
     .logs = {kDisc}},
    {.name = "ReconnectAfterDisconnect",
     .steps = {Connect(0), Passes(2), Connect(1), Speeds(k100M, k50M),
               Passes(2)},
     .expected = {{2, kCS, kCS, 0}, {1, k100M, k50M, 2}},
     .finalMediaState = 1,
     .linkDownControls = 1,
     .queueAborted = true},
    {.name = "RepeatedStateIsNotIndicated",
     .steps = {Connect(1), Passes(2), Connect(1), Passes(2)},
     .expected = {},
     .finalMediaState = 1,
     .linkDownControls = 0,
     .queueAborted = false},
    {.name = "ForcedFirstIndicationRepeatsStartingStateOnce",
     .force = 1,
     .steps = {Passes(2), Connect(1), Passes(2), Connect(1), Passes(2)},
     .expected = {{1, kCS, kCS, 2}},
     .finalMediaState = 1,
     .linkDownControls = 0,
     .queueAborted = false,
     .logs = {"TAVONDIS:  TAVOMP_ProcessNotifications: indicate connect to "
              "NDIS"}},
    {.name = "ZeroSpeedBeforeAnyIndicationUsesConnectionSpeed",
     .force = 1,
     .steps = {Speeds(0, k100M), Connect(1), Passes(1), Passes(3)},
     .expected = {{1, kCS, kCS, 0}},
     .finalMediaState = 1,
     .linkDownControls = 0,
     .queueAborted = false,
     .logs = {kZero}},
    {.name = "ZeroSpeedAfterIndicationStaysDownUntilRealSpeeds",
     .steps = {Connect(0), Passes(1), Connect(1), Speeds(k100M, k100M),
               Passes(1), Speeds(0, k100M), Passes(50), Connect(1), Passes(50),
               Speeds(k100M, k50M), Passes(2)},
     .expected = {{2, kCS, kCS, 0},
                  {1, k100M, k100M, 1},
                  {2, kCS, kCS, 2},
                  {1, k100M, k50M, 102}},
     .finalMediaState = 1,
     .linkDownControls = 2,
     .queueAborted = true,
     .logs = {kZero}},
    {.name = "FilterHidesShortOutage",
     .filterMs = 500,
     .steps = {Connect(0), Passes(300), Connect(1), Passes(1000)},
     .expected = {},
     .finalMediaState = 1,
     .linkDownControls = 0,
     .queueAborted = false,
     .logs = {"TAVONDIS:  TAVOMP_ProcessNotifications: setting filter "
              "state"}},
    {.name = "FilterIndicatesLongOutageAfterMoreThan500Ms",
     .filterMs = 500,
     .steps = {Connect(0), Passes(800)},
     .expected = {{2, kCS, kCS, 501}},
     .finalMediaState = 2,
     .linkDownControls = 1,
     .queueAborted = true,
     .logs = {"TAVONDIS:  TAVOMP_ProcessNotifications: indicate filtered "
              "disconnect to NDIS"}},
    {.name = "FilterRestartsOnSpeedChangeDuringWait",
     .filterMs = 500,
     .initialState = 2,
     .steps = {Connect(1), Speeds(k100M, k100M), Passes(300),
               Speeds(k50M, k50M), Passes(700)},
     .expected = {{1, k50M, k50M, 801}},
     .finalMediaState = 1,
     .linkDownControls = 0,
     .queueAborted = false},
    {.name = "FilterKeepsOldStartForSameRecordLater",
     .filterMs = 500,
     .steps = {Connect(0), Passes(300), Connect(1), Passes(700), Connect(0),
               Passes(3)},
     .expected = {{2, kCS, kCS, 1000}},
     .finalMediaState = 2,
     .linkDownControls = 1,
     .queueAborted = true},
    {.name = "FilteredZeroSpeedDownIsIndicatedAndDoesNotFlap",
     .filterMs = 500,
     .force = 1,
     .steps = {Connect(1), Speeds(k100M, k100M), Passes(1), Speeds(0, 0),
               Passes(1500), Speeds(k100M, k100M), Passes(600)},
     .expected = {{1, k100M, k100M, 0},
                  {2, kCS, kCS, 502},
                  {1, k100M, k100M, 2002}},
     .finalMediaState = 1,
     .linkDownControls = 1,
     .queueAborted = true},
    {.name = "DisabledNotificationsFollowStateSilently",
     .notifications = 0,
     .steps = {Connect(0), Passes(3)},
     .expected = {},
     .finalMediaState = 2,
     .linkDownControls = 0,
     .queueAborted = false,
     .logs = {"TAVONDIS:  TAVOMP_ProcessNotifications: indicate disconnect to "
              "NDIS (*DISABLED*)"}},
    {.name = "DisabledNotificationsStillIndicateFiltered",
     .filterMs = 500,
     .notifications = 0,
     .steps = {Connect(0), Passes(600)},
     .expected = {{2, kCS, kCS, 501}},
     .finalMediaState = 2,
     .linkDownControls = 1,
     .queueAborted = true},
    {.name = "SpeedChangeWithSameStateIsNotIndicated",
     .steps = {Speeds(k100M, k50M), Passes(5)},
     .expected = {},
     .finalMediaState = 1,
     .linkDownControls = 0,
     .queueAborted = false},
};

INSTANTIATE_TEST_SUITE_P(Cases, LinkStateTable, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LinkCase>& info) {
                           // The name becomes part of the test's name, so it must be unique and
                           // made of letters and digits only.
                           return std::string(info.param.name);
                         });

// Single scenarios that look at adapter fields the table does not cover. Apart from the debug
// level they keep the fixture's defaults, which start with the link up and no filter.
class LinkStateTest : public DriverFixture {
 protected:
  void Configure(ADAPTER* a) override { a->DebugLevel = TAVO_DBG_INFO; }
};

// With notifications disabled the driver still records what it would have said. The disconnect
// leaves kCS as the indicated speed, the reconnect the real 100M and 50M.
TEST_F(LinkStateTest, IndicatedSpeedsFollowStateChangesEvenWhenSilenced) {
  adapter->EnableConnectNotifications = 0;
  ULONG speeds[2] = {k100M, k50M};
  lower.Notify(MPORT_NOTIFY_CONNECT, 0, 0, nullptr);
  Pass();
  EXPECT_EQ(TAVO_LINK_RX_SPEED(adapter->IndicatedLinkSpeeds), kCS);
  lower.Notify(MPORT_NOTIFY_CONNECT, 1, 0, nullptr);
  lower.Notify(MPORT_NOTIFY_SPEED, 0, 8, speeds);
  Pass();
  EXPECT_EQ(TAVO_LINK_RX_SPEED(adapter->IndicatedLinkSpeeds), k100M);
  EXPECT_EQ(TAVO_LINK_TX_SPEED(adapter->IndicatedLinkSpeeds), k50M);
  // Set although NDIS received nothing: the flag follows the processing of a state change, not the
  // indication call. It decides how a later zero speed is treated.
  EXPECT_TRUE(adapter->bLinkIndicated);
  EXPECT_TRUE(linkIndications.empty());
}

// The speeds arrive before the disconnect, and the pass still replaces them with ConnectionSpeed.
// Speeds from before an outage thus do not survive it; the device has to report them again.
TEST_F(LinkStateTest, DisconnectedRecordCarriesConnectionSpeedBack) {
  ULONG speeds[2] = {k100M, k50M};
  lower.Notify(MPORT_NOTIFY_SPEED, 0, 8, speeds);
  lower.Notify(MPORT_NOTIFY_CONNECT, 0, 0, nullptr);
  Pass();
  EXPECT_EQ(TAVO_LINK_RX_SPEED(adapter->NotifiedLinkSpeeds), kCS);
  EXPECT_EQ(TAVO_LINK_TX_SPEED(adapter->NotifiedLinkSpeeds), kCS);
}

TEST_F(LinkStateTest, ZeroSpeedAfterIndicationLeavesTheZeroInTheRecord) {
  lower.Notify(MPORT_NOTIFY_CONNECT, 0, 0, nullptr);
  Pass();
  lower.Notify(MPORT_NOTIFY_CONNECT, 1, 0, nullptr);
  Pass();
  // Down and up again: two indications, so the zero speed that follows meets a driver that has
  // already indicated the link.
  ASSERT_EQ(linkIndications.size(), 2u);
  ULONG speeds[2] = {0, k100M};
  lower.Notify(MPORT_NOTIFY_SPEED, 0, 8, speeds);
  Pass();
  ASSERT_EQ(linkIndications.size(), 3u);
  EXPECT_EQ(adapter->MediaConnectState, 2u);
  // The device still says zero; so does the record, and the link stays
  // down however many passes follow.
  EXPECT_EQ(adapter->NotifiedLinkState, 1u);
  EXPECT_EQ(TAVO_LINK_RX_SPEED(adapter->NotifiedLinkSpeeds), 0u);
  EXPECT_EQ(TAVO_LINK_TX_SPEED(adapter->NotifiedLinkSpeeds), k100M);
  for (int i = 0; i < 10; ++i) Pass();
  EXPECT_EQ(linkIndications.size(), 3u);
  // OID_GEN_LINK_SPEED sees the placeholder speed of the disconnect.
  EXPECT_EQ(TAVO_LINK_RX_SPEED(adapter->IndicatedLinkSpeeds), kCS);
  EXPECT_EQ(TAVO_LINK_TX_SPEED(adapter->IndicatedLinkSpeeds), kCS);
}

// The counterpart of the previous test: before the first indication a zero speed is replaced in
// the record itself. Both speeds become kCS, including the 100M that was valid, and the link
// counts as connected.
TEST_F(LinkStateTest, ZeroSpeedBeforeAnyIndicationOverwritesTheRecord) {
  ULONG speeds[2] = {0, k100M};
  lower.Notify(MPORT_NOTIFY_SPEED, 0, 8, speeds);
  Pass();
  EXPECT_EQ(TAVO_LINK_RX_SPEED(adapter->NotifiedLinkSpeeds), kCS);
  EXPECT_EQ(TAVO_LINK_TX_SPEED(adapter->NotifiedLinkSpeeds), kCS);
  EXPECT_EQ(adapter->MediaConnectState, 1u);
  EXPECT_FALSE(adapter->bLinkIndicated);
  EXPECT_TRUE(linkIndications.empty());
  // The message is the same in both situations; here the media state stays 1 all the same.
  EXPECT_TRUE(
      LogContains("one of the link speeds is zero, so force "
                  "disconnect"));
}

TEST_F(LinkStateTest, NothingIsIndicatedOnceHaltHasBegun) {
  // The passes a halt runs while it waits find a change notified just
  // before it: NDIS takes no indication from a halting miniport.
  lower.Notify(MPORT_NOTIFY_CONNECT, 0, 0, nullptr);
  // Set after the notification and before the pass, so the pass finds a real change and has only
  // the halt as a reason to hold it back.
  adapter->isHalting = TRUE;
  Pass();
  EXPECT_TRUE(linkIndications.empty());
  // The state NDIS was told stays as it was, so the change is held back and not marked as
  // indicated.
  EXPECT_EQ(adapter->MediaConnectState, 1u);
}

TEST_F(LinkStateTest, NothingDebouncedIsIndicatedOnceHaltHasBegun) {
  // A change that has waited out its debounce when the halt begins.
  adapter->ConnectFilter = 10;
  // The first pass sees the change and starts the 10 ms wait; advancing by 20 puts the next pass
  // beyond it.
  lower.Notify(MPORT_NOTIFY_CONNECT, 0, 0, nullptr);
  Pass();
  AdvanceMs(20);
  adapter->isHalting = TRUE;
  Pass();
  EXPECT_TRUE(linkIndications.empty());
  EXPECT_EQ(adapter->MediaConnectState, 1u);
  // With the halt flag cleared the next pass indicates at once. This proves that the wait was over
  // and that only the flag held the indication back.
  adapter->isHalting = FALSE;
  Pass();
  EXPECT_EQ(linkIndications.size(), 1u);
}

// Calls the indication routine directly, without a pass. It takes the state from MediaConnectState
// and the speeds from NotifiedLinkSpeeds, so a caller has to bring both up to date first.
TEST_F(LinkStateTest, IndicateStatusReportsTheAdapterRecord) {
  adapter->MediaConnectState = 1;
  adapter->NotifiedLinkSpeeds = TAVO_LINK_SPEEDS(123, 456);
  SetDebugLevel(TAVO_DBG_ENTRY | TAVO_DBG_EXIT);
  TAVOMP_IndicateStatus(adapter);
  ASSERT_EQ(linkIndications.size(), 1u);
  EXPECT_EQ(linkIndications[0].state.RcvLinkSpeed, 123u);
  EXPECT_EQ(linkIndications[0].state.XmitLinkSpeed, 456u);
  EXPECT_EQ(linkIndications[0].state.MediaConnectState,
            MediaConnectStateConnected);
  // The log prints the values in hexadecimal: 123 is 0x7b and 456 is 0x1c8.
  EXPECT_TRUE(LogContains("Link State (0x1), RxSpeed(0x7b), TxSpeed(0x1c8)"));
  EXPECT_TRUE(LogContains("-TAVOMP_IndicateStatus: Adapter (0x"));
}

}  // namespace
