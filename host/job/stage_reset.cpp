/*
 * Resets the adapter through the edge, times the call, and pings the peer afterwards to learn
 * whether frames still pass.
 */
#include "host/job/job_run.h"
#include "host/job/stages.h"

namespace tavhost {

void StageReset(JobRun& run) {
  ResetRecord rec;
  const uint64_t t0 = tavmodel::NowMs();
  NdisEdge::ResetOutcome ro = run.edge->Reset();
  rec.ms = tavmodel::NowMs() - t0;
  rec.returned = ro.returned;
  rec.completed = ro.completed;
  rec.completion = ro.completion;
  rec.addressingReset = ro.addressingReset;
  // Derived, not observed: an addressing reset plus a packet filter set earlier.
  rec.filterSetAgain =
      ro.addressingReset && run.edge->oids().lastPacketFilter.has_value();
  rec.pingAfter = run.PingPeer(static_cast<uint16_t>(run.opt.pings + 2));
  run.report.reset = rec;
}

}  // namespace tavhost
