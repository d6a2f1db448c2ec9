/*
 * Resets the adapter and records the time taken and the result. Under the OS side's traffic the
 * reset is measured as an event; otherwise a ping afterwards shows whether frames still pass.
 */
#include "host/job/job_run.h"
#include "host/job/stages.h"
#include "host/job/text_format.h"

namespace tavhost {

namespace {

void TakeReset(JobRun& run, ResetRecord* rec) {
  const uint64_t t0 = tavmodel::NowMs();
  NdisEdge::ResetOutcome ro = run.edge->Reset();
  rec->ms = tavmodel::NowMs() - t0;
  rec->returned = ro.returned;
  rec->completed = ro.completed;
  rec->completion = ro.completion;
  rec->addressingReset = ro.addressingReset;
  rec->filterSetAgain =
      ro.addressingReset && run.edge->oids().lastPacketFilter.has_value();
}

}  // namespace

void StageReset(JobRun& run) {
  ResetRecord rec;
  if (run.upper) {
    rec.underTraffic = true;
    MeasureEvent(run, "reset", [&](bool* ok) {
      TakeReset(run, &rec);
      // A reset that has completed is judged by its completion status, any other by what the call
      // returned.
      const NDIS_STATUS s = rec.completed ? rec.completion : rec.returned;
      *ok = s == NDIS_STATUS_SUCCESS;
      return "reset " + StatusText(s);
    });
    run.report.reset = rec;
    return;
  }
  TakeReset(run, &rec);
  // The ping stage uses 1 to pings and the pause stage pings + 1, so with 4 pings this one is
  // number 6.
  rec.pingAfter = run.PingPeer(static_cast<uint16_t>(run.opt.pings + 2));
  run.report.reset = rec;
}

}  // namespace tavhost
