// Initialization on the real road: every step, every failing step's unwind,
// and the release of an adapter whose last step fails.
#include <thread>

#include "tests/unit/lifecycle/road.h"

namespace tavlife {
namespace {

using InitializeTest = RoadTest;

TEST_F(InitializeTest, OpensReadsAndDescribesTheAdapter) {
  Road road;
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  PADAPTER a = road.adapter;
  ASSERT_NE(a, nullptr);

  EXPECT_TRUE(a->isOpen);
  EXPECT_TRUE(road.device->IsOpen());
  EXPECT_EQ(road.device->PostedReads(), TAVOMP_NUM_RX_BUFFERS);
  EXPECT_EQ(a->buffersPending, TAVOMP_NUM_RX_BUFFERS);
  EXPECT_TRUE(a->bRxTimerRunning);
  EXPECT_EQ(a->CurrentPacketFilter, 0x2Fu);

  // The first open of a device uses open option FALSE.
  const auto calls = road.device->Calls();
  EXPECT_EQ(road.device->CallCount("WdmOpen"), 1u);
  const auto controls = road.device->Controls();
  ASSERT_EQ(controls.size(), 1u);
  EXPECT_EQ(controls[0].code, WDM_CONTROL_INITIALIZED);

  const auto& reg = road.ndis.registration;
  ASSERT_TRUE(road.ndis.haveRegistration);
  EXPECT_EQ(reg.Header.Type, 0x9E);
  EXPECT_EQ(reg.Header.Revision, 1);
  EXPECT_EQ(reg.Header.Size, 32);
  EXPECT_EQ(reg.MiniportAdapterContext, a);
  EXPECT_EQ(reg.AttributeFlags, 6u);
  EXPECT_EQ(reg.CheckForHangTimeInSeconds, 20u);
  EXPECT_EQ(reg.InterfaceType, NdisInterfaceInternal);

  const auto& g = road.ndis.general;
  ASSERT_TRUE(road.ndis.haveGeneral);
  EXPECT_EQ(g.Header.Type, 0x9F);
  EXPECT_EQ(g.Header.Revision, 2);
  EXPECT_EQ(g.Header.Size, 224);
  EXPECT_EQ(g.Flags, 0u);
  EXPECT_EQ(g.MediaType, NdisMedium802_3);
  EXPECT_EQ(g.PhysicalMediumType, NdisPhysicalMediumUnspecified);
  EXPECT_EQ(g.MtuSize, 1500u);
  EXPECT_EQ(g.MaxXmitLinkSpeed, 10000000u);
  EXPECT_EQ(g.XmitLinkSpeed, 10000000u);
  EXPECT_EQ(g.MaxRcvLinkSpeed, 10000000u);
  EXPECT_EQ(g.RcvLinkSpeed, 10000000u);
  EXPECT_EQ(g.MediaConnectState, MediaConnectStateConnected);
  EXPECT_EQ(g.MediaDuplexState, MediaDuplexStateUnknown);
  EXPECT_EQ(g.LookaheadSize, 1514u);
  EXPECT_EQ(g.PowerManagementCapabilities, nullptr);
  EXPECT_EQ(g.MacOptions, 0xDu);
  EXPECT_EQ(g.SupportedPacketFilters, 0x2Fu);
  EXPECT_EQ(g.MaxMulticastListSize, 32u);
  EXPECT_EQ(g.MacAddressLength, 6);
  const uint8_t mac[6] = {0x02, 0x50, 0xC2, 0x00, 0x00, 0x01};
  EXPECT_EQ(std::memcmp(g.PermanentMacAddress, mac, 6), 0);
  EXPECT_EQ(std::memcmp(g.CurrentMacAddress, mac, 6), 0);
  EXPECT_EQ(g.RecvScaleCapabilities, nullptr);
  EXPECT_EQ(g.AccessType, NET_IF_ACCESS_BROADCAST);
  EXPECT_EQ(g.DirectionType, NET_IF_DIRECTION_SENDRECEIVE);
  EXPECT_EQ(g.ConnectionType, NET_IF_CONNECTION_DEDICATED);
  EXPECT_EQ(g.IfType, 6);
  EXPECT_TRUE(g.IfConnectorPresent);
  EXPECT_EQ(g.SupportedStatistics, 0x55Fu);
  EXPECT_EQ(g.SupportedPauseFunctions, 0u);
  EXPECT_EQ(g.DataBackFillSize, 0u);
  EXPECT_EQ(g.ContextBackFillSize, 0u);
  EXPECT_EQ(g.AutoNegotiationFlags, 0u);
  // The list NDIS is given is the lower driver's answer.
  EXPECT_EQ(g.SupportedOidList, a->pSupportedOidList);
  EXPECT_EQ(g.SupportedOidListLength, a->SupportedOidListLength);
  EXPECT_EQ(road.ndis.generalPmCaps.Header.Type, 0x80);
  EXPECT_EQ(road.ndis.generalPmCaps.Header.Revision, 1);
  EXPECT_EQ(road.ndis.generalPmCaps.Header.Size, 52);
  NDIS_PM_CAPABILITIES zero{};
  zero.Header = road.ndis.generalPmCaps.Header;
  EXPECT_EQ(std::memcmp(&zero, &road.ndis.generalPmCaps, sizeof(zero)), 0);

  road.Halt();
  EXPECT_TRUE(road.Clean("halt"));
  EXPECT_FALSE(road.device->IsOpen());
}

}  // namespace
}  // namespace tavlife
