/*
 * Keeps one simulated adapter alive across fuzz inputs and turns a broken check into an abort,
 * which the fuzzer records as a crash. KeptRig::Get loads the driver once per process, then hands
 * out the kept Rig or builds a new one from the stored keywords and configuration. A target drives
 * that rig and settles it when its input ends. A rig that can't be brought back to a running, idle
 * state is dropped, and the next Get builds another.
 */
#include "tests/fuzz/fuzz_world.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace tavfuzz {

void Boot() {
  static bool booted = false;
  if (booted) return;
  booted = true;
  tavmodel::ResetModel();
  tavmodel::SetClockMode(tavmodel::ClockMode::Virtual);
  // The hook goes in before the driver loads, so a rule broken during loading aborts too.
  tavmodel::SetBreachHook([](const tavmodel::Breach& b) {
    std::fprintf(stderr, "tavmodel: rule breached: %s: %s\n", b.rule.c_str(),
                 b.message.c_str());
    std::abort();
  });
  velkcr::ResetAll();
  if (!tavhost::EnsureDriverLoaded()) Fail("the driver did not load");
}

void Fail(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::fprintf(stderr, "fuzz oracle: ");
  std::vfprintf(stderr, fmt, ap);
  std::fprintf(stderr, "\n");
  va_end(ap);
  std::abort();
}

void Trace(const char* fmt, ...) {
  static const bool on = std::getenv("TAVFUZZ_TRACE") != nullptr;
  if (!on) return;
  va_list ap;
  va_start(ap, fmt);
  std::fprintf(stderr, "[%llu ms] ",
               static_cast<unsigned long long>(tavmodel::NowMs()));
  std::vfprintf(stderr, fmt, ap);
  std::fprintf(stderr, "\n");
  va_end(ap);
}

// The selector wraps, so 0x0F gives 15 % 8 = 7 and returns the caller's value unchanged, which may
// be any status, STATUS_PENDING included.
NTSTATUS PickStatus(uint8_t selector, uint32_t any) {
  switch (selector % 8) {
    case 0:
      return STATUS_SUCCESS;
    case 1:
      return STATUS_CANCELLED;
    case 2:
      return STATUS_UNSUCCESSFUL;
    case 3:
      return STATUS_DEVICE_REMOVED;
    case 4:
      return STATUS_INSUFFICIENT_RESOURCES;
    case 5:
      return static_cast<NTSTATUS>(0x80000005);  // a warning (buffer overflow)
    case 6:
      // Not negative, so NT_SUCCESS accepts it although it differs from STATUS_SUCCESS; the
      // warning above is negative and fails that test.
      return static_cast<NTSTATUS>(0x40000000);  // an informational status
    default:
      return static_cast<NTSTATUS>(any);
  }
}

// The query must be answered inside the call with exactly the requested length; PENDING or a
// shorter answer fails.
void QueryBytesNow(tavhost::NdisEdge& edge, NDIS_OID oid, void* out,
                   UINT length) {
  NDIS_OID_REQUEST r{};
  r.Header.Type = NDIS_OBJECT_TYPE_OID_REQUEST;
  r.Header.Revision = NDIS_OID_REQUEST_REVISION_1;
  r.Header.Size = sizeof(NDIS_OID_REQUEST);
  r.RequestType = NdisRequestQueryInformation;
  r.RequestId = reinterpret_cast<PVOID>(uintptr_t{0x51});
  r.DATA.QUERY_INFORMATION.Oid = oid;
  r.DATA.QUERY_INFORMATION.InformationBuffer = out;
  r.DATA.QUERY_INFORMATION.InformationBufferLength = length;
  const NDIS_STATUS st = tavmodel::CallOidRequest(
      edge.ndis(), tavmodel::Driver().chars.OidRequestHandler, edge.context(),
      &r);
  tavmodel::ReleaseOidRequest(edge.ndis(), &r);
  if (st != NDIS_STATUS_SUCCESS ||
      r.DATA.QUERY_INFORMATION.BytesWritten != length) {
    Fail("query %#x answered %#x with %u bytes", oid, static_cast<unsigned>(st),
         r.DATA.QUERY_INFORMATION.BytesWritten);
  }
}

ULONG QueryNow(tavhost::NdisEdge& edge, NDIS_OID oid) {
  ULONG value = 0xA5A5A5A5u;
  QueryBytesNow(edge, oid, &value, sizeof(value));
  return value;
}

Rig::Rig(const tavmodel::KeywordStore& keywords, const tavhost::EdgeConfig& cfg)
    : edge_(std::make_unique<tavhost::NdisEdge>(cfg)) {
  up_ = edge_->Initialize(keywords) == NDIS_STATUS_SUCCESS;
  if (up_) {
    edge_->device().LinkUp(100000000, 100000000);
    edge_->Run(20);
  }
}

Rig::~Rig() = default;

// Returns false when the rig can't serve another input: never up, removed, not restartable, or
// still holding requests.
bool Rig::Settle() {
  if (!up_ || removed) return false;
  velkcr::Device& d = device();
  // Completion modes are reset before anything is released, so a read posted in response isn't
  // held again.
  d.read.mode = velkcr::Completion::Inline;
  d.write.mode = velkcr::Completion::Inline;
  d.readsWithNoFrames = false;
  d.shortDatagramLen = 0;
  d.ReleaseHeld();
  if (paused) {
    if (edge_->Restart() != NDIS_STATUS_SUCCESS) return false;
    paused = false;
  }
  edge_->Run(5);
  // Catches whatever came to be held during the restart and the run above.
  d.ReleaseHeld();
  edge_->Run(2);
  return edge_->running() && d.HeldCount() == 0;
}

KeptRig::KeptRig(tavmodel::KeywordStore keywords,
                 std::function<void(Rig&)> attach, tavhost::EdgeConfig cfg)
    : keywords_(std::move(keywords)),
      attach_(std::move(attach)),
      cfg_(std::move(cfg)) {}

Rig& KeptRig::Get() {
  Boot();
  tavmodel::ClearDebugLog();  // a long run keeps no log
  if (rig_ && rig_->up()) return *rig_;
  // The old rig is destroyed before its successor is built, so two never coexist.
  rig_.reset();
  // TAVFUZZ_DEBUGLEVEL: the adapter's debug mask, so that a replay also
  // formats every message the driver would print (the coverage report's
  // replay sets it; fuzzing runs without the cost).
  if (const char* level = std::getenv("TAVFUZZ_DEBUGLEVEL")) {
    // Base 0 lets the variable be decimal or hex: "0x10" gives 16. It only takes effect when a rig
    // is built.
    keywords_.SetInteger("TAVOUSB_DebugLevel",
                         static_cast<ULONG>(std::strtoul(level, nullptr, 0)));
  }
  rig_ = std::make_unique<Rig>(keywords_, cfg_);
  if (!rig_->up()) Fail("the adapter did not initialize");
  // Runs once per rig built, not per input, so listeners don't pile up.
  if (attach_) attach_(*rig_);
  return *rig_;
}

void KeptRig::SettleOrDrop() {
  if (rig_ && !rig_->Settle()) rig_.reset();
}

}  // namespace tavfuzz

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  for (int i = 1; i < *argc; ++i) {
    // An explicit choice on the command line wins over the default added below.
    if (std::strncmp((*argv)[i], "-detect_leaks=", 14) == 0) return 0;
  }
  // Static, because the fuzzer keeps using argv after this function returns.
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  static char kNoLeaks[] = "-detect_leaks=0";
  args.push_back(kNoLeaks);
  // argv ends in a null that argc leaves out: three arguments make five entries and an argc of 4.
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}
