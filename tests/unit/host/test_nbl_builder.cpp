#include <gtest/gtest.h>

#include <numeric>

#include "host/nbl_builder.h"

namespace tavhost {
namespace {

// Byte i is seed + 7 * i modulo 256, so seed 1 gives 1, 8, 15 and so on. Neighbouring bytes
// differ, so a piece that is lost, swapped or shifted shows up in a comparison.
Bytes Frame(size_t n, uint8_t seed = 1) {
  Bytes f(n);
  for (size_t i = 0; i < n; ++i) f[i] = static_cast<uint8_t>(seed + i * 7);
  return f;
}

// Zero-length MDLs are included, so an index here matches the index in the spec.
std::vector<const MDL*> Mdls(const NET_BUFFER* nb) {
  std::vector<const MDL*> out;
  for (const MDL* m = nb->MdlChain; m != nullptr; m = m->Next) {
    out.push_back(m);
  }
  return out;
}

// In offset_spans_two the offset of 20 uses up two MDLs of 8 bytes and 4 bytes of the third,
// giving index 2 and offset 4. An offset that ends on a boundary moves on to the next MDL at
// offset 0, unless no data follows: then it stays at the end of the MDL, as with 12 in a 12-byte
// MDL.
struct LayoutCase {
  const char* name;
  size_t frameSize;
  std::vector<MdlSpec> mdls;
  ULONG dataOffset;
  size_t currentMdl;  // index of the MDL holding the first data byte
  ULONG currentOffset;
};

class NblLayoutTest : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(NblLayoutTest, ReadsBackTheFrameAndPlacesCurrentMdl) {
  const LayoutCase& c = GetParam();
  NblBuilder b;
  NblSpec spec;
  spec.nbs.push_back({Frame(c.frameSize), c.dataOffset, c.mdls});
  PNET_BUFFER_LIST nbl = b.Build(spec);
  PNET_BUFFER nb = nbl->FirstNetBuffer;
  ASSERT_NE(nb, nullptr);
  EXPECT_EQ(nb->Next, nullptr);
  EXPECT_EQ(nb->DataLength, c.frameSize);
  EXPECT_EQ(nb->DataOffset, c.dataOffset);

  Bytes got;
  ASSERT_TRUE(ReadNetBuffer(nb, &got));
  EXPECT_EQ(got, Frame(c.frameSize));
  // The second reader must give the same frame, which ties the CurrentMdl fields to the offset
  // from the start of the chain.
  ASSERT_TRUE(ReadNetBufferFromCurrent(nb, &got));
  EXPECT_EQ(got, Frame(c.frameSize));

  auto mdls = Mdls(nb);
  ASSERT_EQ(mdls.size(), c.mdls.size());
  EXPECT_EQ(nb->CurrentMdl, mdls[c.currentMdl]);
  EXPECT_EQ(nb->CurrentMdlOffset, c.currentOffset);
  for (size_t i = 0; i < mdls.size(); ++i) {
    // ByteCount is the full size asked for, including room before the data and slack after it.
    EXPECT_EQ(mdls[i]->ByteCount, c.mdls[i].byteCount) << "MDL " << i;
  }
  // The bytes before the data are filler.
  if (c.dataOffset > 0) {
    const MDL* m0 = mdls[0];
    const uint8_t* p =
        static_cast<const uint8_t*>(m0->StartVa) + m0->ByteOffset;
    // The first MDL may be empty, and then it has no filler byte to read.
    if (m0->ByteCount > 0) {
      EXPECT_EQ(p[0], kHeadFill);
    }
  }
}

constexpr MdlMapping kNp = MdlMapping::NonPaged;
constexpr MdlMapping kUn = MdlMapping::Unmapped;
constexpr MdlMapping kMp = MdlMapping::Mapped;

INSTANTIATE_TEST_SUITE_P(
    Layouts, NblLayoutTest,
    ::testing::Values(
        LayoutCase{"one_mdl", 60, {{60, kNp}}, 0, 0, 0},
        LayoutCase{"offset_in_first", 60, {{70, kNp}}, 10, 0, 10},
        LayoutCase{
            "three_pieces", 100, {{14, kNp}, {20, kUn}, {66, kMp}}, 0, 0, 0},
        LayoutCase{"offset_spans_two",
                   50,
                   {{8, kNp}, {8, kUn}, {4 + 50, kNp}},
                   20,
                   2,
                   4},
        LayoutCase{
            "offset_ends_on_boundary", 40, {{16, kNp}, {40, kUn}}, 16, 1, 0},
        LayoutCase{"zero_length_mdls",
                   30,
                   {{0, kNp}, {10, kUn}, {0, kMp}, {20, kNp}, {0, kUn}},
                   0,
                   1,
                   0},
        LayoutCase{"tail_slack", 30, {{10, kNp}, {40, kNp}}, 5, 0, 5},
        LayoutCase{"zero_length_nb", 0, {{0, kNp}}, 0, 0, 0},
        LayoutCase{"zero_length_nb_after_offset", 0, {{12, kUn}}, 12, 0, 12}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NblBuilderTest, MdlMappingFlagsAndAddresses) {
  NblBuilder b;
  NblSpec spec;
  spec.nbs.push_back({Frame(30), 0, {{10, kNp}, {10, kMp}, {10, kUn}}});
  PNET_BUFFER nb = b.Build(spec)->FirstNetBuffer;
  auto m = Mdls(nb);
  ASSERT_EQ(m.size(), 3u);
  EXPECT_TRUE(m[0]->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL);
  EXPECT_NE(m[0]->MappedSystemVa, nullptr);
  EXPECT_TRUE(m[1]->MdlFlags & MDL_MAPPED_TO_SYSTEM_VA);
  EXPECT_NE(m[1]->MappedSystemVa, nullptr);
  // An unmapped MDL carries neither flag, so code that needs its bytes cannot take MappedSystemVa
  // as it stands.
  EXPECT_EQ(
      m[2]->MdlFlags & (MDL_MAPPED_TO_SYSTEM_VA | MDL_SOURCE_IS_NONPAGED_POOL),
      0);
  EXPECT_EQ(m[2]->MappedSystemVa, nullptr);
  for (const MDL* x : m) {
    // StartVa is the page-aligned base and ByteOffset the distance into that page, so the address
    // of the data is their sum.
    EXPECT_EQ(reinterpret_cast<uintptr_t>(x->StartVa) % PAGE_SIZE, 0u);
    EXPECT_LT(x->ByteOffset, static_cast<ULONG>(PAGE_SIZE));
    // The two sides are truth values: the addresses must agree when the MDL is mapped and must
    // differ when MappedSystemVa is null.
    EXPECT_EQ(MmGetMdlVirtualAddress(x) == x->MappedSystemVa,
              x->MappedSystemVa != nullptr);
  }
  // The unmapped MDL's bytes are where StartVa + ByteOffset say.
  const uint8_t* p = static_cast<const uint8_t*>(MmGetMdlVirtualAddress(m[2]));
  const Bytes whole = Frame(30);
  // The third MDL follows two of 10 bytes, so it holds frame bytes 20 to 29.
  EXPECT_EQ(Bytes(p, p + 10), Bytes(whole.begin() + 20, whole.end()));
}

TEST(NblBuilderTest, ChainsListsWithSeveralNetBuffersAndCancelIds) {
  NblBuilder b;
  NblSpec a = SimpleNbl({Frame(60, 1), Frame(61, 2), Frame(62, 3)});
  // The cancel id is an opaque value that is only compared here, so it need not point to anything.
  a.cancelId = reinterpret_cast<PVOID>(0x55);
  NblSpec c = SimpleNbl({Frame(64, 4)});
  PNET_BUFFER_LIST head = b.BuildChain({a, c});
  EXPECT_EQ(CountLists(head), 2u);
  // Only the list passed in is counted, not the ones chained after it: the result is 3 and not 4.
  // NblFrames below has the same scope.
  EXPECT_EQ(CountNetBuffers(head), 3u);
  EXPECT_EQ(NDIS_GET_NET_BUFFER_LIST_CANCEL_ID(head),
            reinterpret_cast<PVOID>(0x55));
  EXPECT_EQ(NDIS_GET_NET_BUFFER_LIST_CANCEL_ID(head->Next), nullptr);
  EXPECT_EQ(NblFrames(head),
            (std::vector<Bytes>{Frame(60, 1), Frame(61, 2), Frame(62, 3)}));
  EXPECT_EQ(*b.FramesOf(head->Next), std::vector<Bytes>{Frame(64, 4)});
  EXPECT_EQ(b.LiveLists(), 2u);
  // The pointer is kept because the test goes on to ask the builder about this list after freeing
  // it. The builder looks it up among its own lists, so the second Free returns false.
  PNET_BUFFER_LIST second = head->Next;
  EXPECT_TRUE(b.Free(second));
  EXPECT_FALSE(b.Free(second));
  EXPECT_FALSE(b.Owns(second));
  EXPECT_TRUE(b.Owns(head));
  // The second list is already freed, so it must be unlinked before FreeChain follows Next.
  head->Next = nullptr;
  b.FreeChain(head);
  EXPECT_EQ(b.LiveLists(), 0u);
}

TEST(NblBuilderTest, SplitNbAddsARemainderMdl) {
  // With a data offset of 4 the chain must hold 104 bytes. The given pieces cover 14 + 6 = 20,
  // which leaves 84 for the added MDL.
  NbSpec nb = SplitNb(Frame(100), {14, 6}, 4, kUn);
  ASSERT_EQ(nb.mdls.size(), 3u);
  EXPECT_EQ(nb.mdls[2].byteCount, 84u);
  for (const MdlSpec& m : nb.mdls) EXPECT_EQ(m.mapping, kUn);
  NblBuilder b;
  PNET_BUFFER_LIST nbl = b.Build({{nb}});
  EXPECT_EQ(NetBufferBytes(nbl->FirstNetBuffer), Frame(100));
}

TEST(NblBuilderTest, ReadReportsAChainShorterThanItsLength) {
  NblBuilder b;
  PNET_BUFFER_LIST nbl = b.Build(SimpleNbl({Frame(20)}));
  // The chain holds 20 bytes, so a length of 25 runs off its end. The reader returns false but
  // still hands over the 20 bytes it found.
  nbl->FirstNetBuffer->DataLength = 25;  // a broken NET_BUFFER
  Bytes got;
  EXPECT_FALSE(ReadNetBuffer(nbl->FirstNetBuffer, &got));
  EXPECT_EQ(got, Frame(20));
}

TEST(RandomLayoutTest, EveryLayoutReadsBackAndSeedsRepeat) {
  RandomLayoutOptions opt;
  opt.zeroLengthNbShare = 0.1;
  opt.cancelIdShare = 0.5;
  // Two generators with the same seed must give equal results as long as they get the same calls
  // in the same order, so each call to r1 in the loop is matched by one to r2.
  RandomLayout r1(42, opt), r2(42, opt);
  NblBuilder b;
  size_t unmapped = 0, zeroMdls = 0, multi = 0;
  for (int i = 0; i < 300; ++i) {
    // The sizes jump about within 1 to 1514: i = 0 gives 1, i = 1 gives 38, and i = 41 wraps round
    // to 4.
    size_t n = 1 + (i * 37) % 1514;
    Bytes f = r1.RandomFrame(n);
    EXPECT_EQ(f, r2.RandomFrame(n));
    NbSpec s1 = r1.Shape(f);
    NbSpec s2 = r2.Shape(f);
    ASSERT_EQ(s1.mdls.size(), s2.mdls.size());
    EXPECT_EQ(s1.dataOffset, s2.dataOffset);
    for (const MdlSpec& m : s1.mdls) {
      // Each comparison adds 0 or 1, so these sums count the MDLs of that shape over all 300
      // layouts.
      unmapped += m.mapping == kUn;
      zeroMdls += m.byteCount == 0;
    }
    multi += s1.mdls.size() > 1;
    PNET_BUFFER_LIST nbl = b.Build({{s1}});
    Bytes got;
    ASSERT_TRUE(ReadNetBuffer(nbl->FirstNetBuffer, &got));
    ASSERT_EQ(got, f);
    ASSERT_TRUE(ReadNetBufferFromCurrent(nbl->FirstNetBuffer, &got));
    ASSERT_EQ(got, f);
    b.Free(nbl);
  }
  // The generator actually produces the awkward shapes.
  EXPECT_GT(unmapped, 0u);
  EXPECT_GT(zeroMdls, 0u);
  EXPECT_GT(multi, 0u);

  std::vector<Bytes> frames;
  for (int i = 0; i < 40; ++i) frames.push_back(r1.RandomFrame(60 + i));
  // From here only r1 is used, since the check is that the frames survive grouping into lists and
  // not that two generators agree.
  std::vector<NblSpec> lists = r1.Lists(frames);
  PNET_BUFFER_LIST head = b.BuildChain(lists);
  std::vector<Bytes> back;
  for (PNET_BUFFER_LIST l = head; l; l = l->Next) {
    for (Bytes& f : NblFrames(l)) {
      // With zeroLengthNbShare above zero the lists may hold empty NET_BUFFERs that stand for none
      // of the input frames, so they are left out before comparing.
      if (!f.empty()) back.push_back(std::move(f));
    }
  }
  // The frames differ in length, from 60 to 99 bytes, so equality also shows that their order is
  // kept across lists.
  EXPECT_EQ(back, frames);
}

// Records handed out again carry nothing of their earlier use: every
// layout reads back as built, with its filler, its MDLs ending where their
// memory does, over many rounds of building and freeing.
TEST(NblBuilderTest, ReusedRecordsReadBackAsBuilt) {
  NblBuilder b;
  RandomLayoutOptions opt;
  opt.zeroLengthNbShare = 0.1;
  RandomLayout layout(7, opt);
  std::vector<PNET_BUFFER_LIST> out;
  for (int round = 0; round < 6; ++round) {
    for (int i = 0; i < 400; ++i) {
      std::vector<Bytes> frames;
      const size_t n = 1 + static_cast<size_t>(i % 3);
      for (size_t k = 0; k < n; ++k) {
        frames.push_back(layout.RandomFrame(14 + (i * 37 + round) % 1500));
      }
      NblSpec spec = layout.ListOf(frames);
      PNET_BUFFER_LIST nbl = b.Build(spec);
      const NET_BUFFER* nb = nbl->FirstNetBuffer;
      for (const NbSpec& want : spec.nbs) {
        ASSERT_NE(nb, nullptr);
        Bytes got;
        ASSERT_TRUE(ReadNetBuffer(nb, &got));
        EXPECT_EQ(got, want.frame);
        ASSERT_TRUE(ReadNetBufferFromCurrent(nb, &got));
        EXPECT_EQ(got, want.frame);
        // The whole chain: head filler, the frame, tail filler.
        Bytes all;
        size_t total = 0;
        auto mdls = Mdls(nb);
        ASSERT_EQ(mdls.size(), want.mdls.size());
        for (size_t m = 0; m < mdls.size(); ++m) {
          EXPECT_EQ(mdls[m]->ByteCount, want.mdls[m].byteCount);
          total += mdls[m]->ByteCount;
        }
        for (const MDL* m : mdls) {
          const uint8_t* p =
              static_cast<const uint8_t*>(m->StartVa) + m->ByteOffset;
          all.insert(all.end(), p, p + m->ByteCount);
        }
        ASSERT_EQ(all.size(), total);
        for (size_t k = 0; k < total; ++k) {
          const uint8_t expect = k < want.dataOffset ? kHeadFill
                                 : k < want.dataOffset + want.frame.size()
                                     ? want.frame[k - want.dataOffset]
                                     : kTailFill;
          ASSERT_EQ(all[k], expect) << "byte " << k;
        }
        nb = nb->Next;
      }
      EXPECT_EQ(nb, nullptr);
      out.push_back(nbl);
    }
    // Freed in an order of their own, so records come back mixed.
    for (size_t i = 0; i < out.size(); i += 2) b.Free(out[i]);
    for (size_t i = 1; i < out.size(); i += 2) b.Free(out[i]);
    out.clear();
    EXPECT_EQ(b.LiveLists(), 0u);
  }
}

}  // namespace
}  // namespace tavhost
