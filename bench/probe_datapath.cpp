// Drives one data path on the virtual clock with inline completions and
// switches callgrind's instrumentation on only around the measured
// iterations, so that a run under callgrind counts exactly those (see
// bench/callgrind_paths.sh). Outside callgrind the markers do nothing and
// the probe is a plain self-check of the path.
//
//   tav_probe <path> [iterations]
//
// Paths: send (one 64-byte frame in one list, then the deferred-work pass
// that recycles its buffer), rx1 (one 64-byte frame per read), rx8 (eight
// 64-byte frames in one NTB, one read), idle (a deferred-work pass with
// nothing to do), nbls-N (a chain of N one-frame lists, then the passes
// until every list is back), nbs-N (one list of N frames, likewise).
// Prints "frames=F passes=P iterations=I" for the measured part.
#include <valgrind/callgrind.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "bench/datapath_rig.h"

namespace {

using tavbench::Bytes;
using tavbench::DataPathRig;
using tavbench::SendRing;

constexpr size_t kFrameSize = 64;
// More iterations than the model's pool quarantines blocks, so that the
// measured part sees a long run's steady state: the quarantine full and
// every allocation reusing a chunk that has left it.
constexpr int kWarmUp = 20000;

struct Outcome {
  uint64_t frames = 0;
  uint64_t passes = 0;
};

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "probe: %s\n", what);
  std::exit(1);
}

// Runs `one` kWarmUp times uninstrumented, then `iterations` times with the
// instrumentation on.
Outcome Measure(int iterations, const std::function<Outcome()>& one) {
  tavmodel::ScopedIrql dispatch(DISPATCH_LEVEL);
  for (int i = 0; i < kWarmUp; ++i) (void)one();
  Outcome total;
  CALLGRIND_START_INSTRUMENTATION;
  for (int i = 0; i < iterations; ++i) {
    Outcome o = one();
    total.frames += o.frames;
    total.passes += o.passes;
  }
  CALLGRIND_STOP_INSTRUMENTATION;
  return total;
}

// Sends `lists` lists of `spec` as one chain, then runs deferred-work passes
// until all of them are back.
Outcome SendAndDrain(DataPathRig& rig, SendRing& ring, size_t lists,
                     uint64_t framesPerList) {
  const size_t all = ring.FreeLists();
  if (ring.Send(lists, true) != lists) Fail("not enough free lists");
  Outcome o;
  o.frames = lists * framesPerList;
  do {
    rig.DeferredPass();
    ++o.passes;
    if (o.passes > 100000) Fail("the lists never came back");
  } while (ring.FreeLists() != all);
  return o;
}

Outcome RunSends(int iterations, size_t lists, size_t framesPerList) {
  DataPathRig rig;
  std::vector<Bytes> frames(framesPerList, rig.FrameFromUs(kFrameSize));
  SendRing ring(rig, tavhost::SimpleNbl(frames), lists);
  Outcome o = Measure(iterations, [&] {
    return SendAndDrain(rig, ring, lists, framesPerList);
  });
  if (ring.Failed() != 0) Fail("a list came back with a failure");
  return o;
}

Outcome RunReceive(int iterations, size_t perRead) {
  DataPathRig rig;
  const std::vector<Bytes> burst(perRead, rig.FrameToUs(kFrameSize));
  const uint64_t before = rig.edge().receiver().FrameCount();
  Outcome o = Measure(iterations, [&] {
    if (perRead == 1) {
      rig.edge().device().ReceiveFromWire(burst[0]);
    } else {
      rig.edge().device().ReceiveBurstFromWire(burst);
    }
    return Outcome{perRead, 0};
  });
  const uint64_t got = rig.edge().receiver().FrameCount() - before;
  if (got != (o.frames / iterations) * (iterations + kWarmUp)) {
    Fail("not every frame was indicated");
  }
  return o;
}

Outcome RunIdle(int iterations) {
  DataPathRig rig;
  return Measure(iterations, [&] {
    rig.DeferredPass();
    return Outcome{0, 1};
  });
}

bool SuffixNumber(const std::string& path, const char* prefix, size_t* n) {
  const size_t len = std::strlen(prefix);
  if (path.compare(0, len, prefix) != 0) return false;
  *n = std::strtoul(path.c_str() + len, nullptr, 10);
  return *n > 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: %s send|rx1|rx8|idle|nbls-N|nbs-N [iterations]\n",
                 argv[0]);
    return 2;
  }
  const std::string path = argv[1];
  const int iterations = argc > 2 ? std::atoi(argv[2]) : 500;
  if (iterations <= 0) Fail("iterations must be positive");

  Outcome o;
  size_t n = 0;
  if (path == "send") {
    o = RunSends(iterations, 1, 1);
  } else if (path == "rx1") {
    o = RunReceive(iterations, 1);
  } else if (path == "rx8") {
    o = RunReceive(iterations, 8);
  } else if (path == "idle") {
    o = RunIdle(iterations);
  } else if (SuffixNumber(path, "nbls-", &n)) {
    o = RunSends(iterations, n, 1);
  } else if (SuffixNumber(path, "nbs-", &n)) {
    o = RunSends(iterations, 1, n);
  } else {
    Fail("unknown path");
  }
  std::printf("frames=%llu passes=%llu iterations=%d\n",
              static_cast<unsigned long long>(o.frames),
              static_cast<unsigned long long>(o.passes), iterations);
  return 0;
}
