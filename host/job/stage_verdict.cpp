/*
 * Decides whether the job passed. It gathers the model's rule breaches that belong to this run and
 * reads the report the earlier stages filled in, turning each problem found there into a line of
 * text. The job passes only when both lists are empty. Being asked to stop is recorded but is not
 * in itself a failure.
 */
#include <algorithm>

#include "host/job/growth_check.h"
#include "host/job/job_run.h"
#include "host/job/stages.h"

namespace tavhost {

namespace {

void CheckPing(const PingRecord& p, const std::string& what,
               std::vector<std::string>* f) {
  // An unanswered ping has no checksums to judge, so at most one line is written for each ping.
  if (!p.answered) {
    f->push_back(what + ": ping seq " + std::to_string(p.seq) +
                 " not answered");
  } else if (!p.checksumsOk) {
    f->push_back(what + ": ping seq " + std::to_string(p.seq) +
                 " answered with a bad checksum");
  }
}

// Why the run fails besides the model's breaches.
std::vector<std::string> Failures(const JobReport& r) {
  std::vector<std::string> f;
  if (!r.driverLoaded) f.push_back("the driver did not load");
  if (!r.pcapError.empty()) f.push_back("pcap: " + r.pcapError);
  if (!r.usbPcapError.empty()) f.push_back("usb pcap: " + r.usbPcapError);
  if (!r.farEnd.openError.empty()) f.push_back(r.farEnd.openError);
  if (r.upper && !r.upper->openError.empty()) f.push_back(r.upper->openError);
  if (r.initStatus && !r.AdapterUp()) f.push_back("initialize failed");
  if (r.upper && !r.upper->startError.empty()) {
    f.push_back(r.upper->startError);
  }
  if (r.upper) {
    for (const CarrierChange& c : r.upper->carrier) {
      if (!c.applied) {
        f.push_back("the OS side's carrier did not follow the link");
        // One line is enough however many carrier changes were not applied.
        break;
      }
    }
  }
  if (r.pingSeries) {
    for (const PingRecord& p : r.pingSeries->pings) CheckPing(p, "pings", &f);
    // The series' failure total can be higher than the failures among the records it holds. Those
    // records already have their own lines, so only the rest is summed up: a total of 12 with 10
    // listed gives "2 more".
    const int unlistedFailures =
        r.pingSeries->Failed() -
        static_cast<int>(std::count_if(
            r.pingSeries->pings.begin(), r.pingSeries->pings.end(),
            [](const PingRecord& p) { return !p.answered || !p.checksumsOk; }));
    if (unlistedFailures > 0) {
      f.push_back("pings: " + std::to_string(unlistedFailures) +
                  " more not answered or answered with a bad checksum");
    }
  }
  // A RARP error takes precedence, so the address that is then missing is not reported as a second
  // failure.
  if (r.rarpRecord && !r.rarpRecord->error.empty()) {
    f.push_back("RARP: " + r.rarpRecord->error);
  } else if (r.rarpRecord && r.rarpRecord->assigned != r.rarpRecord->expected) {
    f.push_back("RARP: no answer or the wrong address");
  }
  if (r.pause) {
    if (r.pause->restart != NDIS_STATUS_SUCCESS) f.push_back("restart failed");
    // Under traffic the pause stage sends no ping, so pingAfter holds no result to check.
    if (!r.pause->underTraffic) {
      CheckPing(r.pause->pingAfter, "after the restart", &f);
    }
  }
  if (r.reset && !r.reset->underTraffic) {
    CheckPing(r.reset->pingAfter, "after the reset", &f);
  }
  for (const EventRecord& e : r.events) {
    if (!e.ok) f.push_back(e.name + " under traffic: " + e.outcome);
  }
  CheckGrowth(r, &f);
  return f;
}

}  // namespace

void StageVerdict(JobRun& run) {
  JobReport& r = run.report;
  std::vector<tavmodel::Breach> all = tavmodel::Breaches();
  // Breaches recorded before this run are skipped: with 2 before and 5 now, the last 3 are
  // reported. The min keeps the start within the list if it is now shorter.
  for (size_t i = std::min(run.breachesBefore, all.size()); i < all.size();
       ++i) {
    r.breaches.push_back({all[i].rule, all[i].message});
  }
  r.stopped = StopAsked();
  r.stopSignal = StopSignal();
  r.failures = Failures(r);
  r.verdictGiven = true;
  r.passed = r.breaches.empty() && r.failures.empty();
}

}  // namespace tavhost
