/*
 * Runs the upper TAP's pump for a set time and records what crossed. Signals and
 * StopMainJobTraffic both end it through one atomic flag, which Pump receives and the stage clears
 * when it finishes.
 */
#include <atomic>
#include <chrono>
#include <csignal>
#include <ostream>

#include "host/job/job_run.h"
#include "host/job/progress.h"
#include "host/job/stages.h"

namespace tavhost {

namespace {

std::atomic<bool> gStopTraffic{false};

// Does nothing but store to the flag, as little else is allowed inside a signal handler.
extern "C" void OnStopSignal(int) { gStopTraffic.store(true); }

// SIGINT and SIGTERM end the stage, not the job, while it runs.
class StopSignals {
 public:
  // The previous handlers are kept and put back by the destructor, so every way out of the stage
  // restores them.
  StopSignals() {
    old_int_ = std::signal(SIGINT, OnStopSignal);
    old_term_ = std::signal(SIGTERM, OnStopSignal);
  }
  ~StopSignals() {
    std::signal(SIGINT, old_int_);
    std::signal(SIGTERM, old_term_);
  }

 private:
  void (*old_int_)(int);
  void (*old_term_)(int);
};

TrafficRecord Figures(const UpperTap::Counters& c, uint64_t ms, bool early) {
  TrafficRecord t;
  t.ms = ms;
  t.stoppedEarly = early;
  t.framesOsToWire = c.framesFromOs;
  t.bytesOsToWire = c.bytesFromOs;
  t.framesWireToOs = c.framesToOs;
  t.bytesWireToOs = c.bytesToOs;
  t.tapWriteErrors = c.writeErrors;
  t.sendsFailed = c.sendsFailed;
  t.deepestSendQueue = c.deepestSendQueue;
  t.longestSendUs = c.longestSendUs;
  return t;
}

}  // namespace

void StopMainJobTraffic() { gStopTraffic.store(true); }

// Linux's frames on the upper TAP go through the driver until the time is
// up or a stop is asked; the figures are what crossed meanwhile.
void StageTraffic(JobRun& run) {
  if (!run.report.upper || !run.report.upper->startError.empty()) return;
  StopSignals signals;
  const UpperTap::Counters before = run.upper->counters();
  // Zero or negative seconds mean no practical limit. The large value can still be multiplied by
  // 1000 without overflowing 64 bits.
  const uint64_t ms = run.opt.trafficSeconds > 0
                          ? static_cast<uint64_t>(run.opt.trafficSeconds) * 1000
                          : UINT64_MAX / 1000;
  const auto t0 = std::chrono::steady_clock::now();
  run.upper->Pump(ms, gStopTraffic, [&run](uint64_t s) {
    if (run.progress)
      *run.progress << ProgressText(TakeProgress(run, s)) << "\n";
  });
  const uint64_t elapsed = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - t0)
          .count());
  // The counters are running totals, so the earlier reading is taken off: 500 frames before and
  // 1700 after give 1200.
  UpperTap::Counters c = run.upper->counters();
  c.framesFromOs -= before.framesFromOs;
  c.bytesFromOs -= before.bytesFromOs;
  c.framesToOs -= before.framesToOs;
  c.bytesToOs -= before.bytesToOs;
  // Exchange reads the flag and clears it in one step, so a stop meant for this stage does not end
  // a later one.
  run.report.traffic = Figures(c, elapsed, gStopTraffic.exchange(false));
}

}  // namespace tavhost
