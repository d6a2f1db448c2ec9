// Device Plug and Play events from NDIS.
#include "driver/frame/spinlock.h"
#include "driver/lifecycle/lifecycle.h"

namespace {

// Set once, for the life of the adapter: sends and OIDs are refused from
// now on. Resident: the adapter lock raises to DISPATCH_LEVEL.
DECLSPEC_NOINLINE VOID TAVOMP_MarkSurpriseRemoval(PADAPTER Adapter) {
  TAVO_ADAPTER_LOCK(Adapter);
  Adapter->inSurpriseRemoval = TRUE;
}

}  // namespace

// NDIS calls it at PASSIVE_LEVEL only.
PAGED_CODE_SEG VOID
TAVOMP_DevicePnPEventNotify(NDIS_HANDLE MiniportAdapterContext,
                            PNET_DEVICE_PNP_EVENT NetDevicePnPEvent) {
  PAGED_CODE();
  PADAPTER adapter = static_cast<PADAPTER>(MiniportAdapterContext);
  TAVO_LOG(adapter, TAVO_DBG_ENTRY, "+TAVOMP_DevicePnPEventNotify\n");

  switch (NetDevicePnPEvent->DevicePnPEvent) {
    case NdisDevicePnPEventSurpriseRemoved: {
      TAVOMP_MarkSurpriseRemoval(adapter);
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
