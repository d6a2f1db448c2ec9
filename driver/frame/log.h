// The logging convention: a message about an adapter is printed only when the
// adapter exists and its DebugLevel mask has one of the message's bits, as
// two debug prints, the log prefix and then the message.
#pragma once

#include "driver/frame/adapter.h"

#define TAVO_DBG_ENTRY 0x1u
#define TAVO_DBG_INFO 0x8u
#define TAVO_DBG_ERROR 0x10u
#define TAVO_DBG_FAILURE 0x18u
#define TAVO_DBG_DUMP 0x40u
#define TAVO_DBG_EXIT 0x800u

// Written once by TAVOMP_DriverEntry; read by every gated line.
extern CHAR TAVOMP_LogPrefix[128];

// Inline so that a site whose bits are off costs a load and a branch; the
// prints themselves stay on the side the branch skips.
inline BOOLEAN TavoLogOn(const ADAPTER* Adapter, ULONG Bits) {
  return Adapter != NULL && (Adapter->DebugLevel & Bits) != 0;
}

#define TAVO_LOG(adapter, bits, ...)             \
  do {                                           \
    if (TavoLogOn((adapter), (bits))) {          \
      DbgPrint("%s: ", (PCSTR)TAVOMP_LogPrefix); \
      DbgPrint(__VA_ARGS__);                     \
    }                                            \
  } while (0)

// Unconditional message with the product name as its "%s: " argument. Takes
// at least one argument after the format; a message with none calls DbgPrint
// with the name itself.
#define TAVO_LOG_DRIVER(fmt, ...) \
  DbgPrint(fmt, TAVOMP_DriverConfig.DriverName, __VA_ARGS__)
