// The lower driver's announcements: a device for an adapter (its WdmSwitch,
// WdmHandle and connection) and the withdrawal of the connection.
#include "driver/frame/spinlock.h"
#include "driver/lifecycle/lifecycle.h"

namespace {

BOOLEAN TAVOMP_IsValidSwitch(const WDM_SWITCH* Switch) {
  return Switch != NULL && Switch->Signature == WDM_SWITCH_SIGNATURE &&
         Switch->Size == WDM_SWITCH_SIZE &&
         Switch->TailSignature == WDM_SWITCH_TAIL_SIGNATURE;
}

}  // namespace

ULONG TAVOMP_NewDevice(PNEW_DEVICE NewDevice) {
  PADAPTER adapter = NewDevice->ClientContext;
  if (adapter == NULL) {
    // Not the answer to one of our QUERYPENDING requests: there is no
    // adapter to connect the device to.
    DbgPrint("%s: TAVOMP_NewDevice: no client context, refused\n",
             TAVOMP_DriverConfig.DriverName);
    NewDevice->Result = NEW_DEVICE_REFUSED;
    return NewDevice->Result;
  }

  TAVO_LOG(adapter, TAVO_DBG_ENTRY,
           "+TAVOMP_NewDevice:  WdmSwitch=%p, WdmHandle=%p, "
           "ConnectHandle=%p\n",
           NewDevice->WdmSwitch, NewDevice->WdmHandle,
           NewDevice->ConnectHandle);

  BOOLEAN valid;
  {
    TAVO_ADAPTER_LOCK(adapter);
    valid = TAVOMP_IsValidSwitch(NewDevice->WdmSwitch);
    if (valid) {
      adapter->WdmSwitch = NewDevice->WdmSwitch;
      adapter->WdmHandle = NewDevice->WdmHandle;
      adapter->WdmConnectionHandle = NewDevice->ConnectHandle;
      NewDevice->Result = 0;
    } else {
      NewDevice->Result = NEW_DEVICE_REFUSED;
    }
  }
  if (!valid) {
    TAVO_LOG(adapter, TAVO_DBG_ERROR,
             " TAVOMP_NewDevice: WdmSwitch validation failed\n");
  }

  TAVO_LOG(adapter, TAVO_DBG_EXIT, "-TAVOMP_NewDevice\n");
  return NewDevice->Result;
}

ULONG TAVOMP_DeviceRemoved(PADAPTER* AdapterLocation) {
  PADAPTER adapter = AdapterLocation != NULL ? *AdapterLocation : NULL;
  if (adapter == NULL) {
    DbgPrint("???: TAVOMP_DeviceRemoved: null hifp (must be old TAVOCR)\n");
    return 0;
  }

  TAVO_LOG(adapter, TAVO_DBG_ENTRY,
           "+TAVOMP_DeviceRemoved:  tear down connection\n");
  // The table and the device handle stay: pending completions still need
  // the interlocked and exchange slots until halt is done.
  TAVO_ADAPTER_LOCK(adapter);
  adapter->WdmConnectionHandle = NULL;
  return 0;
}
