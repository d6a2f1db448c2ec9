// Costs and rates of the data path. On the virtual clock with inline
// completions (the driver's and the model's CPU cost): one send with its
// deferred-work pass, chains of lists and lists of NET_BUFFERs, reads that
// carry one NTB of N datagrams, the idle pass the 1 ms timer runs, and the
// NTB16 codec. On the real clock (rates): 1, 2 and 4 threads sending at
// once, transmit with the lower driver's requeue option on and off at a
// 1 ms and a 15.625 ms tick, and the period of the 1 ms receive timer.
//
// Sends go through SendRing: the lists are built once and sent again when
// they come back, so no iteration builds or frees a list on the OS side.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "bench/datapath_rig.h"
#include "driver/frame/adapter.h"
#include "lowerdrv/ntb16.h"
#include "platform/model.h"

namespace {

using tavbench::Bytes;
using tavbench::DataPathRig;
using tavbench::RigOptions;
using tavbench::SendRing;

// Sends `lists` lists as one chain and runs deferred-work passes until all
// are back; returns the passes.
int64_t SendAndDrain(DataPathRig& rig, SendRing& ring, size_t lists) {
  const size_t all = ring.FreeLists();
  ring.Send(lists, true);
  int64_t passes = 0;
  do {
    rig.DeferredPass();
    ++passes;
  } while (ring.FreeLists() != all);
  return passes;
}

void ReportFailures(benchmark::State& state, const SendRing& ring) {
  if (ring.Failed() != 0) state.SkipWithError("a list came back failed");
}

void BM_Send(benchmark::State& state) {
  DataPathRig rig;
  const size_t size = static_cast<size_t>(state.range(0));
  SendRing ring(rig, tavhost::SimpleNbl({rig.FrameFromUs(size)}), 4);
  tavmodel::ScopedIrql dispatch(DISPATCH_LEVEL);
  for (auto _ : state) {
    ring.Send(1, true);
    rig.DeferredPass();
  }
  ReportFailures(state, ring);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Send)->Arg(64)->Arg(1514);

void BM_SendChainOfLists(benchmark::State& state) {
  DataPathRig rig;
  const size_t n = static_cast<size_t>(state.range(0));
  SendRing ring(rig, tavhost::SimpleNbl({rig.FrameFromUs(64)}), n);
  tavmodel::ScopedIrql dispatch(DISPATCH_LEVEL);
  int64_t passes = 0;
  for (auto _ : state) passes += SendAndDrain(rig, ring, n);
  ReportFailures(state, ring);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["passes"] = benchmark::Counter(
      static_cast<double>(passes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SendChainOfLists)->Arg(1)->Arg(8)->Arg(64);

void BM_SendListOfNetBuffers(benchmark::State& state) {
  DataPathRig rig;
  const size_t n = static_cast<size_t>(state.range(0));
  const std::vector<Bytes> frames(n, rig.FrameFromUs(64));
  SendRing ring(rig, tavhost::SimpleNbl(frames), 1);
  tavmodel::ScopedIrql dispatch(DISPATCH_LEVEL);
  int64_t passes = 0;
  for (auto _ : state) passes += SendAndDrain(rig, ring, 1);
  ReportFailures(state, ring);
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["passes"] = benchmark::Counter(
      static_cast<double>(passes), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SendListOfNetBuffers)->Arg(1)->Arg(8)->Arg(64);

// The most datagrams of `size` bytes one read of the default device holds.
size_t MostPerRead(size_t size) {
  const uint32_t capacity = velkcr::MakeDefaultInfo().RxBufferDataSize;
  std::vector<uint32_t> lengths;
  for (;;) {
    lengths.push_back(static_cast<uint32_t>(size));
    // Either placement of the table must fit.
    velkcr::ntb16::BuildOptions before, after;
    after.placement = velkcr::ntb16::NdpPlacement::AfterDatagrams;
    if (velkcr::ntb16::BuiltSize(lengths, before) > capacity ||
        velkcr::ntb16::BuiltSize(lengths, after) > capacity) {
      return lengths.size() - 1;
    }
  }
}

// One read carrying one NTB of N datagrams (N 0: the most a read holds).
void BM_ReceiveBurst(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  size_t n = static_cast<size_t>(state.range(1));
  if (n == 0) n = MostPerRead(size);
  RigOptions options;
  options.device.maxDatagramsPerNtb = static_cast<uint32_t>(n);
  DataPathRig rig(options);
  const std::vector<Bytes> burst(n, rig.FrameToUs(size));
  tavmodel::ScopedIrql dispatch(DISPATCH_LEVEL);
  const uint64_t before = rig.edge().receiver().FrameCount();
  for (auto _ : state) rig.edge().device().ReceiveBurstFromWire(burst);
  if (rig.edge().receiver().FrameCount() - before !=
      static_cast<uint64_t>(state.iterations()) * n) {
    state.SkipWithError("not every frame was indicated");
  }
  state.counters["frames/read"] = static_cast<double>(n);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n * size));
}
BENCHMARK(BM_ReceiveBurst)
    ->ArgNames({"size", "n"})
    ->Args({64, 1})
    ->Args({64, 8})
    ->Args({64, 0})
    ->Args({1514, 1})
    ->Args({1514, 8})
    ->Args({1514, 0});

void BM_IdleDeferredPass(benchmark::State& state) {
  DataPathRig rig;
  tavmodel::ScopedIrql dispatch(DISPATCH_LEVEL);
  for (auto _ : state) rig.DeferredPass();
}
BENCHMARK(BM_IdleDeferredPass);

void BM_Ntb16BuildParse(benchmark::State& state) {
  std::vector<Bytes> datagrams(static_cast<size_t>(state.range(0)),
                               Bytes(1514, 0x33));
  for (auto _ : state) {
    auto ntb = velkcr::ntb16::Build(datagrams);
    auto r = velkcr::ntb16::Parse(ntb.data(), ntb.size(), {});
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Ntb16BuildParse)->Arg(1)->Arg(8);

// --- Real clock --------------------------------------------------------------

constexpr size_t kListsPerSender = 16;

// One adapter on the real clock shared by the benchmark's threads, each with
// its own ring of lists.
struct RealRun {
  RealRun(bool requeue, uint64_t tickUs, int senders) {
    RigOptions options;
    options.clock = tavmodel::ClockMode::Real;
    options.device.info.bRequeueTxOnWriteComplete = requeue ? 1 : 0;
    rig = std::make_unique<DataPathRig>(options);
    tavmodel::SetTimerTickUs(tickUs);
    for (int i = 0; i < senders; ++i) {
      rings.push_back(std::make_unique<SendRing>(
          *rig, tavhost::SimpleNbl({rig->FrameFromUs(64)}), kListsPerSender));
    }
  }
  ~RealRun() {
    // Every list back before the halt, so none is held.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (auto& r : rings) {
      while (r->FreeLists() != kListsPerSender &&
             std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    rings.clear();
    rig.reset();
  }
  std::unique_ptr<DataPathRig> rig;
  std::vector<std::unique_ptr<SendRing>> rings;
};

RealRun* g_run = nullptr;
std::atomic<int> g_finished{0};

uint64_t CompletedByAll() {
  uint64_t n = 0;
  for (auto& r : g_run->rings) n += r->Completed();
  return n;
}

// Each thread keeps its ring's free lists going to the send handler. The
// run is made by thread 0 before the loop, whose start all threads wait
// for; thread 0 reports the frames of all senders per second of the loop
// and frees the run once every thread is done with it: the rate is of
// frames, whatever a call carries (the loop's own time and iterations are
// turns of the loop, a call or a yield each). Each call
// sends a chain of up to `perCall` free lists. With `onlyFirst` the other
// threads send nothing and only wait as a sender without free lists waits:
// what those threads cost the one that sends.
void SendFromRing(benchmark::State& state, bool onlyFirst = false,
                  size_t perCall = kListsPerSender) {
  SendRing* ring = nullptr;
  uint64_t before = 0;
  std::chrono::steady_clock::time_point t0;
  for (auto _ : state) {
    if (ring == nullptr) {
      ring = g_run->rings[static_cast<size_t>(state.thread_index())].get();
      before = CompletedByAll();
      t0 = std::chrono::steady_clock::now();
    }
    if ((onlyFirst && state.thread_index() != 0) ||
        ring->Send(perCall, false) == 0) {
      std::this_thread::yield();
    }
  }
  if (ring != nullptr && ring->Failed() != 0) {
    state.SkipWithError("a list came back failed");
  }
  ++g_finished;
  if (state.thread_index() == 0) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0)
            .count();
    const uint64_t frames = CompletedByAll() - before;
    state.counters["frames/s"] = static_cast<double>(frames) / seconds;
    while (g_finished.load() != state.threads()) std::this_thread::yield();
    delete g_run;
    g_run = nullptr;
    g_finished = 0;
  }
}

// Each sender hands over one list a call, or chains of up to 16.
void BM_ConcurrentSenders(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_run = new RealRun(state.range(0) != 0, 1000, state.threads());
  }
  SendFromRing(state, false, static_cast<size_t>(state.range(1)));
}
BENCHMARK(BM_ConcurrentSenders)
    ->ArgNames({"requeue", "lists"})
    ->ArgsProduct({{0, 1}, {1, static_cast<int64_t>(kListsPerSender)}})
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(0.5);

// One sender beside threads that only wait as idle senders do.
void BM_OneSenderBesideIdleThreads(benchmark::State& state) {
  if (state.thread_index() == 0)
    g_run = new RealRun(true, 1000, state.threads());
  SendFromRing(state, true);
}
// Alone it is BM_ConcurrentSenders/requeue:1/lists:16/threads:1.
BENCHMARK(BM_OneSenderBesideIdleThreads)
    ->Threads(4)
    ->UseRealTime()
    ->MinTime(0.5);

// One sender; the tick decides how often the deferred work recycles the
// transmit buffers when they are not requeued at once.
void BM_TransmitTick(benchmark::State& state) {
  g_run = new RealRun(state.range(0) != 0,
                      static_cast<uint64_t>(state.range(1)), 1);
  SendFromRing(state);
}
BENCHMARK(BM_TransmitTick)
    ->ArgNames({"requeue", "tick_us"})
    ->Args({0, 1000})
    ->Args({1, 1000})
    ->Args({0, 15625})
    ->Args({1, 15625})
    ->UseRealTime()
    ->MinTime(0.5);

// The receive timer's period on the real clock, averaged over the run.
void BM_ReceiveTimerPeriod(benchmark::State& state) {
  RigOptions options;
  options.clock = tavmodel::ClockMode::Real;
  DataPathRig rig(options);
  // Counted from an expiry, so the first period (longer by design) and the
  // rig's start are outside the measure.
  auto expiries = [&] {
    return std::atomic_ref<ULONG>(rig.adapter()->RxPendCounter).load();
  };
  const ULONG first = expiries();
  while (expiries() == first) std::this_thread::yield();
  const ULONG ticks0 = expiries();
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const double us = std::chrono::duration<double, std::micro>(
                        std::chrono::steady_clock::now() - t0)
                        .count();
  const ULONG ticks = expiries() - ticks0;
  state.counters["period_us"] = ticks == 0 ? 0.0 : us / ticks;
}
BENCHMARK(BM_ReceiveTimerPeriod)->UseRealTime()->MinTime(1.0);

}  // namespace
