// The writes of a list's NET_BUFFERs, out of line for callers outside the
// engine.
#include "driver/tx/fragments.h"

NTSTATUS TAVOMP_SendANetBuffer(PADAPTER Adapter, PNET_BUFFER NetBuffer) {
  return TavoSendANetBuffer(Adapter, NetBuffer);
}

VOID TAVOMP_SendANetBufferList(PADAPTER Adapter,
                               PNET_BUFFER_LIST NetBufferList) {
  TavoSendANetBufferList(Adapter, NetBufferList);
}
