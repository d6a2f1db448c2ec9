// Fault injection by call site: every allocation of the driver keeps its own
// call site, so one kind of block (the adapter record, the transmit DBUFs)
// can be failed alone and the initialization's unwinding for exactly that
// step checked.
#include "tests/unit/lifecycle/road.h"

namespace tavlife {
namespace {

using CallSiteFaultTest = RoadTest;

// Runs one clean initialization and returns the call site of the blocks
// that `pick` chooses among the adapter's live blocks.
template <typename Pick>
const void* LearnCallSite(Pick pick) {
  Road road;
  EXPECT_EQ(road.Initialize(), NDIS_STATUS_SUCCESS);
  const void* site = nullptr;
  for (const tavmodel::BlockInfo& b :
       tavmodel::LiveBlocks(road.ndis.Handle())) {
    if (pick(road.adapter, b)) site = b.callSite;
  }
  road.Halt();
  return site;
}

struct SiteCase {
  const char* name;
  bool (*pick)(PADAPTER, const tavmodel::BlockInfo&);
  const char* message;
};

const SiteCase kSites[] = {
    {"adapter_record",
     [](PADAPTER a, const tavmodel::BlockInfo& b) { return b.base == a; },
     " TAVOMP_InitializeEx: AllocateMemory for adapter fail\n"},
    {"transmit_dbuf",
     [](PADAPTER a, const tavmodel::BlockInfo& b) {
       return b.size == a->TxBufferDataSize + DBUF_HEADER_SIZE &&
              b.size != a->RxBufferDataSize + DBUF_HEADER_SIZE;
     },
     " TAVOMP_InitializeEx:  AllocBuffers failed\n"},
};

class CallSiteCases : public CallSiteFaultTest,
                      public ::testing::WithParamInterface<SiteCase> {};

TEST_P(CallSiteCases, FailingOneSiteFailsThatStepAndLeavesNothing) {
  const void* site = LearnCallSite(GetParam().pick);
  ASSERT_NE(site, nullptr);

  Road road;
  road.ndis.keywords.SetInteger("TAVOUSB_DebugLevel", 0x18);
  road.Plug();
  tavmodel::ClearDebugLog();
  tavmodel::AllocFaults f;
  f.failCallSite = site;
  tavmodel::SetAllocFaults(f);
  EXPECT_NE(road.Initialize(), NDIS_STATUS_SUCCESS);
  tavmodel::ResetFaults();
  EXPECT_TRUE(road.Clean("failed initialization"));
  bool seen = false;
  for (const std::string& l : tavmodel::DebugLines())
    seen = seen || l.find(GetParam().message) != std::string::npos ||
           (l + "\n").find(GetParam().message) != std::string::npos;
  EXPECT_TRUE(seen) << GetParam().message;
}

// Without distinct sites a call-site fault would fail every allocation.
TEST_F(CallSiteFaultTest, AllocationsOfDifferentKindsHaveDifferentSites) {
  EXPECT_NE(LearnCallSite(kSites[0].pick), LearnCallSite(kSites[1].pick));
}

INSTANTIATE_TEST_SUITE_P(Sites, CallSiteCases, ::testing::ValuesIn(kSites),
                         [](const auto& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace tavlife
