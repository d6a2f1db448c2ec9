// The receiver and status listener fed with indications made the way a
// miniport makes them (through the model's NDIS calls).
#include <gtest/gtest.h>

#include <iterator>

#include "host/receiver.h"

namespace tavhost {
namespace {

// Plays the miniport's part on a bare adapter: it owns the list pool and makes the indications,
// while the receiver and status listener attached to the same adapter take them.
class ReceiverTest : public ::testing::Test {
 protected:
  ReceiverTest() {
    ndis.name = "rx";
    ndis.state = tavmodel::Adapter::State::Running;
    NET_BUFFER_LIST_POOL_PARAMETERS p{};
    p.Header = {NDIS_OBJECT_TYPE_DEFAULT,
                NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1,
                NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1};
    // Needed because Indicate allocates each list together with its net buffer in one call.
    p.fAllocateNetBuffer = TRUE;
    p.PoolTag = 0x74736554;  // "Test"
    pool = NdisAllocateNetBufferListPool(ndis.Handle(), &p);
  }
  // Runs before the members are destroyed, so the adapter still exists when its pool is freed.
  ~ReceiverTest() override { NdisFreeNetBufferListPool(pool); }

  // Indicates `frame` in one list from the adapter's pool, then frees it.
  void Indicate(Bytes frame, ULONG flags) {
    // The MDL describes this function's own copy of the frame, which is gone after the return; a
    // receiver that kept the pointer instead of copying would read freed memory.
    PMDL mdl = NdisAllocateMdl(ndis.Handle(), frame.data(),
                               static_cast<UINT>(frame.size()));
    PNET_BUFFER_LIST nbl =
        NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, mdl, 0, frame.size());
    NdisMIndicateReceiveNetBufferLists(ndis.Handle(), nbl, 0, 1, flags);
    NdisFreeNetBufferList(nbl);
    NdisFreeMdl(mdl);
  }

  tavmodel::Adapter ndis;
  NDIS_HANDLE pool = nullptr;
  Receiver receiver{ndis};
  StatusListener status{ndis};
};

TEST_F(ReceiverTest, CopiesEachFrameAndCallsBack) {
  std::vector<Bytes> seen;
  receiver.onFrame = [&](const Bytes& f) { seen.push_back(f); };
  Bytes a(60, 0x11), b(1514, 0x22);
  Indicate(a, NDIS_RECEIVE_FLAGS_RESOURCES);
  {
    // The DISPATCH_LEVEL flag is a promise about the caller's IRQL, so the IRQL is really raised
    // for this indication.
    tavmodel::ScopedIrql dpc(DISPATCH_LEVEL);
    Indicate(b,
             NDIS_RECEIVE_FLAGS_RESOURCES | NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);
  }
  EXPECT_EQ(seen, (std::vector<Bytes>{a, b}));
  auto frames = receiver.frames();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1].bytes, b);  // a copy: the miniport's memory is gone
  EXPECT_EQ(receiver.ByteCount(), 60u + 1514u);
  EXPECT_EQ(receiver.IndicationCount(), 2u);
}

// The receiver's copy buffers are reused from one indication to the next:
// each frame still comes out whole, shorter or longer than the one before.
TEST_F(ReceiverTest, ReusedCopiesHoldEachFrameWhole) {
  const size_t sizes[] = {1514, 60, 61, 1514, 14};
  std::vector<Bytes> sent;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    sent.emplace_back(sizes[i], static_cast<uint8_t>(0x30 + i));
    Indicate(sent.back(), NDIS_RECEIVE_FLAGS_RESOURCES);
  }
  auto frames = receiver.frames();
  ASSERT_EQ(frames.size(), sent.size());
  for (size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(frames[i].bytes, sent[i]);
}

// A hook set on the adapter takes the indications over from the receiver,
// which has them again once the hook is cleared.
TEST_F(ReceiverTest, AnAdapterHookTakesOverFromTheReceiver) {
  int hooked = 0;
  ndis.onReceive = [&](PNET_BUFFER_LIST, NDIS_PORT_NUMBER, ULONG, ULONG) {
    ++hooked;
  };
  Indicate(Bytes(60, 1), NDIS_RECEIVE_FLAGS_RESOURCES);
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(receiver.FrameCount(), 0u);
  ndis.onReceive = nullptr;
  Indicate(Bytes(60, 2), NDIS_RECEIVE_FLAGS_RESOURCES);
  EXPECT_EQ(hooked, 1);
  EXPECT_EQ(receiver.FrameCount(), 1u);
}

// Without the flag a receiver may keep the list until it returns it, but Indicate frees the list
// straight away.
TEST_F(ReceiverTest, IndicationWithoutTheResourcesFlagIsCaught) {
  tavmodel::ExpectBreach flags("recv.flags");
  Indicate(Bytes(60, 1), 0);
  EXPECT_EQ(flags.count(), 1);
}

NDIS_LINK_STATE Link(NDIS_MEDIA_CONNECT_STATE c, ULONG64 speed) {
  NDIS_LINK_STATE s{};
  s.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_LINK_STATE_REVISION_1,
              NDIS_SIZEOF_LINK_STATE_REVISION_1};
  s.MediaConnectState = c;
  s.XmitLinkSpeed = s.RcvLinkSpeed = speed;
  return s;
}

TEST_F(ReceiverTest, LinkHistoryKeepsStateSpeedsAndTime) {
  // Takes the size apart from the structure, so a test can claim a wrong one. The status buffer
  // points at the parameter and is valid only during the call.
  auto indicate = [&](NDIS_LINK_STATE s, ULONG size) {
    NDIS_STATUS_INDICATION i{};
    i.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION,
                NDIS_STATUS_INDICATION_REVISION_1,
                NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
    i.SourceHandle = ndis.Handle();
    i.StatusCode = NDIS_STATUS_LINK_STATE;
    i.StatusBuffer = &s;
    i.StatusBufferSize = size;
    NdisMIndicateStatusEx(ndis.Handle(), &i);
  };
  const uint64_t t0 = tavmodel::NowMs();
  indicate(Link(MediaConnectStateDisconnected, 0), sizeof(NDIS_LINK_STATE));
  tavmodel::AdvanceMs(40);
  indicate(Link(MediaConnectStateConnected, 100000000),
           sizeof(NDIS_LINK_STATE));
  auto links = status.links();
  ASSERT_EQ(links.size(), 2u);
  EXPECT_EQ(links[0].connect, MediaConnectStateDisconnected);
  EXPECT_EQ(links[0].atMs, t0);
  EXPECT_EQ(links[1].connect, MediaConnectStateConnected);
  EXPECT_EQ(links[1].xmitSpeed, 100000000u);
  EXPECT_EQ(links[1].atMs, t0 + 40);

  tavmodel::ExpectBreach bad("status.link_state");
  NDIS_LINK_STATE wrongRevision = Link(MediaConnectStateConnected, 1);
  wrongRevision.Header.Revision = 2;
  indicate(wrongRevision, sizeof(NDIS_LINK_STATE));
  indicate(Link(MediaConnectStateConnected, 1), 24);  // too short
  EXPECT_EQ(bad.count(), 2);
  // Two good states plus the one with the wrong revision, which is reported but still kept.
  EXPECT_EQ(status.links().size(), 3u);  // the short one is not kept
  // The full history has all four indications, the short one included.
  EXPECT_EQ(status.all().size(), 4u);
}

}  // namespace
}  // namespace tavhost
