// The checks the lower driver makes of what the miniport hands it. A real
// lower driver would crash or corrupt memory on most of these; the model
// names the broken rule instead.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "lowerdrv/internal.h"
#include "platform/model.h"

namespace velkcr {

// Checks the handles, callback tables, read buffers and write records that come down from the
// miniport. A failed check words the broken rule through ContractBreach, which cuts the text to
// 511 characters, and then returns false or null for the caller to act on. Read and write checks
// share IsDbufData, which ties a data pointer to a live block of the right adapter and size.
// CheckAndClaimTxRecords also changes state: accepted buffers stay in txOut until UnclaimTxRecords
// or the write's completion takes them out.
void ContractBreach(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  tavmodel::ReportBreach("lower.contract", "%s", buf);
}

// A null pointer matches no GUID and is not read.
bool SameGuid(const GUID* a, const GUID& b) {
  return a != nullptr && std::memcmp(a, &b, sizeof(GUID)) == 0;
}

// Turns a handle into a device only while its stage allows the call. The shared_ptr returned keeps
// the device alive for the caller even if it is deregistered meanwhile.
std::shared_ptr<DeviceImpl> UsableDevice(HANDLE wdmHandle, const char* call,
                                         bool service) {
  auto d = FindByWdmHandle(wdmHandle);
  if (!d) {
    ContractBreach("%s with unknown WdmHandle %p", call, wdmHandle);
    return nullptr;
  }
  // The device's stage, read without its lock: a call racing with a
  // deregistration is one made just before it.
  if (!d->announced) {
    ContractBreach("%s before the device was handed over", call);
    return nullptr;
  }
  if (d->deregistered) {
    ContractBreach("%s after IOCTL_DEREGISTER", call);
    return nullptr;
  }
  // Service calls still go through after a disconnect; they stop only at deregistration, which is
  // tested above for both kinds of call.
  if (d->disconnected && !service) {
    ContractBreach("%s after IOCTL_DISCONNECT", call);
    return nullptr;
  }
  return d;
}

constinit thread_local ServiceVerdict t_serviceVerdict;

// The verdict is stored only on success. A refused call leaves the thread's previous verdict as it
// was, so the return value must be looked at first.
bool CheckUsableForService(HANDLE wdmHandle, const char* call,
                           uint64_t generation) {
  if (!UsableDevice(wdmHandle, call, true)) return false;
  t_serviceVerdict.handle = wdmHandle;
  t_serviceVerdict.generation = generation;
  return true;
}

bool CheckCallbacks(const MPORT_CALLBACKS* cb) {
  if (cb == nullptr) {
    ContractBreach("IOCTL_REGISTER without a callbacks table");
    return false;
  }
  // The signatures and size are compared before the entries below, so a table of another layout is
  // turned away before its function pointers are looked at.
  if (cb->Signature != MPORT_CALLBACKS_SIGNATURE ||
      cb->Size != MPORT_CALLBACKS_SIZE ||
      cb->TailSignature != MPORT_CALLBACKS_TAIL_SIGNATURE) {
    ContractBreach(
        "IOCTL_REGISTER callbacks table signature 0x%x size %u tail 0x%x",
        cb->Signature, cb->Size, cb->TailSignature);
    return false;
  }
  if (cb->WriteComplete == nullptr || cb->ReadComplete == nullptr ||
      cb->Notify == nullptr) {
    ContractBreach("IOCTL_REGISTER callbacks table with a NULL entry");
    return false;
  }
  return true;
}

namespace {

// The data area of a live DBUF of this adapter with the given data size.
// kWatch: the pool watches the block for a caller that keeps the verdict.
template <bool kWatch = false>
bool IsDbufData(const DeviceImpl& d, const void* p, ULONG dataSize,
                const char* what) {
  if (p == nullptr) {
    ContractBreach("%s: NULL buffer", what);
    return false;
  }
  tavmodel::BlockInfo bi;
  const auto* dbuf = static_cast<const uint8_t*>(p) - 64;
  if (!(kWatch ? tavmodel::FindAndWatchBlock(dbuf, &bi)
               : tavmodel::FindBlock(dbuf, &bi))) {
    ContractBreach("%s: %p is not the data area of a live DBUF", what, p);
    return false;
  }
  if (bi.owner != d.adapter) {
    ContractBreach("%s: DBUF %p belongs to another adapter", what,
                   static_cast<const void*>(dbuf));
    return false;
  }
  if (bi.size != static_cast<size_t>(dataSize) + 64) {
    ContractBreach("%s: DBUF %p is %zu bytes, expected %u", what,
                   static_cast<const void*>(dbuf), bi.size, dataSize + 64);
    return false;
  }
  return true;
}

}  // namespace

bool CheckRxDbuf(DeviceImpl& d, PVOID buffer, uint64_t at, uint32_t* mark) {
  if (!IsDbufData(d, buffer, d.cfg.info.RxBufferDataSize, "WdmRead")) {
    return false;
  }
  *mark = d.posted.MarkOf(buffer);
  d.posted.SetCheckedAt(*mark, at);
  return true;
}

namespace {

// Keeps the entries of DBUFs that are out and of those checked under the
// current generation; the others go, so that DBUFs freed and allocated
// again elsewhere do not pile up.
__attribute__((noinline)) void PruneTxDbufs(DeviceImpl& d, uint64_t checkedAt) {
  std::vector<const void*> stale;
  d.txDbufs.ForEach([&](const void* key, const DeviceImpl::TxDbuf& e) {
    if (!e.out && e.checkedAt != checkedAt) stale.push_back(key);
  });
  for (const void* key : stale) d.txDbufs.Erase(key);
}

// A DBUF whose check no longer stands (or never made): checked against the
// pool again and watched there, then entered. Null after a breach.
__attribute__((noinline)) DeviceImpl::TxDbuf* CheckTxDbuf(DeviceImpl& d,
                                                          PUCHAR data,
                                                          uint64_t checkedAt) {
  if (!IsDbufData<true>(d, data, d.cfg.info.TxBufferDataSize, "WdmWrite")) {
    return nullptr;
  }
  DeviceImpl::TxDbuf* e = d.txDbufs.Find(data);
  if (e == nullptr) {
    static constexpr size_t kMostTxDbufs = 4096;
    if (d.txDbufs.size() >= kMostTxDbufs) PruneTxDbufs(d, checkedAt);
    d.txDbufs.Insert(data, DeviceImpl::TxDbuf{});
    e = d.txDbufs.Find(data);
  }
  e->checkedAt = checkedAt;
  return e;
}

// The entry of a record's DBUF, found the data area of a live DBUF of this
// adapter with the transmit data size: in one probe while the pool has freed
// no watched block since it was last checked.
inline DeviceImpl::TxDbuf* CheckedTxDbuf(DeviceImpl& d, PUCHAR data,
                                         uint64_t checkedAt) {
  if (data != nullptr) [[likely]] {
    DeviceImpl::TxDbuf* e = d.txDbufs.Find(data);
    if (e != nullptr && e->checkedAt == checkedAt) [[likely]]
      return e;
  }
  return CheckTxDbuf(d, data, checkedAt);
}

}  // namespace

void UnclaimTxRecords(DeviceImpl& d, PPACKET_INFO list, ULONG n) {
  for (PPACKET_INFO r = list; n > 0; r = r->pNext, --n)
    ReleaseTxDbuf(d, r->pTxBuff);
}

namespace {

// A rejected write: what it had claimed goes back.
bool Unclaim(DeviceImpl& d, PPACKET_INFO list, ULONG n) {
  // The constant false lets each failing check give back its claims and return in one statement.
  UnclaimTxRecords(d, list, n);
  return false;
}

}  // namespace

bool CheckAndClaimTxRecords(DeviceImpl& d, PPACKET_INFO list, ULONG count) {
  if (list == nullptr || count == 0) {
    ContractBreach("WdmWrite with list %p and count %u",
                   static_cast<void*>(list), count);
    return false;
  }
  const ULONG dataSize = d.cfg.info.TxBufferDataSize;
  const ULONG reserve = d.cfg.info.TxHeaderReserve;
  // Read before any DBUF is checked: a block freed after this moves it.
  const uint64_t checkedAt = tavmodel::WatchedBlockGeneration() + 1;
  ULONG claimed = 0;  // records whose DBUF is marked out
  PPACKET_INFO rec = list;
  for (ULONG i = 0; i < count; ++i) {
    if (rec == nullptr) {
      ContractBreach("WdmWrite: count %u but only %u records linked", count, i);
      return Unclaim(d, list, claimed);
    }
    tavmodel::BlockInfo bi;
    if (!tavmodel::FindBlockContaining(rec, &bi) || bi.owner != d.adapter) {
      ContractBreach("WdmWrite: record %p is not in memory of this adapter",
                     static_cast<void*>(rec));
      return Unclaim(d, list, claimed);
    }
    if (rec->nBuffer == 0) {
      ContractBreach("WdmWrite: record %p has no fragments",
                     static_cast<void*>(rec));
      return Unclaim(d, list, claimed);
    }
    const auto* recEnd =
        reinterpret_cast<const uint8_t*>(rec) + PACKET_INFO_SIZE(rec->nBuffer);
    if (recEnd > static_cast<const uint8_t*>(bi.base) + bi.size) {
      ContractBreach(
          "WdmWrite: record %p with %u fragments overruns its "
          "%zu-byte block",
          static_cast<void*>(rec), rec->nBuffer, bi.size);
      return Unclaim(d, list, claimed);
    }
    DeviceImpl::TxDbuf* dbuf = CheckedTxDbuf(d, rec->pTxBuff, checkedAt);
    if (dbuf == nullptr) return Unclaim(d, list, claimed);
    // Marked out as it is checked, which also finds a DBUF given twice in
    // this write.
    if (dbuf->out) {
      ContractBreach("WdmWrite: DBUF data %p is already out in a write",
                     static_cast<void*>(rec->pTxBuff));
      return Unclaim(d, list, claimed);
    }
    dbuf->out = true;
    ++claimed;
    if (rec->TxBuffSize != dataSize) {
      ContractBreach("WdmWrite: TxBuffSize %u, the transmit data size is %u",
                     rec->TxBuffSize, dataSize);
      return Unclaim(d, list, claimed);
    }
    uint64_t sum = 0;
    for (ULONG f = 0; f < rec->nBuffer; ++f) {
      if (rec->Fragments[f].Address == nullptr && rec->Fragments[f].Length) {
        ContractBreach("WdmWrite: fragment %u has no address", f);
        return Unclaim(d, list, claimed);
      }
      sum += rec->Fragments[f].Length;
    }
    if (sum != rec->TotalBytes || rec->TotalBytes != rec->nPacket) {
      ContractBreach(
          "WdmWrite: fragments add up to %llu, TotalBytes %u, "
          "nPacket %u",
          static_cast<unsigned long long>(sum), rec->TotalBytes, rec->nPacket);
      return Unclaim(d, list, claimed);
    }
    if (rec->TotalBytes == 0) {
      ContractBreach("WdmWrite: record %p carries no data",
                     static_cast<void*>(rec));
      return Unclaim(d, list, claimed);
    }
    if (static_cast<uint64_t>(reserve) + rec->TotalBytes > dataSize) {
      ContractBreach(
          "WdmWrite: %u bytes after a %u-byte reserve exceed the "
          "%u-byte buffer",
          rec->TotalBytes, reserve, dataSize);
      return Unclaim(d, list, claimed);
    }
    rec = rec->pNext;
  }
  return true;
}

}  // namespace velkcr
