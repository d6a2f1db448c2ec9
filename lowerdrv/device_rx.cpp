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
  Decision d;
  bool removed = false;
  bool overlap = false;
  std::shared_ptr<RxDelivery> now;  // answered without data
  std::unique_lock<std::mutex> g(mu);
  {
    RecordCallLocked("WdmRead");
    if (!CheckRxBuffer(*this, buffer, size)) return STATUS_INVALID_PARAMETER;
    if (unplugged) {
      removed = true;
      now = std::make_shared<RxDelivery>();
      now->buffer = static_cast<PUCHAR>(buffer);
      now->status = STATUS_DEVICE_REMOVED;
      now->urb = SubmitReadLocked(size);
      ++readsInFlight;
    } else if (!isOpen) {
      ContractBreach("WdmRead while the device is not open");
      return STATUS_UNSUCCESSFUL;
    } else {
      d = Decide(Op::Read);
      overlap = owner != nullptr && owner->concurrentReadCompletions;
      const bool empty = owner != nullptr && owner->readsWithNoFrames;
      if (!NT_SUCCESS(d.status) || empty) {
        now = std::make_shared<RxDelivery>();
        now->buffer = static_cast<PUCHAR>(buffer);
        now->status = d.status;
        now->urb = SubmitReadLocked(size);
        ++readsInFlight;
      } else {
        posted.push_back(
            {static_cast<PUCHAR>(buffer), size, SubmitReadLocked(size)});
      }
    }
  }
  if (removed) {
    g.unlock();
    RunRx(*now);
    return STATUS_DEVICE_REMOVED;
  }
  if (now) {
    g.unlock();
    DeferRead(d, now, overlap);
  } else {
    PumpLocked(g);
  }
  return d.immediate ? d.status : STATUS_PENDING;
}

uint64_t DeviceImpl::SubmitReadLocked(ULONG size) {
  if (!usb) return 0;
  const uint64_t urb = nextUrb++;
  usb->Submitted({urb, UsbPipe::BulkIn, STATUS_PENDING, size, {}});
  return urb;
}

void DeviceImpl::QueueFromWireLocked(const std::vector<uint8_t>& frame) {
  if (unplugged) return;
  if (frame.size() < ntb16::kMinDatagramLength ||
      frame.size() > cfg.info.MaxFrameSize) {
    ++stats.Counter[kStatRxErrors];
    return;
  }
  if (!AcceptLocked(frame.data(), frame.size())) return;
  if (rxQueue.size() >= kMaxQueuedRxFrames) {
    ++stats.Counter[kStatRxDiscards];
    return;
  }
  CountLocked(frame.data(), frame.size(), false);
  // Into the storage of a frame delivered before, when there is one.
  if (rxSpare.empty()) {
    rxQueue.push_back(frame);
  } else {
    rxQueue.push_back(std::move(rxSpare.back()));
    rxSpare.pop_back();
    rxQueue.back().assign(frame.begin(), frame.end());
  }
}

void DeviceImpl::ReceiveFromWire(const std::vector<uint8_t>& frame) {
  std::unique_lock<std::mutex> g(mu);
  QueueFromWireLocked(frame);
  PumpLocked(g);
}

void DeviceImpl::ReceiveBurstFromWire(
    const std::vector<std::vector<uint8_t>>& frames) {
  std::unique_lock<std::mutex> g(mu);
  for (const auto& f : frames) QueueFromWireLocked(f);
  PumpLocked(g);
}

void DeviceImpl::Pump() {
  std::unique_lock<std::mutex> g(mu);
  PumpLocked(g);
}

void DeviceImpl::PumpLocked(std::unique_lock<std::mutex>& g) {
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
      if (pumping) return;
      if (posted.empty() || rxQueue.empty()) return;
      const bool timed = cfg.PipesTimed();
      const uint64_t now = timed ? tavmodel::PreciseNow100ns() : 0;
      if (timed && InPipeBusyLocked(now)) return;
      pumping = true;
      const PostedRead r = posted.front();
      posted.pop_front();
      size_t capacity = r.size;
      if (cfg.ntbInMaxSize != 0 && cfg.ntbInMaxSize < capacity) {
        capacity = cfg.ntbInMaxSize;
      }
      const uint32_t cut = owner != nullptr ? owner->shortDatagramLen : 0;
      const size_t maxDg =
          cfg.maxDatagramsPerNtb == 0 ? 1 : cfg.maxDatagramsPerNtb;
      ntb16::BuildOptions opt;
      opt.placement = (rng() & 1) ? ntb16::NdpPlacement::AfterDatagrams
                                  : ntb16::NdpPlacement::BeforeDatagrams;
      std::vector<std::vector<uint8_t>>& taken = pumpTaken;
      std::vector<uint32_t>& lengths = pumpLengths;
      taken.clear();
      lengths.clear();
      size_t total = 0;  // bytes in lengths
      while (!rxQueue.empty() && taken.size() < maxDg) {
        std::vector<uint8_t>& f = rxQueue.front();
        if (cut != 0 && cut < f.size()) f.resize(cut);
        lengths.push_back(static_cast<uint32_t>(f.size()));
        total += f.size();
        if (ntb16::BuiltSizeBound(lengths.size(), total, opt) > capacity &&
            ntb16::BuiltSize(lengths, opt) > capacity) {
          lengths.pop_back();
          total -= f.size();
          if (!taken.empty()) break;
          // Larger than any NTB this read can hold.
          ++stats.Counter[kStatRxDiscards];
          SpareRxFrameLocked(std::move(f));
          rxQueue.pop_front();
          continue;
        }
        taken.push_back(std::move(f));
        rxQueue.pop_front();
      }
      if (taken.empty()) {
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
      std::vector<std::span<const uint8_t>>& spans = pumpSpans;
      spans.clear();
      for (const auto& f : taken) spans.emplace_back(f.data(), f.size());
      // Where the builder put each datagram is what a parse would find: the
      // read's frame list comes from it, with no parse of the NTB just built.
      ntb16::ParseResult& parsed = pumpParsed;
      const size_t n =
          ntb16::BuildInto(r.buffer, capacity, spans, opt, parsed.datagrams);
      const size_t count = taken.size();
      ++pipes.inNtbs;
      pipes.inDatagrams += count;
      if (timed) inBusyUntil = now + BusTime(n);
      for (auto& f : taken) SpareRxFrameLocked(std::move(f));
      taken.clear();
      spans.clear();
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
  }
}

bool DeviceImpl::InPipeBusyLocked(uint64_t now) {
  if (now >= inBusyUntil) return false;
  if (!inPumpScheduled) {
    inPumpScheduled = true;
    const uint64_t us = (inBusyUntil - now + 9) / 10;
    tavmodel::ScheduleAfterUs(us, WhileDeviceLives(weak_from_this(), [this] {
                                std::unique_lock<std::mutex> g(mu);
                                inPumpScheduled = false;
                                PumpLocked(g);
                              }));
  }
  return true;
}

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
    std::lock_guard<std::mutex> g(mu);
    if (posted.empty()) return false;
    const PostedRead r = posted.front();
    posted.pop_front();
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
