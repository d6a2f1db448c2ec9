// The flat address set against std::set, over a seeded run of
// inserts and erases dense enough that runs wrap the table and deletions
// must shift members back.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <vector>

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

// The null address marks an empty slot, so it is never a member, however
// full the table is, and asking for it or erasing it leaves the members as
// they were.
TEST(AddressSet, TheNullAddressIsNeverAMember) {
  for (uintptr_t members :
       {uintptr_t{0}, uintptr_t{1}, uintptr_t{5}, uintptr_t{300}}) {
    tavmodel::AddressMap<int> map;
    for (uintptr_t i = 1; i <= members; ++i) {
      map.Put(reinterpret_cast<const void*>(i * 16), int(i));
    }
    EXPECT_EQ(map.Find(nullptr), nullptr) << members;
    EXPECT_FALSE(map.Erase(nullptr)) << members;
    EXPECT_FALSE(map.Insert(nullptr, -1)) << members;
    map.Put(nullptr, -1);
    EXPECT_EQ(map.Find(nullptr), nullptr) << members;
    ASSERT_EQ(map.size(), members);
    for (uintptr_t i = 1; i <= members; ++i) {
      const int* v = map.Find(reinterpret_cast<const void*>(i * 16));
      ASSERT_NE(v, nullptr) << members << " " << i;
      EXPECT_EQ(*v, int(i));
    }
  }
}

// A burst of members, then nearly all of them erased in a shuffled order,
// so that the table shrinks several times with members left to move.
TEST(AddressSet, KeepsItsMembersAsItShrinksAfterABurst) {
  std::mt19937 rng(11);
  tavmodel::AddressSet flat;
  std::vector<const void*> members;
  for (uintptr_t i = 1; i <= 5000; ++i) {
    members.push_back(reinterpret_cast<const void*>(i * 16));
    ASSERT_TRUE(flat.Insert(members.back()));
  }
  std::shuffle(members.begin(), members.end(), rng);
  while (members.size() > 3) {
    ASSERT_TRUE(flat.Erase(members.back()));
    ASSERT_FALSE(flat.Contains(members.back()));
    members.pop_back();
    if (members.size() % 97 == 0) {
      for (const void* p : members) ASSERT_TRUE(flat.Contains(p));
    }
  }
  EXPECT_EQ(flat.size(), 3u);
  for (const void* p : members) EXPECT_TRUE(flat.Contains(p));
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
