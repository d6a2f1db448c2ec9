// NdisMSetMiniportAttributes: header, order, state and content checks.
#include <gtest/gtest.h>

#include "model_helpers.h"

namespace {

using tavmodel::ExpectBreach;

// A well-formed pair of registration and general attributes.
struct AttrSet {
  // Every structure carries its own header with type, revision and size, including the power
  // management block that the general attributes only point to. Tests start from this valid set
  // and spoil one thing.
  AttrSet() {
    reg.RegistrationAttributes.Header = {
        NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
        NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1,
        NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1};
    reg.RegistrationAttributes.MiniportAdapterContext = &context;
    reg.RegistrationAttributes.CheckForHangTimeInSeconds = 20;
    auto& g = gen.GeneralAttributes;
    g.Header = {NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES,
                NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2,
                NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2};
    g.MtuSize = 1500;
    g.MacAddressLength = 6;
    g.SupportedOidList = oids;
    // The length is in bytes, not entries: three OIDs of 4 bytes give 12.
    g.SupportedOidListLength = sizeof(oids);
    pm.Header = {NDIS_OBJECT_TYPE_DEFAULT, NDIS_PM_CAPABILITIES_REVISION_1,
                 NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_1};
    pm.MinMagicPacketWakeUp = NdisDeviceStateD3;
    g.PowerManagementCapabilitiesEx = &pm;
  }
  // The attributes hold pointers to this object's own context, OID array and power block, so a
  // copy would still point into the source.
  AttrSet(const AttrSet&) = delete;

  int context = 0;
  NDIS_OID oids[3] = {OID_GEN_SUPPORTED_LIST, OID_GEN_LINK_SPEED,
                      OID_802_3_CURRENT_ADDRESS};
  NDIS_PM_CAPABILITIES pm{};
  NDIS_MINIPORT_ADAPTER_ATTRIBUTES reg{};
  NDIS_MINIPORT_ADAPTER_ATTRIBUTES gen{};
};

class Attributes : public tavplat::AdapterTest {
 protected:
  // Runs after the base constructor, which set Running, and replaces it with the state in which
  // attributes are accepted.
  Attributes() { adapter.state = tavmodel::Adapter::State::Initializing; }
  NDIS_STATUS Set(NDIS_MINIPORT_ADAPTER_ATTRIBUTES& a) {
    return NdisMSetMiniportAttributes(H(), &a);
  }
  // Must stay ahead of the references and the pointer below, which are bound to its members in
  // declaration order.
  AttrSet s;
  NDIS_MINIPORT_ADAPTER_ATTRIBUTES& reg = s.reg;
  NDIS_MINIPORT_ADAPTER_ATTRIBUTES& gen = s.gen;
  NDIS_OID* oids = s.oids;
};

TEST_F(Attributes, RegistrationThenGeneralAreCopied) {
  ASSERT_EQ(Set(reg), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(adapter.miniportContext, &s.context);
  EXPECT_TRUE(adapter.haveRegistration);
  ASSERT_EQ(Set(gen), NDIS_STATUS_SUCCESS);
  oids[1] = 0;  // the copy must not follow the driver's array
  // The 12 bytes of the list must arrive as three entries, and entry 1 must still hold the value
  // from before the array was changed.
  ASSERT_EQ(adapter.generalOidList.size(), 3u);
  EXPECT_EQ(adapter.generalOidList[1], static_cast<ULONG>(OID_GEN_LINK_SPEED));
  EXPECT_EQ(adapter.generalPmCaps.MinMagicPacketWakeUp, NdisDeviceStateD3);
  EXPECT_EQ(adapter.general.MtuSize, 1500u);
  EXPECT_TRUE(adapter.haveGeneral);
}

// The state and the attributes themselves are valid, so the missing registration is the only
// fault.
TEST_F(Attributes, GeneralBeforeRegistrationIsABreach) {
  ExpectBreach expect("attributes.order");
  EXPECT_NE(Set(gen), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(expect.count(), 1);
  EXPECT_FALSE(adapter.haveGeneral);
}

TEST_F(Attributes, WrongHeadersAreCaught) {
  struct Case {
    const char* name;
    void (*tweak)(AttrSet*);
  };
  const Case cases[] = {
      {"registration size", [](AttrSet* t) { t->reg.Header.Size = 24; }},
      {"general size", [](AttrSet* t) { t->gen.Header.Size = 200; }},
      {"general revision", [](AttrSet* t) { t->gen.Header.Revision = 1; }},
      {"PM caps size", [](AttrSet* t) { t->pm.Header.Size = 48; }},
      {"unknown type", [](AttrSet* t) { t->gen.Header.Type = 0xA0; }},
  };
  for (const Case& c : cases) {
    // A new adapter and a new set for each case keep one spoiled header, or an earlier success,
    // from affecting the next.
    tavmodel::Adapter fresh;
    fresh.state = tavmodel::Adapter::State::Initializing;
    AttrSet set;
    c.tweak(&set);
    ExpectBreach expect("attributes.header");
    NDIS_STATUS r = NdisMSetMiniportAttributes(fresh.Handle(), &set.reg);
    // The general attributes go in only after a successful registration. Without it they would
    // breach the order rule, not the header rule under test.
    NDIS_STATUS g = r == NDIS_STATUS_SUCCESS
                        ? NdisMSetMiniportAttributes(fresh.Handle(), &set.gen)
                        : r;
    EXPECT_EQ(expect.count(), 1) << c.name;
    EXPECT_TRUE(r != NDIS_STATUS_SUCCESS || g != NDIS_STATUS_SUCCESS) << c.name;
    // Registration alone may have succeeded, as it does when only the general part is spoiled, but
    // the pair must not be complete.
    EXPECT_FALSE(fresh.haveRegistration && fresh.haveGeneral) << c.name;
  }
}

TEST_F(Attributes, GeneralContentChecks) {
  struct Case {
    const char* name;
    void (*tweak)(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES*);
  };
  const Case cases[] = {
      {"MAC length",
       [](NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES* g) {
         // One more than the 32 bytes NDIS allows for a physical address.
         g->MacAddressLength = 33;
       }},
      {"NULL OID list",
       [](NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES* g) {
         // The length stays at 12, so the list claims entries but has no address.
         g->SupportedOidList = nullptr;
       }},
      {"ragged OID list",
       [](NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES* g) {
         // Not a multiple of 4: two whole OIDs and half of a third.
         g->SupportedOidListLength = 10;
       }},
  };
  ASSERT_EQ(Set(reg), NDIS_STATUS_SUCCESS);
  for (const Case& c : cases) {
    // A copy for each case leaves the valid original for the last check, which shows that the
    // rejected attempts do not block a later good one.
    NDIS_MINIPORT_ADAPTER_ATTRIBUTES bad = gen;
    c.tweak(&bad.GeneralAttributes);
    ExpectBreach expect("attributes.general");
    EXPECT_NE(Set(bad), NDIS_STATUS_SUCCESS) << c.name;
    EXPECT_EQ(expect.count(), 1) << c.name;
  }
  EXPECT_FALSE(adapter.haveGeneral);
  gen.GeneralAttributes.PowerManagementCapabilitiesEx = nullptr;  // optional
  EXPECT_EQ(Set(gen), NDIS_STATUS_SUCCESS);
}

// The same registration succeeds in Initializing, so the state alone causes the refusal.
TEST_F(Attributes, OnlyDuringInitialization) {
  adapter.state = tavmodel::Adapter::State::Running;
  ExpectBreach expect("attributes.not_initializing");
  EXPECT_NE(Set(reg), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(expect.count(), 1);
}

// The switch matches on the header type, so registration still passes and only the general
// attributes return the chosen status. A forced failure must also leave nothing marked as set.
TEST_F(Attributes, FaultSwitchFailsOneType) {
  adapter.failAttributesType =
      NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES;
  adapter.failAttributesStatus = NDIS_STATUS_RESOURCES;
  EXPECT_EQ(Set(reg), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(Set(gen), NDIS_STATUS_RESOURCES);
  EXPECT_FALSE(adapter.haveGeneral);
}

}  // namespace
