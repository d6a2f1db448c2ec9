/*
 * Turns transfer events into usbmon records in a pcap file. Opening writes the enumeration
 * exchange and leaves one interrupt transfer submitted; bulk events and notifications are then
 * appended until the capture closes. Each path fills an Event and hands it to WriteLocked, which
 * builds the 64-byte header, stamps the time and appends the data. One mutex guards the file, the
 * counters and the URB ids, and the methods named Locked expect the caller to hold it.
 */
#include "host/usb_capture.h"

#include <pcap/pcap.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "lowerdrv/velkcr.h"

namespace tavhost {

namespace {

// usbmon's transfer types and its 64-byte binary header (the kernel's
// struct usbmon_packet), in the capturing machine's byte order.
constexpr uint8_t kXferInterrupt = 1;
constexpr uint8_t kXferControl = 2;
constexpr uint8_t kXferBulk = 3;
constexpr size_t kHeaderLength = 64;
constexpr uint32_t kUrbDirIn = 0x0200;  // URB_DIR_IN in transfer_flags
constexpr int kSnapLength = 0x40000;    // header and the largest NTB

// The notification pipe's transfers are this long (wMaxPacketSize).
constexpr uint16_t kNotifyPacket = 16;
constexpr uint8_t kNotifyInterval = 8;

// The device's own transfers, told apart from the lower driver's URB ids.
constexpr uint64_t kOwnUrbBase = 0xFFFF000000000000ull;

uint8_t Lo(uint16_t v) { return static_cast<uint8_t>(v); }
uint8_t Hi(uint16_t v) { return static_cast<uint8_t>(v >> 8); }

void Append16(std::vector<uint8_t>* v, uint16_t x) {
  v->push_back(Lo(x));
  v->push_back(Hi(x));
}
// Low half first, so 0x01020304 is appended as 04 03 02 01, the little-endian order of USB
// descriptors, whatever the host's own order.
void Append32(std::vector<uint8_t>* v, uint32_t x) {
  Append16(v, static_cast<uint16_t>(x));
  Append16(v, static_cast<uint16_t>(x >> 16));
}

// How Linux reports a URB that ended as the lower driver's status says.
int32_t UrbStatus(NTSTATUS s) {
  if (NT_SUCCESS(s)) return 0;
  if (s == STATUS_CANCELLED) return -ENOENT;          // killed
  if (s == STATUS_DEVICE_REMOVED) return -ESHUTDOWN;  // device gone
  // Any other failure ends up here, so the record does not tell such statuses apart.
  return -EPROTO;
}

std::vector<uint8_t> DeviceDescriptor() {
  // The length byte is fixed by hand: the pieces below must keep adding up to 18.
  std::vector<uint8_t> d = {18, 0x01};
  Append16(&d, 0x0200);                       // bcdUSB 2.0
  d.insert(d.end(), {0x02, 0x00, 0x00, 64});  // CDC device, EP0 64 bytes
  Append16(&d, 0x1209);                       // idVendor: pid.codes
  Append16(&d, 0x0001);                       // idProduct: its test product
  Append16(&d, 0x0100);                       // bcdDevice
  d.insert(d.end(), {0, 0, 0, 1});  // no strings but the MAC; 1 configuration
  return d;
}

// Builds the configuration with all its interface, class and endpoint descriptors in one run of
// bytes. Bytes 2 and 3, the total length, start as zero and are filled in at the end.
std::vector<uint8_t> ConfigurationDescriptor(const WDM_DEVICE_INFO& info) {
  std::vector<uint8_t> d = {9, 0x02, 0, 0, 2, 1, 0, 0x80, 50};
  // Interface 0: CDC communications, NCM subclass, one interrupt endpoint.
  d.insert(d.end(), {9, 0x04, 0, 0, 1, 0x02, 0x0D, 0x00, 0});
  d.insert(d.end(), {5, 0x24, 0x00, 0x10, 0x01});  // header, CDC 1.10
  d.insert(d.end(), {5, 0x24, 0x06, 0, 1});        // union: 0 controls 1
  d.insert(d.end(), {13, 0x24, 0x0F, 1});          // Ethernet, MAC string 1
  Append32(&d, 0);                                 // no statistics
  // The field has 16 bits, so higher bits of MaxFrameSize would be cut off.
  Append16(&d, static_cast<uint16_t>(info.MaxFrameSize));
  Append16(&d, static_cast<uint16_t>(info.NumberMCFilters));
  d.push_back(0);                                  // power filters
  d.insert(d.end(), {6, 0x24, 0x1A, 0x00, 0x01});  // NCM 1.00
  d.push_back(0x03);  // packet filter and net address requests
  d.insert(d.end(), {7, 0x05, kUsbNotifyEndpoint, 0x03});
  Append16(&d, kNotifyPacket);
  d.push_back(kNotifyInterval);
  // Interface 1: CDC data, NTB protocol; alternate 1 has the bulk pipes.
  d.insert(d.end(), {9, 0x04, 1, 0, 0, 0x0A, 0x00, 0x01, 0});
  // The endpoint count of 2 must match the bulk descriptors that follow; alternate 0 above
  // declares none.
  d.insert(d.end(), {9, 0x04, 1, 1, 2, 0x0A, 0x00, 0x01, 0});
  d.insert(d.end(), {7, 0x05, kUsbBulkInEndpoint, 0x02});
  Append16(&d, 512);
  d.push_back(0);
  d.insert(d.end(), {7, 0x05, kUsbBulkOutEndpoint, 0x02});
  Append16(&d, 512);
  d.push_back(0);
  // The total is known only now: 9+9+5+5+13+6+7+9+9+7+7 = 86 bytes, so d[2] becomes 0x56 and d[3]
  // 0.
  d[2] = Lo(static_cast<uint16_t>(d.size()));
  d[3] = Hi(static_cast<uint16_t>(d.size()));
  return d;
}

// String 1: the MAC address as 12 hex digits, UTF-16LE.
std::vector<uint8_t> MacString(const WDM_DEVICE_INFO& info) {
  static const char kHex[] = "0123456789ABCDEF";
  // Two header bytes and 12 digits of two bytes each, 26 in all.
  std::vector<uint8_t> d = {2 + 24, 0x03};
  for (int i = 0; i < 6; ++i) {
    // High nibble first: an address byte 0x4E gives '4' then 'E', stored as 34 00 45 00.
    Append16(&d, static_cast<uint8_t>(kHex[info.PermanentAddress[i] >> 4]));
    Append16(&d, static_cast<uint8_t>(kHex[info.PermanentAddress[i] & 0xF]));
  }
  return d;
}

}  // namespace

// One record before it is laid out; the defaults describe a bulk submission. setup and data are
// borrowed, so what they point at must live until WriteLocked returns. length is the transfer's
// own length and may differ from the size of data.
struct UsbCapture::Event {
  char type = 'S';
  uint8_t xferType = kXferBulk;
  uint8_t endpoint = 0;
  uint64_t urb = 0;
  int32_t status = -EINPROGRESS;
  uint32_t length = 0;
  const uint8_t* setup = nullptr;  // 8 bytes, control submissions
  std::span<const uint8_t> data;
  char noData = 0;  // '<' or '>' when no data follows
};

UsbCapture::UsbCapture() = default;

UsbCapture::~UsbCapture() { Close(); }

bool UsbCapture::Open(const std::string& path, const WDM_DEVICE_INFO& info) {
  // Ends an earlier capture first. Close takes mu_ itself, so it has to run before the lock below;
  // the mutex is not recursive.
  Close();
  std::lock_guard<std::mutex> g(mu_);
  if (!file_.Open(path, DLT_USB_LINUX_MMAPPED, kSnapLength, &error_)) {
    return false;
  }
  // Reset only once the new file is open, so after a failed Open the previous capture's counts can
  // still be read.
  counts_ = {};
  // Ids restart with each capture: the six control transfers below take base+0 to base+5 and the
  // first interrupt transfer base+6.
  nextOwnUrb_ = kOwnUrbBase;
  const std::vector<uint8_t> device = DeviceDescriptor();
  const std::vector<uint8_t> config = ConfigurationDescriptor(info);
  ControlInLocked(0x01, 0, 0, device);
  ControlInLocked(0x02, 0, 0, config);
  ControlInLocked(0x03, 0, 0, {4, 0x03, 0x09, 0x04});  // US English
  // Asks for string 1 in language 0x0409, the one the string 0 reply just listed.
  ControlInLocked(0x03, 1, 0x0409, MacString(info));
  // SET_CONFIGURATION 1, then SET_INTERFACE 1 to alternate 1 when the
  // lower driver starts the data pipes.
  const uint8_t setConfig[8] = {0x00, 0x09, 1, 0, 0, 0, 0, 0};
  const uint8_t setInterface[8] = {0x01, 0x0B, 1, 0, 1, 0, 0, 0};
  // Neither request has a data stage, so length stays 0 in both records.
  for (const uint8_t* setup : {setConfig, setInterface}) {
    const uint64_t urb = nextOwnUrb_++;
    Event s;
    s.xferType = kXferControl;
    s.endpoint = 0x00;
    s.urb = urb;
    s.setup = setup;
    s.noData = 0;
    WriteLocked(s);
    // Copying the submission keeps the URB id, which is what pairs the two records. The setup
    // bytes belong to the submission alone.
    Event c = s;
    c.type = 'C';
    c.setup = nullptr;
    c.status = 0;
    c.noData = '>';
    WriteLocked(c);
  }
  SubmitInterruptLocked();
  return true;
}

// Writes one GET_DESCRIPTOR exchange, the submission and its successful completion. The descriptor
// is only viewed, not kept, so a temporary will do.
void UsbCapture::ControlInLocked(uint8_t type, uint8_t index, uint16_t langId,
                                 const std::vector<uint8_t>& descriptor) {
  // The configuration is asked for with room to spare, the others with their exact size. The
  // completion then carries the real length: 255 asked for, 86 returned.
  const uint16_t wLength = type == 0x02 ? 0xFF : descriptor.size();
  const uint8_t setup[8] = {0x80,       0x06,       index,       type,
                            Lo(langId), Hi(langId), Lo(wLength), Hi(wLength)};
  Event s;
  s.xferType = kXferControl;
  s.endpoint = 0x80;
  s.urb = nextOwnUrb_++;
  s.length = wLength;
  s.setup = setup;
  s.noData = '<';
  WriteLocked(s);
  Event c = s;
  c.type = 'C';
  c.setup = nullptr;
  c.status = 0;
  c.length = static_cast<uint32_t>(descriptor.size());
  c.data = descriptor;
  c.noData = 0;
  WriteLocked(c);
}

// Leaves the new id in interruptUrb_, where Notified or Close finds it to complete the transfer.
void UsbCapture::SubmitInterruptLocked() {
  interruptUrb_ = nextOwnUrb_++;
  Event s;
  s.xferType = kXferInterrupt;
  s.endpoint = kUsbNotifyEndpoint;
  s.urb = interruptUrb_;
  s.length = kNotifyPacket;
  s.noData = '<';
  WriteLocked(s);
}

// Writes nothing while the file is closed, which is how bulk events after Close are dropped.
void UsbCapture::WriteLocked(const Event& e) {
  if (!file_.is_open()) return;
  // One clock reading serves both the usbmon header and the pcap record, so the two times agree.
  const PcapTime when = PcapNow();

  // Zero-filled, so header fields not set below, and the setup bytes of records without a setup
  // packet, read as 0.
  std::vector<uint8_t> rec(kHeaderLength + e.data.size(), 0);
  uint8_t* h = rec.data();
  const uint16_t bus = kUsbBus;
  // Here 0 means that setup bytes are present, and '-' that they are not.
  const char flagSetup = e.setup != nullptr ? 0 : '-';
  // Counts the bytes that follow the header, unlike e.length: a bulk IN submission has the length
  // asked for there and 0 here.
  const uint32_t lenCap = static_cast<uint32_t>(e.data.size());
  const int32_t interval = e.xferType == kXferInterrupt ? kNotifyInterval : 0;
  // The direction is bit 7 of the endpoint address: 0x82 sets the flag, 0x02 does not.
  const uint32_t flags = (e.endpoint & 0x80) != 0 ? kUrbDirIn : 0;
  std::memcpy(h + 0, &e.urb, 8);
  h[8] = static_cast<uint8_t>(e.type);
  h[9] = e.xferType;
  h[10] = e.endpoint;
  h[11] = kUsbDevice;
  std::memcpy(h + 12, &bus, 2);
  h[14] = static_cast<uint8_t>(flagSetup);
  h[15] = static_cast<uint8_t>(e.noData);
  std::memcpy(h + 16, &when.sec, 8);
  std::memcpy(h + 24, &when.usec, 4);
  std::memcpy(h + 28, &e.status, 4);
  std::memcpy(h + 32, &e.length, 4);
  std::memcpy(h + 36, &lenCap, 4);
  if (e.setup != nullptr) std::memcpy(h + 40, e.setup, 8);
  std::memcpy(h + 48, &interval, 4);
  std::memcpy(h + 56, &flags, 4);
  if (!e.data.empty()) {
    std::memcpy(h + kHeaderLength, e.data.data(), e.data.size());
  }
  file_.Write(when, rec.data(), rec.size());
  ++counts_.records;
}

// Data is recorded where it first exists: bulk OUT with the submission, bulk IN with the
// completion. Each pipe's other record has a marker in noData instead.
void UsbCapture::Submitted(const velkcr::UsbTransfer& t) {
  std::lock_guard<std::mutex> g(mu_);
  Event e;
  e.urb = t.urb;
  e.length = t.length;
  if (t.pipe == velkcr::UsbPipe::BulkOut) {
    e.endpoint = kUsbBulkOutEndpoint;
    e.data = t.data;
  } else {
    e.endpoint = kUsbBulkInEndpoint;
    e.noData = '<';
  }
  WriteLocked(e);
}

// Uses the transfer's own URB id, which ties the record to its submission. Failed and cancelled
// transfers count as completed too.
void UsbCapture::Completed(const velkcr::UsbTransfer& t) {
  std::lock_guard<std::mutex> g(mu_);
  Event e;
  e.type = 'C';
  e.urb = t.urb;
  e.status = UrbStatus(t.status);
  e.length = t.length;
  if (t.pipe == velkcr::UsbPipe::BulkOut) {
    e.endpoint = kUsbBulkOutEndpoint;
    e.noData = '>';
    // Tested here because WriteLocked does not say whether it wrote anything.
    if (file_.is_open()) ++counts_.bulkOut;
  } else {
    e.endpoint = kUsbBulkInEndpoint;
    e.data = t.data;
    if (file_.is_open()) ++counts_.bulkIn;
  }
  WriteLocked(e);
}

void UsbCapture::Notified(USHORT code, USHORT wArg, ULONG ulArg,
                          const void* pArg) {
  // The CDC notification the device sent for what the lower driver
  // reports; other reports (PnP, power) do not come from the pipe.
  std::vector<uint8_t> n;
  // wArg goes out as the notification's value field, low byte first.
  if (code == MPORT_NOTIFY_CONNECT) {
    n = {0xA1, 0x00, Lo(wArg), Hi(wArg), 0, 0, 0, 0};  // NETWORK_CONNECTION
  } else if (code == MPORT_NOTIFY_SPEED && pArg != nullptr) {
    uint32_t rates[2];
    // pArg must point at 8 readable bytes; copying them asks nothing of its alignment.
    std::memcpy(rates, pArg, sizeof(rates));
    if (ulArg == 0x0800) {  // handed on byte-swapped
      // Back to host order, as Append32 expects: 1,000,000 (0x000F4240) arrives as 0x40420F00.
      for (uint32_t& r : rates) r = __builtin_bswap32(r);
    }
    // The 8-byte header announces 8 bytes of data; with the two rates that makes 16, exactly
    // kNotifyPacket.
    n = {0xA1, 0x2A, 0, 0, 0, 0, 8, 0};  // CONNECTION_SPEED_CHANGE
    Append32(&n, rates[0]);              // downlink: what the host receives
    Append32(&n, rates[1]);
  } else {
    return;
  }
  std::lock_guard<std::mutex> g(mu_);
  // Leaving here keeps the notification count and the URB ids unchanged once the capture is
  // closed.
  if (!file_.is_open()) return;
  Event c;
  c.type = 'C';
  c.xferType = kXferInterrupt;
  c.endpoint = kUsbNotifyEndpoint;
  c.urb = interruptUrb_;
  c.status = 0;
  c.length = static_cast<uint32_t>(n.size());
  c.data = n;
  WriteLocked(c);
  ++counts_.notifications;
  // Submits the next transfer under the same lock, so no other event comes between and the next
  // notification has one to complete.
  SubmitInterruptLocked();
}

void UsbCapture::Close() {
  std::lock_guard<std::mutex> g(mu_);
  // With the file already closed there is no waiting transfer to give back, so a second call adds
  // no record.
  if (file_.is_open()) {
    Event c;
    c.type = 'C';
    c.xferType = kXferInterrupt;
    c.endpoint = kUsbNotifyEndpoint;
    c.urb = interruptUrb_;
    c.status = -ENOENT;
    WriteLocked(c);
  }
  file_.Close();
}

UsbCapture::Counts UsbCapture::counts() const {
  std::lock_guard<std::mutex> g(mu_);
  return counts_;
}

std::shared_ptr<UsbCapture> StartUsbCapture(velkcr::Device& device,
                                            const std::string& path,
                                            std::string* error) {
  auto capture = std::make_shared<UsbCapture>();
  if (!capture->Open(path, device.Config().info)) {
    *error = capture->error();
    return nullptr;
  }
  // Attached only after Open has written the enumeration, so that comes before any transfer in the
  // file. On failure the device's observer is left as it was.
  device.SetUsbObserver(capture);
  return capture;
}

}  // namespace tavhost
