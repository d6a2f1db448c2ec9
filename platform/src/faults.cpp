// Fault switches of the MDL, NBL and mapping services, and the reset of all
// fault injection.
#include <atomic>

#include "internal.h"

namespace tavmodel {

namespace detail {
constinit std::atomic<bool> g_mapFails{false};
constinit std::atomic<bool> g_mdlFails{false};
constinit std::atomic<bool> g_nblFails{false};
}  // namespace detail
using detail::g_mapFails;
using detail::g_mdlFails;
using detail::g_nblFails;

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

}  // namespace tavmodel
