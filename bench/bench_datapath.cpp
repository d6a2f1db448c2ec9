// Costs of the paths that run per frame or per millisecond: one send through
// the whole driver to the simulated device's wire, one read of several frames
// indicated to the OS side, the idle deferred-work pass that the 1 ms timer
// runs, and the NTB16 codec on its own. All on the virtual clock with inline
// completions, so the numbers are the driver's and the model's CPU cost.
#include <benchmark/benchmark.h>

#include <memory>

#include "driver/frame/adapter.h"
#include "driver/notify/notify.h"
#include "host/ndis_edge.h"
#include "lowerdrv/ntb16.h"
#include "platform/model.h"

namespace {

using tavhost::Bytes;

struct Bench {
  Bench() {
    tavmodel::ResetModel();
    tavhost::EdgeConfig cfg;
    cfg.name = "bench";
    cfg.watchWire = false;
    edge = std::make_unique<tavhost::NdisEdge>(cfg);
    if (edge->Initialize() != NDIS_STATUS_SUCCESS) std::abort();
    edge->receiver().SetKeepFrames(false);
    adapter = static_cast<PADAPTER>(edge->context());
  }
  ~Bench() {
    edge->Halt();
    edge.reset();
    tavhost::UnloadDriverIfLoaded();
  }
  Bytes Frame(size_t size) const {
    Bytes f(size, 0x5A);
    static const uint8_t peer[6] = {0x02, 0, 0, 0xAA, 0xBB, 0xCC};
    std::copy(peer, peer + 6, f.begin());
    std::copy(adapter->CurrentAddress, adapter->CurrentAddress + 6,
              f.begin() + 6);
    f[12] = 0x88;
    f[13] = 0xB5;
    return f;
  }
  std::unique_ptr<tavhost::NdisEdge> edge;
  PADAPTER adapter = nullptr;
};

void BM_SendOneFrame(benchmark::State& state) {
  Bench b;
  const Bytes frame = b.Frame(static_cast<size_t>(state.range(0)));
  const tavhost::NblSpec spec = tavhost::SimpleNbl({frame});
  size_t n = 0;
  for (auto _ : state) {
    b.edge->sender().Send({spec}, DISPATCH_LEVEL);
    // The done chain is recycled by the deferred-work pass.
    TAVOMP_ProcessDeferredWork(b.adapter);
    if (++n % 256 == 0) b.edge->sender().FreeCompleted();
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SendOneFrame)->Arg(64)->Arg(1514);

void BM_ReceiveBurst(benchmark::State& state) {
  Bench b;
  const Bytes frame = b.Frame(static_cast<size_t>(state.range(0)));
  Bytes toUs = frame;
  std::copy(b.adapter->CurrentAddress, b.adapter->CurrentAddress + 6,
            toUs.begin());
  const int burst = 6;
  for (auto _ : state) {
    for (int i = 0; i < burst; ++i) b.edge->wire().SendToDevice(toUs);
    b.edge->device().FlushReceive();
  }
  state.SetItemsProcessed(state.iterations() * burst);
  state.SetBytesProcessed(state.iterations() * burst * state.range(0));
}
BENCHMARK(BM_ReceiveBurst)->Arg(64)->Arg(1514);

void BM_IdleDeferredPass(benchmark::State& state) {
  Bench b;
  for (auto _ : state) TAVOMP_ProcessDeferredWork(b.adapter);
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

}  // namespace
