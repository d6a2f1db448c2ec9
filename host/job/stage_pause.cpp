#include "host/job/job_constants.h"
#include "host/job/job_run.h"
#include "host/job/stages.h"
#include "host/job/text_format.h"

namespace tavhost {

namespace {

// How long the adapter stays paused under traffic: the OS side's sends meet
// a paused adapter meanwhile, and NDIS refuses them.
constexpr uint64_t kPausedUnderTrafficMs = 500;

}  // namespace

// Pause, a send that must come back refused, restart, and a ping through
// the restarted adapter; under the OS side's traffic, that traffic is what
// is refused meanwhile.
void StagePause(JobRun& run) {
  NdisEdge& edge = *run.edge;
  PauseRecord p;
  if (run.upper) {
    p.underTraffic = true;
    MeasureEvent(run, "pause", [&](bool* ok) {
      const uint64_t t0 = tavmodel::NowMs();
      p.pause = edge.Pause();
      p.pauseMs = tavmodel::NowMs() - t0;
      edge.Run(kPausedUnderTrafficMs);
      p.restart = edge.Restart();
      *ok = p.pause == NDIS_STATUS_SUCCESS && p.restart == NDIS_STATUS_SUCCESS;
      return "pause " + StatusText(p.pause) + ", restart " +
             StatusText(p.restart);
    });
    run.report.pause = p;
    return;
  }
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
