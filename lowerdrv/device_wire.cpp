// The device's side of the wire: its packet filter, its traffic counters,
// and the events it reports (link, speed, removal).
#include <cstring>

#include "lowerdrv/internal.h"
#include "platform/model.h"
#include "platform/trace.h"

namespace velkcr {

namespace {

// Sorts frames by destination address, decides which ones the device takes, and passes device
// events to the registered client. A received frame goes through AdmitFromWireLocked, which finds
// its kind once and uses it for both the filter verdict and the counters. The Locked methods
// expect mu to be held. Notify and CallDeviceRemoved take mu themselves, copy what they need and
// call out after letting it go, so they must be entered without it.
enum class Kind { Unicast, Multicast, Broadcast };

Kind Classify(const uint8_t* dst) {
  static const uint8_t kAllOnes[6] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  // Broadcast is tested first because 0xFF also has the low bit set and would pass for multicast
  // below.
  if (std::memcmp(dst, kAllOnes, 6) == 0) return Kind::Broadcast;
  return (dst[0] & 1) != 0 ? Kind::Multicast : Kind::Unicast;
}

// Reverses the four bytes: 0x11223344 gives 0x11 | 0x2200 | 0x330000 | 0x44000000 = 0x44332211.
uint32_t Swap32(uint32_t v) {
  return (v >> 24) | ((v >> 8) & 0xFF00) | ((v << 8) & 0xFF0000) | (v << 24);
}

}  // namespace

// Inline into the admission below, which calls it once a frame.
__attribute__((always_inline)) inline int DeviceImpl::FilterLocked(
    const uint8_t* frame, size_t len) const {
  if (len < 6) return -1;
  const Kind k = Classify(frame);
  const int kind = static_cast<int>(k);
  // Promiscuous mode skips the address checks but still returns the real kind, which picks the
  // counter.
  if ((filter & kFilterPromiscuous) != 0) return kind;
  switch (k) {
    case Kind::Broadcast:
      return (filter & kFilterBroadcast) != 0 ? kind : -1;
    case Kind::Multicast:
      if ((filter & kFilterAllMulticast) != 0) return kind;
      if ((filter & kFilterMulticast) == 0) return -1;
      for (const auto& m : multicast) {
        if (std::memcmp(m.data(), frame, 6) == 0) return kind;
      }
      return -1;
    case Kind::Unicast:
      return (filter & kFilterDirected) != 0 &&
                     std::memcmp(mac.data(), frame, 6) == 0
                 ? kind
                 : -1;
  }
  return -1;
}

bool DeviceImpl::AcceptLocked(const uint8_t* frame, size_t len) const {
  return FilterLocked(frame, len) >= 0;
}

void DeviceImpl::CountKindLocked(int kind, size_t len, bool transmit) {
  // The kind is added to the unicast index, so the unicast, multicast and broadcast counters must
  // stay adjacent and in the order of Kind.
  const unsigned frames =
      (transmit ? kStatTxUnicastFrames : kStatRxUnicastFrames) + kind;
  const unsigned bytes =
      (transmit ? kStatTxUnicastBytes : kStatRxUnicastBytes) + kind;
  ++stats.Counter[frames];
  stats.Counter[bytes] += static_cast<ULONG>(len);
}

void DeviceImpl::CountLocked(const uint8_t* frame, size_t len, bool transmit) {
  if (len < 6) {
    ++stats.Counter[transmit ? kStatTxErrors : kStatRxErrors];
    return;
  }
  CountKindLocked(static_cast<int>(Classify(frame)), len, transmit);
}

// Here, beside the filter and the counters it uses, so that they are one
// piece of code on the receive path.
bool DeviceImpl::AdmitFromWireLocked(const std::vector<uint8_t>& frame,
                                     size_t waiting) {
  if (unplugged) return false;
  if (frame.size() < ntb16::kMinDatagramLength ||
      frame.size() > cfg.info.MaxFrameSize) {
    ++stats.Counter[kStatRxErrors];
    return false;
  }
  const int kind = FilterLocked(frame.data(), frame.size());
  // A frame the filter turns away touches no counter. The queue test comes later, so only wanted
  // frames count as discards.
  if (kind < 0) return false;
  // With kMaxQueuedRxFrames - 1 waiting the frame still gets in; with kMaxQueuedRxFrames it is
  // dropped.
  if (waiting >= kMaxQueuedRxFrames) {
    ++stats.Counter[kStatRxDiscards];
    return false;
  }
  CountKindLocked(kind, frame.size(), false);
  return true;
}

void DeviceImpl::Notify(USHORT code, USHORT wArg, ULONG ulArg, void* pArg) {
  MPORT_NOTIFY cb;
  PADAPTER ctx;
  std::shared_ptr<UsbObserver> observer;
  {
    std::lock_guard<DeviceLock> g(mu);
    // Nobody to tell before the device is announced or after teardown.
    if (!announced || deregistered) return;
    cb = client.notify;
    ctx = client.context;
    observer = usb;
  }
  if (observer) observer->Notified(code, wArg, ulArg, pArg);
  if (cb != nullptr) {
    CallbackScope scope(*this);
    tavmodel::trace::Span span(tavmodel::trace::kLower, "notify");
    if (span.on()) [[unlikely]] {
      span.args().Hex("code", code).Uint("w_arg", wArg).Uint("ul_arg", ulArg);
    }
    cb(ctx, code, wArg, ulArg, pArg);
  }
}

void DeviceImpl::CallDeviceRemoved(bool withoutContext) {
  PFN_DEVICE_REMOVED cb;
  {
    std::lock_guard<DeviceLock> g(mu);
    // Set before the early return, so even an unannounced device stops admitting frames.
    unplugged = true;
    if (!announced || deregistered) return;
    cb = client.deviceRemoved;
    adapterLocation = withoutContext ? nullptr : client.context;
  }
  if (cb != nullptr) {
    CallbackScope scope(*this);
    // The callback gets the address of a device field, not of a local.
    cb(&adapterLocation);
  }
}

void Device::LinkUp(ULONG rxBps, ULONG txBps) {
  Notify(MPORT_NOTIFY_CONNECT, 1);
  SetSpeeds(rxBps, txBps);
}

void Device::LinkDown() { Notify(MPORT_NOTIFY_CONNECT, 0); }

void Device::SetSpeeds(ULONG rx, ULONG tx, bool byteSwapped) {
  // The payload lives on this stack, so its pointer is good only until Notify returns.
  uint32_t payload[2] = {rx, tx};
  ULONG len = 8;
  if (byteSwapped) {
    payload[0] = Swap32(rx);
    payload[1] = Swap32(tx);
    // This is 8 with its two low bytes exchanged, not Swap32(8), which would be 0x08000000.
    len = 0x0800;
  }
  Notify(MPORT_NOTIFY_SPEED, 0, len, payload);
}

void Device::Unplug(UnplugOrder order) {
  if (order == UnplugOrder::RemovedCallbackFirst) {
    CallDeviceRemoved();
    RaiseSurpriseRemoval();
  } else {
    RaiseSurpriseRemoval();
    CallDeviceRemoved();
  }
}

void Device::CallDeviceRemoved(bool withoutContext) {
  impl_->CallDeviceRemoved(withoutContext);
}

void Device::RaiseSurpriseRemoval() {
  {
    // The inner scope ends the lock before Notify takes mu again.
    std::lock_guard<DeviceLock> g(impl_->mu);
    impl_->unplugged = true;
  }
  impl_->Notify(MPORT_NOTIFY_PNP_SURPRISE_REMOVE_DEVICE, 0, 0, nullptr);
}

}  // namespace velkcr
