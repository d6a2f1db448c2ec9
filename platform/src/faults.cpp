// Fault switches of the MDL, NBL and mapping services, and the reset of all
// fault injection.
#include <atomic>

#include "internal.h"

namespace tavmodel {

namespace {
std::atomic<bool> g_mapFails{false};
std::atomic<bool> g_mdlFails{false};
std::atomic<bool> g_nblFails{false};
}  // namespace

void SetMapLockedPagesFails(bool fails) { g_mapFails = fails; }
void SetMdlAllocFails(bool fails) { g_mdlFails = fails; }
void SetNblAllocFails(bool fails) { g_nblFails = fails; }

void ResetFaults() {
  SetAllocFaults(AllocFaults{});
  g_mapFails = false;
  g_mdlFails = false;
  g_nblFails = false;
  SetRegisterFailure(NDIS_STATUS_SUCCESS);
}

namespace detail {
bool MapLockedPagesFails() { return g_mapFails; }
bool MdlAllocFails() { return g_mdlFails; }
bool NblAllocFails() { return g_nblFails; }
}  // namespace detail

}  // namespace tavmodel
