// Windows' facts (windows_facts.h) asserted against our declarations at
// compile time; the Windows-target step compiles this file for
// x86_64-pc-windows-msvc, so a record, type or constant that differs from
// Windows fails the step with the row and its reference.
#include <stddef.h>

#include "platform/ndis.h"
#include "tests/wintarget/windows_facts.h"

#define WIN_ASSERT_RECORD(type, size, align, ref)                      \
  static_assert(sizeof(type) == (size), "size of " #type " per " ref); \
  static_assert(alignof(type) == (align), "alignment of " #type " per " ref);
#define WIN_ASSERT_FIELD(type, field, offset, ref) \
  static_assert(offsetof(type, field) == (offset), \
                "offset of " #type "." #field " per " ref);
#define WIN_ASSERT_VALUE(name, value, ref)                             \
  static_assert(static_cast<ULONG>(name) == static_cast<ULONG>(value), \
                "value of " #name " per " ref);

WINDOWS_RECORDS(WIN_ASSERT_RECORD)
WINDOWS_FIELDS(WIN_ASSERT_FIELD)
WINDOWS_VALUES(WIN_ASSERT_VALUE)
#define WIN_ASSERT_ADDRESS(name, value, ref)                      \
  static_assert(static_cast<unsigned long long>(name) == (value), \
                "address " #name " per " ref);

WINDOWS_TARGET_ADDRESSES(WIN_ASSERT_ADDRESS)
