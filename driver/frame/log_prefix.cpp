// The log prefix: the service name taken from the driver object's name, so
// that two products built from this core tell their lines apart.
#include "driver/frame/frame.h"

CHAR TAVOMP_LogPrefix[128];

namespace {
const CHAR kDefaultPrefix[] = "TAVONDIS";
}

// Called only by the driver entry: discarded with it.
INIT_CODE_SEG VOID TAVOMP_DeriveLogPrefix(const UNICODE_STRING* DriverName) {
  // Terminate the default explicitly: the entry may run again on a buffer
  // that already holds a longer name.
  NdisMoveMemory(TAVOMP_LogPrefix, kDefaultPrefix, sizeof(kDefaultPrefix));

  if (DriverName == NULL || DriverName->Buffer == NULL ||
      DriverName->Length < sizeof(WCHAR)) {
    return;
  }

  const WCHAR* name = DriverName->Buffer;
  ULONG start = DriverName->Length / sizeof(WCHAR);
  ULONG end = start;
  // Back to the start of the last path component; the end settles on that
  // component's first period. A name without any backslash is taken whole.
  while (start > 0 && name[start - 1] != u'\\') {
    --start;
    if (name[start] == u'.') {
      end = start;
    }
  }

  ULONG length = end - start;
  if (length >= sizeof(TAVOMP_LogPrefix)) {
    length = sizeof(TAVOMP_LogPrefix) - 1;
  }
  if (length == 0) {
    return;
  }

  for (ULONG i = 0; i < length; ++i) {
    WCHAR c = name[start + i];
    if (c >= 0x61) {
      c = (WCHAR)(c - 0x20);
    }
    TAVOMP_LogPrefix[i] = (CHAR)(c & 0xFF);
  }
  TAVOMP_LogPrefix[length] = '\0';
}
