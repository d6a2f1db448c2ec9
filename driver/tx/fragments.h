// The transmit engine's view of a NET_BUFFER's MDL chain: how many fragments
// its data makes and the (address, length) list itself.
#pragma once

#include "driver/tx/tx.h"

// Number of fragments the data of NetBuffer falls into (MDLs that hold at
// least one of its bytes). Maps nothing.
ULONG TavoTxCountFragments(PNET_BUFFER NetBuffer);

// Fills PacketInfo's fragment entries (at most Capacity) with the data of
// NetBuffer, mapping MDLs that have no system address yet, and sets nBuffer.
// Returns FALSE when an MDL holding data cannot be mapped; the record is then
// not to be written.
BOOLEAN TavoTxBuildFragments(PADAPTER Adapter, PNET_BUFFER NetBuffer,
                             PPACKET_INFO PacketInfo, ULONG Capacity);
