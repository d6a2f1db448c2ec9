// ResetModel returns every registry and switch of the model core to its
// state at program start, without reporting anything.
#include <gtest/gtest.h>

#include "model_helpers.h"

namespace {

TEST(ModelReset, ForgetsEverythingWithoutReporting) {
  tavmodel::Adapter adapter;
  adapter.state = tavmodel::Adapter::State::Running;
  void* block = NdisAllocateMemoryWithTagPriority(
      adapter.Handle(), 16, tavplat::kTag, NormalPoolPriority);
  ASSERT_NE(block, nullptr);
  NET_BUFFER_LIST_POOL_PARAMETERS p = tavplat::PoolParams();
  NDIS_HANDLE pool = NdisAllocateNetBufferListPool(adapter.Handle(), &p);
  ASSERT_NE(NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, nullptr, 0, 0),
            nullptr);
  tavmodel::AllocFaults f;
  f.failSize = 77;
  tavmodel::SetAllocFaults(f);
  tavmodel::SetMdlAllocFails(true);
  DbgPrint("line\n");
  {
    // A breach the hook would fail the test for, kept only in the list.
    tavmodel::SetBreachHook([](const tavmodel::Breach&) {});
    tavmodel::ReportBreach("memory.leak", "kept");
  }
  KIRQL ignored;
  KeRaiseIrql(DISPATCH_LEVEL, &ignored);

  tavmodel::ResetModel();
  tavmodel::SetBreachHook([](const tavmodel::Breach& b) {
    ADD_FAILURE() << "model rule breached: " << b.rule << ": " << b.message;
  });

  EXPECT_TRUE(tavmodel::Breaches().empty());
  EXPECT_TRUE(tavmodel::DebugLines().empty());
  EXPECT_EQ(tavmodel::LiveBlockCount(adapter.Handle()), 0u);
  EXPECT_FALSE(tavmodel::FindBlock(block, nullptr));
  EXPECT_EQ(tavmodel::AllocationCount(), 0u);
  EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
  EXPECT_FALSE(tavmodel::Driver().registered);
  void* again = NdisAllocateMemoryWithTagPriority(
      adapter.Handle(), 77, tavplat::kTag, NormalPoolPriority);
  EXPECT_NE(again, nullptr);  // the size fault is gone
  NdisFreeMemory(again, 77, 0);
  int x = 0;
  PMDL mdl = NdisAllocateMdl(adapter.Handle(), &x, sizeof(x));
  EXPECT_NE(mdl, nullptr);  // the MDL fault is gone
  NdisFreeMdl(mdl);
}

}  // namespace
