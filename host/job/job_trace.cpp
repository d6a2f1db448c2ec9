/*
 * Connects the main job to the model's trace recorder. Start sets on_ if a trace path was given,
 * and the other calls do nothing without it, so the job can make them in any run.
 */
#include "host/job/job_trace.h"

#include "driver/lifecycle/lifecycle.h"
#include "driver/rx/rx.h"
#include "host/main_job.h"
#include "host/oid_requester.h"
#include "host/sender.h"
#include "platform/trace.h"

namespace tavhost {

namespace trace = tavmodel::trace;

void JobTrace::Start(const MainJobOptions& opt, uint64_t originMs) {
  if (opt.tracePath.empty()) return;
  trace::Options o;
  o.path = opt.tracePath;
  o.windowUs = static_cast<uint64_t>(opt.traceWindowSeconds) * 1000000;
  o.oidName = &OidName;
  o.statusName = &NdisStatusName;
  trace::Start(o, originMs);
  trace::NameThread("job");
  // The receive timer's function runs the deferred-work pass once a
  // millisecond; the pass shows as its timer event.
  trace::NameFunction(
      reinterpret_cast<const void*>(&TAVOMP_Receive_RxPendTimer),
      "TAVOMP_Receive_RxPendTimer: deferred-work pass");
  trace::NameFunction(
      reinterpret_cast<const void*>(&TAVOMP_Reset_BufferPendingTimer),
      "TAVOMP_Reset_BufferPendingTimer");
  on_ = true;
}

void JobTrace::StageBegins(const char* name) {
  if (!on_) return;
  // Interned because stage_ is used again in StageEnds, after this temporary string is gone.
  stage_ = trace::Intern(std::string("stage ") + name);
  trace::Instant(trace::kJob, stage_, trace::Args().Str("stage", name), true);
  stageStartNs_ = trace::NowNs();
}

void JobTrace::StageEnds() {
  // Clearing stage_ below makes a second call without a new stage harmless.
  if (!on_ || stage_ == nullptr) return;
  trace::Complete(trace::kJob, stage_, stageStartNs_);
  stage_ = nullptr;
}

bool JobTrace::Finish(std::string* error) {
  // No trace asked for counts as success.
  if (!on_) return true;
  const bool ok = trace::Write(error);
  trace::Stop();
  // Recording ends here even when the write failed.
  on_ = false;
  return ok;
}

}  // namespace tavhost
