// The send handler: which of its six rows decides a chain, in which order,
// with which status and message, and what row 5 does with the chain.
#include "tests/unit/tx/tx_fixture.h"

namespace tavtest {
namespace {

// Sends two-NBL chains into the send handler under chosen adapter conditions and checks that one
// decision covers the whole chain. A row's setup changes adapter fields, the handler runs once,
// and the test then reads the log, the fake lower driver's writes and the recorded completions. A
// chain either reaches the lower driver or comes back completed with the row's status. The tests
// after the table cover the removal message, writes held in the queue, completion flags,
// caller-set statuses and the entry and exit traces.
struct HandlerRow {
  const char* name;
  std::function<void(ADAPTER*)> setup;
  bool queued;  // row 5: the chain goes to the queue and the engine
  // Compared when queued is false; the queued branch returns before the status checks.
  NDIS_STATUS status;
  const char* message;
};

// GoogleTest finds this by argument-dependent lookup and prints the row's name in failure output
// instead of its raw bytes, so it has to stay in the namespace of HandlerRow.
void PrintTo(const HandlerRow& row, std::ostream* os) { *os << row.name; }

class SendHandlerTest : public TxTest,
                        public ::testing::WithParamInterface<HandlerRow> {};

TEST_P(SendHandlerTest, FirstMatchingRowDecidesTheWholeChain) {
  const HandlerRow& row = GetParam();
  // Set before Send, because the row's message is counted from what the handler logs during that
  // call.
  SetDebugLevel(TAVO_DBG_INFO);
  row.setup(adapter);
  PNET_BUFFER_LIST first = Nbl({60});
  PNET_BUFFER_LIST second = Nbl({61});
  first->Next = second;

  Send(first);
  DbgPrint("\n");  // ends a message printed without a line end

  EXPECT_EQ(LogCount(row.message), 1u) << row.message;
  if (row.queued) {
    // The handler's pass writes both, in the order NDIS gave them.
    EXPECT_TRUE(sendCompletions.empty());
    // ASSERT rather than EXPECT, since the next lines index the vector and must not run if it is
    // shorter.
    ASSERT_EQ(lower.writes.size(), 2u);
    EXPECT_EQ(lower.writes[0]->pNdisPacket, first->FirstNetBuffer);
    EXPECT_EQ(lower.writes[1]->pNdisPacket, second->FirstNetBuffer);
    EXPECT_TRUE(QueuedNbls().empty());
    return;
  }
  EXPECT_TRUE(lower.writes.empty());
  // Zero here shows the chain was refused outright, not queued and left waiting.
  EXPECT_EQ(adapter->QueuedTxPackets, 0u);
  EXPECT_EQ(completeCalls, 1);  // one call for the whole chain
  ASSERT_EQ(sendCompletions.size(), 2u);
  EXPECT_EQ(sendCompletions[0].nbl, first);
  NDIS_STATUS s1 = 0, s2 = 0;
  // Completions returns how often the NBL was completed and stores its status through the pointer,
  // so a double completion fails here even if the status is right.
  EXPECT_EQ(Completions(first, &s1), 1);
  EXPECT_EQ(Completions(second, &s2), 1);
  EXPECT_EQ(s1, row.status);
  EXPECT_EQ(s2, row.status);
}

// Each row is tried with the conditions of every later row set as well, so
// the table also pins the order.
void Removal(ADAPTER* a) { a->inSurpriseRemoval = 1; }
void Sleeping(ADAPTER* a) { a->bSleeping = 1; }
void Reset(ADAPTER* a) { a->inReset = 1; }
void NotOpen(ADAPTER* a) { a->isOpen = 0; }
// A null connection handle must be treated like a closed adapter: the NoConnectionIsNotOpen row
// expects the same status and message as isOpen = 0.
void NoConnection(ADAPTER* a) { a->WdmConnectionHandle = nullptr; }
void Pausing(ADAPTER* a) { a->isPausing = 1; }
// A different field from the one Pausing sets, yet both lead to NDIS_STATUS_PAUSED and the same
// message.
void Paused(ADAPTER* a) { a->inPause = 1; }
void LinkDown(ADAPTER* a) {
  a->MediaConnectState = MediaConnectStateDisconnected;
}

// Builds one setup function from several setters, so a row can hold conditions that compete.
// All(Reset, NotOpen) gives a function that sets inReset to 1 and then isOpen to 0.
template <typename... F>
std::function<void(ADAPTER*)> All(F... f) {
  // Captured by value because the returned function outlives this call. The comma fold runs the
  // setters from left to right.
  return [=](ADAPTER* a) { (f(a), ...); };
}

const char kRemovalMessage[] = " TAVOMP_SendBufferListsHandler: pAdapter(0x";
const char kResetMessage[] =
    " TAVOMP_SendBufferListsHandler: adapter in reset, discarding";
const char kNotOpenMessage[] =
    " TAVOMP_SendBufferListsHandler: adapter not open, discarding";
const char kPauseMessage[] =
    " TAVOMP_SendBufferListsHandler: adapter is in pausing or in pause.";
// The count of 2 is the test's two-NBL chain, so the message reports the queue after the append
// and before the handler's pass empties it.
const char kQueuedMessage[] =
    " TAVOMP_SendBufferListsHandler: QueuedTxPackets=2. "
    "bSSKeepWritesQueued(FALSE), bSSReceivedSSNotification(FALSE).";
const char kLinkDownMessage[] =
    " TAVOMP_SendBufferListsHandler: Adapter is not connected to network. "
    "Completing Net Buffer List with NDIS_STATUS_SUCCESS.";

// Status alone does not identify a row. Reset and not open both give
// NDIS_STATUS_RESET_IN_PROGRESS, and link down gives the same success value as the queued row, so
// the message and the queued flag tell them apart. Removal and sleeping even share a message and
// differ in its TRUE and FALSE values.
INSTANTIATE_TEST_SUITE_P(
    Rows, SendHandlerTest,
    ::testing::Values(
        HandlerRow{"RemovalBeatsAll",
                   All(Removal, Reset, NotOpen, Pausing, LinkDown), false,
                   NDIS_STATUS_NOT_ACCEPTED,
                   "In Surprise Removal(TRUE), bSleeping(FALSE) status "
                   "(0x10003)"},
        HandlerRow{"SleepingBeatsAll", All(Sleeping, Reset, Paused), false,
                   NDIS_STATUS_NOT_ACCEPTED,
                   "In Surprise Removal(FALSE), bSleeping(TRUE) status "
                   "(0x10003)"},
        HandlerRow{"ResetBeatsNotOpen", All(Reset, NotOpen, Pausing, LinkDown),
                   false, NDIS_STATUS_RESET_IN_PROGRESS, kResetMessage},
        HandlerRow{"NotOpenBeatsPause", All(NotOpen, Paused, LinkDown), false,
                   NDIS_STATUS_RESET_IN_PROGRESS, kNotOpenMessage},
        HandlerRow{"NoConnectionIsNotOpen", All(NoConnection, Pausing), false,
                   NDIS_STATUS_RESET_IN_PROGRESS, kNotOpenMessage},
        HandlerRow{"PausingBeatsLinkDown", All(Pausing, LinkDown), false,
                   NDIS_STATUS_PAUSED, kPauseMessage},
        HandlerRow{"Paused", All(Paused), false, NDIS_STATUS_PAUSED,
                   kPauseMessage},
        HandlerRow{"ConnectedIsQueued", [](ADAPTER*) {}, true,
                   NDIS_STATUS_SUCCESS, kQueuedMessage},
        HandlerRow{"LinkDownCompletesWithSuccess", All(LinkDown), false,
                   NDIS_STATUS_SUCCESS, kLinkDownMessage}),
    [](const ::testing::TestParamInfo<HandlerRow>& info) {
      // Becomes part of the test's name, so row names must be unique and limited to letters,
      // digits and underscores.
      return std::string(info.param.name);
    });

TEST_F(TxTest, RemovalMessageNamesAdapterFlagsAndStatus) {
  SetDebugLevel(TAVO_DBG_INFO);
  adapter->inSurpriseRemoval = 1;
  // Both flags are set together here, a combination the table does not try; the message must
  // report each flag's own value.
  adapter->bSleeping = 1;
  Send(Nbl({60}));
  char expected[200];
  // The address is printed as 16 upper-case hex digits with leading zeros. The cast to unsigned
  // long long makes the argument match %llX whatever the pointer size.
  std::snprintf(
      expected, sizeof expected,
      "TAVONDIS:  TAVOMP_SendBufferListsHandler: pAdapter(0x%016llX), "
      "In Surprise Removal(TRUE), bSleeping(TRUE) status (0x10003)",
      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(adapter)));
  EXPECT_EQ(LogCount(expected), 1u) << LogLines().back();
}

TEST_F(TxTest, HeldWritesQueueTheChainInOrderWithoutStartingTheEngine) {
  adapter->bSSKeepWritesQueued = 1;
  SetDebugLevel(TAVO_DBG_INFO);
  PNET_BUFFER_LIST a = Nbl({60}), b = Nbl({60}), c = Nbl({60});
  a->Next = b;
  b->Next = c;

  Send(a);

  EXPECT_EQ(adapter->QueuedTxPackets, 3u);
  EXPECT_EQ(QueuedNbls(), (std::vector<PNET_BUFFER_LIST>{a, b, c}));
  // The queue keeps its order without the Next links: they are cut on append, while QueuedNbls
  // still finds a, b and c in order.
  EXPECT_EQ(a->Next, nullptr);
  EXPECT_EQ(b->Next, nullptr);
  EXPECT_EQ(c->Next, nullptr);
  EXPECT_EQ(adapter->pSendQueueTail, c);
  EXPECT_TRUE(lower.writes.empty());
  EXPECT_FALSE(LogContains("Performing default send"));
  EXPECT_EQ(LogCount("bSSKeepWritesQueued(TRUE)"), 1u);

  // Released, the engine hands them over in NDIS's order.
  adapter->bSSKeepWritesQueued = 0;
  // Three passes suffice even at one NBL per pass, so this pins the order and not how many NBLs a
  // pass takes.
  for (int i = 0; i < 3; ++i) Pass();
  ASSERT_EQ(lower.writes.size(), 3u);
  EXPECT_EQ(lower.writes[0]->pNdisPacket, a->FirstNetBuffer);
  EXPECT_EQ(lower.writes[1]->pNdisPacket, b->FirstNetBuffer);
  EXPECT_EQ(lower.writes[2]->pNdisPacket, c->FirstNetBuffer);
}

TEST_F(TxTest, CompletionFlagsFollowTheCallersIrql) {
  // With the link down the handler completes a send at once, so the completion happens at the IRQL
  // of the Send call.
  adapter->MediaConnectState = MediaConnectStateDisconnected;
  Send(Nbl({60}));
  {
    // Raised until the end of the block, so just the second send runs at DISPATCH_LEVEL and must
    // carry the flag.
    tavmodel::ScopedIrql dispatch(DISPATCH_LEVEL);
    Send(Nbl({60}));
  }
  ASSERT_EQ(sendCompletions.size(), 2u);
  EXPECT_EQ(sendCompletions[0].flags, 0u);
  EXPECT_EQ(sendCompletions[1].flags,
            ULONG{NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL});
}

TEST_F(TxTest, CompleteWithoutSetStatusKeepsTheCallersStatus) {
  PNET_BUFFER_LIST a = Nbl({60}), b = Nbl({60});
  a->Next = b;
  // The two NBLs get different statuses, and neither equals the NDIS_STATUS_PAUSED passed below.
  // If the call overwrote them, both would read as paused.
  a->Status = NDIS_STATUS_FAILURE;
  b->Status = NDIS_STATUS_SUCCESS;
  TAVOMP_NdisMSendNetBufferListsComplete(adapter, a, NDIS_STATUS_PAUSED, FALSE);
  NDIS_STATUS sa = 0, sb = 0;
  Completions(a, &sa);
  Completions(b, &sb);
  EXPECT_EQ(sa, NDIS_STATUS_FAILURE);
  EXPECT_EQ(sb, NDIS_STATUS_SUCCESS);
}

TEST_F(TxTest, EntryAndExitTracesBracketTheHandler) {
  SetDebugLevel(TAVO_DBG_ENTRY | TAVO_DBG_EXIT);
  // In reset the handler discards the chain, so the trace is taken on an early way out and not
  // after a send.
  adapter->inReset = 1;
  PNET_BUFFER_LIST a = Nbl({60}), b = Nbl({60});
  a->Next = b;
  Send(a);
  EXPECT_EQ(LogCount("+TAVOMP_SendBufferListsHandler: pAdapter(0x"), 1u);
  EXPECT_EQ(LogCount("(2 NBLs)."), 1u);
  EXPECT_EQ(LogCount("-TAVOMP_SendBufferListsHandler: NDIS_STATUS (103)"), 1u);
}

}  // namespace
}  // namespace tavtest
