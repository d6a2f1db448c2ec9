// Write side: gather a record's fragments into its transmit DBUF, frame
// them as one NTB16 in the header reserve, let the simulated device parse
// the NTB and put its datagrams on the wire, then complete the write in the
// mode the test chose.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "lowerdrv/internal.h"
#include "platform/model.h"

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

// Frames one record's data in place; returns the NTB length, 0 when the
// reserve is too small for the headers and the NTB does not fit otherwise.
size_t FrameRecord(PPACKET_INFO rec, ULONG reserve, ULONG dataSize,
                   uint16_t sequence) {
  uint8_t* ntb = rec->pTxBuff;
  const size_t length = rec->TotalBytes;
  const size_t headers = ntb16::kNthLength + ntb16::kNdpMinLength;
  // Fragments may point into this very DBUF (frames the miniport builds in
  // place), so those are gathered through a copy; others straight into
  // place.
  thread_local std::vector<uint8_t> scratch;
  const bool viaCopy = reserve < headers || FragmentsInDbuf(rec, dataSize);
  if (viaCopy) {
    scratch.resize(length);
    Gather(rec, scratch.data());
  }
  if (reserve < headers) {
    std::span<const uint8_t> one(scratch.data(), length);
    ntb16::BuildOptions opt;
    opt.sequence = sequence;
    return ntb16::BuildInto(ntb, dataSize, std::span(&one, 1), opt);
  }
  const size_t block = reserve + length;
  if (viaCopy) {
    std::memcpy(ntb + reserve, scratch.data(), length);
  } else {
    Gather(rec, ntb + reserve);
  }
  std::memset(ntb, 0, reserve);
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
  return block;
}

}  // namespace

NTSTATUS DeviceImpl::Write(PPACKET_INFO list, ULONG count) {
  Decision d;
  bool removed = false;
  TxJob inlineJob;
  std::shared_ptr<TxJob> shared;  // for a completion that comes later
  TxJob* job = &inlineJob;
  // The datagrams of every record, in the records' own DBUFs. The storage
  // is the thread's, lent to this call: a send made from inside the wire's
  // or an observer's callback finds none and makes its own.
  thread_local std::vector<std::span<const uint8_t>> spare;
  std::vector<std::span<const uint8_t>> sent;
  sent.swap(spare);
  sent.clear();
  WireTurn turn;
  bool queuedForWire = false;
  {
    std::lock_guard<std::mutex> g(mu);
    RecordCallLocked("WdmWrite");
    if (!CheckAndClaimTxRecords(*this, list, count)) {
      spare.swap(sent);
      return STATUS_INVALID_PARAMETER;
    }
    if (unplugged) {
      removed = true;
      d.status = STATUS_DEVICE_REMOVED;
    } else if (!isOpen) {
      ContractBreach("WdmWrite while the device is not open");
      UnclaimTxRecords(*this, list, count);
      spare.swap(sent);
      return STATUS_UNSUCCESSFUL;
    } else {
      d = Decide(Op::Write);
      if (d.mode == Completion::Later && owner != nullptr &&
          owner->outOfOrderWrites) {
        d.delayUs += rng() % (2 * d.delayUs + 1);
      }
    }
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
    if (NT_SUCCESS(d.status)) {
      job->firstSequence = txSequence;
      txSequence = static_cast<uint16_t>(txSequence + count);
    }
    writesOutstanding += count;
    if (usb) {
      job->usb = usb;
      for (ULONG i = 0; i < count; ++i) job->urbs.push_back({nextUrb++, 0});
    } else if (NT_SUCCESS(d.status)) {
      // With no observer to tell of each transfer before it reaches the
      // wire, the records are framed and queued for the wire under this
      // same lock.
      const ULONG unframed = FrameWrite(*job, list, sent);
      QueueForWireLocked(sent, unframed, turn);
      queuedForWire = true;
    }
  }
  job->status = d.status;
  if (NT_SUCCESS(d.status)) {
    if (!queuedForWire) {
      const ULONG unframed = FrameWrite(*job, list, sent);
      std::lock_guard<std::mutex> g(mu);
      QueueForWireLocked(sent, unframed, turn);
    }
    PutOnWire(sent, turn);
  } else if (job->usb) {
    // A failed write is a transfer that moved nothing.
    for (const auto& u : job->urbs) {
      job->usb->Submitted({u.first, UsbPipe::BulkOut, STATUS_PENDING, 0, {}});
    }
  }
  sent.clear();
  spare.swap(sent);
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

// The device sends what it is given in the order it is given, whenever the
// completions come back: frame each record, parse the NTB as the device
// would; the datagrams go to `sent`. Returns the records that could not be
// framed. Calls out only to the write's observer.
ULONG DeviceImpl::FrameWrite(TxJob& job, PPACKET_INFO list,
                             std::vector<std::span<const uint8_t>>& sent) {
  thread_local ntb16::ParseResult parsed;
  ULONG unframed = 0;
  PPACKET_INFO r = list;
  for (ULONG i = 0; i < job.count; ++i, r = r->pNext) {
    const auto seq = static_cast<uint16_t>(job.firstSequence + i);
    const size_t n = FrameRecord(r, cfg.info.TxHeaderReserve,
                                 cfg.info.TxBufferDataSize, seq);
    if (job.usb) {
      auto& u = job.urbs[i];
      u.second = static_cast<uint32_t>(n);
      if (n == 0) {
        u.first = 0;  // never sent
      } else {
        job.usb->Submitted({u.first, UsbPipe::BulkOut, STATUS_PENDING, u.second,
                            std::span(r->pTxBuff, n)});
      }
    }
    if (n == 0) {
      ++unframed;
      continue;
    }
    ntb16::ParseOptions po;
    po.maxBlockLength = cfg.info.TxBufferDataSize;
    po.minDatagramLength = 1;
    if (ntb16::ParseInto(r->pTxBuff, n, po, parsed) !=
        ntb16::ParseError::None) {
      ModelBug("transmit NTB does not parse");
    }
    for (const auto& dg : parsed.datagrams) {
      sent.emplace_back(r->pTxBuff + dg.offset, dg.length);
    }
  }
  return unframed;
}

// Counts a write's datagrams and queues them behind any others; or, when
// the wire is free, gives this sender the wire for them.
void DeviceImpl::QueueForWireLocked(
    const std::vector<std::span<const uint8_t>>& sent, ULONG unframed,
    WireTurn& turn) {
  stats.Counter[kStatTxErrors] += unframed;
  for (const auto& f : sent) CountLocked(f.data(), f.size(), true);
  if (wireBusy || !wireQueue.empty()) {
    // Others are before these on the wire: they wait their turn.
    for (const auto& f : sent) wireQueue.emplace_back(f.begin(), f.end());
    wireQueued += sent.size();
    // Read after the count moved: a holder giving the wire back meanwhile
    // either sees the count or is seen here (PutOnWire).
    turn.pump = !wireBusy;
  } else if (owner != nullptr && owner->onWireTransmit && !sent.empty()) {
    // The wire is free: these go now, straight from the DBUFs.
    turn.wire = owner->onWireTransmit;
    wireBusy = true;
  }
}

void DeviceImpl::PutOnWire(const std::vector<std::span<const uint8_t>>& sent,
                           WireTurn& turn) {
  if (turn.wire) {
    // Only the sender that holds wireBusy touches wireFrame.
    for (const auto& f : sent) {
      wireFrame.assign(f.begin(), f.end());
      turn.wire(wireFrame);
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
  for (;;) {
    std::vector<uint8_t> frame;
    std::function<void(const std::vector<uint8_t>&)> wire;
    {
      std::lock_guard<std::mutex> g(mu);
      // One sender at a time keeps the wire in queue order, also when the
      // wire's observer sends again from inside its callback.
      if (wireBusy || wireQueue.empty()) return;
      frame = std::move(wireQueue.front());
      wireQueue.pop_front();
      --wireQueued;
      if (owner != nullptr) wire = owner->onWireTransmit;
      wireBusy = true;
    }
    if (wire) wire(frame);
    std::lock_guard<std::mutex> g(mu);
    wireBusy = false;
  }
}

void DeviceImpl::RunTx(TxJob& job) {
  if (job.usb) {
    const bool ok = NT_SUCCESS(job.status);
    for (const auto& u : job.urbs) {
      if (u.first == 0) continue;
      job.usb->Completed(
          {u.first, UsbPipe::BulkOut, job.status, ok ? u.second : 0, {}});
    }
  }
  // The send completion always comes before the record is given back: the
  // miniport frees the record in its write-complete callback. The callback
  // is counted in progress from the lock that gives the records back.
  CallbackScope scope(*this, CallbackScope::Deferred{});
  MPORT_NOTIFY notify;
  MPORT_WRITE_COMPLETE writeComplete;
  PADAPTER ctx;
  {
    std::lock_guard<std::mutex> g(mu);
    if (!NT_SUCCESS(job.status)) stats.Counter[kStatTxErrors] += job.count;
    for (ULONG i = 0; i < job.count; ++i) txOut.Erase(job.Buffer(i));
    writesOutstanding -= job.count;
    notify = client.notify;
    writeComplete = client.writeComplete;
    ctx = client.context;
    scope.EnterLocked();
  }
  const ULONG status = static_cast<ULONG>(job.status);
  if (notify != nullptr) {
    notify(ctx, MPORT_NOTIFY_PACKET_SEND_COMPLETE,
           static_cast<USHORT>(job.count), status, job.first);
  }
  if (writeComplete != nullptr) {
    writeComplete(ctx, job.first, job.count, status);
  }
}

}  // namespace velkcr
