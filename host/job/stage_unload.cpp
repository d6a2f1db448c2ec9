#include "host/job/job_run.h"
#include "host/job/stages.h"

namespace tavhost {

// What surrounds the adapter goes first, the device with the edge, then the
// driver, so the debug log ends with the unload.
void StageUnload(JobRun& run) {
  run.stack.reset();
  run.far.reset();
  run.pcap.reset();
  run.usbPcap.reset();
  run.edge.reset();
  run.upper.reset();
  if (run.loadedHere) UnloadDriverIfLoaded();
  if (run.opt.realTime) tavmodel::SetClockMode(tavmodel::ClockMode::Virtual);
  run.debugLog.Stop();
  run.report.debugLog = run.debugLog.Lines();
}

}  // namespace tavhost
