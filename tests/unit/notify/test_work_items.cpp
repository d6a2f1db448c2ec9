// Work items and chains: order, re-queueing from a work function, chains
// appended at once, and the cost of an empty run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/notify/notify.h"
#include "platform/model.h"
#include "tests/support/driver_fixture.h"

namespace {

using tavtest::DriverFixture;

// Each item logs its name in ran when it runs, so a test can state the expected order as a list of
// names. The fixture owns the items and keeps them until the test ends, because the adapter's
// chain holds plain pointers into them.
class WorkItemTest : public DriverFixture {
 protected:
  struct Item {
    // The chain links this member itself through Flink and Blink, so an Item must stay at its
    // address while it is queued.
    WORK_ITEM wi{};
    std::string name;
    WorkItemTest* test = nullptr;
    Item* requeue = nullptr;  // queued by this item's function
    int requeueTimes = 0;
  };

  // Checks that the arguments are those the item was queued with. The context is the Item, which
  // is how a static function reaches the fixture.
  static VOID Run(PADAPTER adapter, PWORK_ITEM wi, PVOID context) {
    Item* it = static_cast<Item*>(context);
    EXPECT_EQ(&it->wi, wi);
    EXPECT_EQ(adapter, it->test->adapter);
    it->test->ran.push_back(it->name);
    if (it->requeue != nullptr && it->requeueTimes > 0) {
      // Counting down to 0 is what ends the loop when an item re-queues itself.
      --it->requeueTimes;
      TAVONDIS_QueueWorkItem(adapter, &it->requeue->wi, &Run, it->requeue);
    }
  }

  Item* Make(const std::string& name) {
    // One heap allocation per Item: when the vector grows, only the unique_ptrs move and the
    // addresses in the chain stay valid.
    items.emplace_back(new Item);
    Item* it = items.back().get();
    it->name = name;
    it->test = this;
    return it;
  }
  void Queue(Item* it) { TAVONDIS_QueueWorkItem(adapter, &it->wi, &Run, it); }

  std::vector<std::unique_ptr<Item>> items;
  std::vector<std::string> ran;
};

using Names = std::vector<std::string>;

TEST_F(WorkItemTest, QueuedItemsRunLaterInQueueOrder) {
  Item* a = Make("A");
  Item* b = Make("B");
  Queue(a);
  Queue(b);
  EXPECT_TRUE(ran.empty());  // never inside the queueing call
  EXPECT_EQ(a->wi.pWorkFunction, &Run);
  EXPECT_EQ(a->wi.pWorkContext, a);
  TAVOMP_RunWorkItems(adapter);
  EXPECT_EQ(ran, (Names{"A", "B"}));
  EXPECT_EQ(adapter->WorkItemChain, nullptr);
  // A second run must find nothing. If the first had left the items linked, ran would now hold
  // four names.
  TAVOMP_RunWorkItems(adapter);
  EXPECT_EQ(ran.size(), 2u);
}

TEST_F(WorkItemTest, ChainAppendedAtOnceKeepsItsOrderAfterQueuedItems) {
  Item* a = Make("A");
  Queue(a);
  // X1 X2 X3 linked into one circular chain by their producer.
  Item* x[3] = {Make("X1"), Make("X2"), Make("X3")};
  for (int i = 0; i < 3; ++i) {
    // These items bypass TAVONDIS_QueueWorkItem, so function and context are filled in by hand.
    x[i]->wi.pWorkFunction = &Run;
    x[i]->wi.pWorkContext = x[i];
    x[i]->wi.Flink = &x[(i + 1) % 3]->wi;
    // One step back in the ring, without a negative index: for X1, (0 + 2) % 3 = 2, which is X3.
    x[i]->wi.Blink = &x[(i + 2) % 3]->wi;
  }
  TAVOMP_PutQeToChain(
      adapter, reinterpret_cast<PVOID*>(&adapter->WorkItemChain), &x[0]->wi);
  // The chain is whole both ways: A X1 X2 X3.
  PWORK_ITEM head = adapter->WorkItemChain;
  ASSERT_EQ(head, &a->wi);
  EXPECT_EQ(head->Flink, &x[0]->wi);
  // Four items, so four steps lead back to the head. Had X3 kept its old link to X1, the walk
  // would end at X1.
  EXPECT_EQ(head->Flink->Flink->Flink->Flink, head);
  EXPECT_EQ(head->Blink, &x[2]->wi);
  EXPECT_EQ(head->Blink->Blink->Blink->Blink, head);
  TAVOMP_RunWorkItems(adapter);
  EXPECT_EQ(ran, (Names{"A", "X1", "X2", "X3"}));
}

TEST_F(WorkItemTest, ItemQueuedByAWorkFunctionRunsInTheSameCallAfterTheChain) {
  Item* a = Make("A");
  Item* b = Make("B");
  Item* z = Make("Z");
  // A queues Z while B still waits, so Z must come after B.
  a->requeue = z;
  a->requeueTimes = 1;
  Queue(a);
  Queue(b);
  TAVOMP_RunWorkItems(adapter);
  EXPECT_EQ(ran, (Names{"A", "B", "Z"}));
}

TEST_F(WorkItemTest, AnItemMayQueueItselfAgain) {
  Item* a = Make("A");
  Item* b = Make("B");
  a->requeue = a;
  // Two re-queues and the first run make three A's. B was queued before the first re-queue, so it
  // runs second.
  a->requeueTimes = 2;
  Queue(a);
  Queue(b);
  TAVOMP_RunWorkItems(adapter);
  EXPECT_EQ(ran, (Names{"A", "B", "A", "A"}));
}

TEST_F(WorkItemTest, EmptyChainCostsAtMostOneExchangePerRun) {
  for (int i = 0; i < 3; ++i) {
    // Measured per run, so exchanges made during set-up do not count.
    const uint64_t before = lower.Exchanges();
    TAVOMP_RunWorkItems(adapter);
    EXPECT_LE(lower.Exchanges() - before, 1u);
  }
}

TEST_F(WorkItemTest, ChainWorkRunsAtDispatchAndRestoresTheCallersIrql) {
  Item* a = Make("A");
  ASSERT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  Queue(a);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  TAVOMP_RunWorkItems(adapter);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_EQ(ran, (Names{"A"}));
}

TEST_F(WorkItemTest, TakeReturnsTheWholeChainAndLeavesTheHeadEmpty) {
  Item* a = Make("A");
  Item* b = Make("B");
  Queue(a);
  Queue(b);
  PVOID chain = TAVOMP_TakeQeChain(
      adapter, reinterpret_cast<PVOID*>(&adapter->WorkItemChain));
  EXPECT_EQ(chain, &a->wi);
  EXPECT_EQ(adapter->WorkItemChain, nullptr);
  // The taken chain stays circular: a walk over it ends on reaching the first item again, not at
  // null.
  EXPECT_EQ(a->wi.Flink, &b->wi);
  EXPECT_EQ(b->wi.Flink, &a->wi);
  EXPECT_EQ(a->wi.Blink, &b->wi);
  EXPECT_EQ(TAVOMP_TakeQeChain(
                adapter, reinterpret_cast<PVOID*>(&adapter->WorkItemChain)),
            nullptr);
}

TEST_F(WorkItemTest, QueueTracesNameTheFourArguments) {
  Item* a = Make("A");
  SetDebugLevel(TAVO_DBG_ENTRY | TAVO_DBG_EXIT);
  Queue(a);
  char expect[200];
  std::snprintf(
      expect, sizeof(expect),
      "TAVONDIS: +TAVONDIS_QueueWorkItem Adapter 0x%016llX, "
      "pWorkItem : 0x%016llX, pWorkFunction : 0x%016llX, "
      "pWorkContext : 0x%016llX",
      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(adapter)),
      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&a->wi)),
      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&Run)),
      static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(a)));
  EXPECT_TRUE(LogContains(expect)) << expect;
  EXPECT_TRUE(LogContains("TAVONDIS: -TAVONDIS_QueueWorkItem Adapter 0x"));
  EXPECT_TRUE(LogContains("TAVONDIS: +TAVOMP_PutQeToChain Adapter 0x"));
  EXPECT_TRUE(LogContains("TAVONDIS: -TAVOMP_PutQeToChain Adapter 0x"));
  // Empties the chain before the fixture frees the item.
  TAVOMP_RunWorkItems(adapter);
}

}  // namespace
