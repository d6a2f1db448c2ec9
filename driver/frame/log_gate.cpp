/*
 * Tests a message's bits against the adapter's DebugLevel; a NULL adapter gives FALSE.
 */
#include "driver/frame/log.h"

BOOLEAN TAVOMP_LogEnabled(const ADAPTER* Adapter, ULONG Bits) {
  return Adapter != NULL && (Adapter->DebugLevel & Bits) != 0;
}
