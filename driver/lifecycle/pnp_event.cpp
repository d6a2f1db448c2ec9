// Device Plug and Play events from NDIS.
#include "driver/frame/spinlock.h"
#include "driver/lifecycle/lifecycle.h"

// Records a surprise removal in the adapter and does no more than trace the other events. The flag
// is set under the adapter lock, and the inner braces drop that lock before the log call. Nothing
// here closes the device, gives back sends or waits, so the rest of the driver has to act on the
// flag. A code without its own case goes to the default and is only logged.
VOID TAVOMP_DevicePnPEventNotify(NDIS_HANDLE MiniportAdapterContext,
                                 PNET_DEVICE_PNP_EVENT NetDevicePnPEvent) {
  PADAPTER adapter = static_cast<PADAPTER>(MiniportAdapterContext);
  TAVO_LOG(adapter, TAVO_DBG_ENTRY, "+TAVOMP_DevicePnPEventNotify\n");

  switch (NetDevicePnPEvent->DevicePnPEvent) {
    case NdisDevicePnPEventSurpriseRemoved: {
      {
        // Set once, for the life of the adapter: sends and OIDs are
        // refused from now on.
        TAVO_ADAPTER_LOCK(adapter);
        adapter->inSurpriseRemoval = TRUE;
      }
      TAVO_LOG(adapter, TAVO_DBG_INFO,
               " TAVOMP_DevicePnPEventNotify : "
               "NdisDevicePnPEventSurpriseRemoved \n");
      break;
    }
    case NdisDevicePnPEventPowerProfileChanged:
      TAVO_LOG(adapter, TAVO_DBG_INFO,
               " TAVOMP_DevicePnPEventNotify : "
               "NdisDevicePnPEventPowerProfileChanged \n");
      break;
    default:
      TAVO_LOG(adapter, TAVO_DBG_INFO,
               " TAVOMP_DevicePnPEventNotify unknown PnpEvent 0x%x\n",
               NetDevicePnPEvent->DevicePnPEvent);
      break;
  }

  TAVO_LOG(adapter, TAVO_DBG_EXIT, "-TAVOMP_DevicePnPEventNotify\n");
}
