/*
 * Turns raw numbers and NDIS codes into the short strings that reports use, each function standing
 * alone and returning a fallback text for codes it does not know where it maps link states.
 */
#include "host/job/text_format.h"

#include <cstdio>

#include "host/sender.h"

namespace tavhost {

std::string Hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof(b), "0x%08X", v);
  return b;
}

// Works for any thousandfold step: 1234567 gives "1234.567", and milliseconds passed in come out
// as seconds. The remainder is zero-padded, so 5 gives "0.005".
std::string Ms(uint64_t us) {
  char b[32];
  std::snprintf(b, sizeof(b), "%llu.%03llu",
                static_cast<unsigned long long>(us / 1000),
                static_cast<unsigned long long>(us % 1000));
  return b;
}

std::string StatusText(NDIS_STATUS s) {
  return std::string(NdisStatusName(s)) + " (" +
         Hex32(static_cast<uint32_t>(s)) + ")";
}

std::string Speed(uint64_t bps) {
  char b[32];
  // Only exact multiples are shortened, so no digits are lost: 1500000 stays "1500000 bit/s", and
  // so does zero as "0 bit/s".
  if (bps >= 1000000 && bps % 1000000 == 0) {
    std::snprintf(b, sizeof(b), "%llu Mbit/s",
                  static_cast<unsigned long long>(bps / 1000000));
  } else {
    std::snprintf(b, sizeof(b), "%llu bit/s",
                  static_cast<unsigned long long>(bps));
  }
  return b;
}

const char* ConnectText(ULONG c) {
  switch (c) {
    case MediaConnectStateConnected:
      return "connected";
    case MediaConnectStateDisconnected:
      return "disconnected";
    default:
      return "unknown";
  }
}

const char* DuplexText(ULONG d) {
  switch (d) {
    case MediaDuplexStateHalf:
      return "half duplex";
    case MediaDuplexStateFull:
      return "full duplex";
    default:
      return "duplex unknown";
  }
}

}  // namespace tavhost
