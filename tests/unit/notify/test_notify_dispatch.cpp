// The lower driver's notify callback: every code of the table, link speeds,
// send completion by record walk, and the connect-status query.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "driver/notify/notify.h"
#include "driver/tx/tx.h"
#include "platform/model.h"
#include "tests/support/driver_fixture.h"

namespace {

using tavtest::DriverFixture;

// A send list of n NET_BUFFERs as the transmit engine leaves it: each
// NET_BUFFER knows its list, the list counts what is outstanding, and each
// NET_BUFFER has its write record.
struct SentList {
  // The NET_BUFFERs and records hold pointers into this object, so it must not be copied or moved,
  // nor its vectors resized, once it is built.
  NET_BUFFER_LIST nbl{};
  std::vector<NET_BUFFER> nbs;
  std::vector<PACKET_INFO> records;

  // Each NET_BUFFER is chained to the next, the last one to null. The records are left unlinked,
  // so a test can report them one by one or chain them with Linked().
  explicit SentList(size_t n) : nbs(n), records(n) {
    for (size_t i = 0; i < n; ++i) {
      nbs[i] = NET_BUFFER{};
      records[i] = PACKET_INFO{};
      nbs[i].Next = (i + 1 < n) ? &nbs[i + 1] : nullptr;
      TAVO_NB_OWNER(&nbs[i]) = &nbl;
      records[i].pNdisPacket = &nbs[i];
    }
    nbl.FirstNetBuffer = n ? &nbs[0] : nullptr;
    // One count per NET_BUFFER. The list may be completed only when this has gone down to zero.
    TavoSetNblOutstanding(&nbl, static_cast<LONG>(n));
  }
  // Links the records through pNext, in order.
  PPACKET_INFO Linked() {
    // The last record keeps the null pNext from its initialization, which ends the driver's walk.
    // The list needs at least one record, because the first is returned by address.
    for (size_t i = 0; i + 1 < records.size(); ++i)
      records[i].pNext = &records[i + 1];
    return &records[0];
  }
};

// Base of the notification tests: calls the notify callback directly and owns the send lists put
// in the driver's queue.
class NotifyTest : public DriverFixture {
 protected:
  void Configure(ADAPTER* a) override {
    // Reads may be posted, but the receive timer is not part of these tests.
    a->bRxTimerRunning = 1;
    // The three bits for the entry, info and exit lines that the tests look for.
    a->DebugLevel = TAVO_DBG_ENTRY | TAVO_DBG_INFO | TAVO_DBG_EXIT;
  }

  // Goes straight to the driver's callback with the arguments as given, so a test can pass codes
  // and lengths that a real lower driver would not send.
  void Notify(USHORT code, USHORT wArg = 0, ULONG ulArg = 0,
              PVOID pArg = nullptr) {
    TAVOMP_MportNotify(adapter, code, wArg, ulArg, pArg);
  }

  // Puts n plain lists in the send queue.
  void QueueSends(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      // The queue keeps raw pointers to the lists. Each list is allocated on its own, so its
      // address stays valid when the vector grows.
      queued.emplace_back(new NET_BUFFER_LIST{});
      TAVOMP_QueueNetBuffList(adapter, queued.back().get());
    }
  }

  // Counts the completions with the status used for emptying the queue; comparing it with
  // sendCompletions.size() shows whether a list was completed in any other way.
  size_t AbortedSends() const {
    size_t n = 0;
    for (const auto& c : sendCompletions)
      n += c.status == NDIS_STATUS_REQUEST_ABORTED;
    return n;
  }

  void TearDown() override {
    // Takes back lists a test left queued while the adapter and the lists still exist. The
    // fixture's own teardown has to come afterwards.
    TAVOMP_EmptyPacketQueue(adapter, NDIS_STATUS_REQUEST_ABORTED);
    DriverFixture::TearDown();
  }

  // Owns the lists until the test object is destroyed, which is after TearDown has emptied the
  // queue.
  std::vector<std::unique_ptr<NET_BUFFER_LIST>> queued;
};

// --- the table of codes ---------------------------------------------------

struct SS {
  // The three selective-suspend flags of the adapter: r is bSSReceivedSSNotification, k is
  // bSSKeepWritesQueued and w is bSSWakeupFromWritesInProcess.
  UCHAR r, k, w;
};

// One notification code with the adapter state before it and the effects expected after it. The
// rows are filled by position, so a new field has to be added to each row at the same place.
struct CodeCase {
  USHORT code;
  USHORT wArg;
  const char* message;  // the line after the prefix; nullptr: none at all
  ULONG linkState;      // NotifiedLinkState afterwards
  UCHAR connectNotified;
  UCHAR sleepingBefore, sleepingAfter;
  SS ssBefore, ssAfter;
  bool emptiesQueue;
  bool abortsIo;
  bool startsReads;
};

class NotifyTable : public NotifyTest,
                    public ::testing::WithParamInterface<CodeCase> {};

// Sets the starting state, queues two sends, delivers one notification and checks each effect,
// including those that must not happen. No pass is run, so whatever is seen was done inside the
// callback itself.
TEST_P(NotifyTable, CodeHasItsEffectAndMessage) {
  const CodeCase& c = GetParam();
  adapter->bSleeping = c.sleepingBefore;
  adapter->bSSReceivedSSNotification = c.ssBefore.r;
  adapter->bSSKeepWritesQueued = c.ssBefore.k;
  adapter->bSSWakeupFromWritesInProcess = c.ssBefore.w;
  // Two lists are waiting for every code, so an unexpected emptying of the queue shows as well as
  // a missing one.
  QueueSends(2);
  // Taken before the call because none of the codes in the table may change the speeds, not even
  // the connect code that changes the state.
  const LINK_RECORD linkBefore = TAVO_ReadNotifiedLink(adapter);
  // Drops the lines written while the sends were queued.
  ClearLog();

  Notify(c.code, c.wArg);

  EXPECT_EQ(adapter->NotifiedLinkState, c.linkState);
  EXPECT_EQ(TAVO_LINK_RX_SPEED(adapter->NotifiedLinkSpeeds),
            linkBefore.RxSpeed);
  EXPECT_EQ(TAVO_LINK_TX_SPEED(adapter->NotifiedLinkSpeeds),
            linkBefore.TxSpeed);
  EXPECT_EQ(adapter->bConnectNotified, c.connectNotified);
  EXPECT_EQ(adapter->bSleeping, c.sleepingAfter);
  EXPECT_EQ(adapter->bSSReceivedSSNotification, c.ssAfter.r);
  EXPECT_EQ(adapter->bSSKeepWritesQueued, c.ssAfter.k);
  EXPECT_EQ(adapter->bSSWakeupFromWritesInProcess, c.ssAfter.w);
  EXPECT_EQ(AbortedSends(), c.emptiesQueue ? 2u : 0u);
  // A list that was completed must have been aborted; no other status is allowed.
  EXPECT_EQ(sendCompletions.size(), AbortedSends());
  EXPECT_EQ(lower.Count("WdmAbortPendingIo"), c.abortsIo ? 1u : 0u);
  // Only whether reads were started is checked, not how many.
  EXPECT_EQ(lower.Count("WdmRead") > 0, c.startsReads);
  // No status indication ever comes straight from a notification.
  EXPECT_TRUE(statusIndications.empty());

  // Entry and exit traces frame every code.
  char entry[160];
  // The format follows the trace exactly: the adapter pointer as 16 upper-case hexadecimal digits,
  // the code and wArg in lower case without padding.
  std::snprintf(
      entry, sizeof(entry),
      "TAVONDIS: +TAVOMP_MportNotify: Adapter(0x%016llX), "
      "notify_code(0x%x), wArg(0x%x), ulArg(0x0), "
      "pArg(0x0000000000000000).",
      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(adapter)),
      c.code, c.wArg);
  EXPECT_TRUE(LogContains(entry)) << entry;
  EXPECT_TRUE(
      LogContains("TAVONDIS: -TAVOMP_MportNotify: Notification "
                  "Counter=$0"));

  // The two blanks keep the entry and exit lines, which have + or - there, out of the count.
  size_t infoLines = LogCount("TAVONDIS:  TAVOMP_MportNotify:");
  if (c.message == nullptr) {
    EXPECT_EQ(infoLines, 0u);
  } else {
    // The messages in the table begin with a blank, so joining them to the prefix gives the two
    // blanks of an info line.
    std::string expected = std::string("TAVONDIS: ") + c.message;
    EXPECT_TRUE(LogContains(expected)) << expected;
  }
}

// All three selective-suspend flags clear. It is a macro so that it can stand as a braced
// initializer within a row, and it is undefined after the table.
#define NOSS \
  { 0, 0, 0 }
// Some codes appear twice because their effect depends on more than the code. Code 1 with wArg
// 0x0100 gives state 1, so the whole 16-bit value is tested and not just its low byte. Code 10
// aborts the queued sends when the flags are 1, 0, 1, but leaves both queue and flags alone when
// they are 0, 1, 1; reads start in both cases. Code 25 with all flags set shows that a silent code
// also changes nothing.
const CodeCase kCodes[] = {
    // code wArg message state notified sleep ss queue abort reads
    {0, 0, " TAVOMP_MportNotify:  unimplemented code 0", 1, 0, 0, 0, NOSS, NOSS,
     false, false, false},
    {1, 0, " TAVOMP_MportNotify: MPORT_NOTIFY_CONNECT : wArg 0, NewState : 2",
     2, 1, 0, 0, NOSS, NOSS, false, false, false},
    {1, 0x0100,
     " TAVOMP_MportNotify: MPORT_NOTIFY_CONNECT : wArg 256, NewState : 1", 1, 1,
     0, 0, NOSS, NOSS, false, false, false},
    {2, 0,
     " TAVOMP_MportNotify:  MPORT_NOTIFY_RESPONSE(0x2) currently "
     "unimplemented.",
     1, 0, 0, 0, NOSS, NOSS, false, false, false},
    {4, 0,
     " TAVOMP_MportNotify: Received "
     "MPORT_NOTIFY_PNP_SURPRISE_REMOVE_DEVICE(0x4). Completing queued send "
     "packets.",
     1, 0, 0, 0, NOSS, NOSS, true, true, false},
    {5, 0,
     " TAVOMP_MportNotify: Received "
     "MPORT_NOTIFY_PNP_QUERY_REMOVE_DEVICE(0x5). Completing queued send "
     "packets.",
     1, 0, 0, 0, NOSS, NOSS, true, true, false},
    {6, 0,
     " TAVOMP_MportNotify: Received MPORT_NOTIFY_PNP_REMOVE_DEVICE(0x6). "
     "Completing queued send packets.",
     1, 0, 0, 0, NOSS, NOSS, true, true, false},
    {7, 0, " TAVOMP_MportNotify: Received MPORT_NOTIFY_PWR_SUSPEND(0x7). ", 1,
     0, 0, 0, NOSS, NOSS, false, false, false},
    {8, 0, " TAVOMP_MportNotify: Received MPORT_NOTIFY_PWR_RESUME(0x8). ", 1, 0,
     0, 0, NOSS, NOSS, false, false, true},
    {9,
     0,
     " TAVOMP_MportNotify: Received "
     "MPORT_NOTIFY_PWR_SELECTIVE_SUSPEND_DEVICE(0x9). ",
     1,
     0,
     0,
     0,
     {0, 1, 1},
     {1, 0, 1},
     false,
     false,
     false},
    {10,
     0,
     " TAVOMP_MportNotify: If packets were queued while in selective suspend "
     "that did not wake up the device then complete them.",
     1,
     0,
     0,
     0,
     {1, 0, 1},
     {0, 0, 1},
     true,
     false,
     true},
    {10,
     0,
     " TAVOMP_MportNotify: Received "
     "MPORT_NOTIFY_PWR_SELECTIVE_RESUME_DEVICE(0xa). ",
     1,
     0,
     0,
     0,
     {0, 1, 1},
     {0, 1, 1},
     false,
     false,
     true},
    {11,
     0,
     " TAVOMP_MportNotify: Received "
     "MPORT_NOTIFY_PWR_SELECTIVE_RESUME_WRITES(0xb). ",
     1,
     0,
     0,
     0,
     {1, 1, 1},
     NOSS,
     false,
     false,
     false},
    {12, 0,
     " TAVOMP_MportNotify: Received "
     "MPORT_NOTIFY_PWR_SELECTIVE_RESUME_READS(0xc). ",
     1, 0, 0, 0, NOSS, NOSS, false, false, true},
    {13, 0, " TAVOMP_MportNotify:  unimplemented code d", 1, 0, 0, 0, NOSS,
     NOSS, false, false, false},
    {14, 0,
     " TAVOMP_MportNotify: Received MPORT_NOTIFY_PACKET_SEND_COMPLETE(0xe).  "
     "pPacketInfo(0x0000000000000000), nPackets(0), ntStatus(0x0).",
     1, 0, 0, 0, NOSS, NOSS, false, false, false},
    {15, 0,
     " TAVOMP_MportNotify: Received MPORT_NOTIFY_QUERY_PWR_SLEEP3(0xf), "
     "Emptying Q'd packets. ",
     1, 0, 0, 1, NOSS, NOSS, true, false, false},
    {16, 0,
     " TAVOMP_MportNotify: Received MPORT_NOTIFY_QUERY_PWR_HIBERNATE(0x10), "
     "Emptying Q'd packets. ",
     1, 0, 0, 1, NOSS, NOSS, true, false, false},
    {17, 0, " TAVOMP_MportNotify:  unimplemented code 11", 1, 0, 0, 0, NOSS,
     NOSS, false, false, false},
    {19, 0, " TAVOMP_MportNotify:  unimplemented code 13", 1, 0, 0, 0, NOSS,
     NOSS, false, false, false},
    {21, 0, " TAVOMP_MportNotify:  unimplemented code 15", 1, 0, 0, 0, NOSS,
     NOSS, false, false, false},
    {22, 0, " TAVOMP_MportNotify:  unimplemented code 16", 1, 0, 0, 0, NOSS,
     NOSS, false, false, false},
    {23, 0, nullptr, 1, 0, 0, 0, NOSS, NOSS, false, false, false},
    {25, 0, nullptr, 1, 0, 1, 1, {1, 1, 1}, {1, 1, 1}, false, false, false},
    {27, 0, nullptr, 1, 0, 0, 0, NOSS, NOSS, false, false, false},
    {28, 0,
     " TAVOMP_MportNotify: Received MPORT_NOTIFY_SET_PWR_WORKING(0x1c). ", 1, 0,
     1, 0, NOSS, NOSS, false, false, false},
    {29, 0, " TAVOMP_MportNotify:  unimplemented code 1d", 1, 0, 1, 1, NOSS,
     NOSS, false, false, false},
    {0xFFFF, 0, " TAVOMP_MportNotify:  unimplemented code ffff", 1, 0, 0, 0,
     NOSS, NOSS, false, false, false},
};
#undef NOSS

INSTANTIATE_TEST_SUITE_P(AllCodes, NotifyTable, ::testing::ValuesIn(kCodes),
                         [](const ::testing::TestParamInfo<CodeCase>& info) {
                           // The index is added because codes 1 and 10 have two rows each and test
                           // names must differ: the rows for code 1 become code1_1 and code1_2.
                           return "code" + std::to_string(info.param.code) +
                                  "_" + std::to_string(info.index);
                         });

// The extension point returns false for the codes tried, known and unknown, which leaves them to
// the callback's own handling. Code 7 then shows that the callback consults it: one notification
// gives two trace lines with only the ENTRY bit set, and none with EXIT and INFO.
TEST_F(NotifyTest, ExtensionPointRecognisesNothingAndTracesUnderEntryBit) {
  for (USHORT code : {0, 1, 3, 14, 20, 28, 200}) {
    EXPECT_FALSE(TAVOMP_NdisXMportNotify(adapter, code, 0, 0, nullptr));
  }
  SetDebugLevel(TAVO_DBG_EXIT | TAVO_DBG_INFO);
  ClearLog();
  Notify(7);
  EXPECT_EQ(LogCount("TAVOMP_NdisXMportNotify"), 0u);
  SetDebugLevel(TAVO_DBG_ENTRY);
  ClearLog();
  Notify(7);
  EXPECT_EQ(LogCount("TAVOMP_NdisXMportNotify"), 2u);
}

TEST_F(NotifyTest, NothingIsPrintedWithoutTheBits) {
  SetDebugLevel(0);
  // Gives the codes that empty the queue a list to complete, so that path runs silently too.
  QueueSends(1);
  for (USHORT code = 0; code < 32; ++code) {
    // This code writes its answer through pArg, which is null in this loop.
    if (code == MPORT_NOTIFY_GET_CONNECT_STATUS) continue;
    Notify(code);
  }
  EXPECT_TRUE(LogLines().empty());
}

// --- link speeds ------------------------------------------------------------

struct SpeedCase {
  // One speed notification. rx and tx are compared only when stored is true; a dropped payload
  // must leave the earlier speeds in place.
  const char* what;
  ULONG ulArg;
  std::vector<uint8_t> payload;
  bool stored;
  ULONG rx, tx;
  bool swapped;
};

TEST_F(NotifyTest, SpeedPayloadIsStoredPlainOrByteSwappedOrDropped) {
  // The length tells the byte order. A ulArg of exactly 8 means the payload is read as it stands:
  // 00 E1 F5 05 is 0x05F5E100, or 100000000. A low half of 0x0800, which is 8 with its bytes
  // swapped, means each speed is swapped as well: 00 98 96 80 is 0x00989680, or 10000000. The
  // upper half is ignored only in the swapped form, so 0x00010800 is accepted and 0x10008 is
  // dropped.
  const SpeedCase cases[] = {
      {"length 8, little-endian",
       8,
       {0x00, 0xE1, 0xF5, 0x05, 0x80, 0xF0, 0xFA, 0x02},
       true,
       100000000,
       50000000,
       false},
      {"length 0x0800: big-endian payload",
       0x0800,
       {0x00, 0x98, 0x96, 0x80, 0x00, 0x4C, 0x4B, 0x40},
       true,
       10000000,
       5000000,
       true},
      {"upper half of ulArg is not looked at",
       0x00010800,
       {0x00, 0x98, 0x96, 0x80, 0x00, 0x98, 0x96, 0x80},
       true,
       10000000,
       10000000,
       true},
      {"length 4 is dropped", 4, {1, 2, 3, 4, 5, 6, 7, 8}, false, 0, 0, false},
      {"length 16 is dropped",
       16,
       {1, 2, 3, 4, 5, 6, 7, 8},
       false,
       0,
       0,
       false},
      {"0x0808 is neither",
       0x0808,
       {1, 2, 3, 4, 5, 6, 7, 8},
       false,
       0,
       0,
       false},
      {"0x10008 is neither",
       0x10008,
       {1, 2, 3, 4, 5, 6, 7, 8},
       false,
       0,
       0,
       false},
  };
  for (const SpeedCase& c : cases) {
    adapter->NotifiedLinkState = 1;
    // Values that occur in no payload, so speeds that were left alone can be told from speeds that
    // were stored.
    adapter->NotifiedLinkSpeeds = TAVO_LINK_SPEEDS(111, 222);
    ClearLog();
    // The driver gets a copy, which is compared with the original at the end: swapping must not be
    // done in the caller's buffer.
    std::vector<uint8_t> payload = c.payload;
    Notify(MPORT_NOTIFY_SPEED, 0, c.ulArg, payload.data());
    EXPECT_TRUE(
        LogContains("TAVONDIS:  TAVOMP_MportNotify: MPORT_NOTIFY_SPEED"))
        << c.what;
    EXPECT_EQ(LogContains("byte swapped notification!"), c.swapped) << c.what;
    // A speed notification must not touch the connect state kept in the same record.
    EXPECT_EQ(adapter->NotifiedLinkState, 1u) << c.what;
    if (c.stored) {
      EXPECT_EQ(TAVO_LINK_RX_SPEED(adapter->NotifiedLinkSpeeds), c.rx)
          << c.what;
      EXPECT_EQ(TAVO_LINK_TX_SPEED(adapter->NotifiedLinkSpeeds), c.tx)
          << c.what;
      char msg[120];
      std::snprintf(msg, sizeof(msg),
                    " TAVOMP_MportNotify: set speeds to up/%u down/%u", c.rx,
                    c.tx);
      EXPECT_TRUE(LogContains(msg)) << c.what;
    } else {
      EXPECT_EQ(TAVO_LINK_RX_SPEED(adapter->NotifiedLinkSpeeds), 111u)
          << c.what;
      EXPECT_EQ(TAVO_LINK_TX_SPEED(adapter->NotifiedLinkSpeeds), 222u)
          << c.what;
      EXPECT_FALSE(LogContains("set speeds")) << c.what;
    }
    // The payload itself is left as the lower driver gave it.
    EXPECT_EQ(payload, c.payload) << c.what;
  }
}

// New speeds alone are no reason to indicate. The pass leaves IndicatedLinkSpeeds at the default
// 10000000 although 100000000 was notified; the new speeds wait for the next state change.
TEST_F(NotifyTest, SpeedChangeAloneIsNeverIndicated) {
  ULONG speeds[2] = {100000000, 100000000};
  Notify(MPORT_NOTIFY_SPEED, 0, 8, speeds);
  Pass();
  EXPECT_TRUE(linkIndications.empty());
  EXPECT_EQ(TAVO_LINK_RX_SPEED(adapter->IndicatedLinkSpeeds), 10000000u);
  EXPECT_EQ(TAVO_LINK_TX_SPEED(adapter->IndicatedLinkSpeeds), 10000000u);
}

// --- connect status
// -----------------------------------------------------------

TEST_F(NotifyTest, ConnectStatusAnswersFromTheNotifiedStateNotFromNdis) {
  // A filler that is neither 0 nor 1, so an answer that was never written is noticed.
  UCHAR answer = 0xEE;
  Notify(MPORT_NOTIFY_GET_CONNECT_STATUS, 0, 0, &answer);
  EXPECT_EQ(answer, 1);
  EXPECT_TRUE(LogContains(
      "TAVONDIS:  TAVOMP_MportNotify: MPORT_NOTIFY_GET_CONNECT_STATUS."));

  Notify(MPORT_NOTIFY_CONNECT, 0);
  // No pass has run since the disconnect, so the two states differ here. Without that difference
  // the next query could not show which one the answer comes from.
  ASSERT_EQ(adapter->MediaConnectState, 1u);  // NDIS not told yet
  answer = 0xEE;
  Notify(MPORT_NOTIFY_GET_CONNECT_STATUS, 0, 0, &answer);
  EXPECT_EQ(answer, 0);

  Notify(MPORT_NOTIFY_CONNECT, 1);
  // The answer still holds 0 from the query before, so reading 1 proves that it was written again.
  Notify(MPORT_NOTIFY_GET_CONNECT_STATUS, 0, 0, &answer);
  EXPECT_EQ(answer, 1);
}

// --- send completion
// ------------------------------------------------------------

class SendCompleteTest : public NotifyTest {
 protected:
  // Checks that exactly one list was completed, and how. A failed ASSERT in here leaves only this
  // helper; the calling test goes on.
  void Expect(PNET_BUFFER_LIST nbl, NDIS_STATUS status) {
    ASSERT_EQ(sendCompletions.size(), 1u);
    EXPECT_EQ(sendCompletions[0].nbl, nbl);
    EXPECT_EQ(sendCompletions[0].status, status);
  }
};

// Reports the records of one list in three notifications. The outstanding count goes 3, 2, 1, 0,
// and only the last step completes the list. The statuses are success, failure and 0xC0000120; the
// list gets the failure, so a later error does not replace the first.
TEST_F(SendCompleteTest, ListOfThreeIsCompletedOnceByTheThirdRecord) {
  SentList list(3);
  // This counter is for lists, not NET_BUFFERs, so three NET_BUFFERs in one list count as 1.
  adapter->SendNblsOutstanding = 1;
  const NDIS_STATUS statuses[] = {NDIS_STATUS_SUCCESS, NDIS_STATUS_FAILURE,
                                  static_cast<NDIS_STATUS>(0xC0000120)};
  for (int i = 0; i < 3; ++i) {
    Notify(MPORT_NOTIFY_PACKET_SEND_COMPLETE, 1,
           static_cast<ULONG>(statuses[i]), &list.records[i]);
    // The driver clears the pointer once it has counted a record. That is what makes a second
    // report of the same record harmless, as checked at the end.
    EXPECT_EQ(list.records[i].pNdisPacket, nullptr);
    if (i < 2) {
      EXPECT_TRUE(sendCompletions.empty()) << i;
      EXPECT_EQ(adapter->SendNblsOutstanding, 1u);
    }
  }
  // The first failure among its NET_BUFFERs is the list's.
  Expect(&list.nbl, statuses[1]);
  EXPECT_EQ(adapter->SendNblsOutstanding, 0u);
  EXPECT_EQ(TAVO_NBL_OUTSTANDING(&list.nbl), 0);
  // One interlocked decrement for the whole list, not one for each record.
  EXPECT_EQ(lower.Count("WdmInterlockedDecrement"), 1u);

  // A record reported again is not counted twice.
  Notify(MPORT_NOTIFY_PACKET_SEND_COMPLETE, 1, 0, &list.records[2]);
  EXPECT_EQ(sendCompletions.size(), 1u);
  EXPECT_EQ(TAVO_NBL_OUTSTANDING(&list.nbl), 0);
}

// One notification may cover records of several lists. The chain runs from both records of a to
// the single record of b, and each list is completed as soon as its last record is reached, so a
// comes before b.
TEST_F(SendCompleteTest, LinkedRecordsOfOneNotificationAreWalkedInOrder) {
  SentList a(2), b(1);
  a.Linked();
  // Joins the two lists' records into one chain; Linked() left the last record of a with a null
  // pNext.
  a.records[1].pNext = &b.records[0];
  adapter->SendNblsOutstanding = 2;
  ClearLog();
  Notify(MPORT_NOTIFY_PACKET_SEND_COMPLETE, 3, 0, &a.records[0]);
  ASSERT_EQ(sendCompletions.size(), 2u);
  EXPECT_EQ(sendCompletions[0].nbl, &a.nbl);
  EXPECT_EQ(sendCompletions[1].nbl, &b.nbl);
  EXPECT_EQ(adapter->SendNblsOutstanding, 0u);
  // One line per record visited, the last record included.
  EXPECT_EQ(LogCount(" TAVOMP_MportNotify: Next pPacketInfo(0x"), 3u);
}

// The count is an upper bound and the chain may end sooner. With 40 announced and two records
// linked, the walk has to stop at the null pNext and still complete the list once.
TEST_F(SendCompleteTest, CountLargerThanTheRecordsCompletesWhatTheyName) {
  SentList list(2);
  list.Linked();
  adapter->SendNblsOutstanding = 1;
  ClearLog();
  Notify(MPORT_NOTIFY_PACKET_SEND_COMPLETE, 40, 0, &list.records[0]);
  Expect(&list.nbl, NDIS_STATUS_SUCCESS);
  // Rounds after the last record find nothing and print nothing more.
  EXPECT_EQ(LogCount(" TAVOMP_MportNotify: Next pPacketInfo(0x"), 2u);
  EXPECT_TRUE(LogContains(
      " TAVOMP_MportNotify: Next pPacketInfo(0x0000000000000000)."));
}

// The count governs the walk even when a valid record is passed: with 0 the record keeps its
// NET_BUFFER and both outstanding counts stay at 1.
TEST_F(SendCompleteTest, CountZeroDoesNothing) {
  SentList list(1);
  adapter->SendNblsOutstanding = 1;
  Notify(MPORT_NOTIFY_PACKET_SEND_COMPLETE, 0, 0, &list.records[0]);
  EXPECT_TRUE(sendCompletions.empty());
  EXPECT_EQ(list.records[0].pNdisPacket, &list.nbs[0]);
  EXPECT_EQ(TAVO_NBL_OUTSTANDING(&list.nbl), 1);
  EXPECT_EQ(adapter->SendNblsOutstanding, 1u);
}

TEST_F(SendCompleteTest, RecordsWithoutNetBufferArePassedOver) {
  PACKET_INFO own{};  // a frame the driver built itself
  SentList list(1);
  // The driver's own record comes first, so the walk has to follow its pNext even though there is
  // nothing to complete for it. It also uses up one of the two rounds of the count.
  own.pNext = &list.records[0];
  adapter->SendNblsOutstanding = 1;
  Notify(MPORT_NOTIFY_PACKET_SEND_COMPLETE, 2, 0, &own);
  Expect(&list.nbl, NDIS_STATUS_SUCCESS);
}

TEST_F(SendCompleteTest, CompletesAtDispatchLevelWithTheDispatchFlag) {
  SentList list(1);
  adapter->SendNblsOutstanding = 1;
  {
    // Raises the modelled IRQL for the inner block only, so the level is back to normal before the
    // checks run.
    tavmodel::ScopedIrql dpc(DISPATCH_LEVEL);
    Notify(MPORT_NOTIFY_PACKET_SEND_COMPLETE, 1, 0, &list.records[0]);
  }
  ASSERT_EQ(sendCompletions.size(), 1u);
  // The flag tells NDIS that the completion was made at DISPATCH_LEVEL, so it has to match the
  // level at which the notification arrived.
  EXPECT_EQ(sendCompletions[0].flags, NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
}

}  // namespace
