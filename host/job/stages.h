// The main job's stages. Each is a small function over the run; the plan
// from the command line says which run and in what order. Load, plug and
// initialize open every run, halt, unload and verdict close it; the stages
// between them are the command line's choice (--stages).
#pragma once

#include <string>
#include <vector>

namespace tavhost {

struct JobRun;
struct MainJobOptions;

enum class StageId {
  Load,
  Plug,
  Initialize,
  Oids,
  Ping,
  Rarp,
  Pause,
  Reset,
  CablePull,
  Hold,
  Traffic,
  Statistics,
  Halt,
  Unload,
  Verdict,
};

struct StageSpec {
  StageId id;
  const char* name;
  void (*run)(JobRun&);
  bool needsAdapter;  // skipped unless the adapter is initialized and up
  bool closing;       // runs even after a stage stopped the run
  const char* what;   // for --help
};

const std::vector<StageSpec>& AllStages();
// The stages --schedule may run during traffic.
bool IsScheduledEvent(const std::string& name);
const StageSpec* FindStage(const std::string& name);
// The stages between initialize and halt when --stages does not say.
std::vector<std::string> DefaultMiddleStages(const MainJobOptions& opt);
// The whole run in order; false with `error` for a stage that is unknown,
// belongs to the opening or closing ones, or lacks the option it needs.
bool PlanStages(const MainJobOptions& opt, std::vector<const StageSpec*>* plan,
                std::string* error);

void StageLoad(JobRun& run);
void StagePlug(JobRun& run);
void StageInitialize(JobRun& run);
void StageOids(JobRun& run);
void StagePing(JobRun& run);
void StageRarp(JobRun& run);
void StagePause(JobRun& run);
void StageReset(JobRun& run);
void StageCablePull(JobRun& run);
void StageHold(JobRun& run);
void StageTraffic(JobRun& run);
void StageStatistics(JobRun& run);
void StageHalt(JobRun& run);
void StageUnload(JobRun& run);
void StageVerdict(JobRun& run);

}  // namespace tavhost
