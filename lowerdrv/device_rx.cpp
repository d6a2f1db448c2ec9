// Read side: frames the device accepted wait in its queue until a read is
// posted; then up to maxDatagramsPerNtb of them are packed into one NTB16
// in the posted buffer, which is parsed in place to build the frame list.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lowerdrv/internal.h"
#include "platform/model.h"

namespace velkcr {

NTSTATUS DeviceImpl::Read(PVOID buffer, ULONG size) {
  std::unique_lock<DeviceLock> g(mu);
  RecordCallLocked("WdmRead");
  uint32_t mark;
  if (!CheckRxBuffer(*this, buffer, size, &mark)) {
    return STATUS_INVALID_PARAMETER;
  }
  if (unplugged) [[unlikely]] {
    return ReadAnsweredNowLocked(g, buffer, size, Decision{}, true);
  }
  if (!isOpen) [[unlikely]] {
    ContractBreach("WdmRead while the device is not open");
    return STATUS_UNSUCCESSFUL;
  }
  const Decision d = Decide(Op::Read);
  if (!NT_SUCCESS(d.status) || (owner != nullptr && owner->readsWithNoFrames))
      [[unlikely]] {
    return ReadAnsweredNowLocked(g, buffer, size, d, false);
  }
  posted.push_back({static_cast<PUCHAR>(buffer), size, SubmitReadLocked(size)},
                   mark);
  // A read posted from inside a delivery is left to the pump running it.
  if (!pumping) PumpLocked(g);
  return d.immediate ? d.status : STATUS_PENDING;
}

NTSTATUS DeviceImpl::ReadAnsweredNowLocked(std::unique_lock<DeviceLock>& g,
                                           PVOID buffer, ULONG size,
                                           const Decision& d, bool removed) {
  auto now = std::make_shared<RxDelivery>();
  now->buffer = static_cast<PUCHAR>(buffer);
  now->status = removed ? STATUS_DEVICE_REMOVED : d.status;
  now->urb = SubmitReadLocked(size);
  ++readsInFlight;
  const bool overlap = owner != nullptr && owner->concurrentReadCompletions;
  g.unlock();
  if (removed) {
    RunRx(*now);
    return STATUS_DEVICE_REMOVED;
  }
  DeferRead(d, now, overlap);
  return d.immediate ? d.status : STATUS_PENDING;
}

uint32_t PostedReads::MarkOf(const void* buffer) {
  if (const uint32_t* m = marks_.Find(buffer)) return *m;
  if (state_.size() >= kMaxMarks) {
    // Only the buffers in the ring keep their marks, renumbered.
    std::vector<MarkState> kept;
    marks_.Clear();
    for (size_t i = 0; i < count_; ++i) {
      Entry& e = ring_[(head_ + i) & (ring_.size() - 1)];
      kept.push_back(state_[e.mark]);
      e.mark = static_cast<uint32_t>(kept.size() - 1);
      marks_.Put(e.read.buffer, e.mark);
    }
    state_.swap(kept);
  }
  const auto mark = static_cast<uint32_t>(state_.size());
  marks_.Put(buffer, mark);
  state_.push_back({});
  return mark;
}

void PostedReads::Grow() {
  std::vector<Entry> bigger(ring_.empty() ? 16 : ring_.size() * 2);
  for (size_t i = 0; i < count_; ++i)
    bigger[i] = ring_[(head_ + i) & (ring_.size() - 1)];
  ring_.swap(bigger);
  head_ = 0;
}

// Gives 0 when there is no observer. Otherwise the observer is called with mu held.
uint64_t DeviceImpl::SubmitReadLocked(ULONG size) {
  if (!usb) return 0;
  const uint64_t urb = nextUrb++;
  usb->Submitted({urb, UsbPipe::BulkIn, STATUS_PENDING, size, {}});
  return urb;
}

void DeviceImpl::QueueAdmittedLocked(const std::vector<uint8_t>& frame) {
  // Into the storage of a frame delivered before, when there is one.
  if (rxSpare.empty()) {
    rxQueue.push_back(frame);
  } else {
    rxQueue.push_back(std::move(rxSpare.back()));
    rxSpare.pop_back();
    rxQueue.back().assign(frame.begin(), frame.end());
  }
}

void DeviceImpl::QueueFromWireLocked(const std::vector<uint8_t>& frame) {
  if (AdmitFromWireLocked(frame, rxQueue.size())) QueueAdmittedLocked(frame);
}

void DeviceImpl::ReceiveLocked(std::unique_lock<DeviceLock>& g,
                               std::span<const std::vector<uint8_t>*> frames) {
  if (!rxQueue.empty() || pumping || posted.empty()) {
    for (const std::vector<uint8_t>* f : frames) QueueFromWireLocked(*f);
    PumpLocked(g);
    return;
  }
  // Nothing waits before these frames and a read is posted: the ones the
  // device admits go from the caller's storage straight into the NTB, each
  // admitted as if the ones before it were queued.
  size_t admitted = 0;
  for (const std::vector<uint8_t>* f : frames) {
    if (AdmitFromWireLocked(*f, admitted)) frames[admitted++] = f;
  }
  if (admitted == 1 && DeliverOneLocked(g, *frames[0])) return;
  PumpLocked(g, frames.first(admitted));
}

// Inline into its two callers: the common case of a frame from the wire.
__attribute__((always_inline)) inline bool DeviceImpl::DeliverOneLocked(
    std::unique_lock<DeviceLock>& g, const std::vector<uint8_t>& frame) {
  if (owner == nullptr || usb || cfg.PipesTimed() ||
      owner->read.mode != Completion::Inline || owner->shortDatagramLen != 0 ||
      owner->malformedReceiveNtbs || !tavmodel::EntryPointsQuiet()) {
    return false;
  }
  size_t capacity = posted.front().size;
  if (cfg.ntbInMaxSize != 0 && cfg.ntbInMaxSize < capacity) {
    capacity = cfg.ntbInMaxSize;
  }
  ntb16::BuildOptions opt;
  // Whatever the NDP's place, a frame within the bound fits.
  if (ntb16::BuiltSizeBound(1, frame.size(), opt) > capacity) return false;
  pumping = true;
  const PostedRead r = posted.pop_front();
  opt.placement = NextNdpAfterDatagrams()
                      ? ntb16::NdpPlacement::AfterDatagrams
                      : ntb16::NdpPlacement::BeforeDatagrams;
  opt.sequence = rxSequence++;
  RxDelivery& rx = pumpRx;
  rx.datagrams.resize(1);
  const size_t n = ntb16::BuildSingle(r.buffer, capacity,
                                      std::span(frame.data(), frame.size()),
                                      opt, rx.datagrams.data());
  if (n == 0) {
    std::fprintf(stderr, "velkcr model: receive NTB does not fit\n");
    std::abort();
  }
  ++pipes.inNtbs;
  ++pipes.inDatagrams;
  rx.buffer = r.buffer;
  rx.urb = r.urb;
  rx.ntbLength = static_cast<ULONG>(n);
  rx.status = STATUS_SUCCESS;
  const MPORT_READ_COMPLETE cb = client.readComplete;
  const PADAPTER ctx = client.context;
  {
    // The read is never in flight apart from its callback: it is taken and
    // its callback starts counting in this one hold.
    CallbackScope scope(*this, CallbackScope::Quiet{});
    if (cb != nullptr) scope.EnterLocked();
    g.unlock();
    CallReadComplete(cb, ctx, rx);
  }
  g.lock();
  pumping = false;
  // Frames queued by the callback's own receives, for reads it posted.
  if (!posted.empty() && !rxQueue.empty()) PumpLocked(g);
  return true;
}

void DeviceImpl::ReceiveFromWire(const std::vector<uint8_t>& frame) {
  std::unique_lock<DeviceLock> g(mu);
  const std::vector<uint8_t>* one = &frame;
  if (!rxQueue.empty() || pumping || posted.empty()) [[unlikely]] {
    ReceiveLocked(g, std::span(&one, 1));
    return;
  }
  // ReceiveLocked's direct case for one frame.
  if (!AdmitFromWireLocked(frame, 0)) return;
  if (DeliverOneLocked(g, frame)) return;
  PumpLocked(g, std::span(&one, 1));
}

void DeviceImpl::ReceiveBurstFromWire(
    const std::vector<std::vector<uint8_t>>& frames) {
  std::unique_lock<DeviceLock> g(mu);
  std::vector<const std::vector<uint8_t>*>& burst = wireBurst;
  burst.clear();
  for (const auto& f : frames) burst.push_back(&f);
  ReceiveLocked(g, burst);
}

void DeviceImpl::Pump() {
  std::unique_lock<DeviceLock> g(mu);
  PumpLocked(g);
}

void DeviceImpl::PumpLocked(
    std::unique_lock<DeviceLock>& g,
    std::span<const std::vector<uint8_t>* const> direct) {
  // Admitted frames of the caller's that wait before the queue (which is
  // empty while any are left): whatever the next NTB does not take joins
  // the queue before the lock is let go.
  size_t di = 0;
  const auto queueRest = [&] {
    for (; di < direct.size(); ++di) QueueAdmittedLocked(*direct[di]);
  };
  for (;;) {
    Decision d;
    bool overlap = false;
    // An inline delivery runs inside this loop, which no other pump of the
    // device enters meanwhile: it uses the device's own record. Any other
    // mode hands a record of its own to the completion.
    std::shared_ptr<RxDelivery> shared;
    RxDelivery* rx = &pumpRx;
    {
      // One pump at a time: a read posted from inside an inline delivery is
      // picked up by the loop that is already running.
      if (pumping || posted.empty() ||
          (rxQueue.empty() && di == direct.size())) {
        queueRest();
        return;
      }
      const bool timed = cfg.PipesTimed();
      const uint64_t now = timed ? tavmodel::PreciseNow100ns() : 0;
      if (timed && InPipeBusyLocked(now)) {
        queueRest();
        return;
      }
      pumping = true;
      const PostedRead r = posted.pop_front();
      size_t capacity = r.size;
      if (cfg.ntbInMaxSize != 0 && cfg.ntbInMaxSize < capacity) {
        capacity = cfg.ntbInMaxSize;
      }
      const uint32_t cut = owner != nullptr ? owner->shortDatagramLen : 0;
      const size_t maxDg =
          cfg.maxDatagramsPerNtb == 0 ? 1 : cfg.maxDatagramsPerNtb;
      ntb16::BuildOptions opt;
      opt.placement = NextNdpAfterDatagrams()
                          ? ntb16::NdpPlacement::AfterDatagrams
                          : ntb16::NdpPlacement::BeforeDatagrams;
      // The NTB's datagrams, in place where they wait: the caller's frames
      // first, then the first fromQueue of the queue.
      std::vector<std::span<const uint8_t>>& spans = pumpSpans;
      spans.clear();
      size_t fromQueue = 0;
      size_t total = 0;  // bytes in spans
      while (spans.size() < maxDg) {
        const bool isDirect = di < direct.size();
        const std::vector<uint8_t>* f = nullptr;
        if (isDirect) {
          f = direct[di];
        } else if (fromQueue < rxQueue.size()) {
          f = &rxQueue[fromQueue];
        } else {
          break;
        }
        size_t length = f->size();
        if (cut != 0 && cut < length) length = cut;
        if (ntb16::BuiltSizeBound(spans.size() + 1, total + length, opt) >
                capacity &&
            !FitsWith(spans, length, capacity, opt)) {
          if (!spans.empty()) break;
          // Larger than any NTB this read can hold. Nothing is taken yet,
          // so a queued one is the queue's first.
          ++stats.Counter[kStatRxDiscards];
          if (isDirect) {
            ++di;
          } else {
            SpareRxFrameLocked(std::move(rxQueue.front()));
            rxQueue.pop_front();
          }
          continue;
        }
        spans.emplace_back(f->data(), length);
        total += length;
        if (isDirect) {
          ++di;
        } else {
          ++fromQueue;
        }
      }
      if (spans.empty()) {
        posted.push_front(r);
        pumping = false;
        continue;
      }
      if (owner != nullptr) {
        d.mode = owner->read.mode;
        d.delayUs = owner->read.delayUs;
        overlap = owner->concurrentReadCompletions;
      }
      if (d.mode != Completion::Inline) {
        shared = std::make_shared<RxDelivery>();
        rx = shared.get();
      }
      opt.sequence = rxSequence++;
      // Where the builder put each datagram is what a parse would find: the
      // read's frame list comes from it, with no parse of the NTB just built.
      ntb16::ParseResult& parsed = pumpParsed;
      const size_t n =
          ntb16::BuildInto(r.buffer, capacity, spans, opt, parsed.datagrams);
      const size_t count = spans.size();
      spans.clear();
      ++pipes.inNtbs;
      pipes.inDatagrams += count;
      if (timed) inBusyUntil = now + BusTime(n);
      for (; fromQueue > 0; --fromQueue) {
        SpareRxFrameLocked(std::move(rxQueue.front()));
        rxQueue.pop_front();
      }
      queueRest();
      direct = {};  // the caller's storage is not looked at after this hold
      di = 0;
      const bool malformed =
          n != 0 && owner != nullptr && owner->malformedReceiveNtbs;
      if (malformed) {
        // The first datagram's length runs one byte past the block.
        uint8_t* entry =
            r.buffer + ntb16::Get16(r.buffer + 10) + ntb16::kNdpHeaderLength;
        ntb16::Put16(entry + 2,
                     static_cast<uint16_t>(n + 1 - ntb16::Get16(entry)));
      }
      if (malformed) {
        // The lower driver's own parse rejects it.
        ntb16::ParseOptions po;
        po.maxBlockLength = static_cast<uint32_t>(capacity);
        po.minDatagramLength = cut != 0 ? 1 : ntb16::kMinDatagramLength;
        ntb16::ParseInto(r.buffer, n, po, parsed);
      }
      if (malformed && !parsed.ok()) {
        stats.Counter[kStatRxErrors] += static_cast<ULONG>(count);
      } else if (n == 0 || parsed.datagrams.size() != count) {
        std::fprintf(stderr, "velkcr model: receive NTB does not parse\n");
        std::abort();
      }
      rx->buffer = r.buffer;
      rx->urb = r.urb;
      rx->ntbLength = static_cast<ULONG>(n);
      // Exchanged, not copied: both vectors keep their storage for the next
      // read (the next parse clears what the record left in it).
      rx->datagrams.swap(parsed.datagrams);
      rx->status = STATUS_SUCCESS;
      ++readsInFlight;
    }
    g.unlock();
    if (shared) {
      DeferRead(d, shared, overlap);
    } else {
      RunRx(*rx);
    }
    shared.reset();
    g.lock();
    pumping = false;
    // Nearly always nothing waits now: out without another turn's set-up.
    if (posted.empty() || rxQueue.empty()) return;
  }
}

bool DeviceImpl::FitsWith(std::span<const std::span<const uint8_t>> spans,
                          size_t length, size_t capacity,
                          const ntb16::BuildOptions& opt) {
  std::vector<uint32_t>& lengths = pumpLengths;
  lengths.clear();
  for (const auto& s : spans)
    lengths.push_back(static_cast<uint32_t>(s.size()));
  lengths.push_back(static_cast<uint32_t>(length));
  return ntb16::BuiltSize(lengths, opt) <= capacity;
}

bool DeviceImpl::InPipeBusyLocked(uint64_t now) {
  if (now >= inBusyUntil) return false;
  if (!inPumpScheduled) {
    inPumpScheduled = true;
    const uint64_t us = (inBusyUntil - now + 9) / 10;
    tavmodel::ScheduleAfterUs(us, WhileDeviceLives(weak_from_this(), [this] {
                                std::unique_lock<DeviceLock> g(mu);
                                inPumpScheduled = false;
                                PumpLocked(g);
                              }));
  }
  return true;
}

// Beyond the cap the frame is not moved from, and its storage is freed by its owner.
void DeviceImpl::SpareRxFrameLocked(std::vector<uint8_t>&& frame) {
  if (rxSpare.size() < kMaxSpareRxFrames) rxSpare.push_back(std::move(frame));
}

bool DeviceImpl::CompleteReadRaw(const uint8_t* bytes, size_t length,
                                 ULONG byteCount, NTSTATUS status,
                                 const std::vector<Device::RawFrame>* frames) {
  Decision d;
  bool overlap = false;
  auto rx = std::make_shared<RxDelivery>();
  {
    std::lock_guard<DeviceLock> g(mu);
    if (posted.empty()) return false;
    const PostedRead r = posted.pop_front();
    const size_t n = std::min<size_t>(length, r.size);
    if (n != 0) std::memcpy(r.buffer, bytes, n);
    rx->buffer = r.buffer;
    rx->status = status;
    rx->ntbLength = std::min<ULONG>(byteCount, r.size);
    if (NT_SUCCESS(status) && frames != nullptr) {
      for (const Device::RawFrame& f : *frames) {
        const uint32_t offset = f.offset % r.size;
        const uint32_t room = r.size - offset;
        rx->datagrams.push_back({offset, std::min(f.length, room)});
      }
    } else if (NT_SUCCESS(status)) {
      ntb16::ParseOptions po;
      po.maxBlockLength = r.size;
      auto parsed = ntb16::Parse(r.buffer, n, po);
      if (parsed.ok()) rx->datagrams = std::move(parsed.datagrams);
    }
    ++readsInFlight;
    if (owner != nullptr) {
      d.mode = owner->read.mode;
      d.delayUs = owner->read.delayUs;
      overlap = owner->concurrentReadCompletions;
    }
  }
  DeferRead(d, rx, overlap);
  return true;
}

}  // namespace velkcr
