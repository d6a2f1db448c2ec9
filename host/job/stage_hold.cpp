#include "host/job/job_run.h"
#include "host/job/progress.h"
#include "host/job/stages.h"

namespace tavhost {

// The adapter stays up on the TAP for real tools to use.
void StageHold(JobRun& run) {
  HoldRecord h;
  h.seconds = run.opt.tapSeconds;
  if (!run.stack) {
    // The OS side's traffic goes on meanwhile.
    WaitOrStop(run, static_cast<uint64_t>(h.seconds) * 1000);
    run.report.hold = h;
    return;
  }
  const uint64_t before = run.stack->echoAnswered();
  RunWithProgress(run, static_cast<uint64_t>(h.seconds) * 1000);
  h.echoesAnswered = run.stack->echoAnswered() - before;
  run.report.hold = h;
}

}  // namespace tavhost
