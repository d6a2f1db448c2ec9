// Control surface of the lower-driver model (velkcr): plug simulated NCM
// devices in for an NDIS adapter handle, steer how each WdmSwitch operation
// completes, inject faults, put frames on the device's wire and watch what
// the device transmits. The miniport itself only sees the crwdm_ exports,
// the WDM_SWITCH and its own MPORT_CALLBACKS (driver/lowerlink/lowerlink.h).
//
// Threading: every Device method may be called from any thread. Callbacks
// into the miniport are always made with no lock of the model held.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/lowerlink/lowerlink.h"
#include "lowerdrv/usb_observer.h"

namespace velkcr {

// How an operation's completion reaches the miniport.
enum class Completion {
  Inline,  // inside the call, fIsDeferred FALSE, at the caller's IRQL
  Later,   // on the timeline after delayUs (tavmodel::ScheduleAfterUs)
  Worker,  // from a worker thread (tavmodel::RunOnWorker)
  Held,    // kept until the test calls Device::ReleaseHeld
};

// Behaviour of one kind of WdmSwitch operation.
struct OpControl {
  Completion mode = Completion::Inline;
  uint64_t delayUs = 1000;           // for Later
  NTSTATUS status = STATUS_SUCCESS;  // status given to the completion routine
  // Return `status` from the call itself and never call the routine. For
  // write and read, which have no routine, the call returns `status` and
  // the record or buffer still comes back through the callbacks, as the
  // miniport relies on.
  // For the operations that take a routine this BREAKS the lower driver's
  // contract (every such call runs its routine exactly once, and the
  // miniport waits for it without a limit): it exists only for tests of what
  // such a lower driver would do, and belongs in no default fault set.
  bool returnImmediate = false;
  // If > 0, only the Nth call (1-based, counted per operation) uses
  // `status` (and returnImmediate); all others succeed.
  int failNth = 0;
  // For the operations that take a routine: run inside the call, before it
  // decides anything or returns, with no lock of the model held. What
  // another processor does while the lower driver is in the call (NDIS
  // cancelling the request being forwarded, say).
  std::function<void()> during;
};

// Packet filter bits as the device understands them (WdmSetPacketFilter).
constexpr uint16_t kFilterPromiscuous = 0x01;
constexpr uint16_t kFilterAllMulticast = 0x02;
constexpr uint16_t kFilterDirected = 0x04;
constexpr uint16_t kFilterBroadcast = 0x08;
constexpr uint16_t kFilterMulticast = 0x10;
// Filter of a device that was never given one: a fresh adapter receives.
constexpr uint16_t kInitialDeviceFilter =
    kFilterDirected | kFilterBroadcast | kFilterMulticast;

// Frames kept by the device while no read is posted; more are dropped and
// counted in Counter[kStatRxDiscards].
constexpr size_t kMaxQueuedRxFrames = 4096;

// Indexes into WDM_STATISTICS::Counter.
enum StatIndex : unsigned {
  kStatRxDiscards = 0,
  kStatRxErrors = 1,
  kStatRxUnicastFrames = 3,
  kStatRxMulticastFrames = 4,
  kStatRxBroadcastFrames = 5,
  kStatTxUnicastFrames = 7,
  kStatTxMulticastFrames = 8,
  kStatTxBroadcastFrames = 9,
  kStatTxErrors = 10,
  kStatRxUnicastBytes = 12,
  kStatRxMulticastBytes = 13,
  kStatRxBroadcastBytes = 14,
  kStatTxUnicastBytes = 15,
  kStatTxMulticastBytes = 16,
  kStatTxBroadcastBytes = 17,
};

// Selectors of WdmGetStatistic.
constexpr ULONG kStatisticXmitOk = 0x00020001;
constexpr ULONG kStatisticRcvOk = 0x00020002;
constexpr ULONG kStatisticXmitError = 0x00020003;
constexpr ULONG kStatisticRcvError = 0x00020004;
constexpr ULONG kStatisticRcvNoBuffer = 0x00020005;

// MaxFrameSize 1514, NumberMCFilters 32, TxHeaderReserve 28 (NTH16 12 +
// NDP16 16), MAC 02:50:C2:00:00:01, RxBufferDataSize 16384,
// TxBufferDataSize 2048, bRequeueTxOnWriteComplete 0, DeviceFlags 0.
WDM_DEVICE_INFO MakeDefaultInfo();

struct DeviceConfig {
  WDM_DEVICE_INFO info = MakeDefaultInfo();
  // WdmGetSupportedOids answers the driver's list plus these.
  std::vector<ULONG> extraOids;
  // Report length == capacity once, so the driver doubles its buffer.
  bool answerFullLengthOnce = false;
  uint32_t maxDatagramsPerNtb = 8;  // receive packing
  uint32_t ntbInMaxSize = 0;        // 0: the posted buffer size
  // Transmit packing: frames that wait for the bulk OUT pipe go out
  // together, up to these limits, in the next NTB.
  uint32_t maxDatagramsPerOutNtb = 16;
  uint32_t ntbOutMaxSize = 16384;
  // The bus rate of both bulk pipes: an NTB keeps its pipe busy for its
  // length at this rate after it went, and what arrives meanwhile waits
  // for the next NTB. 0: a transfer takes no time, and only what arrives
  // while the device puts an NTB's frames on the wire waits.
  uint64_t pipeBitsPerSecond = 0;
  // And the time each NTB's transfer takes on top, whatever its length (the
  // host controller's scheduling and completion), in microseconds.
  uint32_t pipeTransferUs = 0;
  bool PipesTimed() const {
    return pipeBitsPerSecond != 0 || pipeTransferUs != 0;
  }
  bool rejectRegistration = false;  // IOCTL_REGISTER answers non-zero
  bool refuseTable = false;  // hand over a WdmSwitch with a bad signature
  bool noClientContextInNewDevice = false;  // NEW_DEVICE without the context
  bool queryPendingFails = false;           // QUERYPENDING answers non-zero
  // crwdm_FindSysHandleByNdisMiniportHandle does not know the adapter yet.
  bool noSysHandle = false;
  uint32_t seed = 1;  // NDP placement and out-of-order completions
};

// Order of the two removal signals Unplug gives.
enum class UnplugOrder {
  RemovedCallbackFirst,  // pfnDeviceRemoved, then the PnP notification
  NotifyFirst,           // the PnP notification, then pfnDeviceRemoved
};

// One WdmControl call as the device saw it.
struct ControlCall {
  ULONG code = 0;
  std::vector<uint8_t> in;  // copy of the input buffer
  ULONG outLength = 0;
  void* arg1 = nullptr;
  void* arg2 = nullptr;
};

class DeviceImpl;

// The device's wire, as the test or the OS side sets it: assigned and called
// like the std::function it holds. Each assignment moves its version, so the
// device copies the function only when it was set again since its last copy
// rather than on every frame.
class WireTransmit {
 public:
  using Fn = std::function<void(const std::vector<uint8_t>& frame)>;
  WireTransmit& operator=(Fn fn) {
    fn_ = std::move(fn);
    version_.fetch_add(1, std::memory_order_release);
    return *this;
  }
  void operator()(const std::vector<uint8_t>& frame) const { fn_(frame); }
  explicit operator bool() const { return static_cast<bool>(fn_); }
  uint64_t Version() const { return version_.load(std::memory_order_acquire); }
  const Fn& Function() const { return fn_; }

 private:
  Fn fn_;
  std::atomic<uint64_t> version_{0};
};

class Device {
 public:
  explicit Device(NDIS_HANDLE adapterHandle, const DeviceConfig& cfg);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Per operation behaviour. Set them before the calls they should affect.
  OpControl open, close, getDeviceInfo, getSupportedOids, setNetworkAddress,
      control, setPacketFilter, setMulticastList, getStatistic,
      getAllStatistics;
  // Mode and delay of the send-complete + write-complete pair; status is
  // the write's status (a failing write is not put on the wire).
  OpControl write;
  // Status of completed reads (a failing read completes with no frames) and
  // the delivery mode.
  OpControl read;

  // Faults.
  bool readsWithNoFrames = false;  // reads complete successfully but empty
  uint32_t shortDatagramLen = 0;   // if > 0, deliver frames cut to this length
  bool outOfOrderWrites = false;   // held/later writes complete shuffled
  // Worker-mode reads normally come back one at a time and in order, as a
  // bulk-in pipe's transfers do; set this to let them overlap and overtake
  // each other on several worker threads.
  bool concurrentReadCompletions = false;
  // The device fills reads with NTBs whose first datagram runs past the
  // block; the lower driver rejects such an NTB, counts its datagrams in
  // Counter[kStatRxErrors] and gives the read back with no frames.
  bool malformedReceiveNtbs = false;

  // Every frame the device put on its wire, in the order the writes were
  // given: a write goes on the wire when the bulk OUT pipe takes it, at
  // once unless an NTB is still crossing the pipe, whatever its completion
  // mode; a write given a failure status puts nothing there.
  // Called outside the model's locks, one call at a time.
  WireTransmit onWireTransmit;

  // Watches the transfers on the device's USB pipes (lowerdrv/usb_observer.h);
  // null to stop. Transfers already submitted complete unobserved.
  void SetUsbObserver(std::shared_ptr<UsbObserver> observer);

  // A frame arriving at the device from the wire: filtered, counted, queued
  // and delivered packed into NTBs in posted reads.
  void ReceiveFromWire(const std::vector<uint8_t>& frame);
  // Frames arriving back to back: all are queued before any is delivered,
  // so one posted read takes as many of them as its NTB holds.
  void ReceiveBurstFromWire(const std::vector<std::vector<uint8_t>>& frames);
  // Delivers queued frames into posted reads now (in the read mode).
  void FlushReceive();
  // A transfer of the device's own choosing into the oldest posted read,
  // given back in the read mode: `bytes` (cut to the buffer) are copied in
  // and the read completes with `status` and `byteCount` (cut to the
  // buffer). The frame list is what the NTB16 parser finds in the bytes,
  // or, when `frames` is given, those (offset, length) pairs, each cut to
  // lie inside the buffer. A failing status gives no frames. Returns false
  // when no read is posted.
  struct RawFrame {
    uint32_t offset = 0;
    uint32_t length = 0;
  };
  bool CompleteReadRaw(const uint8_t* bytes, size_t length, ULONG byteCount,
                       NTSTATUS status,
                       const std::vector<RawFrame>* frames = nullptr);
  size_t QueuedRxFrames() const;

  // NTBs that crossed each bulk pipe with a frame in them, and the frames
  // they held.
  struct PipeCounts {
    uint64_t outNtbs = 0;
    uint64_t outDatagrams = 0;
    uint64_t inNtbs = 0;
    uint64_t inDatagrams = 0;
  };
  PipeCounts Pipes() const;

  // Device notifications through the miniport's Notify callback.
  void Notify(USHORT code, USHORT wArg = 0, ULONG ulArg = 0,
              void* pArg = nullptr);
  void LinkUp(ULONG rxBps, ULONG txBps);  // CONNECT 1, then SPEED
  void LinkDown();                        // CONNECT 0
  // SPEED with an 8-byte {rx, tx} payload; ulArg 8, or 0x0800 and the
  // values byte-swapped.
  void SetSpeeds(ULONG rx, ULONG tx, bool byteSwapped = false);

  // Surprise removal: pfnDeviceRemoved(&adapterLocation) and
  // MPORT_NOTIFY_PNP_SURPRISE_REMOVE_DEVICE in the given order. Afterwards
  // new reads and writes complete at once with STATUS_DEVICE_REMOVED; what
  // the device holds still completes.
  void Unplug(UnplugOrder order = UnplugOrder::RemovedCallbackFirst);
  // The two halves of Unplug, for tests that interleave other work.
  // withoutContext: the location handed over holds no adapter, as an old
  // lower driver's did.
  void CallDeviceRemoved(bool withoutContext = false);
  void RaiseSurpriseRemoval();
  bool IsUnplugged() const;

  // Held completions (of every operation whose mode is Held), FIFO except
  // writes under outOfOrderWrites. Released on the calling thread at
  // DISPATCH_LEVEL.
  size_t HeldCount() const;
  void ReleaseHeld(size_t n = SIZE_MAX);

  size_t PostedReads() const;        // posted and waiting for data
  size_t ReadsOutstanding() const;   // posted or being given back
  size_t WritesOutstanding() const;  // records given to WdmWrite, not done
  bool IsOpen() const;
  uint16_t DevicePacketFilter() const;
  std::array<uint8_t, 6> CurrentAddress() const;
  std::vector<std::array<uint8_t, 6>> MulticastList() const;
  std::vector<ControlCall> Controls() const;
  WDM_STATISTICS Counters() const;
  // Names of WdmSwitch and crwdm calls in order ("WdmOpen", "WdmWrite",
  // "crwdm_callex(IOCTL_REGISTER)", ...); the atomic services are not
  // listed. Keeps the first 65536; CallCount counts every call.
  std::vector<std::string> Calls() const;
  size_t CallCount(const std::string& name) const;
  NDIS_HANDLE AdapterHandle() const;
  const DeviceConfig& Config() const;
  // Handles as the miniport sees them.
  HANDLE SysHandle() const;
  HANDLE WdmHandle() const;
  PWDM_SWITCH Switch() const;
  PADAPTER ClientContext() const;  // from QUERYPENDING (NULL before)

  DeviceImpl& impl() { return *impl_; }

 private:
  std::shared_ptr<DeviceImpl> impl_;
};

// Plugs a device in for the adapter; crwdm_FindSysHandleByNdisMiniportHandle
// finds it from then on. The model owns the device until Remove/ResetAll.
Device* PlugIn(NDIS_HANDLE miniportAdapterHandle, const DeviceConfig& cfg = {});
// Forgets the device (no callbacks are made). Completions still scheduled
// on the timeline for it are dropped.
void Remove(Device* d);
void ResetAll();
Device* FindByAdapter(NDIS_HANDLE miniportAdapterHandle);

// The identifier the lower driver expects of its miniport client:
// {6B1C3F0A-52D4-4E8E-9A1F-3C7720B54D19}.
extern const GUID kMiniportClientGuid;

}  // namespace velkcr
