#include "host/job/job_constants.h"
#include "host/job/job_run.h"
#include "host/job/stages.h"

namespace tavhost {

void StageRarp(JobRun& run) {
  RemoteStation* station = run.far->station();
  RarpRecord rec;
  rec.stationMac = kJobStationMac;
  rec.expected = kJobStationIp;
  if (station != nullptr) {
    station->SendRarpRequest();
    RunUntil([&] { return station->RarpAssigned().has_value(); }, 1000);
    rec.assigned = station->RarpAssigned();
  }
  run.report.rarpRecord = rec;
}

}  // namespace tavhost
