/*
 * Copies the link state indications seen so far into the report, then asks the adapter for its
 * statistics. With an upper TAP this is measured as an event, which fails when no statistics come
 * back.
 */
#include "host/job/job_run.h"
#include "host/job/stages.h"

namespace tavhost {

namespace {

void TakeStatistics(JobRun& run) {
  JobReport& r = run.report;
  // The history is rebuilt from the full list each time; as a scheduled event this stage can run
  // repeatedly, and appending would duplicate entries.
  r.linkIndications.clear();
  for (const LinkEvent& l : run.edge->status().links()) {
    LinkHistoryEntry e;
    e.source = LinkHistoryEntry::Source::Ndis;
    e.atMs = l.atMs;
    e.connect = l.connect;
    e.duplex = l.duplex;
    e.xmitBps = l.xmitSpeed;
    e.rcvBps = l.rcvSpeed;
    r.linkIndications.push_back(e);
  }
  run.edge->Run(20);
  r.statisticsAsked = true;
  r.statistics = run.edge->oids().Statistics();
}

}  // namespace

void StageStatistics(JobRun& run) {
  if (!run.upper) return TakeStatistics(run);
  MeasureEvent(
      run, "statistics",
      [&](bool* ok) {
        TakeStatistics(run);
        *ok = run.report.statistics.has_value();
        return std::string(*ok ? "OID_GEN_STATISTICS answered"
                               : "OID_GEN_STATISTICS not answered");
      },
      0);
}

}  // namespace tavhost
