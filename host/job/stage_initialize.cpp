/*
 * Initializes the adapter, connects the OS side to it and only then raises the device's link. The
 * adapter's current MAC address is copied into the run first, because both kinds of OS side are
 * set up with it. When initialization does not bring the adapter up, the stage returns before any
 * of this.
 */
#include <algorithm>

#include "host/job/job_constants.h"
#include "host/job/job_run.h"
#include "host/job/stages.h"

namespace tavhost {

namespace {

// Above the adapter: the upper TAP when there is one, else the job's own
// host stack.
void AttachOsSide(JobRun& run, bool connected) {
  if (run.upper) {
    if (!run.upper->Start(*run.edge, run.adapterMac, connected)) {
      run.report.upper->startError = run.upper->error();
      return;
    }
    // Linux's frames go through from now to halt, whatever stage runs.
    run.upper->StartPumping();
    run.watch = std::make_unique<TrafficWatch>(run);
    run.watch->Start();
    return;
  }
  run.stack = std::make_unique<HostStack>(run.edge->sender(), run.adapterMac,
                                          run.report.hostIp);
  HostStack* stack = run.stack.get();
  // The callback keeps a bare pointer, so run.stack must not be replaced while the receiver can
  // still deliver frames.
  run.edge->receiver().onFrame = [stack](const Bytes& f) { stack->OnFrame(f); };
}

}  // namespace

void StageInitialize(JobRun& run) {
  JobReport& r = run.report;
  r.initStartMs = tavmodel::NowMs();
  // An end that failed to open in the plug stage does not stop the run there; it becomes a failed
  // initialize here, without the driver being called.
  const bool endsOpen =
      r.farEnd.openError.empty() && (!r.upper || r.upper->openError.empty());
  r.initStatus = endsOpen ? run.edge->Initialize() : NDIS_STATUS_FAILURE;
  r.initMs = tavmodel::NowMs() - r.initStartMs;
  if (!r.AdapterUp()) return;

  const auto& g = run.edge->ndis().general;
  r.attributes =
      LinkAttributes{r.initStartMs, static_cast<ULONG>(g.MediaConnectState),
                     g.XmitLinkSpeed, g.RcvLinkSpeed, g.MtuSize};
  std::copy(g.CurrentMacAddress, g.CurrentMacAddress + 6,
            run.adapterMac.begin());
  AttachOsSide(run, g.MediaConnectState == MediaConnectStateConnected);

  LinkHistoryEntry up;
  up.atMs = tavmodel::NowMs();
  up.connect = MediaConnectStateConnected;
  up.xmitBps = up.rcvBps = kJobLinkBps;
  r.deviceLinkEvents.push_back(up);
  run.edge->device().LinkUp(kJobLinkBps, kJobLinkBps);
  run.edge->Run(50);
}

}  // namespace tavhost
