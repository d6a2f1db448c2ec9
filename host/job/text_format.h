// How the main job writes numbers, statuses, speeds and link states.
#pragma once

#include <cstdint>
#include <string>

#include "platform/model.h"

namespace tavhost {

std::string Hex32(uint32_t v);
// Microseconds as milliseconds with three decimals.
std::string Ms(uint64_t us);
// "NDIS_STATUS_SUCCESS (0x00000000)".
std::string StatusText(NDIS_STATUS s);
// "100 Mbit/s", or bit/s when not a whole number of Mbit/s.
std::string Speed(uint64_t bps);
const char* ConnectText(ULONG c);
const char* DuplexText(ULONG d);

}  // namespace tavhost
