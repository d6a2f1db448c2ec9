// Driver registration, load and unload as the system performs them.
#include <gtest/gtest.h>

#include "model_helpers.h"

namespace {

using tavmodel::ExpectBreach;

// A minimal miniport whose entry and unload behave as each test asks.
struct FakeMiniport {
  // NdisMRegisterMiniportDriver fills this in through Entry, and Unload later passes the same
  // value back to deregister.
  NDIS_HANDLE handle = nullptr;
  // Read when Unload runs, not at load, so a test can load normally and clear it afterwards.
  bool deregisterAtUnload = true;
  // Entry overwrites this with the result of registering, so a value still pending means Entry
  // never got that far.
  NDIS_STATUS registerStatus = NDIS_STATUS_PENDING;
  // Runs on otherwise valid characteristics just before they are registered; null leaves them
  // valid.
  void (*tweak)(NDIS_MINIPORT_DRIVER_CHARACTERISTICS*) = nullptr;
  std::u16string seenName;
  // Starts at a value that differs from PASSIVE_LEVEL, so a test that finds PASSIVE_LEVEL knows
  // Entry stored it.
  KIRQL entryIrql = 0xFF;
  // Only its address matters: it is registered as the driver context and compared afterwards.
  int context = 0;
};
// Entry and Unload are plain function pointers with no argument for test data, so they share their
// settings and results with the tests through this global.
FakeMiniport g_fake;

// This and the stubs down to CancelOid give the handler table non-null entries; their bodies do no
// work because the tests here only load and unload.
NDIS_STATUS Init(NDIS_HANDLE, NDIS_HANDLE, PNDIS_MINIPORT_INIT_PARAMETERS) {
  return NDIS_STATUS_SUCCESS;
}
VOID Halt(NDIS_HANDLE, NDIS_HALT_ACTION) {}
NDIS_STATUS Pause(NDIS_HANDLE, PNDIS_MINIPORT_PAUSE_PARAMETERS) {
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS Restart(NDIS_HANDLE, PNDIS_MINIPORT_RESTART_PARAMETERS) {
  return NDIS_STATUS_SUCCESS;
}
NDIS_STATUS Oid(NDIS_HANDLE, PNDIS_OID_REQUEST) { return NDIS_STATUS_SUCCESS; }
VOID Send(NDIS_HANDLE, PNET_BUFFER_LIST, NDIS_PORT_NUMBER, ULONG) {}
VOID Return(NDIS_HANDLE, PNET_BUFFER_LIST, ULONG) {}
VOID CancelSend(NDIS_HANDLE, PVOID) {}
VOID Pnp(NDIS_HANDLE, PNET_DEVICE_PNP_EVENT) {}
VOID Shutdown(NDIS_HANDLE, NDIS_SHUTDOWN_ACTION) {}
VOID CancelOid(NDIS_HANDLE, PVOID) {}

VOID Unload(PDRIVER_OBJECT) {
  if (g_fake.deregisterAtUnload) NdisMDeregisterMiniportDriver(g_fake.handle);
}

// The baseline that registers successfully. A refusal after a tweak can therefore be put down to
// the one field that the tweak changed.
NDIS_MINIPORT_DRIVER_CHARACTERISTICS GoodChars() {
  NDIS_MINIPORT_DRIVER_CHARACTERISTICS c{};
  c.Header.Type = NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS;
  c.Header.Revision = NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
  c.Header.Size = NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2;
  c.MajorNdisVersion = 6;
  c.MinorNdisVersion = 20;
  c.MajorDriverVersion = 5;
  c.MinorDriverVersion = 22;
  c.Flags = NDIS_WDM_DRIVER;
  c.InitializeHandlerEx = Init;
  c.HaltHandlerEx = Halt;
  c.UnloadHandler = Unload;
  c.PauseHandler = Pause;
  c.RestartHandler = Restart;
  c.OidRequestHandler = Oid;
  c.SendNetBufferListsHandler = Send;
  c.ReturnNetBufferListsHandler = Return;
  c.CancelSendHandler = CancelSend;
  c.DevicePnPEventNotifyHandler = Pnp;
  c.ShutdownHandlerEx = Shutdown;
  c.CancelOidRequestHandler = CancelOid;
  return c;
}

NTSTATUS Entry(PDRIVER_OBJECT obj, PUNICODE_STRING path) {
  g_fake.entryIrql = KeGetCurrentIrql();
  g_fake.seenName.assign(obj->DriverName.Buffer, obj->DriverName.Length / 2);
  NDIS_MINIPORT_DRIVER_CHARACTERISTICS c = GoodChars();
  if (g_fake.tweak) g_fake.tweak(&c);
  g_fake.registerStatus = NdisMRegisterMiniportDriver(
      obj, path, &g_fake.context, &c, &g_fake.handle);
  // Every registration failure becomes the same entry status, so tests read the precise cause from
  // registerStatus and not from what LoadDriver returns.
  return g_fake.registerStatus == NDIS_STATUS_SUCCESS ? STATUS_SUCCESS
                                                      : NDIS_STATUS_FAILURE;
}

class Registration : public ::testing::Test {
 protected:
  // Clears the handle, tweak and flags left by the previous test, since the global outlives each
  // fixture.
  void SetUp() override { g_fake = FakeMiniport{}; }
};

TEST_F(Registration, LoadRegistersAndUnloadDeregisters) {
  ASSERT_EQ(tavmodel::LoadDriver(Entry, u"\\Driver\\usbnet"), STATUS_SUCCESS);
  EXPECT_EQ(g_fake.entryIrql, PASSIVE_LEVEL);
  EXPECT_EQ(g_fake.seenName, u"\\Driver\\usbnet");
  EXPECT_TRUE(tavmodel::DriverLoaded());
  const tavmodel::RegisteredDriver& d = tavmodel::Driver();
  EXPECT_TRUE(d.registered);
  EXPECT_EQ(d.driverHandle, g_fake.handle);
  EXPECT_NE(d.driverHandle, nullptr);
  EXPECT_EQ(d.driverContext, &g_fake.context);
  EXPECT_EQ(d.chars.HaltHandlerEx, Halt);
  tavmodel::UnloadDriver();
  EXPECT_FALSE(tavmodel::DriverLoaded());
  EXPECT_FALSE(tavmodel::Driver().registered);
}

TEST_F(Registration, BadCharacteristicsAreRefused) {
  struct Case {
    const char* name;
    void (*tweak)(NDIS_MINIPORT_DRIVER_CHARACTERISTICS*);
  };
  const Case cases[] = {
      {"size",
       [](NDIS_MINIPORT_DRIVER_CHARACTERISTICS* c) { c->Header.Size = 144; }},
      {"type",
       [](NDIS_MINIPORT_DRIVER_CHARACTERISTICS* c) { c->Header.Type = 0x80; }},
      {"revision",
       [](NDIS_MINIPORT_DRIVER_CHARACTERISTICS* c) { c->Header.Revision = 1; }},
      {"version",
       [](NDIS_MINIPORT_DRIVER_CHARACTERISTICS* c) {
         // Only the minor number moves, from 20 to 30, so the pair 6.30 is what gets refused.
         c->MinorNdisVersion = 30;
       }},
      {"missing handler",
       [](NDIS_MINIPORT_DRIVER_CHARACTERISTICS* c) {
         c->PauseHandler = nullptr;
       }},
  };
  for (const Case& c : cases) {
    // SetUp runs once for the whole test, so each case resets the state itself; the tweak has to
    // be set after this, or the reset would erase it.
    g_fake = FakeMiniport{};
    g_fake.tweak = c.tweak;
    // Created anew in each pass, so the count of 1 belongs to this case alone.
    ExpectBreach expect("register.characteristics");
    EXPECT_EQ(tavmodel::LoadDriver(Entry, u"\\Driver\\x"), NDIS_STATUS_FAILURE)
        << c.name;
    EXPECT_EQ(expect.count(), 1) << c.name;
    EXPECT_NE(g_fake.registerStatus, NDIS_STATUS_SUCCESS) << c.name;
    EXPECT_FALSE(tavmodel::Driver().registered) << c.name;
    EXPECT_FALSE(tavmodel::DriverLoaded()) << c.name;
  }
}

TEST_F(Registration, FaultSwitchFailsRegistration) {
  // A failure injected this way is an ordinary refusal and not a breach, so no ExpectBreach is set
  // up here.
  tavmodel::SetRegisterFailure(NDIS_STATUS_RESOURCES);
  EXPECT_EQ(tavmodel::LoadDriver(Entry, u"\\Driver\\x"), NDIS_STATUS_FAILURE);
  EXPECT_EQ(g_fake.registerStatus, NDIS_STATUS_RESOURCES);
  EXPECT_FALSE(tavmodel::Driver().registered);
}

TEST_F(Registration, UnloadWithoutDeregisteringIsABreach) {
  ASSERT_EQ(tavmodel::LoadDriver(Entry, u"\\Driver\\x"), STATUS_SUCCESS);
  // Changed only after the load has succeeded, so registration is normal and just the unload
  // misbehaves.
  g_fake.deregisterAtUnload = false;
  ExpectBreach expect("driver.not_deregistered");
  tavmodel::UnloadDriver();
  EXPECT_EQ(expect.count(), 1);
}

// Drops Entry's result on purpose: the registration stands while the entry routine reports
// failure.
NTSTATUS EntryThatFailsAfterRegistering(PDRIVER_OBJECT obj,
                                        PUNICODE_STRING path) {
  Entry(obj, path);
  return STATUS_INSUFFICIENT_RESOURCES;
}

TEST_F(Registration, FailedEntryMustNotStayRegistered) {
  ExpectBreach expect("driver.not_deregistered");
  EXPECT_EQ(
      tavmodel::LoadDriver(EntryThatFailsAfterRegistering, u"\\Driver\\x"),
      STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(expect.count(), 1);
  EXPECT_FALSE(tavmodel::DriverLoaded());
  // The failed image took its registration with it: a new load works.
  EXPECT_EQ(tavmodel::LoadDriver(Entry, u"\\Driver\\x"), STATUS_SUCCESS);
  tavmodel::UnloadDriver();
}

TEST_F(Registration, DeregisterUnknownHandleIsABreach) {
  ASSERT_EQ(tavmodel::LoadDriver(Entry, u"\\Driver\\x"), STATUS_SUCCESS);
  // Never read, so it needs no value; its address serves as a handle that registration did not
  // give out.
  int other;
  {
    ExpectBreach expect("register.unknown_handle");
    NdisMDeregisterMiniportDriver(&other);
    EXPECT_EQ(expect.count(), 1);
  }
  // The refused call leaves the real registration in place, which the unload below then removes
  // with the right handle.
  EXPECT_TRUE(tavmodel::Driver().registered);
  tavmodel::UnloadDriver();
}

TEST_F(Registration, LeakAtUnloadIsReported) {
  ASSERT_EQ(tavmodel::LoadDriver(Entry, u"\\Driver\\x"), STATUS_SUCCESS);
  tavmodel::Adapter adapter;
  adapter.name = "ncm0";
  void* p = NdisAllocateMemoryWithTagPriority(
      adapter.Handle(), 40, tavplat::kTag, NormalPoolPriority);
  // Set by hand, as no halt is run here. A Running adapter would be reported under
  // driver.adapter_alive, as the last test shows.
  adapter.state = tavmodel::Adapter::State::Halted;
  ExpectBreach expect("memory.leak");
  tavmodel::UnloadDriver();
  ASSERT_EQ(expect.count(), 1);
  EXPECT_NE(expect.caught()[0].message.find("ncm0"), std::string::npos);
  EXPECT_NE(expect.caught()[0].message.find("40 bytes"), std::string::npos);
  // The report does not free the block, so the test does, with the same length of 40 it was
  // allocated with.
  NdisFreeMemory(p, 40, 0);
}

TEST_F(Registration, ObjectsLeftAtUnloadAreReported) {
  ASSERT_EQ(tavmodel::LoadDriver(Entry, u"\\Driver\\x"), STATUS_SUCCESS);
  tavmodel::Adapter adapter;
  NET_BUFFER_LIST_POOL_PARAMETERS p = tavplat::PoolParams();
  NDIS_HANDLE pool = NdisAllocateNetBufferListPool(adapter.Handle(), &p);
  adapter.state = tavmodel::Adapter::State::Halted;
  {
    ExpectBreach expect("driver.objects_left");
    tavmodel::UnloadDriver();
    EXPECT_EQ(expect.count(), 1);
  }
  // Moves the adapter out of Halted before its pool is freed, after the breach scope has closed,
  // so the count covers the unload alone.
  adapter.state = tavmodel::Adapter::State::Created;
  NdisFreeNetBufferListPool(pool);
}

TEST_F(Registration, UnloadWithARunningAdapterIsABreach) {
  ASSERT_EQ(tavmodel::LoadDriver(Entry, u"\\Driver\\x"), STATUS_SUCCESS);
  tavmodel::Adapter adapter;
  adapter.state = tavmodel::Adapter::State::Running;
  ExpectBreach expect("driver.adapter_alive");
  tavmodel::UnloadDriver();
  EXPECT_EQ(expect.count(), 1);
}

}  // namespace
