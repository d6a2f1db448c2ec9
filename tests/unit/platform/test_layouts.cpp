// Sizes and offsets of the platform records the driver shares with NDIS and
// the kernel (64-bit layouts), under the host's ABI.
#include <gtest/gtest.h>

#include <cstddef>

#include "platform/ndis.h"
#include "tests/unit/platform/layout_table.h"

namespace {

struct Layout {
  const char* name;
  size_t actual;
  size_t expected;
};

TEST(Layouts, RecordSizes) {
#define TAV_SIZE_ROW(record, size) {#record, sizeof(record), size},
  const Layout layouts[] = {TAV_PLATFORM_RECORD_SIZES(TAV_SIZE_ROW)};
#undef TAV_SIZE_ROW
  for (const Layout& l : layouts) {
    EXPECT_EQ(l.actual, l.expected) << l.name;
  }
}

TEST(Layouts, FieldOffsetsTheDriverRelies) {
#define TAV_OFFSET_ROW(record, field, offset) \
  {#record "." #field, offsetof(record, field), offset},
  const Layout offsets[] = {TAV_PLATFORM_FIELD_OFFSETS(TAV_OFFSET_ROW)};
#undef TAV_OFFSET_ROW
  for (const Layout& l : offsets) {
    EXPECT_EQ(l.actual, l.expected) << l.name;
  }
}

}  // namespace
