// The platform records' layouts asserted at compile time under the Windows
// x64 ABI (the lower driver's records assert their own in lowerlink.h, which
// every driver source includes).
#include <stddef.h>

#include "platform/ndis.h"
#include "tests/unit/platform/layout_table.h"

#define TAV_ASSERT_SIZE(record, size) \
  static_assert(sizeof(record) == size, "size of " #record);
#define TAV_ASSERT_OFFSET(record, field, offset) \
  static_assert(offsetof(record, field) == offset, #record "." #field);

TAV_PLATFORM_RECORD_SIZES(TAV_ASSERT_SIZE)
TAV_PLATFORM_FIELD_OFFSETS(TAV_ASSERT_OFFSET)

// The kernel is LLP64: its 32-bit LONG and ULONG are what the records above
// are built from.
static_assert(sizeof(ULONG) == 4 && sizeof(LONG) == 4, "ULONG, LONG");
static_assert(sizeof(ULONG64) == 8 && alignof(ULONG64) == 8, "ULONG64");
static_assert(sizeof(PVOID) == 8 && sizeof(ULONG_PTR) == 8, "pointers");
static_assert(sizeof(WCHAR) == 2, "WCHAR");
