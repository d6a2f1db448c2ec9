#include "host/job/job_constants.h"
#include "host/job/job_run.h"
#include "host/job/stages.h"
#include "host/rarp_client.h"

namespace tavhost {

// The station asks, or on a TAP a RARP client on the kernel's side: a raw
// socket on the TAP asking for the TAP's MAC.
void StageRarp(JobRun& run) {
  RemoteStation* station = run.far->station();
  const FarEndReport& far = run.report.farEnd;
  RarpRecord rec;
  rec.stationMac = kJobStationMac;
  rec.expected = run.far->PeerIp();
  if (station != nullptr) {
    station->SendRarpRequest();
    RunUntil([&] { return station->RarpAssigned().has_value(); }, 1000);
    rec.assigned = station->RarpAssigned();
  } else if (far.kind == FarEndReport::Kind::Tap && far.mac) {
    rec.stationMac = *far.mac;
    if (auto reply = AskRarp(far.name, 5000, &rec.error)) {
      rec.assigned = reply->assigned();
    }
  }
  run.report.rarpRecord = rec;
}

}  // namespace tavhost
