#include "host/job/job_constants.h"
#include "host/job/job_run.h"
#include "host/job/stages.h"

namespace tavhost {

namespace {

// The cable is pulled and plugged back in, half a second each.
void PullCable(JobRun& run) {
  // What the driver sends meanwhile it completes with success and drops,
  // as a NIC does with no link.
  run.edge->sender().AllowWireLoss(true);
  std::vector<LinkHistoryEntry>& events = run.report.deviceLinkEvents;
  LinkHistoryEntry down;
  down.atMs = tavmodel::NowMs();
  down.connect = MediaConnectStateDisconnected;
  events.push_back(down);
  run.edge->device().LinkDown();
  run.edge->Run(500);
  LinkHistoryEntry up;
  up.atMs = tavmodel::NowMs();
  up.connect = MediaConnectStateConnected;
  up.xmitBps = up.rcvBps = kJobLinkBps;
  events.push_back(up);
  run.edge->device().LinkUp(kJobLinkBps, kJobLinkBps);
  run.edge->Run(500);
  run.edge->sender().AllowWireLoss(false);
}

}  // namespace

void StageCablePull(JobRun& run) {
  if (!run.upper) return PullCable(run);
  MeasureEvent(run, "cable-pull", [&](bool* ok) {
    PullCable(run);
    *ok = true;
    return std::string("link down 500 ms, then up");
  });
}

}  // namespace tavhost
