// Windows' facts (windows_facts.h) against our declarations under the host's
// ABI: the model allocates and reads the same records the driver does, so
// they keep Windows' layout on the host too. Every mismatch is listed.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

#include "platform/ndis.h"
#include "tests/wintarget/windows_facts.h"

namespace {

struct Fact {
  const char* what;
  uint64_t ours;
  uint64_t windows;
  const char* reference;
};

TEST(WindowsFacts, RecordSizesAndAlignments) {
#define WIN_RECORD_ROWS(type, size, align, ref) \
  {"sizeof " #type, sizeof(type), size, ref},   \
      {"alignof " #type, alignof(type), align, ref},
  const Fact facts[] = {WINDOWS_RECORDS(WIN_RECORD_ROWS)};
#undef WIN_RECORD_ROWS
  for (const Fact& f : facts) {
    EXPECT_EQ(f.ours, f.windows) << f.what << " per " << f.reference;
  }
}

TEST(WindowsFacts, FieldOffsets) {
#define WIN_FIELD_ROWS(type, field, offset, ref) \
  {#type "." #field, offsetof(type, field), offset, ref},
  const Fact facts[] = {WINDOWS_FIELDS(WIN_FIELD_ROWS)};
#undef WIN_FIELD_ROWS
  for (const Fact& f : facts) {
    EXPECT_EQ(f.ours, f.windows) << f.what << " per " << f.reference;
  }
}

TEST(WindowsFacts, ConstantsAndEnumerators) {
#define WIN_VALUE_ROWS(name, value, ref) \
  {#name, static_cast<ULONG>(name), static_cast<ULONG>(value), ref},
  const Fact facts[] = {WINDOWS_VALUES(WIN_VALUE_ROWS)};
#undef WIN_VALUE_ROWS
  for (const Fact& f : facts) {
    EXPECT_EQ(f.ours, f.windows) << f.what << " per " << f.reference;
  }
}

}  // namespace
