#include <chrono>

#include "host/job/job_run.h"
#include "host/job/stages.h"

namespace tavhost {

namespace {

uint64_t SteadyMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

}  // namespace

// Linux's frames on the upper TAP go through the driver (as they do from
// initialize to halt) until the time is up or a stop is asked; scheduled
// events run in turn meanwhile. Halt takes the figures.
void StageTraffic(JobRun& run) {
  if (!run.watch) return;
  const uint64_t ms = run.opt.trafficSeconds > 0
                          ? static_cast<uint64_t>(run.opt.trafficSeconds) * 1000
                          : UINT64_MAX / 4;
  const uint64_t every =
      static_cast<uint64_t>(run.opt.scheduleEverySeconds) * 1000;
  const uint64_t t0 = SteadyMs();
  size_t next = 0;
  uint64_t nextEventAt = every;
  // With a count of rounds the stage ends after the events, not on the
  // clock: how many of them fit in a time depends on how fast each runs.
  const uint64_t events =
      static_cast<uint64_t>(run.opt.scheduleRounds) * run.opt.schedule.size();
  uint64_t ran = 0;
  for (;;) {
    const uint64_t elapsed = SteadyMs() - t0;
    if (StopAsked() || elapsed >= ms) break;
    if (events != 0 && ran >= events) break;
    uint64_t wait = ms - elapsed;
    if (!run.opt.schedule.empty()) {
      if (elapsed >= nextEventAt) {
        const StageSpec* s = FindStage(run.opt.schedule[next]);
        next = (next + 1) % run.opt.schedule.size();
        if (s != nullptr && run.AdapterRunning()) s->run(run);
        ++ran;
        nextEventAt = SteadyMs() - t0 + every;
        continue;
      }
      wait = std::min(wait, nextEventAt - elapsed);
    }
    WaitOrStop(run, std::min<uint64_t>(wait, 1000));
  }
}

}  // namespace tavhost
