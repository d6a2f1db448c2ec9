// A lower driver that fails reads inside WdmRead hands each receive DBUF
// straight back while the read engine is still posting. The engine must
// give up after one round of the pool instead of posting the same DBUF
// again and again, and the adapter must still initialize, send and halt
// clean.
#include "driver/frame/adapter.h"
#include "platform/model.h"
#include "tests/integration/e2e_rig.h"

namespace tavhost {
namespace e2e {
namespace {

using InlineReadFaultTest = E2eTest;

TEST_F(InlineReadFaultTest, ReadsFailingInsideTheCallEndThePostingRound) {
  const struct {
    const char* name;
    NTSTATUS status;
    bool noFrames;
  } cases[] = {{"failure status", STATUS_UNSUCCESSFUL, false},
               {"cancelled", STATUS_CANCELLED, false},
               {"no frames", STATUS_SUCCESS, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Make();
    edge().device().read.mode = velkcr::Completion::Inline;
    edge().device().read.status = c.status;
    edge().device().readsWithNoFrames = c.noFrames;
    Start();  // returns: the posting rounds end
    PADAPTER a = static_cast<PADAPTER>(edge().context());
    EXPECT_EQ(edge().device().PostedReads(), 0u);
    EXPECT_EQ(a->buffersPending, 0u);

    // Sending is not held up by the failing receive side.
    edge().sender().SendFrames({TestFrame(kStationMac, 60, 1, ours())});
    edge().Run(5);
    EXPECT_EQ(edge().sender().stats().byStatus[NDIS_STATUS_SUCCESS], 1u);
    edge().Halt();
    edge_.reset();
    velkcr::ResetAll();
  }
}

}  // namespace
}  // namespace e2e
}  // namespace tavhost
