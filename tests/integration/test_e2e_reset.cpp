// A reset end to end: the device is closed and opened again, and the packet
// filter and multicast list set before are in force in it afterwards.
#include <algorithm>

#include "tests/integration/e2e_rig.h"

namespace tavhost {
namespace e2e {
namespace {

class ResetE2eTest : public E2eTest {
 protected:
  // Index of the last call named `name` in the device's call list, or -1.
  long LastCall(const std::string& name) {
    const std::vector<std::string> calls = edge().device().Calls();
    for (size_t i = calls.size(); i-- > 0;) {
      if (calls[i] == name) return static_cast<long>(i);
    }
    return -1;
  }
};

TEST_F(ResetE2eTest, AddressingSetBeforeTheResetIsInForceAfterIt) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const std::vector<Mac> groups = {kGroupA, kGroupB};
  ASSERT_EQ(edge().oids().SetMulticastList(groups), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(edge().oids().SetPacketFilter(NDIS_PACKET_TYPE_DIRECTED |
                                          NDIS_PACKET_TYPE_MULTICAST),
            NDIS_STATUS_SUCCESS);
  const uint16_t deviceFilter =
      velkcr::kFilterDirected | velkcr::kFilterMulticast;
  ASSERT_EQ(edge().device().DevicePacketFilter(), deviceFilter);

  NdisEdge::ResetOutcome out = edge().Reset();
  ASSERT_EQ(out.returned, NDIS_STATUS_PENDING);
  ASSERT_TRUE(out.completed);
  EXPECT_EQ(out.completion, NDIS_STATUS_SUCCESS);
  EXPECT_TRUE(out.addressingReset);
  edge().Run(10);

  // The device was opened again, and both settings reached it after that.
  const long open = LastCall("WdmOpen");
  ASSERT_GT(open, LastCall("WdmClose"));
  EXPECT_GT(LastCall("WdmSetPacketFilter"), open);
  EXPECT_GT(LastCall("WdmSetMulticastList"), open);
  EXPECT_EQ(edge().device().DevicePacketFilter(), deviceFilter);
  std::vector<std::array<uint8_t, 6>> list = edge().device().MulticastList();
  EXPECT_EQ(list, (std::vector<std::array<uint8_t, 6>>{kGroupA, kGroupB}));
  EXPECT_EQ(edge().oids().QueryUlong(OID_GEN_CURRENT_PACKET_FILTER),
            ULONG{NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST});

  // And the traffic that reaches the OS side follows them.
  std::vector<Bytes> expect;
  const std::pair<Mac, bool> arriving[] = {
      {ours(), true},         {kGroupB, true},    {kGroupC, false},
      {kBroadcastMac, false}, {kOtherMac, false}, {kGroupA, true}};
  uint8_t tag = 0;
  edge().receiver().Clear();
  for (const auto& [dst, delivered] : arriving) {
    Bytes f = TestFrame(dst, 90 + tag, tag);
    ++tag;
    edge().wire().SendToDevice(f);
    if (delivered) expect.push_back(f);
  }
  edge().Run(20);
  EXPECT_EQ(FramesOf(edge().receiver().frames()), expect);
}

TEST_F(ResetE2eTest, SecondResetKeepsTheLatestAddressing) {
  ASSERT_NO_FATAL_FAILURE(Start());
  ASSERT_EQ(edge().oids().SetMulticastList({kGroupA}), NDIS_STATUS_SUCCESS);
  ASSERT_EQ(edge().oids().SetPacketFilter(NDIS_PACKET_TYPE_PROMISCUOUS),
            NDIS_STATUS_SUCCESS);
  ASSERT_TRUE(edge().Reset().completed);
  ASSERT_EQ(edge().oids().SetMulticastList({kGroupC, kGroupB}),
            NDIS_STATUS_SUCCESS);
  ASSERT_EQ(edge().oids().SetPacketFilter(NDIS_PACKET_TYPE_ALL_MULTICAST |
                                          NDIS_PACKET_TYPE_BROADCAST),
            NDIS_STATUS_SUCCESS);
  NdisEdge::ResetOutcome out = edge().Reset();
  ASSERT_TRUE(out.completed);
  EXPECT_EQ(out.completion, NDIS_STATUS_SUCCESS);
  edge().Run(10);
  EXPECT_EQ(edge().ResetCompletions(), 1u);  // counted per reset
  EXPECT_EQ(edge().device().DevicePacketFilter(),
            velkcr::kFilterAllMulticast | velkcr::kFilterBroadcast);
  EXPECT_EQ(edge().device().MulticastList(),
            (std::vector<std::array<uint8_t, 6>>{kGroupC, kGroupB}));
}

}  // namespace
}  // namespace e2e
}  // namespace tavhost
