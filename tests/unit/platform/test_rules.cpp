// The rule book: expected breaches are captured, others reach the hook.
#include <gtest/gtest.h>

#include <thread>

#include "platform/model.h"

namespace {

using tavmodel::Breach;
using tavmodel::ExpectBreach;

// Swaps the test main's failing hook for a recording one.
class RulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tavmodel::SetBreachHook([this](const Breach& b) { hooked.push_back(b); });
  }
  void TearDown() override {
    // The recording hook holds a pointer to this fixture, so it must be replaced before the
    // fixture is destroyed. The replacement turns a later breach into a test failure.
    tavmodel::SetBreachHook([](const Breach& b) {
      ADD_FAILURE() << "model rule breached: " << b.rule << ": " << b.message;
    });
  }
  std::vector<Breach> hooked;
};

TEST_F(RulesTest, UnexpectedBreachReachesHookAndList) {
  tavmodel::ReportBreach("memory.leak", "block %d of %s", 3, "Tndi");
  ASSERT_EQ(hooked.size(), 1u);
  EXPECT_EQ(hooked[0].rule, "memory.leak");
  EXPECT_EQ(hooked[0].message, "block 3 of Tndi");
  ASSERT_EQ(tavmodel::Breaches().size(), 1u);
  tavmodel::ClearBreaches();
  EXPECT_TRUE(tavmodel::Breaches().empty());
}

TEST_F(RulesTest, ExpectedBreachIsCapturedOnlyForItsRuleAndScope) {
  {
    ExpectBreach expect("lock.recursive");
    tavmodel::ReportBreach("lock.recursive", "first");
    tavmodel::ReportBreach("lock.recursive", "second");
    // A scope takes only its own rule: this report passes it by, so count() stays at 2 and the
    // hook gets its first entry.
    tavmodel::ReportBreach("lock.two_held", "other rule");
    EXPECT_EQ(expect.count(), 2);
    EXPECT_EQ(expect.caught()[1].message, "second");
  }
  // The scope ended with the block, so the same rule now reaches the hook and the list as their
  // second entry.
  tavmodel::ReportBreach("lock.recursive", "after the scope");
  ASSERT_EQ(hooked.size(), 2u);
  EXPECT_EQ(hooked[0].rule, "lock.two_held");
  EXPECT_EQ(hooked[1].message, "after the scope");
  EXPECT_EQ(tavmodel::Breaches().size(), 2u);
}

TEST_F(RulesTest, InnermostScopeCatchesNestedExpectations) {
  ExpectBreach outer("recv.flags");
  {
    ExpectBreach inner("recv.flags");
    tavmodel::ReportBreach("recv.flags", "x");
    EXPECT_EQ(inner.count(), 1);
  }
  // Only the innermost scope counted "x"; it was not passed outward, so "y" brings the outer count
  // to 1, not 2.
  tavmodel::ReportBreach("recv.flags", "y");
  EXPECT_EQ(outer.count(), 1);
  EXPECT_TRUE(hooked.empty());
}

TEST_F(RulesTest, BreachesFromOtherThreadsAreCaptured) {
  ExpectBreach expect("send.flags");
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([] {
      for (int j = 0; j < 100; ++j) tavmodel::ReportBreach("send.flags", "t");
    });
  }
  // Joining first makes the total final, 4 threads times 100 reports, and keeps the scope alive
  // until the last report is in.
  for (auto& t : threads) t.join();
  EXPECT_EQ(expect.count(), 400);
}

TEST_F(RulesTest, LongMessagesAreTruncatedNotOverrun) {
  std::string big(5000, 'x');
  tavmodel::ReportBreach("memory.leak", "%s", big.c_str());
  ASSERT_EQ(hooked.size(), 1u);
  // The bounds accept any length from 501 to 4999, so the exact limit is not fixed here.
  EXPECT_GT(hooked[0].message.size(), 500u);
  EXPECT_LT(hooked[0].message.size(), big.size());
}

}  // namespace
