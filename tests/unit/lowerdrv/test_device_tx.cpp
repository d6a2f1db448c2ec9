// WdmWrite: record checks, NTB framing in the DBUF, the wire, the order of
// send-complete and write-complete, failures, held and shuffled writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "lowerdrv/ntb16.h"
#include "tests/unit/lowerdrv/fake_client.h"

namespace {

using lowertest::FakeClient;
using lowertest::Frame;
using velkcr::Completion;

// Fixture with a connected and open client whose wire function appends a copy of each transmitted
// frame to `wire`. Tests compare that vector with the frames they built, so both content and
// transmit order are checked. A test that sets `onWireTransmit` itself replaces this recorder.
class LowerTx : public ::testing::Test {
 protected:
  void SetUp() override {
    c.ConnectAndOpen();
    c.dev->onWireTransmit = [this](const std::vector<uint8_t>& f) {
      wire.push_back(f);
    };
  }
  FakeClient c;
  std::vector<std::vector<uint8_t>> wire;
};

TEST_F(LowerTx, FragmentsAreFramedAsOneNtbAndPutOnTheWire) {
  const auto frame = Frame(lowertest::kOtherMac, 300);
  // The fragments 14 + 100 + 186 add up to the 300 bytes of the frame, so the write has to gather
  // three pieces into one contiguous frame.
  PPACKET_INFO rec = c.Record(frame, {14, 100, 186});
  EXPECT_EQ(STATUS_PENDING, c.Write(rec));

  ASSERT_EQ(1u, wire.size());
  EXPECT_EQ(frame, wire[0]);
  // The DBUF holds NTH16 + NDP16 in the reserve and the frame after it.
  const uint8_t* ntb = rec->pTxBuff;
  EXPECT_EQ(velkcr::ntb16::kNthSignature, velkcr::ntb16::Get32(ntb));
  // Offset 10 of an NTH16 holds the index of the first NDP16. The value 12 is the size of the
  // NTH16 itself, so the NDP16 follows directly: 12 + 16 = 28 bytes of headers, which is where the
  // datagram is expected below.
  EXPECT_EQ(12, velkcr::ntb16::Get16(ntb + 10));
  auto parsed = velkcr::ntb16::Parse(ntb, 28 + 300);
  ASSERT_TRUE(parsed.ok()) << velkcr::ntb16::ToString(parsed.error);
  ASSERT_EQ(1u, parsed.datagrams.size());
  EXPECT_EQ(28u, parsed.datagrams[0].offset);
  EXPECT_EQ(300u, parsed.datagrams[0].length);

  // Send-complete first, then the record comes back.
  EXPECT_EQ((std::vector<std::string>{"notify:14", "write"}), c.order);
  // The notification carries the record count in `wArg`, the status in `ulArg` and the first
  // record in `pArg`. The write completion repeats the same three, so the client can match them.
  ASSERT_EQ(1u, c.notifies.size());
  EXPECT_EQ(c.Ctx(), c.notifies[0].adapter);
  EXPECT_EQ(1, c.notifies[0].wArg);
  EXPECT_EQ(0u, c.notifies[0].ulArg);
  EXPECT_EQ(rec, c.notifies[0].pArg);
  ASSERT_EQ(1u, c.writes.size());
  EXPECT_EQ(rec, c.writes[0].first);
  EXPECT_EQ(1u, c.writes[0].count);
  EXPECT_EQ(0u, c.writes[0].status);
  // Inline completion has finished by the time the write returns, so nothing may still be counted
  // as outstanding.
  EXPECT_EQ(0u, c.dev->WritesOutstanding());
}

TEST_F(LowerTx, AFrameBuiltInPlaceInItsDbufIsSentIntact) {
  // As the miniport's own replies: the fragment is the DBUF at the reserve.
  const auto frame = Frame(lowertest::kBroadcast, 60);
  PPACKET_INFO rec = c.Record(frame);
  std::memcpy(rec->pTxBuff + 28, frame.data(), frame.size());
  // Source and destination of the gather step are now the same address. The frame must survive
  // that, so this covers a copy onto itself as well as the framing written in front of it.
  rec->Fragments[0].Address = rec->pTxBuff + 28;
  c.Write(rec);
  ASSERT_EQ(1u, wire.size());
  EXPECT_EQ(frame, wire[0]);
}

TEST_F(LowerTx, ARecordListIsOneNotificationAndOneCompletion) {
  std::vector<std::vector<uint8_t>> frames;
  PPACKET_INFO recs[3];
  for (int i = 0; i < 3; ++i) {
    // Lengths 100, 101 and 102 make the three frames differ, so a swapped or repeated frame would
    // show up in the comparison with `wire`.
    frames.push_back(Frame(lowertest::kOtherMac, 100 + i, 0x10 * i));
    recs[i] = c.Record(frames.back());
    // The list is chained through `pNext`, and the count passed to the write has to agree with the
    // chain. The callbacks then name the head record and the count, not each record.
    if (i > 0) recs[i - 1]->pNext = recs[i];
  }
  c.Write(recs[0], 3);
  EXPECT_EQ(frames, wire);
  ASSERT_EQ(1u, c.notifies.size());
  EXPECT_EQ(3, c.notifies[0].wArg);
  ASSERT_EQ(1u, c.writes.size());
  EXPECT_EQ(3u, c.writes[0].count);
  EXPECT_EQ(recs[0], c.writes[0].first);
}

// Lists of every length around what a write keeps in itself before it
// spills to the heap: every frame reaches the wire once and in order, and
// the list comes back whole in one notification and one completion.
TEST_F(LowerTx, LongRecordListsReachTheWireWholeAndInOrder) {
  // The pairs 4/5 and 16/17 step just past a power of two, and 40 lies well beyond both, so a list
  // that changes storage on the way is covered on either side.
  for (ULONG n : {4u, 5u, 16u, 17u, 40u}) {
    // All rounds run on the same client, so the recordings are emptied first. Otherwise the checks
    // for exactly one notification and one completion would fail from the second round on.
    wire.clear();
    c.notifies.clear();
    c.writes.clear();
    std::vector<std::vector<uint8_t>> frames;
    std::vector<PPACKET_INFO> recs;
    for (ULONG i = 0; i < n; ++i) {
      frames.push_back(Frame(lowertest::kOtherMac, 60 + i, i));
      recs.push_back(c.Record(frames.back()));
      if (i > 0) recs[i - 1]->pNext = recs[i];
    }
    c.Write(recs[0], n);
    EXPECT_EQ(frames, wire) << n << " records";
    ASSERT_EQ(1u, c.notifies.size()) << n;
    EXPECT_EQ(n, c.notifies[0].wArg);
    ASSERT_EQ(1u, c.writes.size()) << n;
    EXPECT_EQ(n, c.writes[0].count);
    EXPECT_EQ(0u, c.dev->WritesOutstanding()) << n;
  }
}

// The device takes its wire function anew when it is set again between
// writes, also back to none.
TEST_F(LowerTx, AWireSetAgainCarriesTheNextWrite) {
  std::vector<std::vector<uint8_t>> other;
  const auto first = Frame(lowertest::kOtherMac, 80, 1);
  const auto second = Frame(lowertest::kOtherMac, 81, 2);
  const auto third = Frame(lowertest::kOtherMac, 82, 3);
  c.Write(c.Record(first));
  // This lambda refers to the local `other`, so it must not outlive the test body. Setting the
  // function to null before the third write also takes care of that.
  c.dev->onWireTransmit = [&](const std::vector<uint8_t>& f) {
    other.push_back(f);
  };
  c.Write(c.Record(second));
  c.dev->onWireTransmit = nullptr;
  c.Write(c.Record(third));
  EXPECT_EQ(std::vector<std::vector<uint8_t>>{first}, wire);
  EXPECT_EQ(std::vector<std::vector<uint8_t>>{second}, other);
  // The third write has no wire function to call but still completes, so completion does not
  // depend on somebody observing the wire.
  EXPECT_EQ(3u, c.writes.size());
}

TEST_F(LowerTx, CountersFollowTheDestinationKind) {
  struct Case {
    std::array<uint8_t, 6> dst;
    unsigned frames, bytes;
  };
  const Case cases[] = {
      {lowertest::kOtherMac, velkcr::kStatTxUnicastFrames,
       velkcr::kStatTxUnicastBytes},
      {lowertest::kGroupA, velkcr::kStatTxMulticastFrames,
       velkcr::kStatTxMulticastBytes},
      {lowertest::kBroadcast, velkcr::kStatTxBroadcastFrames,
       velkcr::kStatTxBroadcastBytes},
  };
  for (const Case& k : cases) {
    // The counters run on across the cases, so each case compares a snapshot from before its
    // writes with one from after them.
    const WDM_STATISTICS before = c.dev->Counters();
    c.Write(c.Record(Frame(k.dst, 77)));
    c.Write(c.Record(Frame(k.dst, 80)));
    const WDM_STATISTICS after = c.dev->Counters();
    for (unsigned i = 0; i < 18; ++i) {
      // Two frames of 77 and 80 bytes must add 2 to the frame counter and 157 to the byte counter
      // of their own kind. The other 16 of the 18 counters must not move, which catches a frame
      // counted under two kinds.
      const ULONG want = i == k.frames ? 2 : i == k.bytes ? 157 : 0;
      EXPECT_EQ(want, after.Counter[i] - before.Counter[i]) << "index " << i;
    }
  }
  ULONG ok = 0;
  c.sw->WdmGetStatistic(c.wdm, velkcr::kStatisticXmitOk, &ok,
                        &FakeClient::OnRoutine, nullptr);
  // Three destination kinds with two frames each give 6, so the general transmit count sums over
  // unicast, multicast and broadcast.
  EXPECT_EQ(6u, ok);
}

TEST_F(LowerTx, AFailedWriteStillGoesThroughBothCallbacks) {
  // This status is what the device reports in completion. The frame then stays off the wire and
  // counts as an error, not as a sent unicast frame, yet the client gets its record back through
  // the usual pair of callbacks.
  c.dev->write.status = STATUS_UNSUCCESSFUL;
  PPACKET_INFO rec = c.Record(Frame(lowertest::kOtherMac, 64));
  c.Write(rec);
  EXPECT_TRUE(wire.empty());
  EXPECT_EQ((std::vector<std::string>{"notify:14", "write"}), c.order);
  EXPECT_EQ(static_cast<ULONG>(STATUS_UNSUCCESSFUL), c.notifies[0].ulArg);
  EXPECT_EQ(static_cast<ULONG>(STATUS_UNSUCCESSFUL), c.writes[0].status);
  EXPECT_EQ(1u, c.dev->Counters().Counter[velkcr::kStatTxErrors]);
  EXPECT_EQ(0u, c.dev->Counters().Counter[velkcr::kStatTxUnicastFrames]);
}

TEST_F(LowerTx, ImmediateRejectionStillCompletesTheRecord) {
  // The status now comes back from the call itself instead of STATUS_PENDING. Both callbacks still
  // run, so a caller must not take the error return as a sign that it has to reclaim the record on
  // its own. Contract breaches differ: they get no callback.
  c.dev->write.returnImmediate = true;
  c.dev->write.status = STATUS_INSUFFICIENT_RESOURCES;
  EXPECT_EQ(STATUS_INSUFFICIENT_RESOURCES,
            c.Write(c.Record(Frame(lowertest::kOtherMac, 64))));
  EXPECT_EQ((std::vector<std::string>{"notify:14", "write"}), c.order);
  EXPECT_TRUE(wire.empty());
}

TEST_F(LowerTx, LaterWritesCompleteAtDispatchAfterTheDelay) {
  c.dev->write.mode = Completion::Later;
  c.dev->write.delayUs = 500;
  c.Write(c.Record(Frame(lowertest::kOtherMac, 64)));
  EXPECT_EQ(1u, c.dev->WritesOutstanding());
  // On the wire at once; only the completion waits.
  EXPECT_EQ(1u, wire.size());
  // The clock stops one microsecond short of the 500 us delay, so the completion must not have run
  // yet. The next single microsecond makes it due.
  tavmodel::AdvanceUs(499);
  EXPECT_TRUE(c.writes.empty());
  tavmodel::AdvanceUs(1);
  ASSERT_EQ(1u, c.writes.size());
  EXPECT_EQ(DISPATCH_LEVEL, c.writes[0].irql);
  // The count is still 1, so completing the write later does not transmit the frame a second time.
  EXPECT_EQ(1u, wire.size());
}

TEST_F(LowerTx, HeldWritesWaitAndAbortCancelsThem) {
  c.dev->write.mode = Completion::Held;
  c.Write(c.Record(Frame(lowertest::kOtherMac, 64)));
  c.Write(c.Record(Frame(lowertest::kOtherMac, 65)));
  EXPECT_EQ(2u, c.dev->HeldCount());
  EXPECT_EQ(2u, c.dev->WritesOutstanding());
  // Holding a write keeps back the send-complete notification as well as the write completion,
  // although both frames are already on the wire.
  EXPECT_TRUE(c.order.empty());
  EXPECT_EQ(2u, wire.size());
  // One write is released normally and the abort takes the other. Two pairs in sequence are
  // expected, with STATUS_CANCELLED in the second pair, so cancelling returns a record the same
  // way as completing it.
  c.dev->ReleaseHeld(1);
  c.sw->WdmAbortPendingIo(c.wdm);
  EXPECT_EQ(0u, c.dev->HeldCount());
  EXPECT_EQ(0u, c.dev->WritesOutstanding());
  EXPECT_EQ(
      (std::vector<std::string>{"notify:14", "write", "notify:14", "write"}),
      c.order);
  EXPECT_EQ(static_cast<ULONG>(STATUS_CANCELLED), c.writes[1].status);
  EXPECT_EQ(static_cast<ULONG>(STATUS_CANCELLED), c.notifies[1].ulArg);
}

TEST_F(LowerTx, OutOfOrderWritesCompleteShuffledButEachOnceAndInPairs) {
  c.dev->write.mode = Completion::Held;
  c.dev->outOfOrderWrites = true;
  std::vector<PPACKET_INFO> recs;
  for (int i = 0; i < 16; ++i) {
    recs.push_back(c.Record(Frame(lowertest::kOtherMac, 60 + i)));
    // Held mode collects all 16 writes first, which gives the release a full set to shuffle.
    c.Write(recs.back());
  }
  c.dev->ReleaseHeld();
  ASSERT_EQ(16u, c.writes.size());
  std::vector<PPACKET_INFO> got;
  for (size_t i = 0; i < c.writes.size(); ++i) {
    got.push_back(c.writes[i].first);
    // Each record's send completion comes right before its write completion.
    EXPECT_EQ(c.writes[i].first, c.notifies[i].pArg);
  }
  // The order must really differ from submission, or the test would prove nothing about shuffling.
  // Equal sets together with exactly 16 completions then show that no record was lost or returned
  // twice.
  EXPECT_NE(recs, got);
  EXPECT_EQ(std::set<PPACKET_INFO>(recs.begin(), recs.end()),
            std::set<PPACKET_INFO>(got.begin(), got.end()));
}

TEST_F(LowerTx, TheWireKeepsSubmissionOrderWhateverTheCompletionOrder) {
  c.dev->write.mode = Completion::Held;
  c.dev->outOfOrderWrites = true;
  std::vector<std::vector<uint8_t>> sent;
  // Lengths 60 to 75 tell the frames apart. Only completions are shuffled: the frames are passed
  // on at submission, so `wire` must equal `sent` element by element.
  for (int i = 0; i < 16; ++i) {
    sent.push_back(Frame(lowertest::kOtherMac, 60 + i));
    c.Write(c.Record(sent.back()));
  }
  c.dev->ReleaseHeld();
  EXPECT_EQ(sent, wire);
}

TEST_F(LowerTx, AWireObserverThatSendsAgainDoesNotReorderTheWire) {
  const auto first = Frame(lowertest::kOtherMac, 70);
  const auto second = Frame(lowertest::kOtherMac, 71);
  // The second record is prepared up front, so the observer has nothing to do but write it.
  PPACKET_INFO next = c.Record(second);
  bool again = true;
  c.dev->onWireTransmit = [&](const std::vector<uint8_t>& f) {
    wire.push_back(f);
    if (again) {
      // Cleared before the nested write, because that write leads to this observer being called
      // again for its own frame and would otherwise send `next` repeatedly.
      again = false;
      c.Write(next);  // e.g. a reply sent from the observer
      // The nested write must return before its frame is delivered: the device finishes the
      // current observer call first. The final order alone would not show this, since `first` is
      // already recorded before the nested write.
      EXPECT_EQ(1u, wire.size());
    }
  };
  c.Write(c.Record(first));
  EXPECT_EQ((std::vector<std::vector<uint8_t>>{first, second}), wire);
}

TEST_F(LowerTx, OutOfOrderLaterWritesAreShuffledOnTheTimeline) {
  c.dev->write.mode = Completion::Later;
  // All writes get the same delay, so without shuffling they would be expected back in submission
  // order. Draining the timeline runs the completions that are due later.
  c.dev->write.delayUs = 100;
  c.dev->outOfOrderWrites = true;
  std::vector<PPACKET_INFO> recs;
  for (int i = 0; i < 16; ++i) {
    recs.push_back(c.Record(Frame(lowertest::kOtherMac, 60 + i)));
    c.Write(recs.back());
  }
  tavmodel::Drain();
  ASSERT_EQ(16u, c.writes.size());
  std::vector<PPACKET_INFO> got;
  for (const auto& w : c.writes) got.push_back(w.first);
  EXPECT_NE(recs, got);
}

// Upper edge of the accepted frame size. One byte more, 2021, is refused as a breach in the table
// of bad records below.
TEST_F(LowerTx, LargestFrameThatFitsTheReserveIsSent) {
  // 2048 - 28 = 2020 bytes fit exactly.
  c.Write(c.Record(Frame(lowertest::kOtherMac, 2020)));
  ASSERT_EQ(1u, wire.size());
  EXPECT_EQ(2020u, wire[0].size());
}

// Whatever header reserve the device asks for, the DBUF holds one valid
// NTB16 around the frame: with room for the headers they go in the reserve
// and the rest of it is zero padding; with less, the NTB is built from the
// start of the buffer.
TEST(LowerTxReserve, TheDbufHoldsOneNtbAroundTheFrameForEveryReserve) {
  // The headers need 28 bytes. Reserves 16 and 27 are too small, 28 fits exactly, and 29 and 64
  // leave 1 and 36 bytes of padding.
  for (ULONG reserve : {16u, 27u, 28u, 29u, 64u}) {
    SCOPED_TRACE(reserve);
    velkcr::DeviceConfig cfg;
    // The reserve is part of the device configuration, so it is set before the client is built.
    // That is why this test makes a new client per round instead of using the fixture.
    cfg.info.TxHeaderReserve = reserve;
    FakeClient c(cfg);
    c.ConnectAndOpen();
    std::vector<std::vector<uint8_t>> wire;
    c.dev->onWireTransmit = [&](const std::vector<uint8_t>& f) {
      wire.push_back(f);
    };
    const auto frame = Frame(lowertest::kOtherMac, 100);
    PPACKET_INFO rec = c.Record(frame, {20, 80});
    // A nonzero fill makes the padding check meaningful: zeros found there later must have been
    // written by the device and cannot be left over.
    std::memset(rec->pTxBuff, 0xAA, 2048);  // what the DBUF held before
    EXPECT_EQ(STATUS_PENDING, c.Write(rec));

    ASSERT_EQ(1u, wire.size());
    EXPECT_EQ(frame, wire[0]);
    const uint8_t* ntb = rec->pTxBuff;
    // Offset 8 of the NTH16 is the block length, so the NTB is parsed by the size it declares.
    // This works for either layout, whereas a fixed 28 + length would not.
    auto parsed = velkcr::ntb16::Parse(ntb, velkcr::ntb16::Get16(ntb + 8));
    ASSERT_TRUE(parsed.ok()) << velkcr::ntb16::ToString(parsed.error);
    ASSERT_EQ(1u, parsed.datagrams.size());
    const auto& dg = parsed.datagrams[0];
    ASSERT_EQ(100u, dg.length);
    EXPECT_EQ(0, std::memcmp(frame.data(), ntb + dg.offset, frame.size()));
    // With enough room the frame starts exactly at the reserve, so a reserve of 64 gives a block
    // length of 164. For smaller reserves the offset is left open and just the frame bytes at the
    // parsed offset are checked.
    if (reserve >= 28) {
      EXPECT_EQ(reserve, dg.offset);
      EXPECT_EQ(reserve + 100, velkcr::ntb16::Get16(ntb + 8));
      for (ULONG i = 28; i < reserve; ++i) {
        EXPECT_EQ(0, ntb[i]) << "padding byte " << i;
      }
    }
    EXPECT_EQ(1u, c.writes.size());
    EXPECT_EQ(0u, c.writes[0].status);
  }
}

TEST_F(LowerTx, WritesAfterUnplugCompleteAtOnceAsRemoved) {
  c.dev->Unplug();
  // Drops what the unplug itself reported, so the order checked below belongs to the write alone.
  c.order.clear();
  c.notifies.clear();
  // Removal is a failure of the device and not a breach by the client, so the record still comes
  // back through both callbacks, with the same status that the call returns.
  EXPECT_EQ(STATUS_DEVICE_REMOVED,
            c.Write(c.Record(Frame(lowertest::kOtherMac, 64))));
  EXPECT_TRUE(wire.empty());
  EXPECT_EQ((std::vector<std::string>{"notify:14", "write"}), c.order);
  EXPECT_EQ(static_cast<ULONG>(STATUS_DEVICE_REMOVED), c.writes[0].status);
}

TEST_F(LowerTx, HeldWritesStillCompleteAfterUnplug) {
  c.dev->write.mode = Completion::Held;
  c.Write(c.Record(Frame(lowertest::kOtherMac, 64)));
  c.dev->CallDeviceRemoved();
  c.dev->ReleaseHeld();
  ASSERT_EQ(1u, c.writes.size());
  // The write was accepted before the removal and keeps its success status when released; it is
  // not turned into STATUS_DEVICE_REMOVED.
  EXPECT_EQ(0u, c.writes[0].status);
}

// Records broken one rule at a time: each is a breach and gets no callback.
struct BadRecord {
  const char* name;
  // Record and count are passed by reference, so a case can swap in another record or change the
  // count as well as edit fields. The client is there for cases that need more records or an
  // earlier write.
  void (*breakIt)(FakeClient&, PPACKET_INFO&, ULONG& count);
};

class LowerTxContract : public ::testing::TestWithParam<BadRecord> {};

TEST_P(LowerTxContract, IsABreachAndIsNotCompleted) {
  FakeClient c;
  c.ConnectAndOpen();
  // A valid starting point: two fragments of 50 bytes for a 100-byte frame. Each case spoils one
  // thing, so the breach can be traced to that rule.
  PPACKET_INFO rec = c.Record(Frame(lowertest::kOtherMac, 100), {50, 50});
  ULONG count = 1;
  GetParam().breakIt(c, rec, count);
  // Expected from here on, after the case has run, because one case makes a legitimate write of
  // its own that must not breach.
  tavmodel::ExpectBreach expect("lower.contract");
  EXPECT_NE(STATUS_PENDING, c.sw->WdmWrite(c.wdm, rec, count));
  EXPECT_EQ(1, expect.count()) << GetParam().name;
  // A write already accepted by a case stays out; nothing new completed.
  EXPECT_TRUE(c.writes.empty()) << GetParam().name;
}

// Ordinary memory that was not allocated through NDIS. It is large enough for 64 + 2048 bytes, so
// its origin is what makes it unfit as a DBUF, not its size.
std::vector<uint8_t> g_notMemory(4096);

INSTANTIATE_TEST_SUITE_P(
    Table, LowerTxContract,
    ::testing::Values(
        BadRecord{"not a DBUF",
                  [](FakeClient&, PPACKET_INFO& r, ULONG&) {
                    r->pTxBuff = g_notMemory.data() + 64;
                  }},
        BadRecord{
            "DBUF start instead of data area",
            [](FakeClient&, PPACKET_INFO& r, ULONG&) { r->pTxBuff -= 64; }},
        BadRecord{"receive-sized DBUF",
                  [](FakeClient& c, PPACKET_INFO& r, ULONG&) {
                    r->pTxBuff = c.RxDbuf();
                  }},
        BadRecord{"TxBuffSize", [](FakeClient&, PPACKET_INFO& r,
                                   ULONG&) { r->TxBuffSize = 2047; }},
        BadRecord{"no fragments",
                  [](FakeClient&, PPACKET_INFO& r, ULONG&) { r->nBuffer = 0; }},
        BadRecord{"fragments do not add up",
                  [](FakeClient&, PPACKET_INFO& r, ULONG&) {
                    // The fragments now give 50 + 49 = 99 bytes while `nPacket` still says 100.
                    // The next case creates the mismatch from the other side.
                    r->Fragments[1].Length = 49;
                  }},
        BadRecord{"nPacket differs", [](FakeClient&, PPACKET_INFO& r,
                                        ULONG&) { r->nPacket = 99; }},
        BadRecord{
            "more fragments than allocated",
            [](FakeClient&, PPACKET_INFO& r, ULONG&) { r->nBuffer = 40; }},
        BadRecord{"frame too large for the reserve",
                  [](FakeClient& c, PPACKET_INFO& r, ULONG&) {
                    // 28 bytes of headers plus 2021 make 2049, one more than the 2048-byte buffer
                    // holds.
                    r = c.Record(Frame(lowertest::kOtherMac, 2021));
                  }},
        BadRecord{"count beyond the linked records",
                  [](FakeClient&, PPACKET_INFO&, ULONG& n) { n = 2; }},
        BadRecord{"count zero",
                  [](FakeClient&, PPACKET_INFO&, ULONG& n) { n = 0; }},
        BadRecord{"record outside the adapter's memory",
                  [](FakeClient&, PPACKET_INFO& r, ULONG&) {
                    // Static, because the write uses the record after this lambda has returned.
                    // The copy has the same content as the good record, including both fragments,
                    // so just its address is wrong.
                    static std::vector<uint8_t> stack(512);
                    std::memcpy(stack.data(), r, PACKET_INFO_SIZE(2));
                    r = reinterpret_cast<PPACKET_INFO>(stack.data());
                  }},
        BadRecord{"one DBUF in two records of a write",
                  [](FakeClient& c, PPACKET_INFO& r, ULONG& n) {
                    PPACKET_INFO second =
                        c.Record(Frame(lowertest::kOtherMac, 64));
                    // Both records are good by themselves; the breach shows only when the second
                    // one claims a buffer that the first already claimed in the same write.
                    second->pTxBuff = r->pTxBuff;
                    r->pNext = second;
                    n = 2;
                  }},
        BadRecord{"DBUF already out in a write",
                  [](FakeClient& c, PPACKET_INFO& r, ULONG&) {
                    // Holding the first write keeps its DBUF out while the second record names the
                    // same buffer. It also means no completion arrives, so the test can still
                    // expect `writes` to be empty.
                    c.dev->write.mode = Completion::Held;
                    c.sw->WdmWrite(c.wdm, r, 1);
                    PPACKET_INFO again =
                        c.Record(Frame(lowertest::kOtherMac, 60));
                    again->pTxBuff = r->pTxBuff;
                    r = again;
                  }}),
    [](const auto& info) {
      // Test names may not contain spaces or punctuation, so "not a DBUF" becomes "not_a_DBUF".
      // Case names must stay distinct after this replacement.
      std::string n = info.param.name;
      for (char& ch : n) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST(LowerTxState, WriteOnADeviceThatIsNotOpenIsABreach) {
  FakeClient c;
  c.Connect();
  PPACKET_INFO rec = c.Record(Frame(lowertest::kOtherMac, 64));
  {
    // The scope ends before the valid write below, so that write runs without a breach being
    // expected.
    tavmodel::ExpectBreach expect("lower.contract");
    c.Write(rec);
    EXPECT_EQ(1, expect.count());
    EXPECT_TRUE(c.writes.empty());
  }
  // The refused write gave its DBUF back: once open, it may be written.
  c.sw->WdmOpen(c.wdm, 0, &FakeClient::OnRoutine, nullptr);
  EXPECT_EQ(STATUS_PENDING, c.Write(rec));
  EXPECT_EQ(1u, c.writes.size());
}

// A write refused at its second record, for each way the record can be
// bad after the first was claimed.
TEST(LowerTxState, ARejectedWriteGivesBackTheDbufsItsGoodRecordsHad) {
  const struct {
    const char* name;
    // Receives both records because the second case copies the buffer pointer of the good one into
    // the bad one.
    void (*spoil)(PPACKET_INFO good, PPACKET_INFO bad);
  } kCases[] = {
      {"bad size",
       [](PPACKET_INFO, PPACKET_INFO bad) { bad->TxBuffSize = 2047; }},
      {"the first record's DBUF",
       [](PPACKET_INFO good, PPACKET_INFO bad) {
         bad->pTxBuff = good->pTxBuff;
       }},
  };
  for (const auto& k : kCases) {
    SCOPED_TRACE(k.name);
    FakeClient c;
    c.ConnectAndOpen();
    PPACKET_INFO good = c.Record(Frame(lowertest::kOtherMac, 64));
    PPACKET_INFO bad = c.Record(Frame(lowertest::kOtherMac, 64));
    k.spoil(good, bad);
    good->pNext = bad;
    {
      tavmodel::ExpectBreach expect("lower.contract");
      c.Write(good, 2);
      EXPECT_EQ(1, expect.count());
    }
    // The good record's DBUF is not out: it may be written on its own.
    good->pNext = nullptr;
    EXPECT_EQ(STATUS_PENDING, c.Write(good));
    EXPECT_EQ(1u, c.writes.size());
  }
}

// The lower driver keeps what it found about a DBUF from one write to the
// next; freeing the DBUF ends that, however many writes it went out in,
// and whether it was freed while out in a write or after.
TEST(LowerTxState, ADbufFreedAfterEarlierWritesIsABreachInTheNext) {
  for (bool freedWhileOut : {false, true}) {
    SCOPED_TRACE(freedWhileOut ? "freed while out" : "freed after");
    FakeClient c;
    c.ConnectAndOpen();
    // The test allocates its own DBUF so that it can free it: 64 bytes in front and then the
    // 2048-byte data area that `pTxBuff` points to.
    auto* dbuf = static_cast<PUCHAR>(NdisAllocateMemoryWithTagPriority(
        c.adapter.Handle(), 2048 + 64, lowertest::kTag, NormalPoolPriority));
    ASSERT_NE(nullptr, dbuf);
    PPACKET_INFO rec = c.Record(Frame(lowertest::kOtherMac, 64));
    rec->pTxBuff = dbuf + 64;
    // Each write completes before the next begins, so reusing the same record and DBUF is allowed.
    // Repeating it lets the driver rely on what it learned about the buffer earlier.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(STATUS_PENDING, c.Write(rec));
    ASSERT_EQ(3u, c.writes.size());
    if (freedWhileOut) {
      c.dev->write.mode = Completion::Held;
      EXPECT_EQ(STATUS_PENDING, c.Write(rec));
    }
    NdisFreeMemory(dbuf, 2048 + 64, 0);
    // A new record is needed because in the held round the device still has `rec`. The stale
    // buffer address is then the one thing wrong with this write.
    PPACKET_INFO again = c.Record(Frame(lowertest::kOtherMac, 64));
    again->pTxBuff = dbuf + 64;
    {
      tavmodel::ExpectBreach expect("lower.contract");
      EXPECT_EQ(STATUS_INVALID_PARAMETER, c.Write(again));
      EXPECT_EQ(1, expect.count());
    }
    // Still the three early completions: the refused write got none, and in the held round the
    // fourth write is waiting.
    EXPECT_EQ(3u, c.writes.size());
    // Another live DBUF is still taken as before.
    c.dev->write.mode = Completion::Inline;
    EXPECT_EQ(STATUS_PENDING,
              c.Write(c.Record(Frame(lowertest::kOtherMac, 64))));
    if (freedWhileOut) {
      // The held write gives back a record whose DBUF is gone; nothing of
      // it is touched.
      c.dev->ReleaseHeld();
    }
  }
}

TEST(LowerTxState, DbufOfAnotherAdapterIsABreach) {
  FakeClient c;
  c.ConnectAndOpen();
  tavmodel::Adapter other;
  // Same size and layout as a good DBUF, but allocated on the handle of another adapter, so
  // ownership is the one rule broken.
  auto* foreign = static_cast<PUCHAR>(NdisAllocateMemoryWithTagPriority(
      other.Handle(), 2048 + 64, lowertest::kTag, NormalPoolPriority));
  PPACKET_INFO rec = c.Record(Frame(lowertest::kOtherMac, 64));
  rec->pTxBuff = foreign + 64;
  {
    tavmodel::ExpectBreach expect("lower.contract");
    c.Write(rec);
    EXPECT_EQ(1, expect.count());
  }
  NdisFreeMemory(foreign, 2048 + 64, 0);
}

}  // namespace
