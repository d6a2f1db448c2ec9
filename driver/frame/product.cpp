// The product records: what makes this core the TAVONDIS miniport, and the
// system entry point that hands them to the core.
#include "driver/frame/frame.h"
#include "driver/lifecycle/lifecycle.h"
#include "driver/notify/notify.h"
#include "driver/rx/rx.h"
#include "driver/tx/tx.h"

namespace {

const MPORT_CALLBACKS TAVOMP_MportCallbacks = {
    MPORT_CALLBACKS_SIGNATURE,
    MPORT_CALLBACKS_SIZE,
    TAVOMP_MportWriteComplete,
    TAVOMP_MportReadComplete,
    TAVOMP_MportNotify,
    {NULL, NULL, NULL},
    MPORT_CALLBACKS_TAIL_SIGNATURE,
    0,
};

}  // namespace

const DRIVER_CONFIG TAVOMP_DriverConfig = {
    &TAVONDIS_ClientGuid,     "TAVONDIS",
    {'V', 'E', 'L', 'K'},     &TAVOMP_MportCallbacks,
    TAVOMP_InitializeHandler,
};

DRIVER_BLOCK TAVOMP_DriverBlock;

// Runs once, at load; discarded once it has returned.
extern "C" INIT_CODE_SEG NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject,
                                              PUNICODE_STRING RegistryPath) {
  return TAVOMP_DriverEntry(DriverObject, RegistryPath, &TAVOMP_DriverConfig,
                            &TAVOMP_DriverBlock);
}
