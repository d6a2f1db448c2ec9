// Miniport driver registration with NDIS, and the driver's load and unload
// as the system performs them.
#include <mutex>

#include "internal.h"

namespace tavmodel {

namespace {

// Keeps a single record of the driver and plays the system's part in its life. Loading calls the
// driver's entry, which registers its handlers through NdisMRegisterMiniportDriver; unloading
// calls the saved unload handler, which is expected to deregister. Both then check that nothing
// was left behind, loading only when the entry failed. Functions that change the record take its
// mutex, but release it before driver code runs or a breach is reported, because either may come
// back here and lock it again.
struct DriverRecord {
  std::mutex mu;
  RegisteredDriver driver;
  NDIS_STATUS failStatus = NDIS_STATUS_SUCCESS;
  bool loaded = false;
  DRIVER_OBJECT object{};
  std::u16string name;          // DriverName.Buffer points here
  std::u16string registryPath;  // the RegistryPath argument's buffer
  UNICODE_STRING registryString{};
};

DriverRecord& Record() {
  static DriverRecord r;
  return r;
}

// The handle NDIS gives the driver: the address of a private token.
char g_driverHandleToken;

// Points `us` into `backing`, so the backing string must outlive it and stay unchanged. Lengths
// are in bytes and Length leaves out the terminator: "eth" gives Length 6 and MaximumLength 8.
void SetCounted(UNICODE_STRING* us, std::u16string* backing,
                const std::u16string& text) {
  *backing = text;
  backing->push_back(u'\0');
  // Taken after the push_back, which may move the characters.
  us->Buffer = backing->data();
  us->Length = static_cast<USHORT>(text.size() * 2);
  us->MaximumLength = static_cast<USHORT>(backing->size() * 2);
}

// Handlers NDIS 6.20 requires of every miniport.
bool CharacteristicsOk(const NDIS_MINIPORT_DRIVER_CHARACTERISTICS* c) {
  // The header goes first, since its revision and size say which fields the structure has.
  if (!detail::HeaderIs(
          "register.characteristics", "characteristics", c->Header,
          NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS,
          NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2,
          NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2)) {
    return false;
  }
  if (c->MajorNdisVersion != 6 || c->MinorNdisVersion != 20) {
    ReportBreach("register.characteristics",
                 "characteristics ask for NDIS %u.%u, this NDIS is 6.20",
                 c->MajorNdisVersion, c->MinorNdisVersion);
    return false;
  }
  struct Required {
    bool present;
    const char* name;
  };
  // UnloadHandler is not in this list, so a driver may register without one; UnloadDriver tests
  // for null.
  const Required required[] = {
      {c->InitializeHandlerEx != nullptr, "InitializeHandlerEx"},
      {c->HaltHandlerEx != nullptr, "HaltHandlerEx"},
      {c->PauseHandler != nullptr, "PauseHandler"},
      {c->RestartHandler != nullptr, "RestartHandler"},
      {c->OidRequestHandler != nullptr, "OidRequestHandler"},
      {c->SendNetBufferListsHandler != nullptr, "SendNetBufferListsHandler"},
      {c->ReturnNetBufferListsHandler != nullptr,
       "ReturnNetBufferListsHandler"},
      {c->CancelSendHandler != nullptr, "CancelSendHandler"},
      {c->DevicePnPEventNotifyHandler != nullptr,
       "DevicePnPEventNotifyHandler"},
      {c->ShutdownHandlerEx != nullptr, "ShutdownHandlerEx"},
      {c->CancelOidRequestHandler != nullptr, "CancelOidRequestHandler"},
  };
  // Stops at the first missing handler, so a driver lacking several gets one breach per attempt.
  for (const Required& r : required) {
    if (!r.present) {
      ReportBreach("register.characteristics",
                   "characteristics lack the required %s", r.name);
      return false;
    }
  }
  return true;
}

}  // namespace

// Hands out the live record without locking: a later registration, deregistration or reset shows
// through the reference.
const RegisteredDriver& Driver() { return Record().driver; }

// The status stays in force for later registrations until NDIS_STATUS_SUCCESS is set or
// ResetRegistration runs.
void SetRegisterFailure(NDIS_STATUS status) {
  DriverRecord& r = Record();
  std::lock_guard<std::mutex> g(r.mu);
  r.failStatus = status;
}

bool DriverLoaded() {
  DriverRecord& r = Record();
  std::lock_guard<std::mutex> g(r.mu);
  return r.loaded;
}

// Prepares the driver object and strings, runs the entry and takes the loaded state from its
// result. The entry's own status is returned even when breaches were reported.
NTSTATUS LoadDriver(DriverEntryFn entry, const std::u16string& driverName,
                    const std::u16string& registryPath) {
  DriverRecord& r = Record();
  CheckPassive("LoadDriver");
  {
    std::unique_lock<std::mutex> g(r.mu);
    if (r.loaded) {
      g.unlock();
      ReportBreach("driver.loaded_twice",
                   "LoadDriver while the driver is already loaded");
      return STATUS_UNSUCCESSFUL;
    }
    r.object = DRIVER_OBJECT{};
    r.object.Type = 4;  // IO_TYPE_DRIVER
    r.object.Size = static_cast<CSHORT>(sizeof(DRIVER_OBJECT));
    SetCounted(&r.object.DriverName, &r.name, driverName);
    SetCounted(&r.registryString, &r.registryPath, registryPath);
    // Drops what an earlier load registered, so the flag read after the entry speaks of this entry
    // alone.
    r.driver = RegisteredDriver{};
  }
  // Called unlocked, as registering from inside the entry takes the same mutex. Both arguments
  // point into the static record, so they stay valid after the entry returns.
  NTSTATUS status = entry(&r.object, &r.registryString);
  bool stillRegistered;
  {
    std::lock_guard<std::mutex> g(r.mu);
    // A failed entry leaves the driver unloaded; its unload handler is never
    // called, as on the real system.
    r.loaded = NT_SUCCESS(status);
    // Read before the flag is cleared below, for the breach reported once the lock is gone.
    stillRegistered = r.driver.registered;
    // The image is gone: so is its registration.
    if (!r.loaded) r.driver.registered = false;
  }
  if (!NT_SUCCESS(status)) {
    // Nothing may outlive a failed entry: the image goes away.
    if (stillRegistered) {
      ReportBreach("driver.not_deregistered",
                   "the driver entry failed (0x%08X) but left the miniport "
                   "registered",
                   static_cast<unsigned>(status));
    }
    // Only a failed entry is checked here; a loaded driver may keep its resources until
    // UnloadDriver.
    detail::CheckNothingLeftAtUnload();
  }
  return status;
}

void UnloadDriver() {
  DriverRecord& r = Record();
  CheckPassive("UnloadDriver");
  MINIPORT_UNLOAD_HANDLER unload = nullptr;
  {
    std::unique_lock<std::mutex> g(r.mu);
    if (!r.loaded) {
      g.unlock();
      ReportBreach("driver.not_loaded", "UnloadDriver without a loaded driver");
      return;
    }
    unload = r.driver.chars.UnloadHandler;
  }
  // The record still counts as loaded while the handler runs, and the mutex is free for the
  // deregistration it should make.
  if (unload != nullptr) unload(&r.object);
  {
    std::lock_guard<std::mutex> g(r.mu);
    r.loaded = false;
  }
  bool stillRegistered;
  {
    std::lock_guard<std::mutex> g(r.mu);
    // NdisMDeregisterMiniportDriver clears this flag, so a set one means the handler never made a
    // successful call to it.
    stillRegistered = r.driver.registered;
  }
  if (stillRegistered) {
    ReportBreach("driver.not_deregistered",
                 "the unload handler returned without "
                 "NdisMDeregisterMiniportDriver");
  }
  detail::CheckNothingLeftAtUnload();
}

}  // namespace tavmodel

extern "C" {

// Checks the pointers, then the characteristics, then the record's state. The caller's handle is
// nulled once the pointers pass, so every later failure leaves it null.
NDIS_STATUS NdisMRegisterMiniportDriver(
    PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath,
    NDIS_HANDLE MiniportDriverContext,
    PNDIS_MINIPORT_DRIVER_CHARACTERISTICS MiniportDriverCharacteristics,
    PNDIS_HANDLE NdisMiniportDriverHandle) {
  using namespace tavmodel;
  (void)RegistryPath;
  CheckPassive("NdisMRegisterMiniportDriver");
  CheckNoLockHeld("NdisMRegisterMiniportDriver");
  if (NdisMiniportDriverHandle == nullptr || DriverObject == nullptr ||
      MiniportDriverCharacteristics == nullptr) {
    ReportBreach("register.characteristics",
                 "NdisMRegisterMiniportDriver with a NULL driver object, "
                 "characteristics or handle pointer");
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  *NdisMiniportDriverHandle = nullptr;
  if (!CharacteristicsOk(MiniportDriverCharacteristics)) {
    return NDIS_STATUS_FAILURE;
  }
  DriverRecord& r = Record();
  std::unique_lock<std::mutex> g(r.mu);
  if (r.driver.registered) {
    g.unlock();
    ReportBreach("register.twice",
                 "NdisMRegisterMiniportDriver while already registered");
    return NDIS_STATUS_FAILURE;
  }
  // A forced failure comes after the other checks, so it meets only a registration that would have
  // succeeded; it reports no breach and records nothing.
  if (r.failStatus != NDIS_STATUS_SUCCESS) return r.failStatus;
  r.driver.registered = true;
  // Copied by value, so the driver's structure need not outlive this call.
  r.driver.chars = *MiniportDriverCharacteristics;
  r.driver.driverContext = MiniportDriverContext;
  r.driver.driverHandle = &g_driverHandleToken;
  *NdisMiniportDriverHandle = r.driver.driverHandle;
  return NDIS_STATUS_SUCCESS;
}

VOID NdisMDeregisterMiniportDriver(NDIS_HANDLE NdisMiniportDriverHandle) {
  using namespace tavmodel;
  CheckPassive("NdisMDeregisterMiniportDriver");
  CheckNoLockHeld("NdisMDeregisterMiniportDriver");
  DriverRecord& r = Record();
  std::unique_lock<std::mutex> g(r.mu);
  // Each registration gets the same token address, so a handle from an earlier one would match;
  // the flag is what rejects it when no driver is registered.
  if (!r.driver.registered || NdisMiniportDriverHandle == nullptr ||
      NdisMiniportDriverHandle != r.driver.driverHandle) {
    g.unlock();
    ReportBreach("register.unknown_handle",
                 "NdisMDeregisterMiniportDriver(%p): not the handle of a "
                 "registered driver",
                 NdisMiniportDriverHandle);
    return;
  }
  // Only the flag changes: the handlers and context stay readable through Driver().
  r.driver.registered = false;
}

}  // extern "C"

namespace tavmodel::detail {
// Forgets the driver without calling its unload handler or checking for leftovers, and lifts a
// forced registration failure.
void ResetRegistration() {
  DriverRecord& r = Record();
  std::lock_guard<std::mutex> g(r.mu);
  r.driver = RegisteredDriver{};
  r.failStatus = NDIS_STATUS_SUCCESS;
  r.loaded = false;
  r.object = DRIVER_OBJECT{};
  r.name.clear();
  r.registryPath.clear();
  r.registryString = UNICODE_STRING{};
}
}  // namespace tavmodel::detail
