/*
 * Makes sure the driver is loaded and copies its version numbers into the report; loadedHere is
 * taken first, since afterwards the driver would be loaded either way.
 */
#include "host/job/job_run.h"
#include "host/job/stages.h"

namespace tavhost {

void StageLoad(JobRun& run) {
  run.loadedHere = !tavmodel::DriverLoaded();
  JobReport& r = run.report;
  r.driverLoaded = EnsureDriverLoaded();
  if (!r.driverLoaded) {
    run.stopped = true;
    return;
  }
  const auto& chars = tavmodel::Driver().chars;
  r.ndisMajor = chars.MajorNdisVersion;
  r.ndisMinor = chars.MinorNdisVersion;
  r.driverMajor = chars.MajorDriverVersion;
  r.driverMinor = chars.MinorDriverVersion;
}

}  // namespace tavhost
