// Lower-driver notifications, link state, work items and the deferred-work
// pass.
#pragma once

#include "driver/frame/frame.h"
#include "driver/notify/chain.h"

VOID TAVOMP_MportNotify(PADAPTER Adapter, USHORT NotifyCode, USHORT wArg,
                        ULONG ulArg, PVOID pArg);
// Inline: it runs first on every notification, sent frames' included, and
// with its traces off it is two tests of one bit.
FORCEINLINE UCHAR TAVOMP_NdisXMportNotify(PADAPTER Adapter, USHORT NotifyCode,
                                          USHORT wArg, ULONG ulArg,
                                          PVOID pArg) {
  UNREFERENCED_PARAMETER(wArg);
  UNREFERENCED_PARAMETER(ulArg);
  UNREFERENCED_PARAMETER(pArg);
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY,
           "+TAVOMP_NdisXMportNotify: Adapter(0x%p), notify_code(0x%x).\n",
           Adapter, (ULONG)NotifyCode);
  // No NDIS 6 specific notification is defined for this device.
  UCHAR bProcessed = FALSE;
  TAVO_LOG(Adapter, TAVO_DBG_ENTRY,
           "-TAVOMP_NdisXMportNotify: bProcessed(%d).\n", (int)bProcessed);
  return bProcessed;
}

VOID TAVOMP_ProcessNotifications(PADAPTER Adapter);
VOID TAVOMP_IndicateStatus(PADAPTER Adapter);
// NDIS_STATUS_LINK_STATE with MediaConnectState and the given speeds;
// TAVOMP_IndicateStatus passes the adapter's notified speeds.
VOID TAVOMP_IndicateLinkState(PADAPTER Adapter, ULONG RxSpeed, ULONG TxSpeed);

VOID TAVONDIS_QueueWorkItem(PADAPTER Adapter, PWORK_ITEM WorkItem,
                            WORK_FUNCTION WorkFunction, PVOID WorkContext);
VOID TAVOMP_RunWorkItems(PADAPTER Adapter);

VOID TAVOMP_ProcessDeferredWork(PADAPTER Adapter);

// The lower driver's interlocked slots on a counter of the adapter.
#define TAVO_INTERLOCKED_INC(a, p) \
  ((a)->WdmSwitch->WdmInterlockedIncrement((a)->WdmHandle, (p)))
#define TAVO_INTERLOCKED_DEC(a, p) \
  ((a)->WdmSwitch->WdmInterlockedDecrement((a)->WdmHandle, (p)))
