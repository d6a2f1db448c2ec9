// What a USB monitor sees between the lower driver and the simulated NCM
// device: each bulk transfer as its submission and its completion, and each
// device notification from the interrupt pipe. A capture (host/usb_capture)
// turns these into a usbmon file.
#pragma once

#include <cstdint>
#include <span>

#include "driver/lowerlink/lowerlink.h"

namespace velkcr {

enum class UsbPipe : uint8_t {
  BulkOut,  // the NTBs the lower driver sends, a frame or more in each
  BulkIn,   // one NTB per read
};

struct UsbTransfer {
  uint64_t urb = 0;  // pairs a submission with its completion
  UsbPipe pipe = UsbPipe::BulkOut;
  NTSTATUS status = STATUS_PENDING;  // of the completion
  uint32_t length = 0;               // bytes asked for (IN submission) or moved
  std::span<const uint8_t> data;     // OUT submission, IN completion
};

// Called with no model lock held except for read submissions, which are
// reported under the device lock so they precede their completion.
// Completions may come from several threads at once.
class UsbObserver {
 public:
  virtual ~UsbObserver() = default;
  virtual void Submitted(const UsbTransfer& t) = 0;
  virtual void Completed(const UsbTransfer& t) = 0;
  // A device event as the lower driver passes it on to the miniport
  // (MPORT_NOTIFY_CONNECT, MPORT_NOTIFY_SPEED, ...).
  virtual void Notified(USHORT code, USHORT wArg, ULONG ulArg,
                        const void* pArg) = 0;
};

}  // namespace velkcr
