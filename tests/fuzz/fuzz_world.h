// What every libFuzzer target shares: a reader over the input bytes, the
// process set-up (virtual clock, the model's rule book aborting on any
// breach, the driver loaded once) and an adapter driven through the OS side
// that lives across inputs and is rebuilt only when an input left it
// unusable.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "host/ndis_edge.h"

namespace tavfuzz {

// Reads the input front to back; past its end every read gives zeros.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ >= end_; }
  size_t left() const { return static_cast<size_t>(end_ - p_); }
  uint8_t U8() { return empty() ? 0 : *p_++; }
  uint16_t U16() { return static_cast<uint16_t>(U8() | U8() << 8); }
  uint32_t U32() { return U16() | static_cast<uint32_t>(U16()) << 16; }
  // Up to n bytes (fewer at the end of the input).
  std::vector<uint8_t> Bytes(size_t n) {
    n = n < left() ? n : left();
    std::vector<uint8_t> b(p_, p_ + n);
    p_ += n;
    return b;
  }

 private:
  const uint8_t* p_;
  const uint8_t* end_;
};

// Every driver target's LLVMFuzzerInitialize (fuzz_world.cpp) adds the
// flags they run with unless the command line sets them: no leak check per
// input, as the world lives across inputs and the model checks its own
// leaks at every halt.

// Once per process: virtual clock, breaches abort (libFuzzer keeps the
// input), the driver loaded.
void Boot();
// An oracle of a target found the driver wrong: prints and aborts.
[[noreturn]] void Fail(const char* fmt, ...)
    __attribute__((format(printf, 1, 2)));

// With TAVFUZZ_TRACE set in the environment, prints a line to stderr: the
// steps of the inputs before a crash that needs the kept world's history.
void Trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Frequently used statuses a device or NDIS hands the driver.
NTSTATUS PickStatus(uint8_t selector, uint32_t any);

// A query the miniport answers at once (it reads adapter fields), made as
// NDIS makes it; one that pends, fails or answers another length fails the
// run.
void QueryBytesNow(tavhost::NdisEdge& edge, NDIS_OID oid, void* out,
                   UINT length);
ULONG QueryNow(tavhost::NdisEdge& edge, NDIS_OID oid);

// One adapter initialized through the OS side with the given keywords and
// device, kept between inputs.
class Rig {
 public:
  Rig(const tavmodel::KeywordStore& keywords, const tavhost::EdgeConfig& cfg);
  ~Rig();
  tavhost::NdisEdge& edge() { return *edge_; }
  velkcr::Device& device() { return edge_->device(); }
  bool up() const { return up_; }
  // Back to Running with the link up and nothing held, or false when the
  // adapter cannot get there (the caller then builds a new Rig).
  bool Settle();
  bool paused = false;
  bool removed = false;  // a surprise removal was signalled

 private:
  std::unique_ptr<tavhost::NdisEdge> edge_;
  bool up_ = false;
};

// The one adapter a target keeps across inputs: initialized with the
// target's keywords on first use and again after an input left it unusable,
// then hooked up by the target's `attach`.
class KeptRig {
 public:
  KeptRig(tavmodel::KeywordStore keywords, std::function<void(Rig&)> attach,
          tavhost::EdgeConfig cfg = {});
  // Boots the process on first use; a failed initialization fails the run.
  Rig& Get();
  // Settles the adapter for the next input, or halts it (with the model's
  // checks) to be built again.
  void SettleOrDrop();
  void Drop() { rig_.reset(); }

 private:
  tavmodel::KeywordStore keywords_;
  std::function<void(Rig&)> attach_;
  tavhost::EdgeConfig cfg_;
  std::unique_ptr<Rig> rig_;
};

// A target's world: made on first use and never destroyed, as it outlives
// the model's own statics at exit.
template <class T>
T& Kept() {
  static T& t = *new T;
  return t;
}

}  // namespace tavfuzz
