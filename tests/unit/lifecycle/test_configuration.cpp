// The registry keywords, their defaults and rules, as one table run on the
// real road: each case sets keywords (and device figures), initialises and
// checks what the adapter holds and what NDIS was told.
#include <functional>

#include "tests/support/driver_fixture.h"
#include "tests/unit/lifecycle/road.h"

namespace tavlife {
namespace {

// ExpectCurrentAddress compares PermanentAddress with these bytes in each case that uses it, also
// when the registry supplies another current address.
const uint8_t kDeviceMac[6] = {0x02, 0x50, 0xC2, 0x00, 0x00, 0x01};

// Arrange runs before Initialize, when only the keywords and the device's figures can be set;
// check runs after a successful Initialize and before the halt, while the adapter record can still
// be read.
struct ConfigCase {
  const char* name;
  std::function<void(Road&)> arrange;
  std::function<void(Road&)> check;
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the raw
// bytes of the struct.
void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

// A negative registry value leaves the keyword unset, which differs from 0, a value the driver is
// expected to obey. The cases expect the device's figure without bit 15 to be raised to at least
// 32, and the registry then only to lower it: 5 with 20 gives 32, then 20; 16 with 100 gives 32
// and stays there; 0x8000 | 48 alone gives 48.
void SetMulticast(Road& r, USHORT deviceFigure, int registry) {
  r.cfg.info.NumberMCFilters = deviceFigure;
  if (registry >= 0) {
    r.ndis.keywords.SetInteger("MaximumMulticastList",
                               static_cast<ULONG>(registry));
  }
}

// The limit must be the same in the adapter record and in the general attributes handed to NDIS,
// so both are compared.
void ExpectMulticast(Road& r, ULONG expected) {
  EXPECT_EQ(r.adapter->MaxMulticastList, expected);
  EXPECT_EQ(r.ndis.general.MaxMulticastListSize, expected);
}

// The address in use must agree in three places: the adapter record, the attributes given to NDIS
// and the device. The vector must hold at least 6 bytes, since memcmp reads that many from it.
void ExpectCurrentAddress(Road& r, const std::vector<uint8_t>& mac) {
  EXPECT_EQ(std::memcmp(r.adapter->CurrentAddress, mac.data(), 6), 0);
  EXPECT_EQ(std::memcmp(r.ndis.general.CurrentMacAddress, mac.data(), 6), 0);
  // The device is always given the address in use.
  auto device = r.device->CurrentAddress();
  EXPECT_EQ(std::memcmp(device.data(), mac.data(), 6), 0);
  // A registry address replaces only the current address; the permanent one stays the device's
  // own.
  EXPECT_EQ(std::memcmp(r.adapter->PermanentAddress, kDeviceMac, 6), 0);
}

const std::vector<uint8_t> kDeviceAddress(kDeviceMac, kDeviceMac + 6);

// Each row runs on a Road of its own, so the settings of one case don't reach the next and the
// rows may stand in any order.
const ConfigCase kCases[] = {
    {"NoKeywords", [](Road&) {},
     [](Road& r) {
       PADAPTER a = r.adapter;
       EXPECT_EQ(a->DebugLevel, 0u);
       EXPECT_EQ(a->EnableCR9002, 0u);
       EXPECT_EQ(a->NetCfgInstanceId.Buffer, nullptr);
       EXPECT_EQ(a->ConnectionSpeed, 10000000u);
       EXPECT_TRUE(a->EnableConnectNotifications);
       EXPECT_EQ(a->ConnectFilter, 0u);
       // 1 is MediaConnectStateConnected: without the InitiallyConnected keyword the link starts
       // connected.
       EXPECT_EQ(a->MediaConnectState, 1u);
       EXPECT_FALSE(a->ForceDefaultIndication);
       EXPECT_EQ(a->NumTxTransportBuffers, 64u);
       EXPECT_FALSE(a->EnableDriverRARPServer);
       EXPECT_EQ(a->DriverRARPIpAddress, 0u);
       ExpectMulticast(r, 32);
       ExpectCurrentAddress(r, kDeviceAddress);
       // This line and the NetCfgInstanceId line below are expected even at DebugLevel 0, unlike
       // the ConnectionSpeed line checked last.
       EXPECT_EQ(LogCount("TAVONDIS:  TAVOMP_InitializeEx:  "
                          "Adapter->DebugLevel set to 0x0"),
                 1u);
       EXPECT_EQ(LogCount("TAVONDIS:  TAVOMP_InitializeEx:  "
                          "Adapter->NetCfgInstanceId set to "),
                 1u);
       // Information lines follow DebugLevel, which is 0.
       EXPECT_EQ(LogCount("Adapter->ConnectionSpeed set to"), 0u);
     }},
    {"EveryIntegerTakenAsIs",
     [](Road& r) {
       auto& k = r.ndis.keywords;
       // Level 0x8 turns on the information lines, without which the ConnectionSpeed line counted
       // in the check would not be printed.
       k.SetInteger("TAVOUSB_DebugLevel", 0x8);
       k.SetInteger("EnableCR9002", 3);
       k.SetString("NetCfgInstanceId", u"{ABCD}");
       k.SetInteger("ConnectionSpeed", 480000000);
       k.SetInteger("EnableConnectNotifications", 0);
       k.SetInteger("ConnectFilter", 1500);
       k.SetInteger("ForceDefaultIndication", 7);
     },
     [](Road& r) {
       PADAPTER a = r.adapter;
       EXPECT_EQ(a->DebugLevel, 0x8u);
       // The 3 is kept as a number, whereas ForceDefaultIndication below is set to 7 and must be
       // stored as 1.
       EXPECT_EQ(a->EnableCR9002, 3u);
       EXPECT_EQ(a->ConnectionSpeed, 480000000u);
       EXPECT_EQ(r.ndis.general.XmitLinkSpeed, 480000000u);
       EXPECT_FALSE(a->EnableConnectNotifications);
       EXPECT_EQ(a->ConnectFilter, 1500u);
       EXPECT_EQ(a->ForceDefaultIndication, 1);
       ASSERT_NE(a->NetCfgInstanceId.Buffer, nullptr);
       // Length counts bytes without the terminator: 6 characters of 2 bytes each.
       EXPECT_EQ(a->NetCfgInstanceId.Length, 12);
       EXPECT_EQ(std::u16string(a->NetCfgInstanceId.Buffer, 6), u"{ABCD}");
       EXPECT_EQ(LogCount("Adapter->NetCfgInstanceId set to {ABCD}"), 1u);
       EXPECT_EQ(LogCount(" TAVOMP_InitializeEx:  Adapter->ConnectionSpeed "
                          "set to 480000000"),
                 1u);
     }},
    // The registry's string may fill its buffer: the copy gets room for a
    // terminator, so it prints as text.
    {"NetCfgInstanceIdUnterminated",
     [](Road& r) {
       r.ndis.keywords.SetString("NetCfgInstanceId", u"{ABCD}", true);
       r.ndis.keywords.SetInteger("TAVOUSB_DebugLevel", 0x8);
     },
     [](Road& r) {
       const NDIS_STRING& id = r.adapter->NetCfgInstanceId;
       ASSERT_NE(id.Buffer, nullptr);
       EXPECT_EQ(id.Length, 12);
       // 12 bytes of text and 2 for the terminator.
       EXPECT_EQ(id.MaximumLength, 14);
       // This constructor reads up to the terminator, so it would run past the text if the copy
       // had none.
       EXPECT_EQ(std::u16string(id.Buffer), u"{ABCD}");
       EXPECT_EQ(LogCount("Adapter->NetCfgInstanceId set to {ABCD}"), 1u);
     }},
    // One that fills an NDIS_STRING leaves no room for the terminator in a
    // 16-bit MaximumLength: it is not kept, and the initialization goes on.
    {"NetCfgInstanceIdFillingAnNdisString",
     [](Road& r) {
       // 32767 characters take 65534 bytes (0xfffe); with 2 more for a terminator that is 65536,
       // one more than a 16-bit MaximumLength can hold.
       r.ndis.keywords.SetString("NetCfgInstanceId",
                                 std::u16string(32767, u'7'));
     },
     [](Road& r) {
       EXPECT_EQ(r.adapter->NetCfgInstanceId.Buffer, nullptr);
       EXPECT_EQ(LogCount(" TAVOMP_InitializeEx:  NetCfgInstanceId of 0xfffe "
                          "bytes is too long, not kept"),
                 1u);
     }},
    {"NumTxTransportBuffersZeroKeepsDefault",
     [](Road& r) { r.ndis.keywords.SetInteger("NumTxTransportBuffers", 0); },
     [](Road& r) { EXPECT_EQ(r.adapter->NumTxTransportBuffers, 64u); }},
    {"NumTxTransportBuffers500",
     [](Road& r) { r.ndis.keywords.SetInteger("NumTxTransportBuffers", 500); },
     [](Road& r) {
       EXPECT_EQ(r.adapter->NumTxTransportBuffers, 500u);
       size_t n = 0;
       // The free list is circular through Flink, so the walk ends when the next entry is the head
       // again; an empty list gives 0. Nothing has been sent yet, so all 500 buffers must be on
       // it.
       for (PDBUF d = r.adapter->TxFreeList; d != nullptr;) {
         ++n;
         d = d->Flink == r.adapter->TxFreeList ? nullptr : d->Flink;
       }
       EXPECT_EQ(n, 500u);
     }},
    {"Multicast8LowersDevice16", [](Road& r) { SetMulticast(r, 16, 8); },
     [](Road& r) { ExpectMulticast(r, 8); }},
    {"Multicast100NeverRaisesDevice16",
     [](Road& r) { SetMulticast(r, 16, 100); },
     [](Road& r) { ExpectMulticast(r, 32); }},
    {"Multicast100WithDevice64", [](Road& r) { SetMulticast(r, 64, 100); },
     [](Road& r) { ExpectMulticast(r, 64); }},
    {"Multicast0", [](Road& r) { SetMulticast(r, 16, 0); },
     [](Road& r) { ExpectMulticast(r, 0); }},
    {"Device5RaisedTo32ThenRegistry20", [](Road& r) { SetMulticast(r, 5, 20); },
     [](Road& r) { ExpectMulticast(r, 20); }},
    {"Device5AloneGives32", [](Road& r) { SetMulticast(r, 5, -1); },
     [](Road& r) { ExpectMulticast(r, 32); }},
    {"DeviceFlagBit15Ignored",
     [](Road& r) { SetMulticast(r, 0x8000 | 48, -1); },
     [](Road& r) { ExpectMulticast(r, 48); }},
    {"DeviceFlagBit15WithRegistry8",
     [](Road& r) { SetMulticast(r, 0x8000 | 16, 8); },
     [](Road& r) { ExpectMulticast(r, 8); }},
    {"InitiallyDisconnected",
     [](Road& r) { r.ndis.keywords.SetInteger("InitiallyConnected", 0); },
     [](Road& r) {
       // 2 is MediaConnectStateDisconnected. NotifiedLinkState must start at the same value as the
       // state reported to NDIS in the attributes.
       EXPECT_EQ(r.adapter->MediaConnectState, 2u);
       EXPECT_EQ(r.adapter->NotifiedLinkState, 2u);
       EXPECT_EQ(r.ndis.general.MediaConnectState,
                 MediaConnectStateDisconnected);
     }},
    {"InitiallyConnectedNonZero",
     [](Road& r) { r.ndis.keywords.SetInteger("InitiallyConnected", 5); },
     [](Road& r) { EXPECT_EQ(r.adapter->MediaConnectState, 1u); }},
    {"RarpAddressIgnoredWhileServerOff",
     [](Road& r) {
       // With the information lines on, the missing address line in the check shows that the
       // address was not taken, not just that printing was off; the EnableDriverRARPServer line
       // proves that they were on.
       r.ndis.keywords.SetInteger("TAVOUSB_DebugLevel", 0x8);
       r.ndis.keywords.SetHex("DriverRARPIpAddress", 0xC0A80001);
     },
     [](Road& r) {
       EXPECT_FALSE(r.adapter->EnableDriverRARPServer);
       EXPECT_EQ(r.adapter->DriverRARPIpAddress, 0u);
       EXPECT_EQ(LogCount("DriverRARPIpAddress set to"), 0u);
       EXPECT_EQ(LogCount("Adapter->EnableDriverRARPServer set to 0"), 1u);
     }},
    {"RarpAddressReadWithServerOn",
     [](Road& r) {
       r.ndis.keywords.SetInteger("TAVOUSB_DebugLevel", 0x8);
       // A value other than 1 shows that the server is turned on by any non-zero number, not by 1
       // alone.
       r.ndis.keywords.SetInteger("EnableDriverRARPServer", 2);
       r.ndis.keywords.SetHex("DriverRARPIpAddress", 0xC0A80001);
     },
     [](Road& r) {
       EXPECT_TRUE(r.adapter->EnableDriverRARPServer);
       EXPECT_EQ(r.adapter->DriverRARPIpAddress, 0xC0A80001u);
       // The highest byte is printed first: 0xC0 is 192, 0xA8 is 168, then 0 and 1.
       EXPECT_EQ(LogCount(" TAVOMP_InitializeEx:  "
                          "Adapter->DriverRARPIpAddress set to 192.168.0.1"),
                 1u);
     }},
    {"NetworkAddress5BytesIgnored",
     [](Road& r) {
       // One byte short of an Ethernet address: the value is ignored as a whole, and the
       // initialization still succeeds with the device's address.
       r.ndis.keywords.SetNetworkAddress({0x02, 0xAA, 0xBB, 0xCC, 0xDD});
     },
     [](Road& r) { ExpectCurrentAddress(r, kDeviceAddress); }},
    {"NetworkAddress6BytesUsed",
     [](Road& r) {
       r.ndis.keywords.SetNetworkAddress({0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE});
     },
     [](Road& r) {
       ExpectCurrentAddress(r, {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE});
     }},
    {"NetworkAddress7BytesIgnored",
     [](Road& r) {
       // One byte too many: the first six must not be used as if the value had been cut to size.
       r.ndis.keywords.SetNetworkAddress(
           {0x02, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
     },
     [](Road& r) { ExpectCurrentAddress(r, kDeviceAddress); }},
    // The copy's size, text and terminator, must be counted in 16 bits.
    {"NetCfgInstanceIdOfTheLongestCountableLength",
     [](Road& r) {
       // 32766 characters take 65532 bytes, and the terminator brings that to 65534, which still
       // fits in 16 bits. One character more would need 65536.
       r.ndis.keywords.SetString("NetCfgInstanceId",
                                 std::u16string(32766, u'A'));
     },
     [](Road& r) {
       const UNICODE_STRING& id = r.adapter->NetCfgInstanceId;
       ASSERT_NE(id.Buffer, nullptr);
       EXPECT_EQ(id.Length, 65532u);
       EXPECT_EQ(id.MaximumLength, 65534u);
       // Index 32765 holds the last character and 32766 the terminator, so both ends of the size
       // calculation are checked: nothing cut off, and the terminator inside the buffer.
       EXPECT_EQ(id.Buffer[32765], u'A');
       EXPECT_EQ(id.Buffer[32766], u'\0');
     }},
    {"NetCfgInstanceIdTooLongToCountIsNotKept",
     [](Road& r) {
       r.ndis.keywords.SetString("NetCfgInstanceId",
                                 std::u16string(32767, u'A'));
     },
     [](Road& r) {
       EXPECT_EQ(r.adapter->NetCfgInstanceId.Buffer, nullptr);
       // The size must be 0 along with the null Buffer, so that the string reads as empty and not
       // as a buffer of some length.
       EXPECT_EQ(r.adapter->NetCfgInstanceId.MaximumLength, 0u);
       EXPECT_EQ(LogCount(" TAVOMP_InitializeEx:  NetCfgInstanceId of 0xfffe "
                          "bytes is too long, not kept"),
                 1u);
     }},
};

class ConfigurationTest : public RoadTest,
                          public ::testing::WithParamInterface<ConfigCase> {};

// The keywords are read during Initialize, so arrange has to come first. A failed Initialize stops
// the test there, because check reads through road.adapter. The halt is part of each case, so
// settings that upset the teardown fail it too.
TEST_P(ConfigurationTest, ReadsTheKeyword) {
  Road road;
  GetParam().arrange(road);
  ASSERT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  GetParam().check(road);
  EXPECT_TRUE(road.HaltClean());
}

INSTANTIATE_TEST_SUITE_P(Keywords, ConfigurationTest,
                         ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ConfigCase>& i) {
                           // GoogleTest uses the name as part of the test's name, so each row
                           // needs its own, made of letters, digits or underscores.
                           return std::string(i.param.name);
                         });

// The forced indication is held back by the reading and written only by a
// successful initialization; the reading itself never stores it.
class ReadConfigurationTest : public tavtest::DriverFixture {};

// Calls the reading directly, without the rest of the initialization, so the value can be seen in
// the result while the adapter's field is still 0. The handle count of 0 shows that the
// configuration was closed again.
TEST_F(ReadConfigurationTest, HoldsForceDefaultIndicationBack) {
  ndis.keywords.SetInteger("ForceDefaultIndication", 1);
  TAVOMP_CONFIG_RESULT result;
  ASSERT_EQ(TAVOMP_ReadConfiguration(adapter, &result), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(result.ForceDefaultIndication, 1);
  EXPECT_EQ(adapter->ForceDefaultIndication, 0);
  EXPECT_EQ(ndis.configHandlesOpen.load(), 0);
}

}  // namespace
}  // namespace tavlife
