// Per-thread IRQL. The model has no interrupts: a thread's IRQL is what the
// code on it raised or lowered it to, and the checks read it.
#include "internal.h"
#include "thread_state.h"

namespace tavmodel {

namespace detail {
constinit thread_local ThreadState t_thread;
}  // namespace detail

namespace {
KIRQL& Irql() { return detail::t_thread.irql; }
}  // namespace

KIRQL CurrentIrql() { return Irql(); }

ScopedIrql::ScopedIrql(KIRQL irql) : old_(Irql()) { Irql() = irql; }
ScopedIrql::~ScopedIrql() { Irql() = old_; }

void CheckPassive(const char* call) {
  if (Irql() != PASSIVE_LEVEL) {
    ReportBreach("irql.passive_only",
                 "%s may only be called at PASSIVE_LEVEL, called at IRQL %u",
                 call, static_cast<unsigned>(Irql()));
  }
}

namespace detail {

void ReportAboveDispatch(const char* call) {
  ReportBreach("irql.too_high",
               "%s may only be called at IRQL <= DISPATCH_LEVEL, called "
               "at IRQL %u",
               call, static_cast<unsigned>(Irql()));
}

// Spin lock bookkeeping lives in spinlock.cpp; this resets only the IRQL.
void ResetThreadIrql() { Irql() = PASSIVE_LEVEL; }

}  // namespace detail
}  // namespace tavmodel

extern "C" {

VOID TavModelReportCR8(ULONG64 Value) {
  tavmodel::ReportBreach("irql.bad_transition",
                         "IRQL set to %llu, above HIGH_LEVEL",
                         static_cast<unsigned long long>(Value));
}

VOID TavModelReportIrqlRaise(KIRQL OldIrql, KIRQL NewIrql) {
  tavmodel::ReportBreach(
      "irql.bad_transition", "KeRaiseIrql to %u from the higher IRQL %u",
      static_cast<unsigned>(NewIrql), static_cast<unsigned>(OldIrql));
}

VOID TavModelReportIrqlLower(KIRQL OldIrql, KIRQL NewIrql) {
  tavmodel::ReportBreach(
      "irql.bad_transition", "KeLowerIrql to %u from the lower IRQL %u",
      static_cast<unsigned>(NewIrql), static_cast<unsigned>(OldIrql));
}

// The verifier bug-checks pageable code entered at DISPATCH_LEVEL or above:
// the page it runs from may be out, and nothing can bring it back in there.
VOID TavModelPagedCode(PCSTR Routine) {
  if (tavmodel::Irql() > APC_LEVEL) {
    tavmodel::ReportBreach("irql.paged_code",
                           "pageable routine %s entered at IRQL %u", Routine,
                           static_cast<unsigned>(tavmodel::Irql()));
  }
}

}  // extern "C"
