// A lower driver that calls the miniport back after halt freed the adapter:
// the model's poisoned pool stops it at the first touch of the freed
// record, naming the rule, the block and where it was allocated and freed.
// Without the sanitizer a late read goes unseen; late writes are the
// quarantine's to find (see the memory tests).
#include <gtest/gtest.h>

#include "driver/notify/notify.h"
#include "host/ndis_edge.h"
#include "platform/sanitizer.h"

namespace {

#if TAV_ASAN
TEST(MemoryAfterHalt, LateNotifyIntoAFreedAdapterIsCaught) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  velkcr::ResetAll();
  ASSERT_TRUE(tavhost::EnsureDriverLoaded());
  PADAPTER stale = nullptr;
  {
    tavhost::NdisEdge edge;
    ASSERT_EQ(edge.Initialize(), NDIS_STATUS_SUCCESS);
    stale = static_cast<PADAPTER>(edge.context());
    edge.Halt();
  }
  EXPECT_DEATH(TAVOMP_MportNotify(stale, MPORT_NOTIFY_CONNECT, 0, 1, nullptr),
               "memory.use_after_free: (read|write) at offset [0-9]+ of the "
               "freed block .* with tag 'Tndi' .*allocated from .*freed from");
  tavhost::UnloadDriverIfLoaded();
  velkcr::ResetAll();
}
#endif

}  // namespace
