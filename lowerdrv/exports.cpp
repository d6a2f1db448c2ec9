// The four crwdm_ exports and the control requests of crwdm_callex:
// registration of the miniport as the device's client, the announcement of
// the device (QUERYPENDING), and the teardown requests.
#include <cstring>

#include "lowerdrv/internal.h"
#include "platform/model.h"

using velkcr::ContractBreach;
using velkcr::DeviceImpl;

namespace {

// Carries a client through its session with the device. crwdm_callex finds the device behind an
// interface handle, matches the code in kRequests, checks the buffer and runs one handler.
// Register stores the client's routines, QueryPending announces the device to it, Disconnect marks
// the connection as ended, and Deregister forgets the client. The handlers share the stage flags
// registered, announced, disconnected and deregistered, which they change under the device lock,
// following each stage change with RegistryChanged so that remembered handle verdicts expire.
ULONG Register(DeviceImpl& d, void* buf) {
  // The cast relies on crwdm_callex having checked the size and ruled out a null buffer.
  auto* req = static_cast<CRWDM_REGISTER_REQUEST*>(buf);
  if (!velkcr::SameGuid(req->pClientGuid, velkcr::kMiniportClientGuid)) {
    ContractBreach("IOCTL_REGISTER from an unknown client GUID");
    return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
  }
  if (req->SysHandle != d.sysHandle) {
    ContractBreach("IOCTL_REGISTER for SysHandle %p on the interface of %p",
                   req->SysHandle, d.sysHandle);
    return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
  }
  if (req->RegisterType != 2) {
    ContractBreach("IOCTL_REGISTER with RegisterType %u", req->RegisterType);
    return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
  }
  if (!velkcr::CheckCallbacks(req->pCallbacks)) {
    return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
  }
  // QueryPending calls pfnNewDevice without testing it, so a null one has to be stopped here.
  if (req->pfnNewDevice == nullptr || req->pfnDeviceRemoved == nullptr) {
    ContractBreach("IOCTL_REGISTER without the announcement routines");
    return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
  }
  std::lock_guard<velkcr::DeviceLock> g(d.mu);
  // Deregister leaves registered set, so both flags are needed to tell a live session from a
  // finished one, after which registering again is allowed.
  if (d.registered && !d.deregistered) {
    ContractBreach("IOCTL_REGISTER for a device that is already registered");
    return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
  }
  // A configured rejection is reported in req->Status while the call itself returns 0, so a caller
  // has to look at both. The device's state is left as it was.
  if (d.cfg.rejectRegistration) {
    req->Status = static_cast<ULONG>(STATUS_UNSUCCESSFUL);
    return 0;
  }
  // A new registration starts a new session with the device.
  d.registered = true;
  d.deregistered = false;
  d.announced = false;
  d.disconnected = false;
  velkcr::RegistryChanged();
  d.isOpen = false;
  d.opening = false;
  // Starting from an empty Client also drops the old context; QueryPending supplies the new one.
  d.client = velkcr::Client{};
  d.client.writeComplete = req->pCallbacks->WriteComplete;
  d.client.readComplete = req->pCallbacks->ReadComplete;
  d.client.notify = req->pCallbacks->Notify;
  d.client.newDevice = req->pfnNewDevice;
  d.client.deviceRemoved = req->pfnDeviceRemoved;
  req->Status = 0;
  return 0;
}

// Works in two steps: it fills the announcement under the lock, then calls the client without it.
// A refusal by the client withdraws the announcement but does not fail the request.
ULONG QueryPending(DeviceImpl& d, void* buf) {
  auto* req = static_cast<CRWDM_QUERYPENDING_REQUEST*>(buf);
  // Zeroed, so a client that never writes nd.Result counts as having accepted.
  NEW_DEVICE nd{};
  PFN_NEW_DEVICE announce;
  {
    std::lock_guard<velkcr::DeviceLock> g(d.mu);
    // A client whose registration failed has nothing pending.
    if (req->SysHandle == nullptr || !d.registered || d.deregistered) {
      return 0;
    }
    if (req->SysHandle != d.sysHandle) {
      ContractBreach("QUERYPENDING for SysHandle %p on the interface of %p",
                     req->SysHandle, d.sysHandle);
      return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    }
    if (req->ClientContext == nullptr) {
      ContractBreach("QUERYPENDING without a client context");
      return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    }
    // Tested before anything is stored, so a request failed this way leaves the context and the
    // announced flag unchanged.
    if (d.cfg.queryPendingFails) return static_cast<ULONG>(STATUS_UNSUCCESSFUL);
    d.client.context = req->ClientContext;
    announce = d.client.newDevice;
    nd.WdmHandle = d.wdmHandle;
    // The client gets a pointer into the device object, not a copy of the table.
    nd.WdmSwitch = &d.table;
    nd.ConnectHandle = d.connectHandle;
    nd.ClientContext =
        d.cfg.noClientContextInNewDevice ? nullptr : req->ClientContext;
    // Calls into the device are legal from the announcement on.
    d.announced = true;
    velkcr::RegistryChanged();
  }
  // Called with the lock released, because the client may call into the device from inside this
  // routine.
  const ULONG result = announce(&nd);
  // The client can refuse in either of two ways: returning 0 with nd.Result set to 1 withdraws the
  // announcement just as a nonzero return does.
  if (result != 0 || nd.Result != 0) {
    std::lock_guard<velkcr::DeviceLock> g(d.mu);
    d.announced = false;
    velkcr::RegistryChanged();
  }
  return 0;
}

ULONG Deregister(DeviceImpl& d, void* buf) {
  auto* req = static_cast<CRWDM_DEREGISTER_REQUEST*>(buf);
  if (!velkcr::SameGuid(req->pClientGuid, velkcr::kMiniportClientGuid)) {
    ContractBreach("IOCTL_DEREGISTER from an unknown client GUID");
    return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
  }
  // Unlike in Register, a null SysHandle is accepted here; only a wrong one is refused.
  if (req->SysHandle != nullptr && req->SysHandle != d.sysHandle) {
    ContractBreach("IOCTL_DEREGISTER for SysHandle %p on the interface of %p",
                   req->SysHandle, d.sysHandle);
    return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
  }
  // Reported only; the teardown still goes on.
  if (req->Reserved0 != 0) {
    ContractBreach("IOCTL_DEREGISTER with 0x%x at offset 16", req->Reserved0);
  }
  std::lock_guard<velkcr::DeviceLock> g(d.mu);
  if (d.deregistered) {
    ContractBreach("IOCTL_DEREGISTER twice");
    return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
  }
  // An open device is reported too, but the deregistration is carried out all the same.
  if (d.isOpen || d.opening) {
    d.mu.unlock();
    tavmodel::ReportBreach("lower.deregister_open",
                           "IOCTL_DEREGISTER while the device is %s: it must "
                           "be closed first",
                           d.isOpen ? "open" : "opening");
    // The lock has to be held again here: the code below changes guarded state, and the guard
    // releases the lock on return.
    d.mu.lock();
  }
  d.OvertakeCallbacksLocked("lower.callback_after_deregister",
                            "IOCTL_DEREGISTER");
  // Whatever the device still holds would call into a freed adapter.
  const size_t reads = d.posted.size() + d.readsInFlight;
  // Reads count whether still posted or already taken but not given back: 3 posted and 1 in flight
  // make 4. Leftovers are reported and do not stop the teardown.
  if (reads != 0 || d.writesOutstanding != 0 || d.routinesPending != 0) {
    ContractBreach(
        "IOCTL_DEREGISTER with %zu reads, %zu write records and "
        "%zu completions still out",
        reads, d.writesOutstanding, d.routinesPending);
  }
  d.deregistered = true;
  velkcr::RegistryChanged();
  d.isOpen = false;
  // Clears the routine pointers and the context together, so nothing of the old client remains for
  // later use.
  d.client = velkcr::Client{};
  return 0;
}

// Sets a flag and nothing more: the client's routines, the open state and announced stay as they
// are, and Deregister still has its work to do.
ULONG Disconnect(DeviceImpl& d, void* buf) {
  auto* req = static_cast<CRWDM_DISCONNECT_REQUEST*>(buf);
  std::lock_guard<velkcr::DeviceLock> g(d.mu);
  if (!d.announced || d.deregistered) {
    ContractBreach("IOCTL_DISCONNECT for a device that is not connected");
    return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
  }
  // The handle must be the one QueryPending handed out in nd.ConnectHandle.
  if (req->ConnectionHandle != d.connectHandle) {
    ContractBreach("IOCTL_DISCONNECT for connection %p, the device's is %p",
                   req->ConnectionHandle, d.connectHandle);
    return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
  }
  if (d.disconnected) {
    ContractBreach("IOCTL_DISCONNECT twice");
    return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
  }
  d.disconnected = true;
  velkcr::RegistryChanged();
  return 0;
}

// One control request: how to recognise it, how large its buffer must be, and what runs it.
struct Request {
  ULONG code;
  ULONG size;
  const char* name;
  // Must be a string that stays at one address, such as a literal, because the call log finds its
  // counter by the pointer.
  const char* logName;
  ULONG (*handle)(DeviceImpl&, void*);
};

// Each size belongs to the struct its handler casts to, so the two must change together.
const Request kRequests[] = {
    {CRWDM_IOCTL_REGISTER, sizeof(CRWDM_REGISTER_REQUEST), "IOCTL_REGISTER",
     "crwdm_callex(IOCTL_REGISTER)", Register},
    {CRWDM_QUERYPENDING, sizeof(CRWDM_QUERYPENDING_REQUEST), "QUERYPENDING",
     "crwdm_callex(QUERYPENDING)", QueryPending},
    {CRWDM_IOCTL_DEREGISTER, sizeof(CRWDM_DEREGISTER_REQUEST),
     "IOCTL_DEREGISTER", "crwdm_callex(IOCTL_DEREGISTER)", Deregister},
    {CRWDM_IOCTL_DISCONNECT, sizeof(CRWDM_DISCONNECT_REQUEST),
     "IOCTL_DISCONNECT", "crwdm_callex(IOCTL_DISCONNECT)", Disconnect},
};

}  // namespace

extern "C" {

// An adapter without a device and a device configured to have no handle give the same status, and
// neither is a contract breach. The out value is null in both cases.
NTSTATUS crwdm_FindSysHandleByNdisMiniportHandle(
    NDIS_HANDLE MiniportAdapterHandle, HANDLE* SysHandle) {
  if (SysHandle == nullptr) {
    ContractBreach(
        "crwdm_FindSysHandleByNdisMiniportHandle without an out "
        "pointer");
    return STATUS_INVALID_PARAMETER;
  }
  *SysHandle = nullptr;
  auto d = velkcr::FindByAdapterHandle(MiniportAdapterHandle);
  if (!d) return STATUS_DEVICE_NOT_CONNECTED;
  // Recorded before the noSysHandle test, so calls that are then turned down are counted as well.
  d->RecordCall("crwdm_FindSysHandleByNdisMiniportHandle");
  if (d->cfg.noSysHandle) return STATUS_DEVICE_NOT_CONNECTED;
  *SysHandle = d->sysHandle;
  return STATUS_SUCCESS;
}

NTSTATUS crwdm_OpenCrInterfaceHandle(HANDLE* CrInterfaceHandle,
                                     HANDLE SysHandle) {
  tavmodel::CheckPassive("crwdm_OpenCrInterfaceHandle");
  if (CrInterfaceHandle == nullptr) {
    ContractBreach("crwdm_OpenCrInterfaceHandle without an out pointer");
    return STATUS_INVALID_PARAMETER;
  }
  *CrInterfaceHandle = nullptr;
  auto d = velkcr::FindBySysHandle(SysHandle);
  if (!d) {
    ContractBreach("crwdm_OpenCrInterfaceHandle for unknown SysHandle %p",
                   SysHandle);
    return STATUS_INVALID_PARAMETER;
  }
  // The call log belongs to the device, so a call with an unknown SysHandle is not recorded.
  d->RecordCall("crwdm_OpenCrInterfaceHandle");
  *CrInterfaceHandle = velkcr::OpenInterface(d);
  return STATUS_SUCCESS;
}

ULONG crwdm_callex(HANDLE CrInterfaceHandle, ULONG Code, PVOID Buffer,
                   ULONG Size) {
  tavmodel::ExplorePoint(tavmodel::Point::LowerCall);
  tavmodel::CheckPassive("crwdm_callex");
  tavmodel::CheckNoLockHeld("crwdm_callex");
  // The shared pointer keeps the device alive until the handler has returned.
  auto d = velkcr::FindInterface(CrInterfaceHandle);
  if (!d) {
    ContractBreach("crwdm_callex(0x%x) on unknown interface handle %p", Code,
                   CrInterfaceHandle);
    return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
  }
  for (const Request& r : kRequests) {
    if (r.code != Code) continue;
    d->RecordCall(r.logName);
    // The size must match exactly; a larger buffer is refused as well as a smaller one.
    if (Size != r.size || Buffer == nullptr) {
      ContractBreach("crwdm_callex(%s) with %u bytes at %p, expected %u",
                     r.name, Size, Buffer, r.size);
      return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
    }
    return r.handle(*d, Buffer);
  }
  ContractBreach("crwdm_callex with unknown code 0x%x", Code);
  return static_cast<ULONG>(STATUS_INVALID_PARAMETER);
}

NTSTATUS crwdm_CloseCrInterfaceHandle(HANDLE CrInterfaceHandle) {
  tavmodel::CheckPassive("crwdm_CloseCrInterfaceHandle");
  // The device is looked up before the handle is closed, since it is still needed afterwards to
  // record the call.
  auto d = velkcr::FindInterface(CrInterfaceHandle);
  if (!d || !velkcr::CloseInterface(CrInterfaceHandle)) {
    ContractBreach("crwdm_CloseCrInterfaceHandle of unknown handle %p",
                   CrInterfaceHandle);
    return STATUS_INVALID_PARAMETER;
  }
  d->RecordCall("crwdm_CloseCrInterfaceHandle");
  return STATUS_SUCCESS;
}

}  // extern "C"
