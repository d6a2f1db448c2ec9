/*
 * Runs the adapter in slices of at most a second and, after each full one, prints a line built
 * from the sender's and receiver's current figures.
 */
#include "host/job/progress.h"

#include <algorithm>
#include <ostream>

#include "host/job/job_run.h"

namespace tavhost {

ProgressSnapshot TakeProgress(JobRun& run, uint64_t elapsedS) {
  ProgressSnapshot p;
  p.elapsedS = elapsedS;
  Sender::Stats s = run.edge->sender().stats();
  p.framesSent = s.netBuffersSubmitted;
  p.bytesSent = s.bytesSubmitted;
  p.framesReceived = run.edge->receiver().FrameCount();
  p.bytesReceived = run.edge->receiver().ByteCount();
  p.sendQueue = run.edge->sender().Outstanding();
  return p;
}

std::string ProgressText(const ProgressSnapshot& p) {
  return "  " + std::to_string(p.elapsedS) + " s: sent " +
         std::to_string(p.framesSent) + " frames (" +
         std::to_string(p.bytesSent) + " bytes), received " +
         std::to_string(p.framesReceived) + " frames (" +
         std::to_string(p.bytesReceived) + " bytes), send queue " +
         std::to_string(p.sendQueue);
}

void RunWithProgress(JobRun& run, uint64_t ms) {
  uint64_t elapsed = 0;
  // A stop is noticed only between slices, once the current Run has returned.
  while (elapsed < ms && !StopAsked()) {
    // The last slice may be shorter: 2500 ms runs as 1000, 1000, 500.
    const uint64_t step = std::min<uint64_t>(1000, ms - elapsed);
    run.edge->Run(step);
    elapsed += step;
    // A short last slice prints nothing, so elapsed / 1000 divides exactly here.
    if (run.progress != nullptr && step == 1000) {
      *run.progress << ProgressText(TakeProgress(run, elapsed / 1000)) << "\n"
                    << std::flush;
    }
  }
}

}  // namespace tavhost
