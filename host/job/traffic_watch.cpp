/*
 * Watches the OS side's traffic during a run and lets the run be stopped early. A thread started
 * by TrafficWatch turns the running counters of the TAP into one sample per interval, and
 * MeasureEvent takes the same kind of difference around a single lifecycle event. Two process-wide
 * atomics hold the stop request, set by the signal handler or by StopMainJobTraffic and polled by
 * WaitOrStop. The mutex guards the samples, the event name and the stop flag of the thread; the
 * counter baselines have no lock and pass from Start to the thread and, after the join, to Stop.
 */
#include "host/job/traffic_watch.h"

#include <malloc.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <ostream>

#include "host/job/job_run.h"

namespace tavhost {

namespace {

// The request and the signal number are kept apart because StopMainJobTraffic asks for a stop
// without a signal, which leaves the number at 0.
std::atomic<bool> gStop{false};
std::atomic<int> gStopSignal{0};

extern "C" void OnStopSignal(int sig) {
  // The number is tested too, so the first signal after a StopMainJobTraffic is only recorded. The
  // process ends at the next one.
  if (gStop.exchange(true) && gStopSignal.load() != 0) {
    // A second signal: the user wants out now.
    std::signal(sig, SIG_DFL);
    // With the default action restored, raising the same signal again ends the process with the
    // status a caller expects from that signal.
    std::raise(sig);
    return;
  }
  gStopSignal.store(sig);
}

uint64_t SteadyMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

// Lists what was added between two snapshots: 100 successes before and 130 after give 30. A status
// not seen before counts from 0, and one that did not grow is left out.
std::vector<std::pair<NDIS_STATUS, uint64_t>> StatusDelta(
    const std::map<NDIS_STATUS, uint64_t>& before,
    const std::map<NDIS_STATUS, uint64_t>& after) {
  std::vector<std::pair<NDIS_STATUS, uint64_t>> d;
  for (const auto& [s, n] : after) {
    auto it = before.find(s);
    const uint64_t was = it == before.end() ? 0 : it->second;
    if (n > was) d.emplace_back(s, n - was);
  }
  return d;
}

}  // namespace

bool StopAsked() { return gStop.load(); }
int StopSignal() { return gStopSignal.load(); }
void ClearStop() {
  gStop.store(false);
  gStopSignal.store(0);
}

void StopMainJobTraffic() { gStop.store(true); }

StopSignals::StopSignals() {
  // The handler goes in first because std::signal tells the old setting only by replacing it.
  // oldInt_ then serves both the test below and the destructor.
  oldInt_ = std::signal(SIGINT, OnStopSignal);
  // Started in the background of a script, which ignores the terminal's
  // Ctrl-C for it: the script's SIGTERM is the one that stops the run.
  if (oldInt_ == SIG_IGN) std::signal(SIGINT, SIG_IGN);
  oldTerm_ = std::signal(SIGTERM, OnStopSignal);
}

StopSignals::~StopSignals() {
  std::signal(SIGINT, oldInt_);
  std::signal(SIGTERM, oldTerm_);
}

void WaitOrStop(JobRun& run, uint64_t ms) {
  uint64_t waited = 0;
  while (waited < ms && !StopAsked()) {
    // Short steps bound how long a stop request goes unnoticed: 50 ms are run as 20, 20 and 10.
    const uint64_t step = std::min<uint64_t>(20, ms - waited);
    run.edge->Run(step);
    waited += step;
  }
}

uint64_t ResidentKb() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  const int got = std::fscanf(f, "%llu %llu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  // The second field of statm counts pages: 2,560 pages of 4,096 bytes are 10,240 KiB.
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE)) / 1024;
}

uint64_t HeapInUseKb() {
  const struct mallinfo2 m = ::mallinfo2();
  return (m.uordblks + m.hblkhd) / 1024;
}

TrafficWatch::TrafficWatch(JobRun& run) : run_(run) {}

TrafficWatch::~TrafficWatch() { Stop(); }

void TrafficWatch::Start() {
  if (thread_.joinable()) return;
  // The baselines are set before the thread exists, so the first sample covers only traffic since
  // Start.
  startMs_ = lastMs_ = SteadyMs();
  const UpperTap::Counters c = run_.upper->counters();
  framesFromOs_ = c.framesFromOs;
  bytesFromOs_ = c.bytesFromOs;
  framesToOs_ = c.framesToOs;
  bytesToOs_ = c.bytesToOs;
  thread_ = std::thread([this] { Loop(); });
}

void TrafficWatch::Stop() {
  {
    std::lock_guard<std::mutex> g(mu_);
    // A watch that was not started or is already stopped has nothing to join, so the destructor
    // can follow an explicit Stop.
    if (!thread_.joinable()) return;
    stop_ = true;
  }
  cv_.notify_all();
  // Joined without holding the mutex, since Loop needs it to see stop_ and finish.
  thread_.join();
  const uint64_t now = SteadyMs();
  // The thread is gone, so Take can run on this one. The test avoids a sample of zero length.
  if (now > lastMs_) Take(now);
}

void TrafficWatch::Loop() {
  const uint64_t every = run_.opt.intervalMs;
  std::unique_lock<std::mutex> g(mu_);
  uint64_t next = startMs_ + every;
  while (!stop_) {
    const uint64_t now = SteadyMs();
    if (now < next) {
      // A wake-up may come early, so the loop checks the flag and the clock again before it
      // samples.
      cv_.wait_for(g, std::chrono::milliseconds(next - now));
      continue;
    }
    // Take locks the same mutex, which is not recursive, to file its sample.
    g.unlock();
    Take(now);
    g.lock();
    next += every;
    // With an interval of 1000, next at 1000 and now at 3500, next moves to 2000 and from there to
    // 4500, so the missed intervals merge into one long sample.
    if (next <= now) next = now + every;  // a stall: no catching up
  }
}

void TrafficWatch::Take(uint64_t nowMs) {
  const UpperTap::Counters c = run_.upper->counters();
  IntervalSample s;
  s.startMs = lastMs_ - startMs_;
  s.ms = nowMs - lastMs_;
  s.framesOsToWire = c.framesFromOs - framesFromOs_;
  s.bytesOsToWire = c.bytesFromOs - bytesFromOs_;
  s.framesWireToOs = c.framesToOs - framesToOs_;
  s.bytesWireToOs = c.bytesToOs - bytesToOs_;
  s.sendQueue = run_.edge->sender().Outstanding();
  // Memory freed on one thread after another allocated it stays with the
  // allocator's arenas until trimmed: given back first, so that the
  // figure is what the run holds, not what the allocator kept.
  ::malloc_trim(0);
  s.rssKb = ResidentKb();
  s.heapKb = HeapInUseKb();
  s.roundTripUs = run_.upper->TakeLongestSendUs();
  // The snapshot read at the top becomes the new baseline, so frames that arrive meanwhile fall
  // into the next sample.
  framesFromOs_ = c.framesFromOs;
  bytesFromOs_ = c.bytesFromOs;
  framesToOs_ = c.framesToOs;
  bytesToOs_ = c.bytesToOs;
  lastMs_ = nowMs;
  {
    std::lock_guard<std::mutex> g(mu_);
    s.event = event_;
    samples_.push_back(s);
  }
  if (run_.progress != nullptr) {
    char line[200];
    std::snprintf(line, sizeof(line),
                  "  %6.1f s: OS->wire %.1f Mbit/s, wire->OS %.1f Mbit/s, "
                  "send queue %llu, RSS %llu MB (heap %llu MB)%s%s",
                  static_cast<double>(s.startMs + s.ms) / 1000.0,
                  IntervalBits(s, s.bytesOsToWire) / 1e6,
                  IntervalBits(s, s.bytesWireToOs) / 1e6,
                  static_cast<unsigned long long>(s.sendQueue),
                  static_cast<unsigned long long>(s.rssKb / 1024),
                  static_cast<unsigned long long>(s.heapKb / 1024),
                  s.event.empty() ? "" : ", ", s.event.c_str());
    *run_.progress << line << "\n" << std::flush;
  }
}

std::vector<IntervalSample> TrafficWatch::Samples() const {
  std::lock_guard<std::mutex> g(mu_);
  return samples_;
}

size_t TrafficWatch::SampleCount() const {
  std::lock_guard<std::mutex> g(mu_);
  return samples_.size();
}

void TrafficWatch::SetEvent(const std::string& name) {
  std::lock_guard<std::mutex> g(mu_);
  event_ = name;
}

EventRecord MeasureEvent(JobRun& run, const std::string& name,
                         const std::function<std::string(bool* ok)>& body,
                         uint64_t settleMs) {
  EventRecord e;
  e.name = name;
  UpperTap& up = *run.upper;
  Sender& sender = run.edge->sender();
  if (run.watch) run.watch->SetEvent(name);
  const UpperTap::Counters u0 = up.counters();
  const Sender::Stats s0 = sender.stats();
  const uint64_t toDevice0 = run.edge->wire().FramesToDevice();
  up.MarkGaps();
  // The start is on the job's clock, which the report measures from, while the durations use the
  // steady clock.
  e.atMs = tavmodel::NowMs();
  const uint64_t t0 = SteadyMs();
  e.outcome = body(&e.ok);
  e.ms = SteadyMs() - t0;
  // The settling time belongs to the event, so a gap that outlasts its calls is still measured.
  WaitOrStop(run, settleMs);
  const UpperTap::Gaps gaps = up.GapsSinceMark();
  e.spanMs = SteadyMs() - t0;
  const UpperTap::Counters u1 = up.counters();
  const Sender::Stats s1 = sender.stats();
  const uint64_t toDevice1 = run.edge->wire().FramesToDevice();
  e.gapOsToWireMs = gaps.fromOsMs;
  e.gapWireToOsMs = gaps.toOsMs;
  e.framesOsToWire = u1.framesFromOs - u0.framesFromOs;
  e.framesWireToOs = u1.framesToOs - u0.framesToOs;
  e.refusedOsToWire = u1.sendsFailed - u0.sendsFailed;
  e.lostOsToWire = (s1.wireMissing - s0.wireMissing) +
                   (s1.wireLostCableOut - s0.wireLostCableOut);
  const uint64_t intoDevice = toDevice1 - toDevice0;
  const uint64_t up1 = e.framesWireToOs + (u1.writeErrors - u0.writeErrors);
  // What went into the device and reached the TAP neither as a written frame nor as a write error:
  // 100 in, 97 written and 1 error leave 2. The counters are read one after another, so a negative
  // difference is cut to 0.
  e.notIndicated = intoDevice > up1 ? intoDevice - up1 : 0;
  e.tapWriteErrors = u1.writeErrors - u0.writeErrors;
  e.completedByStatus = StatusDelta(s0.byStatus, s1.byStatus);
  if (run.watch) run.watch->SetEvent("");
  run.report.events.push_back(e);
  return e;
}

}  // namespace tavhost
