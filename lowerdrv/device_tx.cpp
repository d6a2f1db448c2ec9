// Write side: gather a record's fragments into its transmit DBUF and frame
// them as one NTB16 in the header reserve; the bulk OUT pipe takes what
// waits for it as NTBs of several datagrams, up to the device's limits, and
// the device puts their datagrams on the wire; each write completes on its
// own in the mode the test chose.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "lowerdrv/internal.h"
#include "platform/model.h"
#include "platform/trace.h"

namespace velkcr {

namespace {

[[noreturn]] void ModelBug(const char* what) {
  std::fprintf(stderr, "velkcr model: %s\n", what);
  std::abort();
}

// True when a fragment of the record lies in its own DBUF.
bool FragmentsInDbuf(PPACKET_INFO rec, ULONG dataSize) {
  const uint8_t* lo = rec->pTxBuff;
  const uint8_t* hi = lo + dataSize;
  for (ULONG f = 0; f < rec->nBuffer; ++f) {
    const auto* p = static_cast<const uint8_t*>(rec->Fragments[f].Address);
    const ULONG n = rec->Fragments[f].Length;
    if (n != 0 && p < hi && p + n > lo) return true;
  }
  return false;
}

void Gather(PPACKET_INFO rec, uint8_t* out) {
  for (ULONG f = 0; f < rec->nBuffer; ++f) {
    const ULONG n = rec->Fragments[f].Length;
    if (n == 0) continue;
    std::memcpy(out, rec->Fragments[f].Address, n);
    out += n;
  }
}

// Frames one record's data in place as an NTB of its own; false when the
// reserve is too small for the headers and the NTB does not fit otherwise.
// `out` says where the datagram and the NTB lie, as they were built.
bool FrameRecord(PPACKET_INFO rec, ULONG reserve, ULONG dataSize,
                 uint16_t sequence, DeviceImpl::Framed& out) {
  uint8_t* ntb = rec->pTxBuff;
  const size_t length = rec->TotalBytes;
  const size_t headers = ntb16::kNthLength + ntb16::kNdpMinLength;
  // Fragments may point into this very DBUF (frames the miniport builds in
  // place), so those are gathered through a copy; others straight into
  // place.
  const bool viaCopy = reserve < headers || FragmentsInDbuf(rec, dataSize);
  if (viaCopy) [[unlikely]] {
    thread_local std::vector<uint8_t> scratch;
    scratch.resize(length);
    Gather(rec, scratch.data());
    if (reserve < headers) {
      std::span<const uint8_t> one(scratch.data(), length);
      ntb16::BuildOptions opt;
      opt.sequence = sequence;
      const size_t n = ntb16::BuildInto(ntb, dataSize, std::span(&one, 1), opt);
      if (n == 0) return false;
      // The one entry of the NTB just built says where its datagram lies.
      const uint8_t* entry =
          ntb + ntb16::Get16(ntb + 10) + ntb16::kNdpHeaderLength;
      out.datagram = std::span<const uint8_t>(ntb + ntb16::Get16(entry),
                                              ntb16::Get16(entry + 2));
      out.ntb = std::span<uint8_t>(ntb, n);
      return true;
    }
    std::memcpy(ntb + reserve, scratch.data(), length);
  } else {
    Gather(rec, ntb + reserve);
  }
  const size_t block = reserve + length;
  ntb16::Put32(ntb, ntb16::kNthSignature);
  ntb16::Put16(ntb + 4, ntb16::kNthLength);
  ntb16::Put16(ntb + 6, sequence);
  ntb16::Put16(ntb + 8, static_cast<uint16_t>(block));
  ntb16::Put16(ntb + 10, ntb16::kNthLength);
  uint8_t* ndp = ntb + ntb16::kNthLength;
  ntb16::Put32(ndp, ntb16::kNdpSignature);
  ntb16::Put16(ndp + 4, ntb16::kNdpMinLength);
  ntb16::Put16(ndp + 6, 0);
  ntb16::Put16(ndp + 8, static_cast<uint16_t>(reserve));
  ntb16::Put16(ndp + 10, static_cast<uint16_t>(length));
  ntb16::Put32(ndp + 12, 0);  // the terminating entry
  // What the reserve holds beyond the headers is padding.
  if (reserve > headers) std::memset(ntb + headers, 0, reserve - headers);
  out.datagram = std::span<const uint8_t>(ntb + reserve, length);
  out.ntb = std::span<uint8_t>(ntb, block);
  return true;
}

// The send completion, then the records back to the miniport.
inline void GiveBack(PPACKET_INFO first, ULONG count, NTSTATUS status,
                     MPORT_NOTIFY notify, MPORT_WRITE_COMPLETE writeComplete,
                     PADAPTER ctx) {
  if (notify != nullptr) {
    notify(ctx, MPORT_NOTIFY_PACKET_SEND_COMPLETE, static_cast<USHORT>(count),
           static_cast<ULONG>(status), first);
  }
  if (writeComplete != nullptr) {
    writeComplete(ctx, first, count, static_cast<ULONG>(status));
  }
}

// Out of line, so that the write side pays one test when not tracing.
__attribute__((noinline)) void TracedGiveBack(
    PPACKET_INFO first, ULONG count, NTSTATUS status, PUCHAR dbuf,
    MPORT_NOTIFY notify, MPORT_WRITE_COMPLETE writeComplete, PADAPTER ctx) {
  tavmodel::trace::Span span(tavmodel::trace::kLower, "write complete");
  if (span.on()) {
    span.args()
        .Uint("records", count)
        .Ptr("dbuf", dbuf)
        .Status("status", status)
        .Uint("irql", tavmodel::CurrentIrql());
  }
  GiveBack(first, count, status, notify, writeComplete, ctx);
}

}  // namespace

NTSTATUS DeviceImpl::Write(PPACKET_INFO list, ULONG count) {
  std::unique_lock<DeviceLock> g(mu);
  RecordCallLocked("WdmWrite");
  if (!CheckAndClaimTxRecords(*this, list, count)) {
    return STATUS_INVALID_PARAMETER;
  }
  Decision d;
  if (unplugged) {
    d.status = STATUS_DEVICE_REMOVED;
    return WriteQueued(g, list, count, d, true);
  }
  if (!isOpen) {
    ContractBreach("WdmWrite while the device is not open");
    UnclaimTxRecords(*this, list, count);
    return STATUS_UNSUCCESSFUL;
  }
  d = Decide(Op::Write);
  if (count == 1 && d.mode == Completion::Inline && NT_SUCCESS(d.status) &&
      !usb && !wireBusy && wireQueue.empty() && !cfg.PipesTimed()) [[likely]] {
    return WriteOneNow(g, list, d);
  }
  if (d.mode == Completion::Later && owner != nullptr &&
      owner->outOfOrderWrites) {
    d.delayUs += rng() % (2 * d.delayUs + 1);
  }
  return WriteQueued(g, list, count, d, false);
}

// One record, completed inside the call, with the OUT pipe free and nobody
// watching it: framed in its DBUF, put on the wire straight from there and
// given back, with no job and no list of NTBs to build.
NTSTATUS DeviceImpl::WriteOneNow(std::unique_lock<DeviceLock>& g,
                                 PPACKET_INFO rec, const Decision& d) {
  PUCHAR buffer = rec->pTxBuff;
  ++writesOutstanding;
  Framed f;
  const WireTransmit::Fn* wire = nullptr;
  const bool framed = FrameRecord(rec, cfg.info.TxHeaderReserve,
                                  cfg.info.TxBufferDataSize, 0, f);
  if (framed) [[likely]] {
    CountLocked(f.datagram.data(), f.datagram.size(), true);
    // The pipe is this sender's for one NTB of one datagram.
    wireBusy = true;
    wire = WireLocked();
    ++txSequence;
    ++pipes.outNtbs;
    ++pipes.outDatagrams;
  } else {
    ++stats.Counter[kStatTxErrors];
  }
  g.unlock();
  if (framed) [[likely]] {
    // Only the sender that holds wireBusy touches wireFrame.
    if (wire != nullptr) {
      wireFrame.assign(f.datagram.begin(), f.datagram.end());
      (*wire)(wireFrame);
    }
    // As in PutOnWire: given back without the lock, and what others queued
    // meanwhile is this sender's to pump.
    wireBusy = false;
    if (wireQueued != 0) PumpWire();
  }
  FinishWrite(rec, 1, d.status, [buffer](ULONG) { return buffer; });
  return d.immediate ? d.status : STATUS_PENDING;
}

// Any other write, with mu held by `g`: its job keeps what the completion
// needs, its datagrams join the OUT pipe's queue or go now, and it completes
// in the mode decided (`removed`: the device is gone and it fails at once).
NTSTATUS DeviceImpl::WriteQueued(std::unique_lock<DeviceLock>& g,
                                 PPACKET_INFO list, ULONG count, Decision d,
                                 bool removed) {
  TxJob inlineJob;
  std::shared_ptr<TxJob> shared;  // for a completion that comes later
  TxJob* job = &inlineJob;
  // The datagrams of every record, in the records' own DBUFs, and the NTBs
  // the pipe takes them in; on this call's stack, so that a send made from
  // inside the wire's or an observer's callback has its own.
  FramedList sent;
  WireTurn turn;
  if (!removed && d.mode != Completion::Inline) {
    shared = std::make_shared<TxJob>();
    job = shared.get();
  }
  job->first = list;
  job->count = count;
  PPACKET_INFO r = list;
  for (ULONG i = 0; i < count; ++i, r = r->pNext) {
    if (i < TxJob::kInlineBuffers) {
      job->buffers[i] = r->pTxBuff;
    } else {
      job->moreBuffers.push_back(r->pTxBuff);
    }
  }
  writesOutstanding += count;
  if (NT_SUCCESS(d.status)) {
    const ULONG unframed = FrameWrite(list, count, sent);
    QueueForWireLocked(sent.span(), unframed, turn);
  } else if (usb) {
    job->usb = usb;
    for (ULONG i = 0; i < count; ++i) job->urbs.push_back(nextUrb++);
  }
  g.unlock();
  job->status = d.status;
  if (NT_SUCCESS(d.status)) {
    PutOnWire(sent.span(), turn);
  } else if (job->usb) {
    // A failed write is a transfer that moved nothing.
    for (uint64_t urb : job->urbs) {
      job->usb->Submitted({urb, UsbPipe::BulkOut, STATUS_PENDING, 0, {}});
    }
  }
  turn.wire = nullptr;
  turn.usb.reset();
  if (removed) {
    RunTx(*job);
    return STATUS_DEVICE_REMOVED;
  }
  if (d.mode == Completion::Inline) {
    RunTx(*job);
  } else {
    HeldItem item;
    item.kind = HeldItem::Kind::Write;
    item.tx = shared;
    item.run = [this, shared] { RunTx(*shared); };
    Defer(d, std::move(item));
  }
  return d.immediate ? d.status : STATUS_PENDING;
}

// Gathers each record into its DBUF and frames it there as an NTB of its
// own; the datagrams go to `sent`. Returns the records that could not be
// framed.
ULONG DeviceImpl::FrameWrite(PPACKET_INFO list, ULONG count, FramedList& sent) {
  ULONG unframed = 0;
  PPACKET_INFO r = list;
  for (ULONG i = 0; i < count; ++i, r = r->pNext) {
    Framed f;
    if (!FrameRecord(r, cfg.info.TxHeaderReserve, cfg.info.TxBufferDataSize, 0,
                     f)) {
      ++unframed;
      continue;
    }
    sent.push_back(f);
  }
  return unframed;
}

template <typename LengthAt>
size_t DeviceImpl::OutNtbFit(size_t available, LengthAt lengthAt) const {
  const size_t maxCount =
      cfg.maxDatagramsPerOutNtb == 0 ? 1 : cfg.maxDatagramsPerOutNtb;
  const ntb16::BuildOptions opt;
  size_t k = 1;
  size_t total = lengthAt(0);
  while (k < available && k < maxCount) {
    const size_t more = total + lengthAt(k);
    if (ntb16::BuiltSizeBound(k + 1, more, opt) > cfg.ntbOutMaxSize) break;
    total = more;
    ++k;
  }
  return k;
}

uint64_t DeviceImpl::BusTime(size_t bytes) const {
  uint64_t t = uint64_t{cfg.pipeTransferUs} * 10;
  if (cfg.pipeBitsPerSecond == 0) return t;
  // Rounded up: a transfer takes some time however fast the bus.
  return t + (bytes * 8 * 10000000ull + cfg.pipeBitsPerSecond - 1) /
                 cfg.pipeBitsPerSecond;
}

bool DeviceImpl::OutPipeBusyLocked(uint64_t now) {
  if (now >= outBusyUntil) return false;
  if (!outPumpScheduled) {
    outPumpScheduled = true;
    const uint64_t us = (outBusyUntil - now + 9) / 10;
    tavmodel::ScheduleAfterUs(us, WhileDeviceLives(weak_from_this(), [this] {
                                {
                                  std::lock_guard<DeviceLock> g(mu);
                                  outPumpScheduled = false;
                                }
                                PumpWire();
                              }));
  }
  return true;
}

inline const WireTransmit::Fn* DeviceImpl::WireLocked() {
  if (owner == nullptr) return nullptr;
  const uint64_t version = owner->onWireTransmit.Version();
  if (version != wireFnVersion) {
    wireFn = owner->onWireTransmit.Function();
    wireFnVersion = version;
  }
  return wireFn ? &wireFn : nullptr;
}

// Counts a write's datagrams and queues them behind any others; or, when
// the pipe is free, gives this sender the pipe for the first NTBs of them.
void DeviceImpl::QueueForWireLocked(std::span<const Framed> sent,
                                    ULONG unframed, WireTurn& turn) {
  stats.Counter[kStatTxErrors] += unframed;
  for (const Framed& f : sent) {
    CountLocked(f.datagram.data(), f.datagram.size(), true);
  }
  if (sent.empty()) return;
  const bool timed = cfg.PipesTimed();
  const uint64_t now = timed ? tavmodel::PreciseNow100ns() : 0;
  size_t direct = 0;
  if (!wireBusy && wireQueue.empty() && !(timed && OutPipeBusyLocked(now))) {
    // The pipe is free: this sender takes it, and its datagrams go now,
    // straight from the DBUFs; with a bus time only the first NTB does.
    turn.took = true;
    wireBusy = true;
    turn.wire = WireLocked();
    turn.usb = usb;
    if (sent.size() == 1 && !timed) [[likely]] {
      // One datagram and no bus time: one NTB of it, at once.
      OutNtb n;
      n.count = 1;
      n.sequence = txSequence++;
      if (usb) n.urb = nextUrb++;
      turn.ntbs.push_back(n);
      ++pipes.outNtbs;
      ++pipes.outDatagrams;
      turn.direct = 1;
      return;
    }
    uint64_t busy = 0;
    while (direct < sent.size()) {
      OutNtb n;
      n.count = OutNtbFit(sent.size() - direct, [&](size_t i) {
        return sent[direct + i].datagram.size();
      });
      n.sequence = txSequence++;
      if (usb) n.urb = nextUrb++;
      size_t bytes = 0;
      for (size_t i = 0; i < n.count; ++i) {
        bytes += sent[direct + i].ntb.size();
      }
      busy += BusTime(bytes);
      direct += n.count;
      turn.ntbs.push_back(n);
      ++pipes.outNtbs;
      pipes.outDatagrams += n.count;
      if (timed) break;
    }
    if (timed) outBusyUntil = now + busy;
    turn.direct = direct;
  }
  if (direct == sent.size()) return;
  // Others are before these on the wire, or the pipe is still busy: they
  // wait for the next NTB.
  for (size_t i = direct; i < sent.size(); ++i) {
    const auto& f = sent[i].datagram;
    if (wireSpare.empty()) {
      wireQueue.emplace_back(f.begin(), f.end());
    } else {
      wireQueue.push_back(std::move(wireSpare.back()));
      wireSpare.pop_back();
      wireQueue.back().assign(f.begin(), f.end());
    }
  }
  wireQueued += sent.size() - direct;
  // Read after the count moved: a holder giving the wire back meanwhile
  // either sees the count or is seen here (PutOnWire).
  turn.pump = !wireBusy;
}

void DeviceImpl::ObserveOutNtb(UsbObserver& usb, const OutNtb& n,
                               std::span<const uint8_t> bytes) {
  usb.Submitted({n.urb, UsbPipe::BulkOut, STATUS_PENDING,
                 static_cast<uint32_t>(bytes.size()), bytes});
}

void DeviceImpl::PutOnWire(std::span<const Framed> sent, WireTurn& turn) {
  if (turn.took && !turn.usb && turn.ntbs.size() == 1 &&
      turn.ntbs[0].count == 1) [[likely]] {
    // One datagram in one NTB, nobody watching the pipe.
    if (turn.wire != nullptr) {
      wireFrame.assign(sent[0].datagram.begin(), sent[0].datagram.end());
      (*turn.wire)(wireFrame);
    }
    wireBusy = false;  // as below
    turn.pump = wireQueued != 0;
    if (turn.pump) PumpWire();
    return;
  }
  if (turn.took) {
    // Only the sender that holds wireBusy touches wireFrame and outNtbBytes.
    size_t at = 0;
    for (const OutNtb& n : turn.ntbs) {
      std::span<const uint8_t> bytes;
      if (turn.usb) {
        if (n.count == 1) {
          ntb16::Put16(sent[at].ntb.data() + 6, n.sequence);
          bytes = sent[at].ntb;
        } else {
          thread_local std::vector<std::span<const uint8_t>> spans;
          spans.clear();
          for (size_t i = 0; i < n.count; ++i) {
            spans.push_back(sent[at + i].datagram);
          }
          ntb16::BuildOptions opt;
          opt.sequence = n.sequence;
          outNtbBytes.resize(
              std::max<size_t>(cfg.ntbOutMaxSize, cfg.info.TxBufferDataSize));
          const size_t len = ntb16::BuildInto(outNtbBytes.data(),
                                              outNtbBytes.size(), spans, opt);
          if (len == 0) ModelBug("transmit NTB does not fit");
          bytes = std::span(outNtbBytes.data(), len);
        }
        ObserveOutNtb(*turn.usb, n, bytes);
      }
      for (size_t i = 0; i < n.count; ++i) {
        if (turn.wire == nullptr) continue;
        const auto& f = sent[at + i].datagram;
        wireFrame.assign(f.begin(), f.end());
        (*turn.wire)(wireFrame);
      }
      if (turn.usb) {
        turn.usb->Completed({n.urb,
                             UsbPipe::BulkOut,
                             STATUS_SUCCESS,
                             static_cast<uint32_t>(bytes.size()),
                             {}});
      }
      at += n.count;
    }
    // Given back without the lock. Frames queued meanwhile (by the wire or
    // others) are this sender's to pump: the store and the count's load here,
    // and the count's move and the flag's load in QueueForWireLocked, are
    // sequentially consistent, so at least one side sees the other (both
    // pumping is harmless: PumpWire takes the wire under the lock).
    wireBusy = false;
    turn.pump = wireQueued != 0;
  }
  if (turn.pump) PumpWire();
}

void DeviceImpl::PumpWire() {
  std::vector<std::vector<uint8_t>> batch;
  for (;;) {
    const WireTransmit::Fn* wire = nullptr;
    std::shared_ptr<UsbObserver> observer;
    OutNtb n;
    {
      std::lock_guard<DeviceLock> g(mu);
      // One sender at a time keeps the wire in queue order, also when the
      // wire's observer sends again from inside its callback.
      if (wireBusy || wireQueue.empty()) return;
      const bool timed = cfg.PipesTimed();
      const uint64_t now = timed ? tavmodel::PreciseNow100ns() : 0;
      if (timed && OutPipeBusyLocked(now)) return;
      n.count = OutNtbFit(wireQueue.size(),
                          [&](size_t i) { return wireQueue[i].size(); });
      // The holder's batch storage, lent for this NTB.
      batch.swap(wireBatch);
      batch.clear();
      for (size_t i = 0; i < n.count; ++i) {
        batch.push_back(std::move(wireQueue.front()));
        wireQueue.pop_front();
      }
      wireQueued -= n.count;
      n.sequence = txSequence++;
      ++pipes.outNtbs;
      pipes.outDatagrams += n.count;
      wire = WireLocked();
      observer = usb;
      if (observer) n.urb = nextUrb++;
      wireBusy = true;
      if (timed) {
        size_t bytes = 0;
        for (const auto& f : batch) bytes += f.size() + ntb16::kNdpEntryLength;
        outBusyUntil =
            now + BusTime(bytes + ntb16::kNthLength + ntb16::kNdpMinLength);
      }
    }
    std::span<const uint8_t> bytes;
    if (observer) {
      thread_local std::vector<std::span<const uint8_t>> spans;
      spans.clear();
      for (const auto& f : batch) spans.emplace_back(f.data(), f.size());
      ntb16::BuildOptions opt;
      opt.sequence = n.sequence;
      outNtbBytes.resize(
          std::max<size_t>(cfg.ntbOutMaxSize, cfg.info.TxBufferDataSize));
      const size_t len =
          ntb16::BuildInto(outNtbBytes.data(), outNtbBytes.size(), spans, opt);
      if (len == 0) ModelBug("transmit NTB does not fit");
      bytes = std::span(outNtbBytes.data(), len);
      ObserveOutNtb(*observer, n, bytes);
    }
    if (wire != nullptr) {
      for (const auto& f : batch) (*wire)(f);
    }
    if (observer) {
      observer->Completed({n.urb,
                           UsbPipe::BulkOut,
                           STATUS_SUCCESS,
                           static_cast<uint32_t>(bytes.size()),
                           {}});
    }
    std::lock_guard<DeviceLock> g(mu);
    wireBusy = false;
    for (auto& f : batch) {
      if (wireSpare.size() < kMaxSpareWireFrames) {
        wireSpare.push_back(std::move(f));
      }
    }
    batch.clear();
    batch.swap(wireBatch);
  }
}

void DeviceImpl::RunTx(TxJob& job) {
  if (job.usb) {
    for (uint64_t urb : job.urbs) {
      job.usb->Completed({urb, UsbPipe::BulkOut, job.status, 0, {}});
    }
  }
  FinishWrite(job.first, job.count, job.status,
              [&job](ULONG i) { return job.Buffer(i); });
}

template <typename BufferAt>
void DeviceImpl::FinishWrite(PPACKET_INFO first, ULONG count, NTSTATUS status,
                             BufferAt bufferAt) {
  // The send completion always comes before the record is given back: the
  // miniport frees the record in its write-complete callback. The callback
  // is counted in progress from the lock that gives the records back.
  CallbackScope scope(*this, CallbackScope::Deferred{});
  MPORT_NOTIFY notify;
  MPORT_WRITE_COMPLETE writeComplete;
  PADAPTER ctx;
  {
    std::lock_guard<DeviceLock> g(mu);
    if (!NT_SUCCESS(status)) stats.Counter[kStatTxErrors] += count;
    for (ULONG i = 0; i < count; ++i) ReleaseTxDbuf(*this, bufferAt(i));
    writesOutstanding -= count;
    notify = client.notify;
    writeComplete = client.writeComplete;
    ctx = client.context;
    scope.EnterLocked();
  }
  if (tavmodel::trace::On()) [[unlikely]] {
    TracedGiveBack(first, count, status, count != 0 ? bufferAt(0) : nullptr,
                   notify, writeComplete, ctx);
  } else {
    GiveBack(first, count, status, notify, writeComplete, ctx);
  }
}

}  // namespace velkcr
