// NDIS's adapter state table: each indication or completion the miniport
// makes in a state where NDIS forbids it fires its rule, the same call in a
// state where it is legal does not; NDIS's own entries follow the table
// NDIS documents, surprise removal included.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "model_helpers.h"

namespace {

using tavmodel::ExpectBreach;
using tavmodel::MiniportCall;
using tavmodel::MiniportEntry;
using State = tavmodel::Adapter::State;

// Checks the model's adapter state rules from both sides: calls the miniport makes into NDIS, and
// entries NDIS makes into the miniport. The fixture builds one valid set of arguments, so that the
// state alone decides whether a call made through Make is legal. Tests write the state straight
// into the shared adapter instead of walking through transitions, then compare the model's
// yes-or-no answer with the breaches that ExpectBreach counted. Each test puts the state back to
// Running before TearDown frees the list and its pool.
class AdapterStates : public tavplat::AdapterTest {
 protected:
  void SetUp() override {
    NET_BUFFER_LIST_POOL_PARAMETERS p = tavplat::PoolParams();
    pool = NdisAllocateNetBufferListPool(H(), &p);
    // No MDL and zero length: the list is only there to be passed along, as the state checks do
    // not depend on its data.
    nbl = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, nullptr, 0, 0);
    status.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION,
                     NDIS_STATUS_INDICATION_REVISION_1,
                     NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
    status.SourceHandle = H();
    status.StatusCode = NDIS_STATUS_LINK_STATE;
    status.StatusBuffer = &link;
    status.StatusBufferSize = sizeof(link);
    attributes.RegistrationAttributes.Header = {
        NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
        NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1,
        NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1};
    attributes.RegistrationAttributes.MiniportAdapterContext = this;
    attributes.RegistrationAttributes.InterfaceType = NdisInterfaceInternal;
  }
  // The list goes back first because it was allocated from the pool freed after it.
  void TearDown() override {
    NdisFreeNetBufferList(nbl);
    NdisFreeNetBufferListPool(pool);
  }

  // The NDIS call behind each table column, with valid arguments.
  void Make(MiniportCall c) {
    switch (c) {
      case MiniportCall::SetAttributes:
        (void)NdisMSetMiniportAttributes(H(), &attributes);
        break;
      case MiniportCall::SendComplete:
        NdisMSendNetBufferListsComplete(H(), nbl, 0);
        break;
      case MiniportCall::ReceiveIndication:
        NdisMIndicateReceiveNetBufferLists(H(), nbl, 0, 1, 0);
        break;
      case MiniportCall::StatusIndication:
        NdisMIndicateStatusEx(H(), &status);
        break;
      case MiniportCall::OidComplete:
        // The helper switches to Running and then restores the state, so the request is pending
        // while the completion itself is still judged in the state under test, such as Halting.
        tavplat::PendOidRequest(adapter, request);
        NdisMOidRequestComplete(H(), &request, NDIS_STATUS_SUCCESS);
        break;
      case MiniportCall::ResetComplete:
        NdisMResetComplete(H(), NDIS_STATUS_SUCCESS, FALSE);
        break;
    }
  }

  NDIS_HANDLE pool = nullptr;
  PNET_BUFFER_LIST nbl = nullptr;
  NDIS_LINK_STATE link{};
  NDIS_STATUS_INDICATION status{};
  NDIS_OID_REQUEST request{};
  NDIS_MINIPORT_ADAPTER_ATTRIBUTES attributes{};
};

struct CallCase {
  MiniportCall call;
  State state;
  bool registered;   // registration attributes already set
  const char* rule;  // nullptr: legal
};

// Each row is checked twice: CallAllowed must give the verdict, and the real call must report
// accordingly. For SendComplete in Paused, CallAllowed is false, the state.send_complete watcher
// counts 1 and the other watchers count 0.
TEST_F(AdapterStates, EachForbiddenCallFiresItsRule) {
  const CallCase cases[] = {
      // Receives: from the restart's call until the pause returns.
      {MiniportCall::ReceiveIndication, State::Initializing, true,
       "state.receive"},
      {MiniportCall::ReceiveIndication, State::Paused, true, "state.receive"},
      {MiniportCall::ReceiveIndication, State::Halting, true, "state.receive"},
      {MiniportCall::ReceiveIndication, State::Restarting, true, nullptr},
      {MiniportCall::ReceiveIndication, State::Running, true, nullptr},
      {MiniportCall::ReceiveIndication, State::Pausing, true, nullptr},
      // Send completions: only sends NDIS gave, Running and Pausing.
      {MiniportCall::SendComplete, State::Paused, true, "state.send_complete"},
      {MiniportCall::SendComplete, State::Restarting, true,
       "state.send_complete"},
      {MiniportCall::SendComplete, State::Halting, true, "state.send_complete"},
      {MiniportCall::SendComplete, State::Pausing, true, nullptr},
      // Status: after the registration attributes, never once halt began.
      {MiniportCall::StatusIndication, State::Initializing, false,
       "state.status"},
      {MiniportCall::StatusIndication, State::Initializing, true, nullptr},
      {MiniportCall::StatusIndication, State::Halting, true, "state.status"},
      {MiniportCall::StatusIndication, State::Created, true, "state.status"},
      {MiniportCall::StatusIndication, State::Paused, true, nullptr},
      // OID requests come between initialization and halt.
      {MiniportCall::OidComplete, State::Initializing, true,
       "state.oid_complete"},
      {MiniportCall::OidComplete, State::Halting, true, "state.oid_complete"},
      {MiniportCall::OidComplete, State::Paused, true, nullptr},
      // A reset under way when halt begins still completes.
      {MiniportCall::ResetComplete, State::Initializing, true,
       "state.reset_complete"},
      {MiniportCall::ResetComplete, State::Failed, true,
       "state.reset_complete"},
      {MiniportCall::ResetComplete, State::Halting, true, nullptr},
      {MiniportCall::SetAttributes, State::Running, true,
       "attributes.not_initializing"},
  };
  // A rule named in a row above must also stand here. If it did not, no watcher would expect it
  // and the loop would ask for a count of 0 from all of them.
  const char* rules[] = {"state.receive",        "state.send_complete",
                         "state.status",         "state.oid_complete",
                         "state.reset_complete", "attributes.not_initializing"};
  for (const CallCase& c : cases) {
    adapter.state = c.state;
    // Registration is set by hand because a status indication depends on it as well as on the
    // state: in Initializing it breaches without the attributes and is legal with them.
    adapter.haveRegistration = c.registered;
    const std::string what = std::string(tavmodel::CallRule(c.call)) + " in " +
                             tavmodel::StateName(c.state);
    EXPECT_EQ(tavmodel::CallAllowed(adapter, c.call), c.rule == nullptr)
        << what;
    // Every rule of the table is watched, so a call breaching another one
    // than expected shows up as well.
    std::vector<std::unique_ptr<ExpectBreach>> watch;
    // Watchers must exist before the call to catch its breach. They are built anew for each row,
    // so every count starts from zero.
    for (const char* r : rules)
      watch.push_back(std::make_unique<ExpectBreach>(r));
    Make(c.call);
    for (size_t i = 0; i < watch.size(); ++i) {
      const bool expected =
          c.rule != nullptr && std::string(c.rule) == rules[i];
      // Exactly one report is wanted, so a call that reports the same breach twice fails too.
      EXPECT_EQ(watch[i]->count(), expected ? 1 : 0)
          << what << ": " << rules[i];
    }
  }
  // Leaves a known state for TearDown, whichever row stands last in the table.
  adapter.state = State::Running;
}

// Once the adapter is Halted, the general after-halt rule replaces the rule of the single call. A
// status indication would otherwise count under state.status as well, and one mistake would be
// reported twice.
TEST_F(AdapterStates, NothingIsReportedTwiceAfterHalt) {
  adapter.state = State::Halted;
  ExpectBreach halted("state.call_after_halt");
  ExpectBreach status("state.status");
  Make(MiniportCall::StatusIndication);
  EXPECT_EQ(halted.count(), 1);
  EXPECT_EQ(status.count(), 0);
  adapter.state = State::Running;
}

// NDIS's entries per state, as NDIS documents its adapter states: 'x' where
// NDIS may call the entry. Columns: Created, Initializing, Paused,
// Restarting, Running, Pausing, Halting, Halted, Failed.
struct EntryRow {
  MiniportEntry entry;
  // In "....xx..." the marks are at index 4 and 5, so the entry is legal in Running and Pausing.
  // The string needs all nine characters, since the test indexes it once per state.
  const char* allowed;  // one character per state, in the order above
};

TEST_F(AdapterStates, EntriesFollowNdissTable) {
  // The order must match the columns of EntryRow, because the same index picks the state here and
  // the character in a row.
  const State states[] = {
      State::Created,    State::Initializing, State::Paused,
      State::Restarting, State::Running,      State::Pausing,
      State::Halting,    State::Halted,       State::Failed};
  const EntryRow rows[] = {
      {MiniportEntry::Initialize, "x......xx"},
      {MiniportEntry::Restart, "..x......"},
      {MiniportEntry::Pause, "....x...."},
      {MiniportEntry::Halt, "..x......"},
      {MiniportEntry::Send, "....xx..."},
      {MiniportEntry::CancelSend, "....xx..."},
      {MiniportEntry::ReturnNetBufferLists, "...xxx..."},
      {MiniportEntry::OidRequest, "..xxxx..."},
      {MiniportEntry::CancelOidRequest, "..xxxx..."},
      {MiniportEntry::Reset, "..xxxx..."},
      {MiniportEntry::DevicePnPEvent, "..xxxx..."},
      {MiniportEntry::Shutdown, "..xxxx..."},
      {MiniportEntry::CheckForHang, "..xxxx..."},
  };
  for (const EntryRow& row : rows) {
    for (size_t i = 0; i < std::size(states); ++i) {
      adapter.state = states[i];
      const bool allowed = row.allowed[i] == 'x';
      // CheckEntry both returns a verdict and reports the breach, so the watcher has to be in
      // place first. The two results must agree: true with no report, false with one.
      ExpectBreach expect(tavmodel::EntryRule(row.entry));
      EXPECT_EQ(tavmodel::CheckEntry(adapter, row.entry), allowed)
          << tavmodel::EntryName(row.entry) << " in "
          << tavmodel::StateName(states[i]);
      EXPECT_EQ(expect.count(), allowed ? 0 : 1);
    }
  }
  adapter.state = State::Running;
}

// The removed flag takes away entries that the state alone would grant. Every case marked false
// here is legal in the plain table, Restart in Paused for example, so the refusal can only come
// from the flag. Sends and OID requests stay legal in Running, along with the pause and the halt.
TEST_F(AdapterStates, AfterSurpriseRemovalNdisOnlyPausesAndHalts) {
  adapter.surpriseRemoved = true;
  struct Case {
    State state;
    MiniportEntry entry;
    bool allowed;
  };
  const Case cases[] = {
      {State::Running, MiniportEntry::Pause, true},
      {State::Running, MiniportEntry::Send, true},
      {State::Running, MiniportEntry::OidRequest, true},
      {State::Paused, MiniportEntry::Halt, true},
      {State::Paused, MiniportEntry::Restart, false},
      {State::Running, MiniportEntry::Reset, false},
      {State::Running, MiniportEntry::DevicePnPEvent, false},
      {State::Halted, MiniportEntry::Initialize, false},
  };
  for (const Case& c : cases) {
    adapter.state = c.state;
    ExpectBreach expect(tavmodel::EntryRule(c.entry));
    EXPECT_EQ(tavmodel::CheckEntry(adapter, c.entry), c.allowed)
        << tavmodel::EntryName(c.entry);
    // ASSERT stops the test on a wrong count, because the next check reads the first caught breach
    // and needs it to exist.
    ASSERT_EQ(expect.count(), c.allowed ? 0 : 1);
    if (!c.allowed) {
      // The rule name is the same one a wrong state would report, so only the message text shows
      // that the removal was the cause.
      EXPECT_NE(expect.caught()[0].message.find("surprise removal"),
                std::string::npos);
    }
  }
  adapter.surpriseRemoved = false;
  adapter.state = State::Running;
}

}  // namespace
