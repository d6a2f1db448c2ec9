/*
 * Holds the table of stages and turns the command line's options into the ordered list a job runs.
 * The planner takes either the stages given or a default set, checks each against the options it
 * depends on, and puts the fixed opening and closing stages around them. Plans hold pointers into
 * the one table, so a stage's function, flags and help text are defined in a single place.
 */
#include <algorithm>

#include "host/job/stages.h"
#include "host/main_job.h"

namespace tavhost {

const std::vector<StageSpec>& AllStages() {
  // Built on the first call and const from then on, so pointers to its entries stay valid while
  // plans and callers hold them. The two flags in each row are needsAdapter, then closing.
  static const std::vector<StageSpec> stages = {
      {StageId::Load, "load", StageLoad, false, false,
       "load the driver into the model"},
      {StageId::Plug, "plug", StagePlug, false, false,
       "set the keywords, plug in the device and its far end"},
      {StageId::Initialize, "initialize", StageInitialize, false, false,
       "initialize the adapter and bring the link up"},
      {StageId::Oids, "oids", StageOids, true, false,
       "query the adapter's OIDs and set the packet filter"},
      {StageId::Ping, "ping", StagePing, true, false,
       "resolve the far end with ARP and ping it"},
      {StageId::Rarp, "rarp", StageRarp, true, false,
       "the station, or a client on the TAP, asks the driver's RARP server "
       "(--rarp)"},
      {StageId::Pause, "pause", StagePause, true, false,
       "pause, send while paused, restart, ping"},
      {StageId::Reset, "reset", StageReset, true, false,
       "reset the adapter, ping"},
      {StageId::CablePull, "cable-pull", StageCablePull, true, false,
       "the device's link goes down and comes back"},
      {StageId::Hold, "hold", StageHold, true, false,
       "keep the adapter up on the TAPs (--tap-seconds)"},
      {StageId::Traffic, "traffic", StageTraffic, true, false,
       "Linux's traffic through the driver on the upper TAP (--upper-tap)"},
      {StageId::Statistics, "statistics", StageStatistics, true, false,
       "the link state history and OID_GEN_STATISTICS"},
      {StageId::Halt, "halt", StageHalt, true, false,
       "halt the adapter and take the counts"},
      {StageId::Unload, "unload", StageUnload, false, true,
       "remove the device and unload the driver"},
      {StageId::Verdict, "verdict", StageVerdict, false, true,
       "the debug log and the model's verdict"},
  };
  return stages;
}

// These stages wrap their work in MeasureEvent when there is an upper TAP, so each run under
// traffic leaves its own outcome.
bool IsScheduledEvent(const std::string& name) {
  for (const char* e : {"pause", "reset", "cable-pull", "oids", "statistics"}) {
    if (name == e) return true;
  }
  return false;
}

const StageSpec* FindStage(const std::string& name) {
  for (const StageSpec& s : AllStages()) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

// Without an upper TAP the order is built up by option: with rarp and a TAP held for 10 seconds it
// is oids, ping, rarp, pause, reset, cable-pull, hold, statistics.
std::vector<std::string> DefaultMiddleStages(const MainJobOptions& opt) {
  if (opt.upperTap) return {"oids", "traffic", "statistics"};
  std::vector<std::string> m = {"oids", "ping"};
  if (opt.rarp) m.push_back("rarp");
  m.insert(m.end(), {"pause", "reset", "cable-pull"});
  if (opt.tap && opt.tapSeconds > 0) m.push_back("hold");
  m.push_back("statistics");
  return m;
}

namespace {

// Stages that talk through the job's own host stack, which the upper TAP
// replaces; the others run under the OS side's traffic.
bool NeedsHostStack(StageId id) {
  return id == StageId::Ping || id == StageId::Rarp;
}

bool IsFraming(StageId id) {
  switch (id) {
    case StageId::Load:
    case StageId::Plug:
    case StageId::Initialize:
    case StageId::Halt:
    case StageId::Unload:
    case StageId::Verdict:
      return true;
    default:
      return false;
  }
}

}  // namespace

bool PlanStages(const MainJobOptions& opt, std::vector<const StageSpec*>* plan,
                std::string* error) {
  // A list given by the user replaces the defaults entirely. Both go through the same checks
  // below, and a stage named twice is planned twice.
  const std::vector<std::string> middle =
      opt.stages.empty() ? DefaultMiddleStages(opt) : opt.stages;
  // The plan is filled as the names are checked, so after a false return it holds only the stages
  // accepted so far and must not be run.
  plan->clear();
  for (const char* n : {"load", "plug", "initialize"}) {
    plan->push_back(FindStage(n));
  }
  for (const std::string& n : middle) {
    const StageSpec* s = FindStage(n);
    if (s == nullptr) {
      *error = "--stages: unknown stage " + n + " (see --help)";
      return false;
    }
    // The framing stages are added by this function itself; accepting one here would put it in the
    // plan twice.
    if (IsFraming(s->id)) {
      *error = "--stages: " + n +
               " runs in every job; list only the stages "
               "between initialize and halt";
      return false;
    }
    if (opt.upperTap && NeedsHostStack(s->id)) {
      *error = "--stages: " + n +
               " needs the job's host stack, and --upper-tap replaces it";
      return false;
    }
    if (s->id == StageId::Traffic && !opt.upperTap) {
      *error = "--stages: traffic needs --upper-tap";
      return false;
    }
    if (s->id == StageId::Rarp && !opt.rarp) {
      *error = "--stages: rarp needs --rarp";
      return false;
    }
    // Hold needs an interface for outside tools to use and a time above zero, so a TAP on either
    // side with tapSeconds at 0 is still refused.
    if (s->id == StageId::Hold &&
        !((opt.tap || opt.upperTap) && opt.tapSeconds > 0)) {
      *error = "--stages: hold needs --tap or --upper-tap, and --tap-seconds";
      return false;
    }
    plan->push_back(s);
  }
  for (const char* n : {"halt", "unload", "verdict"}) {
    plan->push_back(FindStage(n));
  }
  return true;
}

}  // namespace tavhost
