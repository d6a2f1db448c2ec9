#include <algorithm>

#include "host/job/job_constants.h"
#include "host/job/job_run.h"
#include "host/job/stages.h"

namespace tavhost {

void StageInitialize(JobRun& run) {
  JobReport& r = run.report;
  r.initStartMs = tavmodel::NowMs();
  r.initStatus =
      r.farEnd.openError.empty() ? run.edge->Initialize() : NDIS_STATUS_FAILURE;
  r.initMs = tavmodel::NowMs() - r.initStartMs;
  if (!r.AdapterUp()) return;

  const auto& g = run.edge->ndis().general;
  r.attributes =
      LinkAttributes{r.initStartMs, static_cast<ULONG>(g.MediaConnectState),
                     g.XmitLinkSpeed, g.RcvLinkSpeed, g.MtuSize};
  std::copy(g.CurrentMacAddress, g.CurrentMacAddress + 6,
            run.adapterMac.begin());
  run.stack =
      std::make_unique<HostStack>(run.edge->sender(), run.adapterMac, r.hostIp);
  HostStack* stack = run.stack.get();
  run.edge->receiver().onFrame = [stack](const Bytes& f) { stack->OnFrame(f); };

  LinkHistoryEntry up;
  up.atMs = tavmodel::NowMs();
  up.connect = MediaConnectStateConnected;
  up.xmitBps = up.rcvBps = kJobLinkBps;
  r.deviceLinkEvents.push_back(up);
  run.edge->device().LinkUp(kJobLinkBps, kJobLinkBps);
  run.edge->Run(50);
}

}  // namespace tavhost
