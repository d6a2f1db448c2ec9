#include "host/job/job_constants.h"
#include "host/job/job_run.h"
#include "host/job/stages.h"

namespace tavhost {

// Pause, a send that must come back refused, restart, and a ping through
// the restarted adapter.
void StagePause(JobRun& run) {
  NdisEdge& edge = *run.edge;
  PauseRecord p;
  const uint64_t t0 = tavmodel::NowMs();
  p.pause = edge.Pause();
  p.pauseMs = tavmodel::NowMs() - t0;
  PNET_BUFFER_LIST refused = edge.sender().SendFrames(
      {BuildEth(kJobStationMac, run.adapterMac, kEtherTypeIpv4, Bytes(46, 0))});
  p.sendWhilePaused = edge.sender().StatusOf(refused);
  p.restart = edge.Restart();
  p.pingAfter = run.PingPeer(static_cast<uint16_t>(run.opt.pings + 1));
  run.report.pause = p;
}

}  // namespace tavhost
