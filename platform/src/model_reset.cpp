// ResetModel: the model back to its state at program start, between tests.
#include "clock_internal.h"
#include "platform/trace.h"

namespace tavmodel {

void ResetModel() {
  // Stop the timeline first so nothing runs while the registries go.
  trace::Stop();
  detail::ResetExplorer();
  detail::ResetClock();
  detail::ResetTimers();
  ClearBreaches();
  ResetFaults();
  ClearDebugLog();
  detail::ResetConfiguration();
  detail::ResetNbls();
  detail::ResetMdls();
  detail::ResetMemory();
  detail::ResetRegistration();
  detail::ResetThreadState();
}

}  // namespace tavmodel
