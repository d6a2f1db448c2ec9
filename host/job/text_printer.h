// The main job's text: each stage's part of the report, printed as the
// stage finishes, so a long run on a TAP tells what to do while it lasts.
#pragma once

#include <iosfwd>
#include <string>

#include "host/job/report.h"
#include "host/job/stages.h"

namespace tavhost {

// How long the traffic stage runs, in the words of the notice before it:
// --traffic-seconds, --schedule-rounds, both (the first to end) or neither.
std::string TrafficStageLength(int seconds, int rounds);

class TextPrinter {
 public:
  explicit TextPrinter(std::ostream& out) : out_(out) {}
  // The line that opens the run.
  void Begin(const JobReport& r);
  // What the user should know before a long stage starts.
  void Before(StageId id, const JobReport& r);
  // The stage's part of the report.
  void After(StageId id, const JobReport& r);

 private:
  std::string Rel(uint64_t ms, const JobReport& r) const;
  void Load(const JobReport& r);
  void Plug(const JobReport& r);
  void Initialize(const JobReport& r);
  void Oids(const JobReport& r);
  void Pings(const JobReport& r);
  void Rarp(const JobReport& r);
  void Pause(const JobReport& r);
  void Reset(const JobReport& r);
  void HoldNotice(const JobReport& r);
  void Hold(const JobReport& r);
  void UpperLine(const JobReport& r);
  void UpperNotice(const JobReport& r);
  void Traffic(const JobReport& r);
  void CarrierLine(const JobReport& r);
  void LinkHistory(const JobReport& r);
  void Statistics(const JobReport& r);
  void Halt(const JobReport& r);
  void CountLines(const JobReport& r);
  void Verdict(const JobReport& r);
  void NewEvents(const JobReport& r);
  void IntervalLines(const JobReport& r);

  std::ostream& out_;
  bool inLifecycle_ = false;  // pause and reset share one heading
  size_t eventsShown_ = 0;
};

}  // namespace tavhost
