// The sender against a scripted miniport: each rule it enforces is broken
// once on purpose and must be caught, and kept once and must stay quiet.
#include <gtest/gtest.h>

#include "host/sender.h"
#include "host/wire.h"
#include "lowerdrv/velkcr.h"

namespace tavhost {
namespace {

// Stands in for a miniport so that the sender's bookkeeping can be checked from both ends. The
// fixture registers FakeSend with the fake as its context; a test picks a mode and a status,
// sends, and the handler stamps the lists and then holds or completes them through the model's
// NDIS. An ExpectBreach counts a rule's breaches, so it has to exist before the call that provokes
// them. The wire fixtures add a device whose transmit hook is called by hand, which lets a test
// choose a wire order unrelated to the order of sending.
struct FakeMiniport {
  enum class Mode {
    Hold,
    Complete,
    CompleteTwice,
    NoStatus
  } mode = Mode::Complete;
  NDIS_STATUS status = NDIS_STATUS_SUCCESS;
  NDIS_HANDLE handle = nullptr;
  std::vector<PNET_BUFFER_LIST> held;
  // Neither this nor the all-ones flags is a value a test expects, so a handler that was never
  // called cannot pass for one called at PASSIVE_LEVEL with flags 0.
  KIRQL irql = 0xFF;
  ULONG flags = 0xFFFFFFFF;

  // The flag follows the current IRQL because completions come both from inside a send, possibly
  // at DISPATCH_LEVEL, and from a test body through ReleaseHeld.
  void Complete(PNET_BUFFER_LIST head) {
    NdisMSendNetBufferListsComplete(
        handle, head,
        KeGetCurrentIrql() == DISPATCH_LEVEL
            ? NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL
            : 0);
  }
};

VOID FakeSend(NDIS_HANDLE ctx, PNET_BUFFER_LIST nbls, NDIS_PORT_NUMBER,
              ULONG flags) {
  auto* f = static_cast<FakeMiniport*>(ctx);
  f->irql = KeGetCurrentIrql();
  f->flags = flags;
  // Statuses go in before any completion, since completing a list gives it back to its sender.
  for (PNET_BUFFER_LIST n = nbls; n; n = n->Next) {
    if (f->mode != FakeMiniport::Mode::NoStatus) n->Status = f->status;
  }
  switch (f->mode) {
    case FakeMiniport::Mode::Hold:
      for (PNET_BUFFER_LIST n = nbls; n; n = n->Next) f->held.push_back(n);
      break;
    case FakeMiniport::Mode::Complete:
    case FakeMiniport::Mode::NoStatus:
      f->Complete(nbls);
      break;
    case FakeMiniport::Mode::CompleteTwice:
      f->Complete(nbls);
      f->Complete(nbls);
      break;
  }
}

// Every byte but the EtherType (0x0800) is the tag, so frames of different tags differ and f[0]
// gives the tag back. n must be at least 14, as bytes 12 and 13 are written unchecked.
Bytes Frame(uint8_t tag, size_t n = 60) {
  Bytes f(n, tag);
  f[12] = 0x08;
  f[13] = 0x00;
  return f;
}

class SenderTest : public ::testing::Test {
 protected:
  SenderTest() {
    ndis.name = "fake";
    ndis.state = tavmodel::Adapter::State::Running;
    fake.handle = ndis.Handle();
    sender.SetMiniport(FakeSend, &fake);
  }
  // Completes (and forgets) what the fake holds.
  void ReleaseHeld() {
    for (PNET_BUFFER_LIST n : fake.held) {
      // Held lists can still be linked as they were sent. Without the cut, completing the first
      // would carry the second along, and its own turn would complete it again.
      n->Next = nullptr;
      fake.Complete(n);
    }
    fake.held.clear();
  }

  tavmodel::Adapter ndis;
  FakeMiniport fake;
  NblBuilder builder;
  // Built from ndis and builder, so it must stay declared below them.
  Sender sender{ndis, builder};
};

TEST_F(SenderTest, CountsEachListOnceByStatus) {
  sender.SendFrames({Frame(1), Frame(2)});
  fake.status = NDIS_STATUS_RESOURCES;
  // One list with three net buffers: lists total 2 + 1 = 3, net buffers 2 + 3 = 5.
  sender.Send({SimpleNbl({Frame(3), Frame(4), Frame(5)})});
  Sender::Stats s = sender.stats();
  EXPECT_EQ(s.nblsSubmitted, 3u);
  EXPECT_EQ(s.nblsCompleted, 3u);
  EXPECT_EQ(s.netBuffersSubmitted, 5u);
  EXPECT_EQ(s.byStatus[NDIS_STATUS_SUCCESS], 2u);
  EXPECT_EQ(s.byStatus[NDIS_STATUS_RESOURCES], 1u);
  EXPECT_EQ(sender.Outstanding(), 0u);
}

TEST_F(SenderTest, CatchesADoubleCompletion) {
  tavmodel::ExpectBreach twice("send.completed_twice");
  fake.mode = FakeMiniport::Mode::CompleteTwice;
  sender.SendFrames({Frame(1), Frame(2)});
  EXPECT_EQ(twice.count(), 2);  // each list of the chain
  // The repeated completions are reported but not counted, so the figure stays at the two lists
  // sent.
  EXPECT_EQ(sender.stats().nblsCompleted, 2u);
}

TEST_F(SenderTest, CatchesACompletionOfAListNeverSent) {
  tavmodel::ExpectBreach foreign("send.not_submitted");
  PNET_BUFFER_LIST stray = builder.Build(SimpleNbl({Frame(9)}));
  // With a status set, the only thing wrong with this list is that the sender never sent it.
  stray->Status = NDIS_STATUS_SUCCESS;
  fake.Complete(stray);
  EXPECT_EQ(foreign.count(), 1);
}

TEST_F(SenderTest, CatchesACompletionWithoutStatus) {
  tavmodel::ExpectBreach noStatus("send.no_status");
  fake.mode = FakeMiniport::Mode::NoStatus;
  sender.SendFrames({Frame(1)});
  EXPECT_EQ(noStatus.count(), 1);
}

TEST_F(SenderTest, ReportsAListHeldLongerThanThirtySecondsOnce) {
  fake.mode = FakeMiniport::Mode::Hold;
  sender.SendFrames({Frame(1)});
  tavmodel::AdvanceMs(kSendLateMs);
  sender.CheckLate();  // exactly 30 s is still in time
  // Created after the first check, so a report made at exactly the limit would not be counted here
  // as expected.
  tavmodel::ExpectBreach late("send.late");
  tavmodel::AdvanceMs(1);
  sender.CheckLate();
  sender.CheckLate();
  ReleaseHeld();
  // Covers the second check and the release as well: neither may report the same list again.
  EXPECT_EQ(late.count(), 1);
}

TEST_F(SenderTest, TheLateLimitIsTheOneSetBothWhileOutAndAtCompletion) {
  sender.SetLateLimitMs(200);
  fake.mode = FakeMiniport::Mode::Hold;
  sender.SendFrames({Frame(1)});
  tavmodel::AdvanceMs(100);
  sender.SendFrames({Frame(2)});
  tavmodel::AdvanceMs(100);
  sender.CheckLate();  // 200 ms is still in time
  EXPECT_EQ(sender.stats().lateSends, 0u);
  tavmodel::AdvanceMs(1);
  {
    tavmodel::ExpectBreach late("send.late");
    sender.CheckLate();  // the first only: the second is 101 ms out
    EXPECT_EQ(late.count(), 1);
    EXPECT_EQ(sender.OldestOutstandingMs(), 101u);
  }
  tavmodel::ExpectBreach late("send.late");
  tavmodel::AdvanceMs(150);
  ReleaseHeld();  // the second comes back 251 ms after it went
  EXPECT_EQ(late.count(), 1);
  EXPECT_EQ(sender.stats().lateSends, 2u);
  EXPECT_EQ(sender.stats().longestSendMs, 351u);
}

TEST_F(SenderTest, ListsHeldAtAPauseAreReportedUnderTheCallersRule) {
  fake.mode = FakeMiniport::Mode::Hold;
  sender.SendFrames({Frame(1), Frame(2)});
  {
    tavmodel::ExpectBreach held("send.held_at_pause");
    EXPECT_FALSE(sender.CheckNoneHeld("send.held_at_pause", "at pause"));
    // Two lists are held but one breach is expected, so the report is per check and not per list.
    EXPECT_EQ(held.count(), 1);
  }
  ReleaseHeld();
  EXPECT_TRUE(sender.CheckNoneHeld("send.held_at_pause", "at pause"));
}

TEST_F(SenderTest, SendsWhilePausingMustComeBackPaused) {
  ndis.state = tavmodel::Adapter::State::Pausing;
  fake.status = NDIS_STATUS_PAUSED;
  sender.SendFrames({Frame(1)});
  // The first send, answered with PAUSED, runs before this exists and must raise nothing; only the
  // SUCCESS answer that follows is expected to breach.
  tavmodel::ExpectBreach paused("send.paused");
  fake.status = NDIS_STATUS_SUCCESS;
  sender.SendFrames({Frame(2)});
  EXPECT_EQ(paused.count(), 1);
}

TEST_F(SenderTest, CallsTheHandlerAtTheRequestedIrqlWithTheMatchingFlag) {
  sender.SendFrames({Frame(1)}, DISPATCH_LEVEL);
  EXPECT_EQ(fake.irql, DISPATCH_LEVEL);
  EXPECT_EQ(fake.flags, ULONG{NDIS_SEND_FLAGS_DISPATCH_LEVEL});
  sender.SendFrames({Frame(2)}, PASSIVE_LEVEL);
  EXPECT_EQ(fake.irql, PASSIVE_LEVEL);
  EXPECT_EQ(fake.flags, 0u);
  // The sender has to put the caller's IRQL back after raising it for the handler.
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

class SenderWireTest : public SenderTest {
 protected:
  SenderWireTest() {
    device = velkcr::PlugIn(ndis.Handle());
    wire = std::make_unique<Wire>(*device);
    sender.WatchWire(*wire);
  }
  ~SenderWireTest() override {
    // The wire was built on the device, so it goes before the device is removed.
    wire.reset();
    velkcr::Remove(device);
  }
  void OnWire(const Bytes& f) { device->onWireTransmit(f); }

  velkcr::Device* device = nullptr;
  std::unique_ptr<Wire> wire;
};

TEST_F(SenderWireTest, AcceptsTheSentFramesInOrderSkippingEmptyNetBuffers) {
  NblSpec withEmpty = SimpleNbl({Frame(2)});
  // The empty net buffer stands ahead of frame 2, so four net buffers are sent but only three
  // frames are due on the wire.
  withEmpty.nbs.insert(withEmpty.nbs.begin(), SimpleNb({}));
  sender.Send({SimpleNbl({Frame(1)}), withEmpty, SimpleNbl({Frame(3)})});
  OnWire(Frame(1));
  OnWire(Frame(2));
  OnWire(Frame(3));
  EXPECT_TRUE(sender.VerifyWire());
  EXPECT_EQ(sender.stats().wireFrames, 3u);
}

TEST_F(SenderWireTest, CatchesReorderedUnknownAndMissingFrames) {
  sender.SendFrames({Frame(1), Frame(2), Frame(3)});
  {
    tavmodel::ExpectBreach bad("send.wire_frame");
    // Accepted although frame 1 has not been seen; that skip is what makes frame 1 out of order on
    // the next line.
    OnWire(Frame(2));
    OnWire(Frame(1));  // after a later frame
    OnWire(Frame(7));  // never sent
    EXPECT_EQ(bad.count(), 2);
  }
  // Arriving out of order does not count as arriving: frame 1 is still missing, along with frame
  // 3, which never came.
  tavmodel::ExpectBreach missing("send.wire_missing");
  EXPECT_FALSE(sender.VerifyWire());
  EXPECT_EQ(missing.count(), 2);  // frames 1 and 3
}

TEST_F(SenderWireTest, FailedSendsNeedNotReachTheWireAndForeignFramesPass) {
  fake.status = NDIS_STATUS_FAILURE;
  sender.SendFrames({Frame(1)});
  fake.status = NDIS_STATUS_SUCCESS;
  sender.SendFrames({Frame(2)});
  // Matches on the first byte, which Frame fills with the tag.
  sender.foreignFrame = [](const Bytes& f) { return f[0] == 0x55; };
  OnWire(Frame(0x55));
  OnWire(Frame(2));
  EXPECT_TRUE(sender.VerifyWire());
  EXPECT_EQ(sender.stats().foreignFrames, 1u);
}

// A long run: every list comes back and every frame reaches the wire; what
// the sender holds stays what is in flight, and the builder reuses its
// records.
TEST_F(SenderWireTest, HoldsOnlyWhatIsInFlightOverALongRun) {
  sender.SetRecycle(true);
  fake.mode = FakeMiniport::Mode::Hold;
  size_t mostLists = 0, mostFrames = 0;
  for (int i = 0; i < 20000; ++i) {
    Bytes f = Frame(static_cast<uint8_t>(i), 60 + i % 1400);
    f[0] = static_cast<uint8_t>(i >> 8);
    sender.SendFrames({f});
    const Sender::Held h = sender.HeldNow();
    mostLists = std::max(mostLists, h.lists);
    mostFrames = std::max(mostFrames, h.frames);
    OnWire(f);
    if (i % 4 == 3) ReleaseHeld();
  }
  ReleaseHeld();
  sender.FreeCompleted();
  EXPECT_TRUE(sender.VerifyWire());
  EXPECT_EQ(sender.stats().wireFrames, 20000u);
  const Sender::Held h = sender.HeldNow();
  EXPECT_EQ(h.lists, 0u);
  EXPECT_EQ(h.frames, 0u);
  EXPECT_EQ(h.calls, 0u);
  EXPECT_LE(mostLists, 8u);
  EXPECT_LE(mostFrames, 1u);
  EXPECT_EQ(builder.LiveLists(), 0u);
}

// Loss, doubling, reordering and alteration are still caught when the
// lists they belong to have come back and been freed long before.
TEST_F(SenderWireTest, CatchesEachWireFaultAfterTheListsAreFreed) {
  struct Case {
    const char* name;
    std::vector<int> wire;  // indexes of the sent frames; -1 an altered one
    int unexpected;         // "send.wire_frame"
    int missing;            // "send.wire_missing"
  };
  const Case cases[] = {
      {"InOrder", {0, 1, 2, 3}, 0, 0},    {"Lost", {0, 2, 3}, 0, 1},
      {"Doubled", {0, 1, 1, 2, 3}, 1, 0}, {"Reordered", {0, 2, 1, 3}, 1, 1},
      {"Altered", {0, -1, 2, 3}, 1, 1},
  };
  sender.SetRecycle(true);
  uint8_t base = 0;
  for (const Case& c : cases) {
    std::vector<Bytes> sent;
    for (uint8_t k = 0; k < 4; ++k) {
      sent.push_back(Frame(static_cast<uint8_t>(base + k)));
    }
    for (const Bytes& f : sent) sender.SendFrames({f});  // one call each
    sender.FreeCompleted();
    tavmodel::ExpectBreach unexpected("send.wire_frame");
    for (int i : c.wire) {
      Bytes f = i < 0 ? sent[1] : sent[static_cast<size_t>(i)];
      if (i < 0) f[30] ^= 1;
      OnWire(f);
    }
    EXPECT_EQ(unexpected.count(), c.unexpected) << c.name;
    tavmodel::ExpectBreach missing("send.wire_missing");
    EXPECT_EQ(sender.VerifyWire(), c.missing == 0) << c.name;
    EXPECT_EQ(missing.count(), c.missing) << c.name;
    EXPECT_TRUE(sender.ForgetSettled(false));
    base = static_cast<uint8_t>(base + 10);
  }
}

// A frame the wire went past while its list was still out is missing once
// the list comes back with success, and not when it comes back failed.
TEST_F(SenderWireTest, AFramePassedOverWhileOutCountsAsTheListEnds) {
  fake.mode = FakeMiniport::Mode::Hold;
  sender.SendFrames({Frame(1), Frame(2)});  // one call
  sender.SendFrames({Frame(3)});
  OnWire(Frame(3));  // frames 1 and 2 are passed over
  fake.held[0]->Status = NDIS_STATUS_SUCCESS;
  fake.held[1]->Status = NDIS_STATUS_SEND_ABORTED;
  ReleaseHeld();
  EXPECT_EQ(sender.stats().wireMissing, 1u);
  tavmodel::ExpectBreach missing("send.wire_missing");
  EXPECT_FALSE(sender.VerifyWire());
  EXPECT_EQ(missing.count(), 1);
}

// With the cable out, a list that comes back with success may have put
// nothing on the wire: counted, not reported, and an equal frame sent later
// (a retransmission) is matched to the later list; once the cable is back,
// the same loss is a breach again.
TEST_F(SenderWireTest, WireLossIsAllowedOnlyWhileTheCableIsOut) {
  fake.mode = FakeMiniport::Mode::Hold;
  sender.SendFrames({Frame(1)});
  sender.SendFrames({Frame(2)});
  OnWire(Frame(2));  // 1 dropped
  sender.AllowWireLoss(true);
  ReleaseHeld();
  sender.AllowWireLoss(false);
  sender.SendFrames({Frame(1)});  // the same frame again, with the cable in
  OnWire(Frame(1));
  sender.SendFrames({Frame(3)});
  sender.SendFrames({Frame(4)});
  OnWire(Frame(4));  // 3 lost with the cable in
  ReleaseHeld();
  EXPECT_EQ(sender.stats().wireLostCableOut, 1u);
  tavmodel::ExpectBreach missing("send.wire_missing");
  EXPECT_FALSE(sender.VerifyWire());
  EXPECT_EQ(missing.count(), 1);
}

// NDIS orders two send calls only when one returned before the other began;
// frames of calls that overlap (concurrent senders) may reach the wire in
// either order, as long as each call's own frames keep theirs.
struct OrderCase {
  const char* name;
  bool overlap;  // the second call is made while the first is in the handler
  std::vector<uint8_t>
      wire;        // tags in wire order; first call 1, 2; second 3, 4
  int outOfOrder;  // "send.wire_frame" breaches expected
};

class SenderOrderTest : public SenderWireTest {
 protected:
  // The handler of the first call makes the second call from inside, as a
  // second sender would meanwhile, then completes its own lists.
  static VOID NestingSend(NDIS_HANDLE ctx, PNET_BUFFER_LIST nbls,
                          NDIS_PORT_NUMBER port, ULONG flags) {
    auto* self = static_cast<SenderOrderTest*>(ctx);
    if (self->nestNext) {
      // Cleared before the nested send, which enters this same handler again and would otherwise
      // nest without end.
      self->nestNext = false;
      self->sender.SendFrames(self->nested);
    }
    FakeSend(&self->fake, nbls, port, flags);
  }
  bool nestNext = false;
  std::vector<Bytes> nested;
};

TEST_F(SenderOrderTest, OverlappingCallsInterleaveOrderedCallsDoNot) {
  // In {3, 2, 1, 4} only frame 1 breaks its own call's order, by following 2, so one breach. In
  // the sequential {3, 1, 2, 4} both 1 and 2 follow a frame of the later call, so two.
  const OrderCase cases[] = {
      {"OverlapSecondFirst", true, {3, 4, 1, 2}, 0},
      {"OverlapInterleaved", true, {3, 1, 4, 2}, 0},
      {"OverlapFirstFirst", true, {1, 2, 3, 4}, 0},
      {"OverlapOwnOrderBroken", true, {3, 2, 1, 4}, 1},
      {"SequentialInOrder", false, {1, 2, 3, 4}, 0},
      {"SequentialSecondFirst", false, {3, 1, 2, 4}, 2},
  };
  uint8_t base = 0;
  for (const OrderCase& c : cases) {
    // Frames of their own per case, so that no case matches another's.
    auto F = [&](uint8_t tag) {
      return Frame(static_cast<uint8_t>(base + tag));
    };
    if (c.overlap) {
      sender.SetMiniport(NestingSend, this);
      nestNext = true;
      nested = {F(3), F(4)};
      sender.SendFrames({F(1), F(2)});
    } else {
      sender.SetMiniport(FakeSend, &fake);
      sender.SendFrames({F(1), F(2)});
      sender.SendFrames({F(3), F(4)});
    }
    tavmodel::ExpectBreach bad("send.wire_frame");
    for (uint8_t t : c.wire) OnWire(F(t));
    EXPECT_EQ(bad.count(), c.outOfOrder) << c.name;
    // Out-of-order frames also end up missing; those breaches are absorbed uncounted, as only the
    // order is judged here.
    tavmodel::ExpectBreach missing("send.wire_missing");
    (void)sender.VerifyWire();
    // Tags run from 1 to 4, so a step of 10 keeps the cases apart (1-4, 11-14, up to 51-54) and
    // within a byte.
    base = static_cast<uint8_t>(base + 10);
  }
}

}  // namespace
}  // namespace tavhost
