// The flat address set against std::set, over a seeded run of
// inserts and erases dense enough that runs wrap the table and deletions
// must shift members back.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "platform/address_map.h"

namespace {

TEST(AddressSet, AgreesWithAnOrderedSetThroughGrowthAndDeletion) {
  std::mt19937 rng(7);
  tavmodel::AddressSet flat;
  std::set<const void*> oracle;
  // A small universe of addresses, 16 apart as DBUFs and records are, so
  // that most operations hit members.
  auto pick = [&] {
    return reinterpret_cast<const void*>(0x10000 + 16 * (rng() % 300));
  };
  for (int step = 0; step < 20000; ++step) {
    const void* p = pick();
    switch (rng() % 3) {
      case 0:
      case 1:
        ASSERT_EQ(flat.Insert(p), oracle.insert(p).second) << step;
        break;
      case 2:
        ASSERT_EQ(flat.Erase(p), oracle.erase(p) == 1) << step;
        break;
    }
    ASSERT_EQ(flat.size(), oracle.size()) << step;
    const void* q = pick();
    ASSERT_EQ(flat.Contains(q), oracle.count(q) == 1) << step;
  }
  for (const void* p : oracle) EXPECT_TRUE(flat.Contains(p));
}

TEST(AddressSet, EmptySetHasNothing) {
  tavmodel::AddressSet s;
  int x = 0;
  EXPECT_FALSE(s.Contains(&x));
  EXPECT_FALSE(s.Erase(&x));
  EXPECT_TRUE(s.Insert(&x));
  EXPECT_FALSE(s.Insert(&x));
  EXPECT_TRUE(s.Erase(&x));
  EXPECT_FALSE(s.Contains(&x));
}

}  // namespace
