// Shared inside the lower-driver model only: the device state behind
// velkcr::Device, the handle registry and the contract checks.
#pragma once

#include <array>
#include <atomic>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lowerdrv/inline_list.h"
#include "lowerdrv/ntb16.h"
#include "lowerdrv/velkcr.h"
#include "platform/address_map.h"
#include "platform/explorer.h"
#include "platform/model.h"
#include "platform/table_lock.h"
#include "platform/trace.h"

namespace velkcr {

// The device lock: every holder only updates the device's state and calls
// out to nothing, so it is the model's table lock (one atomic exchange each
// way when free) rather than a mutex through the C library.
using DeviceLock = tavmodel::detail::TableLock;

// Calls() keeps the order of this many calls; CallCount counts them all.
constexpr size_t kMaxCallLog = 65536;

enum class Op {
  Open,
  Close,
  GetDeviceInfo,
  GetSupportedOids,
  SetNetworkAddress,
  Control,
  SetPacketFilter,
  SetMulticastList,
  GetStatistic,
  GetAllStatistics,
  Write,
  Read,
  Count,
};

// How one call is answered, decided under the device lock from its
// OpControl and the call's number.
struct Decision {
  Completion mode = Completion::Inline;
  uint64_t delayUs = 0;
  NTSTATUS status = STATUS_SUCCESS;
  bool immediate = false;
};

// What the miniport gave us in IOCTL_REGISTER and QUERYPENDING.
struct Client {
  MPORT_WRITE_COMPLETE writeComplete = nullptr;
  MPORT_READ_COMPLETE readComplete = nullptr;
  MPORT_NOTIFY notify = nullptr;
  PFN_NEW_DEVICE newDevice = nullptr;
  PFN_DEVICE_REMOVED deviceRemoved = nullptr;
  PADAPTER context = nullptr;
};

// A filled read waiting to be given back.
struct RxDelivery {
  PUCHAR buffer = nullptr;
  ULONG ntbLength = 0;
  std::vector<ntb16::Datagram> datagrams;
  NTSTATUS status = STATUS_SUCCESS;
  uint64_t urb = 0;  // its bulk IN transfer
};

// A write waiting for its send-complete and write-complete. An inline
// completion keeps it on the writer's stack; deferred ones share it.
struct TxJob {
  PPACKET_INFO first = nullptr;
  ULONG count = 0;
  // The records' DBUF data, as they were handed over: the first few here,
  // the rest in moreBuffers.
  static constexpr ULONG kInlineBuffers = 4;
  PUCHAR buffers[kInlineBuffers];  // the first `count` of them
  std::vector<PUCHAR> moreBuffers;
  PUCHAR Buffer(ULONG i) const {
    return i < kInlineBuffers ? buffers[i] : moreBuffers[i - kInlineBuffers];
  }
  NTSTATUS status = STATUS_SUCCESS;
  // A failed write's bulk OUT transfers for an observer, one per record:
  // each moved nothing.
  std::vector<uint64_t> urbs;
  std::shared_ptr<UsbObserver> usb;
};

struct HeldItem {
  enum class Kind { Routine, Write, Read } kind = Kind::Routine;
  std::function<void()> run;
  std::shared_ptr<TxJob> tx;       // Kind::Write
  std::shared_ptr<RxDelivery> rx;  // Kind::Read
};

struct PostedRead {
  PUCHAR buffer = nullptr;
  ULONG size = 0;
  uint64_t urb = 0;
};

// The reads posted and not yet taken, in order, in a ring that grows only
// past the most ever posted at once. Every buffer ever posted has a mark in
// a table, found in one probe when a read is posted; the ring keeps each
// read's mark, so taking a read clears it with no lookup. A mark also keeps
// when its buffer was last found to be a receive DBUF of the device, so
// that the check need not be made again while no block has been freed.
class PostedReads {
 public:
  // The mark of `buffer`, made on its first read.
  uint32_t MarkOf(const void* buffer);
  // The mark of `buffer` if it has one, else null.
  const uint32_t* FindMark(const void* buffer) const {
    return buffer == nullptr ? nullptr : marks_.Find(buffer);
  }
  bool Posted(uint32_t mark) const { return state_[mark].posted != 0; }
  // tavmodel::BlocksFreed() + 1 read before the buffer was last found to
  // be a receive DBUF of the device; 0 before that.
  uint64_t CheckedAt(uint32_t mark) const { return state_[mark].checkedAt; }
  void SetCheckedAt(uint32_t mark, uint64_t at) { state_[mark].checkedAt = at; }
  // `mark` is MarkOf(r.buffer), with no MarkOf since.
  void push_back(const PostedRead& r, uint32_t mark) {
    if (count_ == ring_.size()) Grow();
    ring_[(head_ + count_) & (ring_.size() - 1)] = {r, mark};
    ++count_;
    state_[mark].posted = 1;
  }
  void push_front(const PostedRead& r) {
    const uint32_t mark = MarkOf(r.buffer);
    if (count_ == ring_.size()) Grow();
    head_ = (head_ - 1) & (ring_.size() - 1);
    ring_[head_] = {r, mark};
    ++count_;
    state_[mark].posted = 1;
  }
  const PostedRead& front() const { return ring_[head_].read; }
  // The first read, taken out.
  PostedRead pop_front() {
    const Entry& e = ring_[head_];
    state_[e.mark].posted = 0;
    head_ = (head_ + 1) & (ring_.size() - 1);
    --count_;
    return e.read;
  }
  void clear() {
    while (count_ != 0) (void)pop_front();
  }
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }
  // fn(read) for each, in order.
  template <typename Fn>
  void ForEach(Fn&& fn) const {
    for (size_t i = 0; i < count_; ++i)
      fn(ring_[(head_ + i) & (ring_.size() - 1)].read);
  }

 private:
  struct Entry {
    PostedRead read;
    uint32_t mark = 0;
  };
  void Grow();
  // The marks of buffers no longer posted are dropped when there are
  // this many, so that a miniport that keeps changing buffers does not
  // grow the table without end.
  static constexpr size_t kMaxMarks = 4096;
  std::vector<Entry> ring_;  // a power of two in size
  size_t head_ = 0;
  size_t count_ = 0;
  struct MarkState {
    uint64_t checkedAt = 0;
    uint8_t posted = 0;  // 1 while in the ring
  };
  tavmodel::AddressMap<uint32_t> marks_;  // buffer to index in state_
  std::vector<MarkState> state_;          // by mark
};

// What a close or deregistration by another thread leaves for a callback in
// progress. A device keeps a few of these, so that a callback gives its slot
// back with one store and no lock: an overtake walks the slots under the
// device lock and never reaches a callback's stack.
struct CallbackSlot {
  std::atomic<bool> inUse{false};  // claimed under the device lock
  std::thread::id thread;          // the callback's, set when claimed
  std::atomic<const char*> rule{nullptr};
  const char* what = nullptr;  // written before rule, read after it
  // With the device lock held: the first overtake by another thread counts.
  void Overtake(const char* r, const char* w);
};

// One callback into the miniport in progress (completions.cpp). It counts
// as outstanding until the miniport's routine has returned: a close or a
// deregistration on another thread meanwhile marks it overtaken, and any
// call it makes into the model after that is a breach.
class CallbackScope {
 public:
  explicit CallbackScope(DeviceImpl& d);
  // For a caller that takes the device lock before the callback anyway: the
  // scope counts from EnterLocked, which the caller makes under that lock.
  struct Deferred {};
  CallbackScope(DeviceImpl& d, Deferred);
  // The same, made under the device lock when entry points are quiet
  // (tavmodel::EntryPointsQuiet), so that the explore point it would pass
  // at the completion has nothing to do.
  // This, EnterLocked and the destructor are inline, below DeviceImpl.
  struct Quiet {};
  CallbackScope(DeviceImpl& d, Quiet);
  void EnterLocked();
  ~CallbackScope();
  CallbackScope(const CallbackScope&) = delete;
  CallbackScope& operator=(const CallbackScope&) = delete;

  // The entry-point check for the calling thread's innermost callback.
  static void Check(tavmodel::Point p);

 private:
  void UseOwnSlotLocked();
  void LeaveOwnSlot();
  DeviceImpl& d_;
  CallbackScope* outer_;
  tavmodel::detail::CallbackMark mark_;
  // A slot of the device's, or own_ (listed in the device's callbacks)
  // when they are all taken: made only then.
  CallbackSlot* slot_ = nullptr;
  std::optional<CallbackSlot> own_;
  bool reported_ = false;
  friend class DeviceImpl;
};

class DeviceImpl : public std::enable_shared_from_this<DeviceImpl> {
 public:
  DeviceImpl(Device* owner, NDIS_HANDLE adapter, const DeviceConfig& cfg);

  // The test's control of `op` (mu held), or null once the Device is gone.
  const OpControl* ControlOf(Op op) const;
  // Decides how the next call of `op` completes (takes mu).
  Decision Decide(Op op);
  void RecordCall(const char* name);
  // Inline: every data-path call is recorded.
  void RecordCallLocked(const char* name) {
    // The data path records the same call over and over: its counter is
    // kept at hand (map nodes stay where they are).
    if (name != lastCall.name) [[unlikely]]
      FindCallCounterLocked(name);
    ++lastCall.entry->second;
    if (calls.size() < kMaxCallLog) calls.push_back(&lastCall.entry->first);
  }
  void FindCallCounterLocked(const char* name);  // into lastCall

  // Completion delivery (completions.cpp). None may be called with mu held.
  // Routine completion: runs fill(status) just before the routine.
  NTSTATUS CompleteRoutine(Op op, WDM_COMPLETION_ROUTINE routine, PVOID context,
                           std::function<void(NTSTATUS)> fill = {});
  void Defer(const Decision& d, HeldItem item);
  void RunTx(TxJob& job);
  void RunRx(RxDelivery& rx);
  // The miniport's read-complete routine for rx, if any, with its frame list.
  static void CallReadComplete(MPORT_READ_COMPLETE cb, PADAPTER ctx,
                               const RxDelivery& rx);
  // Gives a read back in mode d; Worker completions keep their order
  // unless `overlap`.
  void DeferRead(const Decision& d, const std::shared_ptr<RxDelivery>& rx,
                 bool overlap);
  void DrainReadsDone();
  void ReleaseHeld(size_t n);
  void AbortPendingIo();
  // With mu held: marks every callback running on another thread as
  // overtaken by a close or deregistration.
  void OvertakeCallbacksLocked(const char* rule, const char* what);

  // Receive side (device_rx.cpp).
  NTSTATUS Read(PVOID buffer, ULONG size);
  // A read answered without data (the device removed, a failure or an
  // empty completion): its completion is given now, after mu (held by
  // `g`) is let go.
  __attribute__((noinline)) NTSTATUS ReadAnsweredNowLocked(
      std::unique_lock<DeviceLock>& g, PVOID buffer, ULONG size,
      const Decision& d, bool removed);
  void ReceiveFromWire(const std::vector<uint8_t>& frame);
  void ReceiveBurstFromWire(const std::vector<std::vector<uint8_t>>& frames);
  void QueueFromWireLocked(const std::vector<uint8_t>& frame);
  // With mu held: the device's checks and counters of a frame from the
  // wire with `waiting` frames queued before it; false when it goes no
  // further.
  bool AdmitFromWireLocked(const std::vector<uint8_t>& frame, size_t waiting);
  // With mu held: an admitted frame joins the queue.
  void QueueAdmittedLocked(const std::vector<uint8_t>& frame);
  // With mu held by `g`: frames from the wire, in order, then the pump.
  void ReceiveLocked(std::unique_lock<DeviceLock>& g,
                     std::span<const std::vector<uint8_t>*> frames);
  // With mu held by `g`, nothing queued, no pump running and a read posted:
  // an admitted frame goes into the first read and to the miniport in the
  // common case (inline completion, no observer, no fault, quiet entry
  // points, room to spare), with the read handed over in the same hold.
  // False, with nothing done, in any other case. Returns with mu held.
  bool DeliverOneLocked(std::unique_lock<DeviceLock>& g,
                        const std::vector<uint8_t>& frame);
  // Keeps a delivered frame's storage for the next one from the wire.
  void SpareRxFrameLocked(std::vector<uint8_t>&& frame);
  void Pump();
  // Pump with mu held by `g` (the caller's queueing or posting and the
  // pump are one hold of the lock); returns with it held.
  // `direct` are admitted frames that wait before the queue (which must be
  // empty then) in the caller's storage.
  void PumpLocked(std::unique_lock<DeviceLock>& g,
                  std::span<const std::vector<uint8_t>* const> direct = {});
  // With mu held: the IN pipe is still busy at `now` with the last NTB's
  // bus time; a pump is scheduled for when it ends.
  bool InPipeBusyLocked(uint64_t now);
  // With mu held: an NTB of these datagrams and one more of `length` bytes
  // takes at most `capacity` bytes (the exact size, for when the bound
  // says it may not).
  bool FitsWith(std::span<const std::span<const uint8_t>> spans, size_t length,
                size_t capacity, const ntb16::BuildOptions& opt);
  bool CompleteReadRaw(const uint8_t* bytes, size_t length, ULONG byteCount,
                       NTSTATUS status,
                       const std::vector<Device::RawFrame>* frames);

  // Transmit side (device_tx.cpp).
  NTSTATUS Write(PPACKET_INFO list, ULONG count);
  // Write's two ways on from its checks and decision, with mu held by `g`.
  NTSTATUS WriteOneNow(std::unique_lock<DeviceLock>& g, PPACKET_INFO rec,
                       const Decision& d);
  NTSTATUS WriteQueued(std::unique_lock<DeviceLock>& g, PPACKET_INFO list,
                       ULONG count, Decision d, bool removed);
  // A write's records back to the miniport: the send completion, then the
  // write completion, with their DBUFs (bufferAt(i)) no longer out.
  template <typename BufferAt>
  void FinishWrite(PPACKET_INFO first, ULONG count, NTSTATUS status,
                   BufferAt bufferAt);
  // A write's datagrams, gathered in their DBUFs: each datagram and the
  // one-datagram NTB framed around it there.
  struct Framed {
    std::span<const uint8_t> datagram;
    std::span<uint8_t> ntb;
  };
  // A write's datagrams: a few in the list itself, more on the heap.
  using FramedList = InlineList<Framed, 16>;
  ULONG FrameWrite(PPACKET_INFO list, ULONG count, FramedList& sent);
  // One NTB the bulk OUT pipe takes: `count` datagrams.
  struct OutNtb {
    size_t count = 0;
    uint16_t sequence = 0;
    uint64_t urb = 0;  // for an observer
  };
  // A sender's turn at the pipe: the first `direct` of its datagrams, in
  // these NTBs, to deliver now straight from the DBUFs; or a queue to pump
  // that nobody else is pumping.
  struct WireTurn {
    bool took = false;
    size_t direct = 0;
    InlineList<OutNtb, 16> ntbs;
    const WireTransmit::Fn* wire = nullptr;  // WireLocked()'s
    std::shared_ptr<UsbObserver> usb;
    bool pump = false;
  };
  // With mu held, by the sender taking the wire: the owner's wire function
  // (null when there is none), copied again only when it was set again. Only
  // the wire's holder calls it, so a copy never changes under a caller.
  const WireTransmit::Fn* WireLocked();
  void QueueForWireLocked(std::span<const Framed> sent, ULONG unframed,
                          WireTurn& turn);
  void PutOnWire(std::span<const Framed> sent, WireTurn& turn);
  void PumpWire();
  // How many of the datagrams with these lengths, from the first, the next
  // bulk OUT NTB takes (at least one).
  template <typename LengthAt>
  size_t OutNtbFit(size_t available, LengthAt lengthAt) const;
  // Bus time of an NTB of `bytes` at the pipes' rate, in 100 ns units.
  uint64_t BusTime(size_t bytes) const;
  // With mu held: the OUT pipe is still busy at `now` with the last NTB's
  // bus time; a pump is scheduled for when it ends.
  bool OutPipeBusyLocked(uint64_t now);
  // Gives an NTB's transfer to the observer around its wire delivery.
  void ObserveOutNtb(UsbObserver& usb, const OutNtb& n,
                     std::span<const uint8_t> bytes);

  // Wire side (device_wire.cpp): filter and counters, under mu.
  bool AcceptLocked(const uint8_t* frame, size_t len) const;
  // The frame's kind (unicast, multicast, broadcast: 0, 1, 2) when the
  // filter lets it in, else -1.
  int FilterLocked(const uint8_t* frame, size_t len) const;
  void CountLocked(const uint8_t* frame, size_t len, bool transmit);
  // CountLocked of a frame of at least 6 bytes of this kind.
  void CountKindLocked(int kind, size_t len, bool transmit);
  void Notify(USHORT code, USHORT wArg, ULONG ulArg, void* pArg);
  void CallDeviceRemoved(bool withoutContext = false);

  // Immutable after construction.
  NDIS_HANDLE adapter;
  DeviceConfig cfg;
  HANDLE sysHandle;
  HANDLE wdmHandle;
  HANDLE connectHandle;
  WDM_SWITCH table;

  mutable DeviceLock mu;
  // Everything below is guarded by mu.
  Device* owner;  // NULL once the Device is gone
  bool registered = false;
  // Changed under mu; every WdmSwitch call reads them without it.
  std::atomic<bool> deregistered{false};
  std::atomic<bool> announced{false};  // NEW_DEVICE accepted
  std::atomic<bool> disconnected{false};
  bool unplugged = false;
  bool isOpen = false;
  bool opening = false;
  bool oidsAnsweredFull = false;
  Client client;
  PADAPTER adapterLocation = nullptr;  // handed to pfnDeviceRemoved
  uint16_t filter = kInitialDeviceFilter;
  std::array<uint8_t, 6> mac{};
  std::vector<std::array<uint8_t, 6>> multicast;
  WDM_STATISTICS stats{};
  std::deque<std::vector<uint8_t>> rxQueue;
  PostedReads posted;
  size_t readsInFlight = 0;  // taken from `posted`, not yet given back
  // The transmit DBUFs this device has been handed, by their data address:
  // whether each is out in a write, and the pool's watched-block generation
  // under which it was last found a live DBUF of this adapter (the check
  // stands while the generation has not moved). Entries stay, so that a
  // claim and its release are a flag in an entry found in one probe.
  struct TxDbuf {
    uint64_t checkedAt = 0;  // WatchedBlockGeneration() + 1; 0: never
    bool out = false;
  };
  tavmodel::AddressMap<TxDbuf> txDbufs;
  size_t writesOutstanding = 0;  // records
  size_t routinesPending = 0;    // completion routines not yet called
  static constexpr size_t kCallbackSlots = 16;
  std::array<CallbackSlot, kCallbackSlots> callbackSlots;
  std::vector<CallbackSlot*> callbacks;  // in progress beyond the slots
  std::deque<HeldItem> held;
  std::array<int, static_cast<size_t>(Op::Count)> opCalls{};
  // The first kMaxCallLog calls, as keys of callCounts (whose nodes stay).
  std::vector<const std::string*> calls;
  std::map<std::string, size_t> callCounts;
  // callCounts entries by the address of the name they were recorded with:
  // the names are literals, so a call finds its counter without comparing.
  std::unordered_map<const char*, std::map<std::string, size_t>::iterator>
      callCountsByName;
  struct LastCall {
    const char* name = nullptr;
    std::map<std::string, size_t>::iterator entry;
  } lastCall;  // the callCounts entry of the call recorded last
  std::vector<ControlCall> controls;
  std::mt19937 rng;
  // Where each receive NTB puts its NDP: one bit of rng's output a block.
  uint64_t placementBits = 0;
  unsigned placementBitsLeft = 0;
  bool NextNdpAfterDatagrams() {
    if (placementBitsLeft == 0) {
      placementBits = (static_cast<uint64_t>(rng()) << 32) | rng();
      placementBitsLeft = 64;
    }
    const bool after = (placementBits & 1) != 0;
    placementBits >>= 1;
    --placementBitsLeft;
    return after;
  }
  uint16_t txSequence = 0;
  uint16_t rxSequence = 0;
  bool pumping = false;
  // Pump's working storage, reused from read to read (under mu, and
  // pumpRx while pumping).
  RxDelivery pumpRx;
  std::vector<const std::vector<uint8_t>*> wireBurst;
  std::vector<uint32_t> pumpLengths;
  std::vector<std::span<const uint8_t>> pumpSpans;
  ntb16::ParseResult pumpParsed;
  static constexpr size_t kMaxSpareRxFrames = 64;
  std::vector<std::vector<uint8_t>> rxSpare;
  std::deque<std::vector<uint8_t>> wireQueue;  // waiting for the OUT pipe
  // Storage of frames that left wireQueue, for the next ones queued.
  static constexpr size_t kMaxSpareWireFrames = 64;
  std::vector<std::vector<uint8_t>> wireSpare;
  // The OUT pipe's bus time: busy until this time (PreciseNow100ns); a pump
  // of what waits is scheduled for then.
  uint64_t outBusyUntil = 0;
  bool outPumpScheduled = false;
  // The IN pipe's, likewise.
  uint64_t inBusyUntil = 0;
  bool inPumpScheduled = false;
  Device::PipeCounts pipes;
  // Set under mu by the sender that takes the wire; a sender that delivered
  // straight from its DBUFs gives it back without mu (PutOnWire).
  std::atomic<bool> wireBusy{false};
  std::atomic<size_t> wireQueued{0};  // wireQueue.size(), changed under mu
  std::vector<uint8_t> wireFrame;     // the frame on the wire, by its sender
  WireTransmit::Fn wireFn;            // WireLocked()'s copy of the owner's
  uint64_t wireFnVersion = 0;
  // By the pipe's holder: the frames of the NTB it delivers from the queue,
  // and an NTB of several datagrams built for the observer.
  std::vector<std::vector<uint8_t>> wireBatch;
  std::vector<uint8_t> outNtbBytes;
  std::deque<std::shared_ptr<RxDelivery>> readsDone;  // ordered Worker reads
  bool readsDelivering = false;
  std::shared_ptr<UsbObserver> usb;
  uint64_t nextUrb = 1;
  // A bulk IN submission of `size` bytes, reported under mu.
  uint64_t SubmitReadLocked(ULONG size);
};

inline const OpControl* DeviceImpl::ControlOf(Op op) const {
  static constexpr OpControl Device::*kControls[] = {
      &Device::open,
      &Device::close,
      &Device::getDeviceInfo,
      &Device::getSupportedOids,
      &Device::setNetworkAddress,
      &Device::control,
      &Device::setPacketFilter,
      &Device::setMulticastList,
      &Device::getStatistic,
      &Device::getAllStatistics,
      &Device::write,
      &Device::read,
  };
  static_assert(std::size(kControls) == static_cast<size_t>(Op::Count));
  if (owner == nullptr) return nullptr;
  return &(owner->*kControls[static_cast<size_t>(op)]);
}

// Inline: the data path decides every read and write.
inline Decision DeviceImpl::Decide(Op op) {
  Decision d;
  const OpControl* c = ControlOf(op);
  if (c == nullptr) return d;
  const int n = ++opCalls[static_cast<size_t>(op)];
  d.mode = c->mode;
  d.delayUs = c->delayUs;
  if (c->failNth <= 0 || c->failNth == n) {
    d.status = c->status;
    d.immediate = c->returnImmediate;
  }
  return d;
}

// The calling thread's innermost callback scope (completions.cpp).
extern constinit thread_local CallbackScope* t_callback;

inline CallbackScope::CallbackScope(DeviceImpl& d, Quiet)
    : d_(d), outer_(t_callback) {}

inline void CallbackScope::EnterLocked() {
  // Slots are claimed only under the device lock, and only their owners
  // give them back, so a free one found here stays this scope's.
  for (CallbackSlot& s : d_.callbackSlots) {
    if (s.inUse.load(std::memory_order_acquire)) continue;
    slot_ = &s;
    break;
  }
  if (slot_ == nullptr) [[unlikely]]
    UseOwnSlotLocked();
  slot_->thread = std::this_thread::get_id();
  slot_->rule.store(nullptr, std::memory_order_relaxed);
  slot_->what = nullptr;
  slot_->inUse.store(true, std::memory_order_release);
  t_callback = this;
}

inline CallbackScope::~CallbackScope() {
  t_callback = outer_;
  if (slot_ == nullptr) return;  // never entered
  if (!own_) [[likely]] {
    slot_->inUse.store(false, std::memory_order_release);
    return;
  }
  LeaveOwnSlot();
}

// The read-complete routine's frame list, in `list`.
inline void LinkReadFrames(const RxDelivery& rx, RX_PACKET* list,
                           size_t count) {
  for (size_t i = 0; i < count; ++i) {
    list[i].pNext = i + 1 < count ? &list[i + 1] : nullptr;
    list[i].Buffer = rx.buffer + rx.datagrams[i].offset;
    list[i].nRead = rx.datagrams[i].length;
    list[i].Reserved = 0;
  }
}

// Out of line (completions.cpp), so that the read side pays one test when
// not tracing.
__attribute__((noinline)) void TracedReadComplete(MPORT_READ_COMPLETE cb,
                                                  PADAPTER ctx,
                                                  const RxDelivery& rx,
                                                  RX_PACKET* list,
                                                  size_t count);

inline void CallReadCompleteWith(MPORT_READ_COMPLETE cb, PADAPTER ctx,
                                 const RxDelivery& rx, RX_PACKET* list,
                                 size_t count) {
  if (tavmodel::trace::On()) [[unlikely]] {
    TracedReadComplete(cb, ctx, rx, list, count);
  } else {
    cb(ctx, rx.buffer, rx.ntbLength, list, static_cast<ULONG>(count),
       static_cast<ULONG>(rx.status));
  }
}

// More datagrams than the stack's list holds: the list on the heap
// (completions.cpp).
__attribute__((noinline)) void CallReadCompleteLong(MPORT_READ_COMPLETE cb,
                                                    PADAPTER ctx,
                                                    const RxDelivery& rx);

// Inline: the receive path's common case calls it once a frame.
inline void DeviceImpl::CallReadComplete(MPORT_READ_COMPLETE cb, PADAPTER ctx,
                                         const RxDelivery& rx) {
  if (cb == nullptr) return;
  // The list lives for the duration of the callback only: on the stack
  // unless the read holds more datagrams than that has room for.
  constexpr size_t kOnStack = 32;
  const size_t count = rx.datagrams.size();
  if (count > kOnStack) [[unlikely]] {
    CallReadCompleteLong(cb, ctx, rx);
    return;
  }
  RX_PACKET list[kOnStack];
  LinkReadFrames(rx, list, count);
  CallReadCompleteWith(cb, ctx, rx, count == 0 ? nullptr : list, count);
}

// Runs fn at DISPATCH_LEVEL unless the device has gone meanwhile
// (completions.cpp): for completions and pumps on the timeline.
std::function<void()> WhileDeviceLives(std::weak_ptr<DeviceImpl> w,
                                       std::function<void()> fn);

// Handle registry (registry.cpp). Lookups never dereference a handle.
std::shared_ptr<DeviceImpl> FindBySysHandle(HANDLE h);
std::shared_ptr<DeviceImpl> FindByWdmHandle(HANDLE h);
std::shared_ptr<DeviceImpl> FindByAdapterHandle(NDIS_HANDLE h);
HANDLE NewToken();
// Moves whenever a handle comes or goes and whenever a device's stage
// (announced, deregistered, disconnected) changes, so that an answer about a
// handle stands for as long as the generation read before it.
extern constinit std::atomic<uint64_t> g_registryGeneration;
inline uint64_t RegistryGeneration() {
  return g_registryGeneration.load(std::memory_order_acquire);
}
void RegistryChanged();
HANDLE OpenInterface(const std::shared_ptr<DeviceImpl>& d);
std::shared_ptr<DeviceImpl> FindInterface(HANDLE h);
bool CloseInterface(HANDLE h);

// The good table every announced device hands over (wdm_switch.cpp).
const WDM_SWITCH& GoodSwitch();

// Contract checks (contract.cpp); each reports "lower.contract".
void ContractBreach(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The WdmSwitch may be used: the handle is known, the device registered and
// not torn down, and (unless `service`) not disconnected.
std::shared_ptr<DeviceImpl> UsableDevice(HANDLE wdmHandle, const char* call,
                                         bool service = false);
// UsableDevice(wdmHandle, call, true) for the interlocked and exchange slots,
// which need only the verdict. Several calls a frame, nearly always with the
// handle this thread found usable last: that verdict stands until the
// registry's generation moves. The generation is read before the check, so a
// change made during the check moves it past the value remembered.
struct ServiceVerdict {
  HANDLE handle = nullptr;
  uint64_t generation = 0;
};
extern constinit thread_local ServiceVerdict t_serviceVerdict;
bool CheckUsableForService(HANDLE wdmHandle, const char* call,
                           uint64_t generation);
inline bool UsableForService(HANDLE wdmHandle, const char* call) {
  const uint64_t generation = RegistryGeneration();
  if (wdmHandle != nullptr && wdmHandle == t_serviceVerdict.handle &&
      generation == t_serviceVerdict.generation) {
    return true;
  }
  return CheckUsableForService(wdmHandle, call, generation);
}
// With d.mu held. On success every record's DBUF is marked out in
// d.txDbufs.
bool CheckAndClaimTxRecords(DeviceImpl& d, PPACKET_INFO list, ULONG count);
// With d.mu held: gives back the DBUFs of the first n records of a write
// the device refused after they were claimed.
void UnclaimTxRecords(DeviceImpl& d, PPACKET_INFO list, ULONG n);
// With d.mu held: the whole DBUF check of a read's buffer, made when
// CheckRxBuffer has no verdict for it at `at`; on success the verdict is
// kept and *mark is the buffer's PostedReads mark (contract.cpp).
__attribute__((noinline)) bool CheckRxDbuf(DeviceImpl& d, PVOID buffer,
                                           uint64_t at, uint32_t* mark);
// With d.mu held: a DBUF claimed by a write is no longer out.
inline void ReleaseTxDbuf(DeviceImpl& d, const void* data) {
  if (DeviceImpl::TxDbuf* e = d.txDbufs.Find(data)) e->out = false;
}
// With d.mu held. On success *mark is the buffer's PostedReads mark.
// Inline: every read makes it.
inline bool CheckRxBuffer(DeviceImpl& d, PVOID buffer, ULONG size,
                          uint32_t* mark) {
  // A buffer found to be a receive DBUF of this device stays one while no
  // block is freed: the count is read before the lookup, so a free during
  // it moves the count past the one remembered.
  const uint64_t at = tavmodel::BlocksFreed() + 1;
  const uint32_t* known = d.posted.FindMark(buffer);
  if (known != nullptr && d.posted.CheckedAt(*known) == at) [[likely]] {
    *mark = *known;
  } else if (!CheckRxDbuf(d, buffer, at, mark)) {
    return false;
  }
  const ULONG want = d.cfg.info.RxBufferDataSize;
  if (size != want) [[unlikely]] {
    ContractBreach("WdmRead: size %u, the receive data size is %u", size, want);
    return false;
  }
  if (d.posted.Posted(*mark)) [[unlikely]] {
    ContractBreach("WdmRead: buffer %p is already posted", buffer);
    return false;
  }
  return true;
}
bool CheckCallbacks(const MPORT_CALLBACKS* cb);
bool SameGuid(const GUID* a, const GUID& b);

}  // namespace velkcr
