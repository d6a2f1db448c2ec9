// Progress of a long real-time stage: one line a second with the frames and
// bytes each way through the adapter and the depth of the send queue, shown
// only when a terminal watches (the run's progress stream is set).
#pragma once

#include <cstdint>
#include <string>

namespace tavhost {

struct JobRun;

struct ProgressSnapshot {
  uint64_t elapsedS = 0;
  uint64_t framesSent = 0;  // down through the adapter
  uint64_t bytesSent = 0;
  uint64_t framesReceived = 0;  // indicated up by the adapter
  uint64_t bytesReceived = 0;
  uint64_t sendQueue = 0;  // lists sent and not yet completed
};

ProgressSnapshot TakeProgress(JobRun& run, uint64_t elapsedS);
std::string ProgressText(const ProgressSnapshot& p);
// Lets the adapter run for `ms`, a progress line after every second.
void RunWithProgress(JobRun& run, uint64_t ms);

}  // namespace tavhost
