/*
 * Turns the options into an ordered plan of stages and runs it over one shared JobRun, while the
 * text printer and the trace follow each stage from outside. Whether a planned stage is skipped is
 * decided only at its turn, from the state the earlier ones left. The JSON, trace and HTML outputs
 * are written after the loop, and the exit code joins the report's verdict with the success of
 * those writes.
 */
#include "host/main_job.h"

#include <unistd.h>

#include <fstream>
#include <iostream>
#include <sstream>

#include "host/job/html_report.h"
#include "host/job/job_run.h"
#include "host/job/job_trace.h"
#include "host/job/json_printer.h"
#include "host/job/stages.h"
#include "host/job/text_printer.h"

namespace tavhost {

namespace {

// The clock mode is set before NowMs is read, so that the start time comes from the clock the
// stages will use.
void StartRun(JobRun& run) {
  const MainJobOptions& opt = run.opt;
  run.breachesBefore = tavmodel::Breaches().size();
  if (opt.realTime) tavmodel::SetClockMode(tavmodel::ClockMode::Real);
  tavmodel::ClearDebugLog();
  run.debugLog.Start();
  JobReport& r = run.report;
  r.startMs = tavmodel::NowMs();
  r.realTime = opt.realTime;
  r.pings = opt.pings;
  r.rarp = opt.rarp;
  r.pcapPath = opt.pcapPath;
  r.usbPcapPath = opt.usbPcapPath;
  r.tapSeconds = opt.tapSeconds;
  r.trafficSeconds = opt.trafficSeconds;
  r.scheduleRounds = opt.scheduleRounds;
  if (opt.tap) r.wireTap = opt.tap->name;
}

// A stopped run keeps the closing stages alone, halt and statistics included in what is dropped; a
// stop merely asked for still lets those two through to the adapter check.
bool Skipped(const StageSpec& s, const JobRun& run) {
  if (run.stopped) return !s.closing;
  // Once a stop is asked, the stages left up to halt are skipped, but for
  // the counts statistics takes; halt and the closing stages run.
  if (StopAsked() && s.id != StageId::Halt && s.id != StageId::Statistics &&
      !s.closing) {
    return true;
  }
  return s.needsAdapter && !run.AdapterRunning();
}

// The JSON goes to a file, or to `out` for "-"; false when it cannot.
bool WriteJson(const JobRun& run, std::ostream& out) {
  const std::string& path = run.opt.jsonPath;
  if (path == "-") {
    WriteReportJson(run.report, out);
    return true;
  }
  std::ofstream f(path);
  WriteReportJson(run.report, f);
  // A failed open shows here too, since writing to an unopened stream leaves it failed.
  return static_cast<bool>(f);
}

}  // namespace

int RunMainJob(const MainJobOptions& opt, std::ostream& out,
               JobReport* report) {
  std::vector<const StageSpec*> plan;
  std::string error;
  if (!PlanStages(opt, &plan, &error)) {
    out << "error: " << error << "\n";
    return 2;
  }
  // SIGINT and SIGTERM end the run through halt, the counts and the
  // verdict, in whichever stage they come.
  ClearStop();
  // ClearStop has to come first: run later, it could wipe out a stop just asked for.
  StopSignals signals;
  JobRun run(opt);
  if (opt.progress || isatty(STDERR_FILENO)) run.progress = &std::cerr;
  std::ostringstream discard;
  // With the JSON on `out`, the text goes to a throwaway stream so the two never mix.
  TextPrinter text(opt.jsonPath == "-" ? discard : out);
  StartRun(run);
  JobTrace trace;
  trace.Start(opt, run.report.startMs);
  text.Begin(run.report);
  for (const StageSpec* s : plan) {
    if (Skipped(*s, run)) continue;
    text.Before(s->id, run.report);
    trace.StageBegins(s->name);
    StageTime t{s->name, tavmodel::NowMs(), 0};
    s->run(run);
    t.endMs = tavmodel::NowMs();
    run.report.stageTimes.push_back(t);
    trace.StageEnds();
    text.After(s->id, run.report);
  }
  // No path counts as success. A failed write only clears `filesOk`, so the outputs after it are
  // still tried.
  bool filesOk = opt.jsonPath.empty() || WriteJson(run, out);
  if (!filesOk)
    out << "error: cannot write the JSON report to " << opt.jsonPath << "\n";
  if (!trace.Finish(&error)) {
    out << "error: the trace: " << error << "\n";
    filesOk = false;
  }
  if (!opt.htmlPath.empty() &&
      !WriteReportHtml(run.report, opt.htmlPath, &error)) {
    out << "error: the HTML report: " << error << "\n";
    filesOk = false;
  }
  if (report) *report = run.report;
  return run.report.passed && filesOk ? 0 : 1;
}

// Bad arguments are reported on `err`, but a plan refused by RunMainJob on `out`; both give 2.
int MainJobCommand(const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err) {
  MainJobOptions opt;
  std::string error;
  if (!ParseMainJobArgs(args, &opt, &error)) {
    err << "tavondis_run: " << error << "\n";
    return 2;
  }
  if (opt.help) {
    PrintMainJobUsage(out);
    return 0;
  }
  return RunMainJob(opt, out);
}

}  // namespace tavhost
