// The main job's timeline trace (--trace, --trace-window): recording starts
// with the run, each stage is a span on the job's thread and a marker across
// every thread, and the file is written when the run ends (and at once at a
// breach, by the model).
#pragma once

#include <cstdint>
#include <string>

namespace tavhost {

struct MainJobOptions;

class JobTrace {
 public:
  // Starts recording when the options ask for a trace; time 0 is originMs.
  void Start(const MainJobOptions& opt, uint64_t originMs);
  bool on() const { return on_; }
  void StageBegins(const char* name);
  void StageEnds();
  // Writes the trace and stops recording; false with `error` when the file
  // cannot be written.
  bool Finish(std::string* error);

 private:
  bool on_ = false;
  const char* stage_ = nullptr;
  uint64_t stageStartNs_ = 0;
};

}  // namespace tavhost
