/*
 * Pings the far end with sequence numbers from 1 to the asked count, a second apart, ending early
 * when a stop is asked.
 */
#include "host/job/job_run.h"
#include "host/job/stages.h"

namespace tavhost {

void StagePing(JobRun& run) {
  PingSeries s;
  s.from = run.report.hostIp;
  s.to = run.far->PeerIp();
  s.asked = run.opt.pings;
  for (int i = 1; i <= run.opt.pings && !StopAsked(); ++i) {
    s.Add(run.PingPeer(static_cast<uint16_t>(i)));
    if (i < run.opt.pings) run.edge->Run(1000);
  }
  run.report.pingSeries = s;
}

}  // namespace tavhost
