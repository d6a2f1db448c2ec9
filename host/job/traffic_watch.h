// The OS side's traffic watched for the whole run: one sample an interval
// (frames and bytes each way, the send queue, the job's resident memory,
// the longest send to completion), a progress line a sample when a
// terminal watches, and lifecycle events measured while the traffic runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/job/report.h"

namespace tavhost {

struct JobRun;

// The job's resident memory in KiB (0 when it cannot be read).
uint64_t ResidentKb();
// What the allocator has handed out and not had back, in KiB: the part of
// the resident memory that is live data, the rest being the allocator's
// free space, code, stacks and the like.
uint64_t HeapInUseKb();

class TrafficWatch {
 public:
  explicit TrafficWatch(JobRun& run);
  ~TrafficWatch();  // Stop()
  TrafficWatch(const TrafficWatch&) = delete;
  TrafficWatch& operator=(const TrafficWatch&) = delete;

  void Start();
  // The last (partial) interval is taken; then the series is final.
  void Stop();
  std::vector<IntervalSample> Samples() const;
  size_t SampleCount() const;
  // The event under way, named in the samples taken meanwhile.
  void SetEvent(const std::string& name);

 private:
  void Loop();
  void Take(uint64_t nowMs);
  JobRun& run_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
  std::vector<IntervalSample> samples_;
  std::string event_;
  uint64_t startMs_ = 0, lastMs_ = 0;
  uint64_t framesFromOs_ = 0, bytesFromOs_ = 0, framesToOs_ = 0, bytesToOs_ = 0;
};

// Runs `body` (which fills `ok` and returns what the event's calls
// answered) as a lifecycle event under traffic, then lets the traffic
// settle for `settleMs` (less when a stop is asked), and records it.
EventRecord MeasureEvent(JobRun& run, const std::string& name,
                         const std::function<std::string(bool* ok)>& body,
                         uint64_t settleMs = 1000);

// The run's stop: SIGINT, SIGTERM or StopMainJobTraffic.
bool StopAsked();
int StopSignal();
void ClearStop();
// Waits `ms` of the run's clock, or less when a stop is asked.
void WaitOrStop(JobRun& run, uint64_t ms);
// SIGINT and SIGTERM ask a stop while it lives (SIGINT unless it was
// ignored, as a script's background job has it); a second one ends the
// process.
class StopSignals {
 public:
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  void (*oldInt_)(int);
  void (*oldTerm_)(int);
};

}  // namespace tavhost
