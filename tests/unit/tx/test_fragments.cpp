// The fragment list of a write: the bytes gathered from the fragments are
// the NET_BUFFER's data, whatever the MDL chain looks like, and the record
// carries nothing the lower driver does not expect.
#include "tests/unit/tx/tx_fixture.h"

namespace tavtest {
namespace {

using tavhost::MdlMapping;
using tavhost::MdlSpec;
using tavhost::NbSpec;

// One shape of MDL chain around the same kind of frame. dataOffset counts from the start of the
// chain and may reach past the first MDL.
struct LayoutCase {
  const char* name;
  size_t frameSize;
  ULONG dataOffset;
  std::vector<MdlSpec> mdls;
  ULONG fragments;             // expected nBuffer
  std::vector<ULONG> lengths;  // expected fragment lengths (empty: unchecked)
};
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// NonPaged is the default because such an MDL already has a system address and needs no mapping;
// cases that want the mapping path say so.
MdlSpec M(ULONG size, MdlMapping mapping = MdlMapping::NonPaged) {
  return MdlSpec{size, mapping};
}

// Every byte of the record that the layout does not name is zero.
void ExpectUnnamedBytesZero(const PACKET_INFO* pi, size_t allocated) {
  const uint8_t* b = reinterpret_cast<const uint8_t*>(pi);
  auto zero = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) EXPECT_EQ(b[i], 0) << "byte " << i;
  };
  // The gaps between these ranges are the fields in use: 16 to 23, 32 to 43, 48 to 59, 72 to 75
  // and 132 to 135.
  zero(0, 16);
  zero(24, 32);
  zero(44, 48);
  zero(60, 72);
  zero(76, 132);  // Reserved4, pExtra and ExtraSize included
  for (size_t off = 136; off + 16 <= allocated; off += 16) {
    size_t entry = (off - 136) / 16;
    // A used entry has an address and a length in its first 12 bytes and 4 bytes of padding, which
    // must be zero too. With one fragment in a 152-byte record the entry starts at 136 and its
    // padding is 148 to 151. Entries past nBuffer must be zero throughout.
    if (entry < pi->nBuffer) {
      zero(off + 12, off + 16);
    } else {
      zero(off, off + 16);
    }
  }
}

class FragmentTest : public TxTest,
                     public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(FragmentTest, GatheredFragmentsAreTheData) {
  const LayoutCase& c = GetParam();
  NbSpec nb;
  nb.frame = Frame(c.frameSize, 0x40);
  nb.dataOffset = c.dataOffset;
  nb.mdls = c.mdls;
  tavhost::NblSpec spec;
  spec.nbs.push_back(nb);
  PNET_BUFFER_LIST nbl = host.Build(spec);
  PNET_BUFFER netBuffer = nbl->FirstNetBuffer;
  // Asked before the send, while the NET_BUFFER is still as it was built.
  ULONG pages = NdisQueryNetBufferPhysicalCount(netBuffer);

  Send(nbl);

  ASSERT_EQ(lower.writes.size(), 1u);
  PPACKET_INFO pi = lower.writes[0];
  EXPECT_EQ(Gather(pi), nb.frame);
  EXPECT_EQ(pi->nBuffer, c.fragments);
  ULONG sum = 0;
  for (ULONG i = 0; i < pi->nBuffer; ++i) {
    // Empty MDLs, and those used up by the offset, must leave no entry behind.
    EXPECT_NE(pi->Fragments[i].Length, 0u);
    sum += pi->Fragments[i].Length;
    if (!c.lengths.empty()) {
      EXPECT_EQ(pi->Fragments[i].Length, c.lengths[i]) << "fragment " << i;
    }
  }
  EXPECT_EQ(sum, c.frameSize);
  EXPECT_EQ(pi->nPacket, c.frameSize);
  EXPECT_EQ(pi->TotalBytes, c.frameSize);
  EXPECT_EQ(pi->TxBuffSize, adapter->TxBufferDataSize);
  // The record still names the DBUF set aside for this NET_BUFFER, although the data itself is
  // described by the fragments.
  EXPECT_EQ(pi->pTxBuff, DBUF_DATA(TAVO_NB_DBUF(netBuffer)));

  // Sized for one entry per page (at least one), and no larger.
  ULONG entries = std::max<ULONG>({pages, c.fragments, 1});
  tavmodel::BlockInfo block;
  ASSERT_TRUE(tavmodel::FindBlock(pi, &block));
  EXPECT_EQ(block.size, PACKET_INFO_SIZE(entries));
  // The size worked out again from the NET_BUFFER has to equal the allocated one, since the record
  // is freed by size.
  EXPECT_EQ(TavoNbPacketInfoSize(netBuffer), block.size);
  ExpectUnnamedBytesZero(pi, block.size);
}

// The offset is used up MDL by MDL. In OffsetBeyondFirstMdl, 30 less the first 14 leaves 16, so
// the second MDL gives 40 - 16 = 24 bytes and the third 76. In OffsetOverTwoMdls, 50 - 20 - 20 =
// 10 leaves 30 of the third. ManySmallMdls holds 70 bytes: after an offset of 3 the first gives 2,
// twelve give 5 each and the last gives 2, which is 64 in 14 fragments.
INSTANTIATE_TEST_SUITE_P(
    Layouts, FragmentTest,
    ::testing::Values(
        LayoutCase{"OneMdl", 60, 0, {M(60)}, 1, {60}},
        LayoutCase{
            "OffsetInsideFirstMdl", 100, 20, {M(50), M(70)}, 2, {30, 70}},
        LayoutCase{"OffsetEqualToFirstMdl", 100, 32, {M(32), M(100)}, 1, {100}},
        LayoutCase{"OffsetBeyondFirstMdl",
                   100,
                   30,
                   {M(14), M(40), M(76)},
                   2,
                   {24, 76}},
        LayoutCase{"OffsetOverTwoMdls",
                   80,
                   50,
                   {M(20), M(20), M(40), M(50)},
                   2,
                   {30, 50}},
        LayoutCase{"LastFragmentCut", 100, 0, {M(40), M(200)}, 2, {40, 60}},
        LayoutCase{
            "MdlsAfterTheDataUnused", 50, 0, {M(50), M(30), M(30)}, 1, {50}},
        LayoutCase{"ZeroLengthMdlsSkipped",
                   100,
                   0,
                   {M(0), M(30), M(0), M(0), M(70), M(0)},
                   2,
                   {30, 70}},
        LayoutCase{"ZeroLengthMdlsAroundTheOffset",
                   90,
                   15,
                   {M(0), M(10), M(0), M(95)},
                   1,
                   {90}},
        LayoutCase{"UnmappedMdlsAreMapped",
                   90,
                   4,
                   {M(24, MdlMapping::Unmapped), M(70, MdlMapping::Unmapped)},
                   2,
                   {20, 70}},
        LayoutCase{"MixedMappings",
                   120,
                   0,
                   {M(14, MdlMapping::NonPaged), M(46, MdlMapping::Unmapped),
                    M(0, MdlMapping::Unmapped), M(60, MdlMapping::Mapped)},
                   3,
                   {14, 46, 60}},
        LayoutCase{"ManySmallMdls",
                   64,
                   3,
                   {M(5), M(5), M(5), M(5), M(5), M(5), M(5), M(5), M(5), M(5),
                    M(5), M(5), M(5), M(5)},
                   14,
                   {}}),
    [](const ::testing::TestParamInfo<LayoutCase>& info) {
      return std::string(info.param.name);
    });

TEST_F(TxTest, RandomLayoutsAlwaysGatherToTheFrame) {
  tavhost::RandomLayoutOptions options;
  // An empty NET_BUFFER is kept out because each round expects exactly one write with a frame in
  // it.
  options.zeroLengthNbShare = 0;
  // The seed is fixed, so a round that fails does so again at the same number.
  tavhost::RandomLayout layout(20261218, options);
  for (int round = 0; round < 200; ++round) {
    size_t size = 1 + layout.rng()() % 1500;
    tavhost::Bytes frame = layout.RandomFrame(size);
    tavhost::NblSpec spec;
    spec.nbs.push_back(layout.Shape(frame));
    PNET_BUFFER_LIST nbl = host.Build(spec);
    Send(nbl);
    ASSERT_EQ(lower.writes.size(), 1u) << "round " << round;
    ASSERT_EQ(Gather(lower.writes[0]), frame) << "round " << round;
    lower.CompleteAllWrites();
    Pass();
    // Completed writes stay in this list, and the next round expects to find only its own.
    lower.writes.clear();
    ASSERT_EQ(Completions(nbl), 1);
    // The list may be freed only after its completion has been seen; until then it belongs to the
    // driver.
    host.Free(nbl);
    sendCompletions.clear();
  }
}

// A NET_BUFFER whose page count (NdisQueryNetBufferPhysicalCount starts at
// CurrentMdl) is below its fragment count still gets a record with room for
// every fragment, freed with the size it was made with.
TEST_F(TxTest, RecordTooSmallForTheFragmentsIsMadeAgainLarger) {
  PNET_BUFFER_LIST nbl = host.Build(
      tavhost::NblSpec{{tavhost::SplitNb(Frame(90), {30, 30, 30}, 0)}});
  PNET_BUFFER nb = nbl->FirstNetBuffer;
  // Moves CurrentMdl to the last of three MDLs while the data offset stays 0. The page count then
  // sees one page, although the data still runs through all three.
  nb->CurrentMdl = nb->MdlChain->Next->Next;
  nb->CurrentMdlOffset = 0;
  ASSERT_EQ(NdisQueryNetBufferPhysicalCount(nb), 1u);
  size_t blocks = tavmodel::LiveBlockCount(ndis.Handle());

  Send(nbl);

  ASSERT_EQ(lower.writes.size(), 1u);
  EXPECT_EQ(lower.writes[0]->nBuffer, 3u);
  EXPECT_EQ(Gather(lower.writes[0]), host.FramesOf(nbl)->at(0));
  // Just one block more than before: the record that proved too small was freed and not left
  // behind.
  EXPECT_EQ(tavmodel::LiveBlockCount(ndis.Handle()), blocks + 1);
  lower.CompleteAllWrites();
  Pass();
  EXPECT_EQ(Completions(nbl), 1);
  EXPECT_EQ(tavmodel::LiveBlockCount(ndis.Handle()), blocks);
}

// Pages that cannot be mapped fail the NBL: nothing of it is written and it
// goes back to NDIS at once, rather than blocking the queue behind it.
class MappingFailureTest : public TxTest {
 protected:
  // Builds one list with a NET_BUFFER per flag, each of 80 bytes in two MDLs. A true flag leaves
  // both MDLs without a system address, so the driver has to map them.
  PNET_BUFFER_LIST Unmappable(std::vector<bool> unmappedPerNb) {
    tavhost::NblSpec spec;
    for (bool unmapped : unmappedPerNb) {
      spec.nbs.push_back(tavhost::SplitNb(
          Frame(80), {30, 50}, 0,
          unmapped ? MdlMapping::Unmapped : MdlMapping::NonPaged));
    }
    return host.Build(spec);
  }
};

TEST_F(MappingFailureTest, UnmappableNblIsFailedAndTheNextOneSent) {
  SetDebugLevel(TAVO_DBG_ERROR);
  size_t pool = TxPoolCount();
  size_t blocks = tavmodel::LiveBlockCount(ndis.Handle());
  // Keeps both lists in the queue, so that they meet the mapping failure in a single pass further
  // down.
  adapter->bSSKeepWritesQueued = 1;
  // Only the third NET_BUFFER is bad. The first two could be written, so this shows that the list
  // is checked as a whole before any of it goes out.
  PNET_BUFFER_LIST bad = Unmappable({false, false, true});
  PNET_BUFFER_LIST good = Unmappable({false});
  Send(bad);
  Send(good);
  adapter->bSSKeepWritesQueued = 0;
  tavmodel::SetMapLockedPagesFails(true);

  TAVOMP_DoNextSend(adapter, FALSE);

  NDIS_STATUS status = 0;
  EXPECT_EQ(Completions(bad, &status), 1);
  EXPECT_EQ(status, NDIS_STATUS_FAILURE);
  EXPECT_EQ(adapter->pCurrentSendNbl, nullptr);
  EXPECT_EQ(LogCount("to system space."), 1u);

  // The same pass goes on with the next list: MDLs with a system address
  // need no mapping, so it is sent.
  ASSERT_EQ(lower.writes.size(), 1u);
  EXPECT_EQ(Gather(lower.writes[0]), host.FramesOf(good)->at(0));
  // Only the good list holds a DBUF; whatever was taken for the failed one is back in the pool.
  EXPECT_EQ(TxPoolCount(), pool - 1);
  EXPECT_EQ(adapter->buffersPending, 1u);
  EXPECT_EQ(adapter->SendNblsOutstanding, 1u);
  lower.CompleteAllWrites();
  Pass();
  // Back to the starting count, so the records made for the failed list were freed as well.
  EXPECT_EQ(tavmodel::LiveBlockCount(ndis.Handle()), blocks);
}

TEST_F(MappingFailureTest, MdlHoldingNoDataIsNeverMapped) {
  tavmodel::SetMapLockedPagesFails(true);
  NbSpec nb;
  nb.frame = Frame(60);
  nb.dataOffset = 16;
  // The offset of 16 uses up the whole first MDL. Mapping it would fail the list, so the send
  // succeeds only if that MDL is passed over without being mapped.
  nb.mdls = {M(16, MdlMapping::Unmapped), M(60)};
  tavhost::NblSpec spec;
  spec.nbs.push_back(nb);
  PNET_BUFFER_LIST nbl = host.Build(spec);
  Send(nbl);
  ASSERT_EQ(lower.writes.size(), 1u);
  EXPECT_EQ(Gather(lower.writes[0]), nb.frame);
}

}  // namespace
}  // namespace tavtest
