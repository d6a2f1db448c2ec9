// Read completion: one indication per frame, in place and in order, the
// DBUF back in the pool and posted again; the discards; the pause; the dump.
#include "driver/lifecycle/lifecycle.h"
#include "tests/unit/rx/rx_fixture.h"

namespace tavtest {
namespace {

// Every test here starts with all 64 receive DBUFs posted and the pool empty. A WdmRead count of
// 64 therefore means nothing was posted again, and each repost adds one.
class ReadCompleteTest : public RxTest {
 protected:
  void SetUp() override {
    RxTest::SetUp();
    TAVOMP_StartReads(adapter);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs from a wrong
    // starting count.
    ASSERT_EQ(lower.postedReads.size(), 64u);
  }
};

TEST_F(ReadCompleteTest, ThreeDatagramsGiveThreeIndicationsAndOneRepost) {
  // The sizes cover a minimum frame, a full 1514-byte one and one shorter than the 14-byte
  // Ethernet header; none may be padded, cut or dropped.
  std::vector<Bytes> frames = {Frame(60, 1), Frame(1514, 2), Frame(10, 3)};
  // Receive completes the oldest posted read, so its address is noted beforehand to recognise the
  // same buffer when it is posted again.
  PUCHAR buffer = lower.postedReads.front();
  {
    // The completion has to run at DISPATCH_LEVEL, since the second flag expected below depends on
    // the IRQL it is called at.
    tavmodel::ScopedIrql dispatch(DISPATCH_LEVEL);
    Receive(frames);
  }

  ASSERT_EQ(receives.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(receives[i].bytes, frames[i]) << "frame " << i;
    // With the RESOURCES flag NDIS may not keep the list after the call returns. This is what lets
    // the driver free it at once and reuse the DBUF.
    EXPECT_EQ(receives[i].flags, ULONG{NDIS_RECEIVE_FLAGS_RESOURCES |
                                       NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL});
    EXPECT_EQ(receives[i].status, NDIS_STATUS_RESOURCES);
  }
  // Freed as soon as each indication returned.
  EXPECT_EQ(ndis.nbls.load(), 0);
  EXPECT_EQ(ndis.mdls.load(), 0);
  // The same DBUF went back and out again, alone.
  EXPECT_EQ(lower.Count("WdmRead"), 65u);
  EXPECT_EQ(lower.allReads.back(), buffer);
  EXPECT_EQ(adapter->buffersPending, 64u);
  EXPECT_EQ(adapter->bInRxProcessing, 0);
  PDBUF dbuf = DBUF_FROM_DATA(buffer);
  // The frame count and status of the finished read are still in the DBUF after it has been posted
  // again.
  EXPECT_EQ(dbuf->nPackets, 3u);
  EXPECT_EQ(dbuf->WdmStatus, 0u);
}

TEST_F(ReadCompleteTest, PassiveCallersIndicateWithoutTheDispatchFlag) {
  Receive({Frame(60)});
  ASSERT_EQ(receives.size(), 1u);
  EXPECT_EQ(receives[0].flags, ULONG{NDIS_RECEIVE_FLAGS_RESOURCES});
}

// A completion that carries nothing usable: either the status is an error or the length is zero.
struct BadRead {
  const char* name;
  NTSTATUS status;
  size_t frames;
  const char* message;
};
void PrintTo(const BadRead& c, std::ostream* os) { *os << c.name; }

class BadReadTest : public ReadCompleteTest,
                    public ::testing::WithParamInterface<BadRead> {};

TEST_P(BadReadTest, IsDiscardedAndNotPostedAgain) {
  SetDebugLevel(TAVO_DBG_INFO);
  // With a count of 0 this is an empty read, which must be refused even though its status is
  // success.
  std::vector<Bytes> frames(GetParam().frames, Frame(60));
  Receive(frames, GetParam().status);
  EXPECT_TRUE(receives.empty());
  EXPECT_EQ(lower.Count("WdmRead"), 64u);
  // One read came back and was not replaced: 63 stay posted and its DBUF is the single one in the
  // pool.
  EXPECT_EQ(adapter->buffersPending, 63u);
  EXPECT_EQ(RxPoolCount(), 1u);
  EXPECT_EQ(LogCount(GetParam().message), 1u) << GetParam().message;
}

// $c0000120 is STATUS_CANCELLED. Its case passes two frames but expects a length of $0 in the
// message, and the discard is logged once for the read, not once per frame.
INSTANTIATE_TEST_SUITE_P(
    Reads, BadReadTest,
    ::testing::Values(
        BadRead{"Cancelled", STATUS_CANCELLED, 2,
                "error status $c0000120 or invalid length $0, discarding"},
        BadRead{"NoFrames", STATUS_SUCCESS, 0,
                "error status $0 or invalid length $0, discarding"}),
    [](const ::testing::TestParamInfo<BadRead>& info) {
      return std::string(info.param.name);
    });

TEST_F(ReadCompleteTest, InResetEveryFrameIsDiscardedAndTheReadNotReposted) {
  SetDebugLevel(TAVO_DBG_INFO);
  adapter->inReset = 1;
  Receive({Frame(60), Frame(70)});
  adapter->inReset = 0;
  EXPECT_TRUE(receives.empty());
  EXPECT_EQ(lower.Count("WdmRead"), 64u);
  EXPECT_EQ(RxPoolCount(), 1u);
  // Here the frames are walked and each is logged, unlike a bad read, which is refused as a whole.
  // The one DBUF still goes back to the pool only once.
  EXPECT_EQ(LogCount(",adapter in reset, discarding."), 2u);
}

TEST_F(ReadCompleteTest, FramesWithoutMdlOrNblAreDroppedButCountAsProcessed) {
  // First the MDL cannot be had, then the NBL, so both points of failure in building an indication
  // are passed.
  tavmodel::SetMdlAllocFails(true);
  Receive({Frame(60), Frame(60)});
  tavmodel::SetMdlAllocFails(false);
  tavmodel::SetNblAllocFails(true);
  Receive({Frame(60)});
  tavmodel::SetNblAllocFails(false);
  // 61 bytes differs from the sizes used before, so the one indication seen must be this one and
  // not a late survivor.
  Receive({Frame(61)});

  ASSERT_EQ(receives.size(), 1u);
  EXPECT_EQ(receives[0].bytes, Frame(61));
  EXPECT_EQ(ndis.mdls.load(), 0);  // the MDL of the failed NBL went too
  // 64 from the start and one for each of the three completions: a dropped frame must not cost the
  // driver its read.
  EXPECT_EQ(lower.Count("WdmRead"), 67u);
}

TEST_F(ReadCompleteTest, ShortFrameIsIndicatedWholeWithAnEmptyDump) {
  SetDebugLevel(TAVO_DBG_DUMP);
  Receive({Frame(10)});
  ASSERT_EQ(receives.size(), 1u);
  EXPECT_EQ(receives[0].bytes.size(), 10u);
  EXPECT_EQ(LogCount("+TAVOMP_PacketDump"), 0u);
  // The dump leaves out the 14-byte Ethernet header. A frame of 10 bytes has nothing after it, so
  // the payload is reported as a null address with size 0 and no dump line follows.
  EXPECT_EQ(LogCount(" TAVOMP_ProcessRxPacket: Packet @ 0000000000000000 of "
                     "size 0."),
            1u);
}

TEST_F(ReadCompleteTest, SixtyByteFrameDumpsItsPayloadInLinesOfSixteen) {
  SetDebugLevel(TAVO_DBG_DUMP);
  Bytes frame = Frame(60, 0xA0);
  Receive({frame});

  std::vector<std::string> dump;
  for (const std::string& line : LogLines()) {
    if (line.find("+TAVOMP_PacketDump") != std::string::npos)
      dump.push_back(line);
  }
  ASSERT_EQ(dump.size(), 3u);
  const size_t offsets[3] = {0x00, 0x10, 0x20};
  // 60 bytes less the 14 of the header leave 46, printed as 16, 16 and 14.
  const size_t counts[3] = {16, 16, 14};
  for (int l = 0; l < 3; ++l) {
    char head[80];
    std::snprintf(head, sizeof head, "+TAVOMP_PacketDump Adapter 0x%s : %04zx:",
                  Ptr(adapter).c_str(), offsets[l]);
    std::string expected = Line(head);
    for (size_t i = 0; i < counts[l]; ++i) {
      char byte[8];
      // Printed offsets count from the payload while frame counts from the header, hence the 14.
      // The last line starts at frame[14 + 0x20], which is frame[46].
      std::snprintf(byte, sizeof byte, " %02x", frame[14 + offsets[l] + i]);
      expected += byte;
    }
    EXPECT_EQ(dump[l], expected);
  }
}

TEST_F(ReadCompleteTest, WithoutTheDumpBitNothingIsPrinted) {
  // Two good frames give no reason for an error message, so the log must stay empty at this level.
  SetDebugLevel(TAVO_DBG_ERROR);
  Receive({Frame(60), Frame(100)});
  EXPECT_EQ(receives.size(), 2u);
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(ReadCompleteTest, IndicatedListIsDescribedAtTheInformationBit) {
  SetDebugLevel(TAVO_DBG_INFO);
  // 77 is an unusual size, so the DataLen text can only come from this frame.
  Receive({Frame(77)});
  EXPECT_EQ(LogCount(" DumpNetBufferListInfo : "), 1u);
  EXPECT_EQ(LogCount(", Offset is 0, DataLen is 77."), 1u);
  EXPECT_EQ(LogCount(" TAVOMP_ProcessRxPacket: Calling "
                     "TAVONDIS_MIndicateReceiveNetBufferLists: "
                     "MiniportAdapterHandle(0x"),
            1u);
}

TEST_F(ReadCompleteTest, ReadsCompletingDuringPauseArePostedAgainOnRestart) {
  // The pause succeeds at once although all 64 reads are still posted; it does not wait for them
  // to come back.
  ASSERT_EQ(TAVOMP_Pause(adapter, nullptr), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(adapter->inPause, 1);
  // Every posted read comes back while paused: dropped, not re-posted.
  while (!lower.postedReads.empty()) Receive({Frame(60)});
  EXPECT_TRUE(receives.empty());
  EXPECT_EQ(adapter->buffersPending, 0u);
  EXPECT_EQ(RxPoolCount(), 64u);
  EXPECT_EQ(lower.Count("WdmRead"), 64u);

  // The restart has to find all 64 DBUFs in the pool and post them, as no completion is left that
  // could do it.
  ASSERT_EQ(TAVOMP_Restart(adapter, nullptr), NDIS_STATUS_SUCCESS);

  EXPECT_EQ(lower.postedReads.size(), 64u);
  EXPECT_EQ(adapter->buffersPending, 64u);
  Receive({Frame(60)});
  EXPECT_EQ(receives.size(), 1u);
}

TEST_F(ReadCompleteTest, PausingDropsTheReadAndCountsOnlyReadsStillPosted) {
  SetDebugLevel(TAVO_DBG_EXIT);
  // Only the flag is set here, without a call to TAVOMP_Pause, so this covers the time before the
  // pause has finished.
  adapter->isPausing = 1;
  Receive({Frame(60)});
  Receive({Frame(60)});
  adapter->isPausing = 0;
  EXPECT_TRUE(receives.empty());
  EXPECT_EQ(adapter->buffersPending, 62u);
  EXPECT_EQ(lower.postedReads.size(), 62u);
  EXPECT_EQ(LogCount(") In Pause(0) or Pasuing(1)."), 2u);
}

TEST_F(ReadCompleteTest, RunStaysMarkedUntilTheLastConcurrentRunEnds) {
  // A second completion runs while the first is indicating, as on another
  // processor; when it ends, the first is still under way and must still
  // be seen by a pause.
  std::vector<int> marks;
  // The fixture's hook is kept and called from the new one, otherwise receives would stay empty.
  auto capture = ndis.onReceive;
  bool nested = false;
  ndis.onReceive = [&](PNET_BUFFER_LIST nbl, NDIS_PORT_NUMBER port, ULONG count,
                       ULONG flags) {
    capture(nbl, port, count, flags);
    marks.push_back(adapter->bInRxProcessing);
    // Without this guard the inner Receive would reach the hook again and recurse without end.
    if (!nested) {
      nested = true;
      Receive({Frame(61)});
      marks.push_back(adapter->bInRxProcessing);
    }
  };
  Receive({Frame(60)});
  // The outer run sees 1, the nested run sees 2, and after it ends the outer sees 1 again. A plain
  // flag would have been cleared by the nested run and given 0 in the last place.
  EXPECT_EQ(marks, (std::vector<int>{1, 2, 1}));
  EXPECT_EQ(adapter->bInRxProcessing, 0);
  EXPECT_EQ(receives.size(), 2u);
}

TEST_F(ReadCompleteTest, ReturnedListsAreLoggedAndNothingFreed) {
  SetDebugLevel(TAVO_DBG_INFO);
  // The lists live on the stack and were never allocated from a pool, so the driver may only read
  // them.
  NET_BUFFER_LIST a{}, b{};
  a.Next = &b;
  a.Status = NDIS_STATUS_SUCCESS;
  b.Status = NDIS_STATUS_RESOURCES;
  TAVOMP_ReturnNetBufferLists(adapter, &a, 0);
  EXPECT_EQ(LogCount(". NDIS returned net buffer list "), 2u);
  // 0xc000009a is NDIS_STATUS_RESOURCES, the status of the second list, so the walk went past the
  // head of the chain.
  EXPECT_EQ(LogCount(", Status 0xc000009a"), 1u);
}

// buffersPending is what halt waits on before it empties the pools and frees
// them: each time it drops, every receive DBUF it no longer counts must be in
// the pool already.
struct CountBackCase {
  // Holds spaces for reading; the name generator at the end turns them into underscores.
  const char* name;
  NTSTATUS status;
  bool pausing;
  bool inReset;
};
void PrintTo(const CountBackCase& c, std::ostream* os) { *os << c.name; }

class CountBackTest : public ReadCompleteTest,
                      public ::testing::WithParamInterface<CountBackCase> {};

TEST_P(CountBackTest, DbufIsInThePoolWhenItStopsBeingCounted) {
  const CountBackCase& c = GetParam();
  adapter->isPausing = c.pausing;
  adapter->inReset = c.inReset;
  std::vector<std::string> shortfalls;
  // Runs inside the driver's own decrement, the only moment at which a wrong order would be
  // visible. After the whole completion the two counts agree either way.
  lower.onInterlocked = [&](const char* op, PULONG counter, ULONG value) {
    if (counter != &adapter->buffersPending ||
        std::string(op) != "WdmInterlockedDecrement") {
      return;
    }
    const size_t inPool = RxPoolCount();
    // value is the count after the drop. After the first read it is 63, so the pool must already
    // hold 64 - 63 = 1; a driver that counted down first would show 0 here.
    if (inPool != TAVOMP_NUM_RX_BUFFERS - value) {
      shortfalls.push_back("count " + std::to_string(value) + ", pool " +
                           std::to_string(inPool));
    }
  };
  // This ends because in none of the three cases is the read posted again.
  while (!lower.postedReads.empty()) {
    Receive({Frame(60)}, c.status);
  }
  // The hook refers to locals of this test, so it is removed before they go out of scope.
  lower.onInterlocked = nullptr;
  EXPECT_EQ(adapter->buffersPending, 0u);
  EXPECT_EQ(RxPoolCount(), size_t{TAVOMP_NUM_RX_BUFFERS});
  // The streamed text is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(shortfalls.empty())
      << shortfalls.size()
      << " drops ahead of the pool, first: " << shortfalls.front();
}

INSTANTIATE_TEST_SUITE_P(
    Reads, CountBackTest,
    ::testing::Values(
        CountBackCase{"cancelled read", STATUS_CANCELLED, false, false},
        CountBackCase{"read while pausing", STATUS_SUCCESS, true, false},
        CountBackCase{"read during a reset", STATUS_SUCCESS, false, true}),
    [](const auto& info) {
      std::string n = info.param.name;
      // GoogleTest accepts only letters, digits and underscores in the name of a parameterised
      // test.
      for (char& ch : n) {
        if (ch == ' ') ch = '_';
      }
      return n;
    });

}  // namespace
}  // namespace tavtest
