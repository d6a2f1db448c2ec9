// Lower-driver notifications, link state, work items and the deferred-work
// pass.
#pragma once

#include "driver/frame/frame.h"

VOID TAVOMP_MportNotify(PADAPTER Adapter, USHORT NotifyCode, USHORT wArg,
                        ULONG ulArg, PVOID pArg);
UCHAR TAVOMP_NdisXMportNotify(PADAPTER Adapter, USHORT NotifyCode, USHORT wArg,
                              ULONG ulArg, PVOID pArg);

VOID TAVOMP_ProcessNotifications(PADAPTER Adapter);
VOID TAVOMP_IndicateStatus(PADAPTER Adapter);
// NDIS_STATUS_LINK_STATE with MediaConnectState and the given speeds;
// TAVOMP_IndicateStatus passes the adapter's notified speeds.
VOID TAVOMP_IndicateLinkState(PADAPTER Adapter, ULONG RxSpeed, ULONG TxSpeed);

VOID TAVONDIS_QueueWorkItem(PADAPTER Adapter, PWORK_ITEM WorkItem,
                            WORK_FUNCTION WorkFunction, PVOID WorkContext);
VOID TAVOMP_PutQeToChain(PADAPTER Adapter, PVOID* ListHead, PVOID Qe);
PVOID TAVOMP_TakeQeChain(PADAPTER Adapter, PVOID* ListHead);
// Whether a chain holds nothing, read without taking it (a chain that some
// processor holds claimed reads as not empty).
inline BOOLEAN TavoChainIsEmpty(PVOID* ListHead) {
  return ReadPointerAcquire(ListHead) == NULL;
}
VOID TAVOMP_RunWorkItems(PADAPTER Adapter);

VOID TAVOMP_ProcessDeferredWork(PADAPTER Adapter);

// The lower driver's interlocked slots on a counter of the adapter.
#define TAVO_INTERLOCKED_INC(a, p) \
  ((a)->WdmSwitch->WdmInterlockedIncrement((a)->WdmHandle, (p)))
#define TAVO_INTERLOCKED_DEC(a, p) \
  ((a)->WdmSwitch->WdmInterlockedDecrement((a)->WdmHandle, (p)))
