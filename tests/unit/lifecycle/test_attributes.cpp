// The attribute records on their own: refusals and the initial filter.
#include "tests/support/driver_fixture.h"
#include "tests/unit/lifecycle/road.h"

namespace tavlife {
namespace {

using AttributesTest = tavtest::DriverFixture;

// Calls the two attribute functions directly on the fixture's adapter, without an initialization
// around them. A null record or a null adapter must be refused before anything is registered with
// NDIS.
TEST_F(AttributesTest, RegistrationRefusesMissingRecords) {
  NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES attributes{};
  EXPECT_EQ(TAVOMP_SetAdapterRegistrationAttributes(nullptr, adapter,
                                                    NdisInterfaceInternal),
            NDIS_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(TAVOMP_SetAdapterRegistrationAttributes(&attributes, nullptr,
                                                    NdisInterfaceInternal),
            NDIS_STATUS_INVALID_PARAMETER);
  EXPECT_FALSE(ndis.haveRegistration);
}

TEST_F(AttributesTest, InitialPacketFilterIsEverythingSupported) {
  adapter->CurrentPacketFilter = 0;
  // Any value other than the 0 set above would do: the current filter must end up as a copy of
  // this one.
  adapter->SupportedPacketFilters = 0x2F;
  EXPECT_EQ(TAVOMP_SetInitialPacketFilter(adapter), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(adapter->CurrentPacketFilter, 0x2Fu);
}

}  // namespace
}  // namespace tavlife
