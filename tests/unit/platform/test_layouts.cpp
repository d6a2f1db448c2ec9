// Sizes and offsets of the platform records the driver shares with NDIS and
// the kernel (64-bit layouts).
#include <gtest/gtest.h>

#include <cstddef>

#include "platform/ndis.h"

namespace {

struct Layout {
  const char* name;
  size_t actual;
  size_t expected;
};

TEST(Layouts, RecordSizes) {
  const Layout layouts[] = {
      {"KSPIN_LOCK", sizeof(KSPIN_LOCK), 8},
      {"UNICODE_STRING", sizeof(UNICODE_STRING), 16},
      {"LARGE_INTEGER", sizeof(LARGE_INTEGER), 8},
      {"GUID", sizeof(GUID), 16},
      {"NDIS_OBJECT_HEADER", sizeof(NDIS_OBJECT_HEADER), 4},
      {"MDL", sizeof(MDL), 48},
      {"NET_BUFFER", sizeof(NET_BUFFER), 152},
      {"NET_BUFFER_LIST", sizeof(NET_BUFFER_LIST), 296},
      {"NET_BUFFER_LIST_POOL_PARAMETERS",
       sizeof(NET_BUFFER_LIST_POOL_PARAMETERS), 16},
      {"NDIS_CONFIGURATION_OBJECT", sizeof(NDIS_CONFIGURATION_OBJECT), 24},
      {"NDIS_CONFIGURATION_PARAMETER", sizeof(NDIS_CONFIGURATION_PARAMETER),
       24},
      {"NDIS_TIMER_CHARACTERISTICS", sizeof(NDIS_TIMER_CHARACTERISTICS), 24},
      {"NDIS_MINIPORT_DRIVER_CHARACTERISTICS",
       sizeof(NDIS_MINIPORT_DRIVER_CHARACTERISTICS), 152},
      {"NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES",
       sizeof(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES), 32},
      {"NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES",
       sizeof(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES), 224},
      {"NDIS_PM_CAPABILITIES", sizeof(NDIS_PM_CAPABILITIES), 52},
      {"NDIS_PNP_CAPABILITIES", sizeof(NDIS_PNP_CAPABILITIES), 16},
      {"NDIS_LINK_STATE", sizeof(NDIS_LINK_STATE), 40},
      {"NDIS_STATUS_INDICATION", sizeof(NDIS_STATUS_INDICATION), 112},
      {"NDIS_STATISTICS_INFO", sizeof(NDIS_STATISTICS_INFO), 152},
      {"NDIS_INTERRUPT_MODERATION_PARAMETERS",
       sizeof(NDIS_INTERRUPT_MODERATION_PARAMETERS), 12},
      {"NDIS_EVENT", sizeof(NDIS_EVENT), 24},
  };
  for (const Layout& l : layouts) {
    EXPECT_EQ(l.actual, l.expected) << l.name;
  }
}

TEST(Layouts, FieldOffsetsTheDriverRelies) {
  const Layout offsets[] = {
      {"MDL.MappedSystemVa", offsetof(MDL, MappedSystemVa), 24},
      {"MDL.ByteCount", offsetof(MDL, ByteCount), 40},
      {"NET_BUFFER.MiniportReserved", offsetof(NET_BUFFER, MiniportReserved),
       112},
      {"NET_BUFFER_LIST.MiniportReserved",
       offsetof(NET_BUFFER_LIST, MiniportReserved), 88},
      {"NET_BUFFER_LIST.Status", offsetof(NET_BUFFER_LIST, Status), 132},
      {"DRIVER_OBJECT.DriverName", offsetof(DRIVER_OBJECT, DriverName), 16},
      {"STATUS_INDICATION.StatusBuffer",
       offsetof(NDIS_STATUS_INDICATION, StatusBuffer), 48},
  };
  for (const Layout& l : offsets) {
    EXPECT_EQ(l.actual, l.expected) << l.name;
  }
}

}  // namespace
