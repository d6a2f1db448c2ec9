// Per-thread IRQL. The model has no interrupts: a thread's IRQL is what the
// code on it raised or lowered it to, and the checks read it.
#include "internal.h"

namespace tavmodel {

namespace {
thread_local KIRQL t_irql = PASSIVE_LEVEL;
}  // namespace

KIRQL CurrentIrql() { return t_irql; }

ScopedIrql::ScopedIrql(KIRQL irql) : old_(t_irql) { t_irql = irql; }
ScopedIrql::~ScopedIrql() { t_irql = old_; }

void CheckPassive(const char* call) {
  if (t_irql != PASSIVE_LEVEL) {
    ReportBreach("irql.passive_only",
                 "%s may only be called at PASSIVE_LEVEL, called at IRQL %u",
                 call, static_cast<unsigned>(t_irql));
  }
}

namespace detail {

void CheckAtMostDispatch(const char* call) {
  if (t_irql > DISPATCH_LEVEL) {
    ReportBreach("irql.too_high",
                 "%s may only be called at IRQL <= DISPATCH_LEVEL, called "
                 "at IRQL %u",
                 call, static_cast<unsigned>(t_irql));
  }
}

// Spin lock bookkeeping lives in spinlock.cpp; this resets only the IRQL.
void ResetThreadIrql() { t_irql = PASSIVE_LEVEL; }

}  // namespace detail
}  // namespace tavmodel

extern "C" {

KIRQL KeGetCurrentIrql(void) { return tavmodel::t_irql; }

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
  KIRQL current = tavmodel::t_irql;
  if (NewIrql < current) {
    tavmodel::ReportBreach(
        "irql.bad_transition", "KeRaiseIrql to %u from the higher IRQL %u",
        static_cast<unsigned>(NewIrql), static_cast<unsigned>(current));
  }
  if (OldIrql != nullptr) *OldIrql = current;
  tavmodel::t_irql = NewIrql;
}

VOID KeLowerIrql(KIRQL NewIrql) {
  KIRQL current = tavmodel::t_irql;
  if (NewIrql > current) {
    tavmodel::ReportBreach(
        "irql.bad_transition", "KeLowerIrql to %u from the lower IRQL %u",
        static_cast<unsigned>(NewIrql), static_cast<unsigned>(current));
  }
  tavmodel::t_irql = NewIrql;
}

}  // extern "C"
