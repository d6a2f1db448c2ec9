// A Linux usbmon capture (LINKTYPE_USB_LINUX_MMAPPED, written with libpcap)
// of what crosses the simulated NCM device's USB pipes: every bulk OUT NTB
// the lower driver sends, every bulk IN read as the device filled it, and
// every notification on the interrupt pipe, each as a submission ('S') and
// a completion ('C') with its URB id, endpoint, status and lengths.
//
// The file opens with the enumeration a host does before the function
// works (GET_DESCRIPTOR for the device, configuration and MAC string), so
// Wireshark and tshark learn from the capture itself that interface 0 is a
// CDC NCM control interface (class 0x02, subclass 0x0d) and interface 1 its
// data interface (class 0x0a, protocol 0x01, NTB), and decode the bulk
// transfers as NTH16 / NDP16 and the Ethernet frames inside.
//
// Time stamps come from the model's clock, as the Ethernet capture's do.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/pcap_file.h"
#include "lowerdrv/usb_observer.h"

namespace velkcr {
class Device;
}

namespace tavhost {

// Where the function sits on the bus, as the capture shows it.
constexpr uint16_t kUsbBus = 1;
constexpr uint8_t kUsbDevice = 2;
constexpr uint8_t kUsbNotifyEndpoint = 0x81;  // interrupt IN, interface 0
constexpr uint8_t kUsbBulkInEndpoint = 0x82;  // interface 1
constexpr uint8_t kUsbBulkOutEndpoint = 0x02;

class UsbCapture : public velkcr::UsbObserver {
 public:
  struct Counts {
    uint64_t records = 0;        // pcap records written
    uint64_t bulkOut = 0;        // completed bulk OUT transfers
    uint64_t bulkIn = 0;         // completed bulk IN transfers
    uint64_t notifications = 0;  // interrupt transfers with a notification
  };

  UsbCapture();
  ~UsbCapture() override;  // Close()
  UsbCapture(const UsbCapture&) = delete;
  UsbCapture& operator=(const UsbCapture&) = delete;

  // Opens (truncates) the file and writes the enumeration of a device with
  // this description; false with error() set.
  [[nodiscard]] bool Open(const std::string& path, const WDM_DEVICE_INFO& info);
  // Gives back the interrupt transfer still waiting, as unbinding does, and
  // closes the file. Idempotent; events after it are dropped.
  void Close();
  Counts counts() const;
  const std::string& error() const { return error_; }

  void Submitted(const velkcr::UsbTransfer& t) override;
  void Completed(const velkcr::UsbTransfer& t) override;
  void Notified(USHORT code, USHORT wArg, ULONG ulArg,
                const void* pArg) override;

 private:
  struct Event;
  void WriteLocked(const Event& e);
  void ControlInLocked(uint8_t type, uint8_t index, uint16_t langId,
                       const std::vector<uint8_t>& descriptor);
  void SubmitInterruptLocked();

  mutable std::mutex mu_;
  PcapFile file_;
  uint64_t nextOwnUrb_ = 0;    // control and interrupt transfers
  uint64_t interruptUrb_ = 0;  // submitted, waiting for a notification
  Counts counts_;
  std::string error_;
};

// Opens a capture at `path` for the device and makes it the device's USB
// observer; null with `error` set when the file cannot be written.
std::shared_ptr<UsbCapture> StartUsbCapture(velkcr::Device& device,
                                            const std::string& path,
                                            std::string* error);

}  // namespace tavhost
