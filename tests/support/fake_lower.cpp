/*
 * Fakes the lower driver by filling a WDM_SWITCH with static slots and calling back into the
 * miniport through the miniport's own callback table. A slot turns its handle back into the
 * FakeLower, records its arguments, and then lets the test's settings decide the result and any
 * completion. Attach() has to come before any completion, because adapter_ starts null and is
 * passed to every routine and callback. The lock mu_ guards the record and the lists of pending
 * work, and it is released before control goes back to the driver, which may call a slot again.
 */
#include "tests/support/fake_lower.h"

#include <cstring>

#include "driver/frame/frame.h"
#include "platform/model.h"

namespace tavtest {

namespace {

// Function pointers do not convert to const void* on their own, so the slots cast completion
// routines to void* before they call this overload.
uint64_t U(const void* p) { return reinterpret_cast<uintptr_t>(p); }
uint64_t U(uint64_t v) { return v; }

}  // namespace

// The table holds plain function pointers, so its slots are static members that find their object
// through From(h). The driver must therefore be given Handle() as its handle along with Switch().
FakeLower::FakeLower() {
  switch_.Signature = WDM_SWITCH_SIGNATURE;
  switch_.Size = WDM_SWITCH_SIZE;
  switch_.TailSignature = WDM_SWITCH_TAIL_SIGNATURE;
  switch_.WdmOpen = &SOpen;
  switch_.WdmClose = &SClose;
  switch_.WdmGetDeviceInfo = &SGetDeviceInfo;
  switch_.WdmWrite = &SWrite;
  switch_.WdmRead = &SRead;
  switch_.WdmAbortPendingIo = &SAbortPendingIo;
  switch_.WdmGetStatistic = &SGetStatistic;
  switch_.WdmSetMulticastList = &SSetMulticastList;
  switch_.WdmSetPacketFilter = &SSetPacketFilter;
  switch_.WdmGetSupportedOids = &SGetSupportedOids;
  switch_.WdmExchangeChainHead = &SExchangeChainHead;
  switch_.WdmInterlockedIncrement = &SInterlockedIncrement;
  switch_.WdmInterlockedDecrement = &SInterlockedDecrement;
  switch_.WdmSetNetworkAddress = &SSetNetworkAddress;
  switch_.WdmControl = &SControl;
  switch_.WdmGetAllStatistics = &SGetAllStatistics;

  // These are only starting answers: SGetDeviceInfo copies info at call time, so a test may change
  // any field before the driver asks.
  info.DeviceFlags = 0;
  info.MaxFrameSize = 1514;
  info.NumberMCFilters = 32;
  info.TxHeaderReserve = 28;
  const UCHAR mac[6] = {0x02, 0x50, 0xC2, 0x00, 0x00, 0x01};
  std::memcpy(info.PermanentAddress, mac, sizeof(mac));
  info.RxBufferDataSize = 16384;
  info.TxBufferDataSize = 2048;
}

FakeLower::~FakeLower() = default;

const MPORT_CALLBACKS* FakeLower::Callbacks() const {
  return TAVOMP_DriverConfig.pCallbacks;
}

// Slots call this ahead of any completion, so calls made from inside an inline completion appear
// after the call that caused them.
void FakeLower::Record(const char* op, std::vector<uint64_t> args) {
  std::lock_guard<std::recursive_mutex> g(mu_);
  calls.push_back(Call{op, std::move(args)});
}

size_t FakeLower::Count(const std::string& op) const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  size_t n = 0;
  for (const Call& c : calls) n += (c.op == op);
  return n;
}

// Returns a copy, since another thread's Record() can reallocate calls once the lock is gone.
FakeLower::Call FakeLower::Last(const std::string& op) const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  for (auto it = calls.rbegin(); it != calls.rend(); ++it) {
    if (it->op == op) return *it;
  }
  return Call{};
}

std::vector<FakeLower::Call> FakeLower::CallsOf(const std::string& op) const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  std::vector<Call> out;
  for (const Call& c : calls) {
    if (c.op == op) out.push_back(c);
  }
  return out;
}

void FakeLower::ClearCalls() {
  std::lock_guard<std::recursive_mutex> g(mu_);
  calls.clear();
}

// Settles one operation according to its Behaviour. The slot must have written its output by now,
// because an inline routine may read it before this returns.
NTSTATUS FakeLower::Run(const char* op, const Behaviour& b,
                        WDM_COMPLETION_ROUTINE routine, PVOID context) {
  switch (b.mode) {
    case Behaviour::Inline:
      // Runs without mu_, so other threads can use the fake while the routine is busy.
      routine(adapter_, context, static_cast<ULONG>(b.status), FALSE);
      return STATUS_PENDING;
    case Behaviour::Held: {
      std::lock_guard<std::recursive_mutex> g(mu_);
      held.push_back(HeldCompletion{op, routine, context});
      return STATUS_PENDING;
    }
    case Behaviour::Immediate:
      break;
  }
  return b.status;
}

bool FakeLower::CompleteHeld(const std::string& op, NTSTATUS status) {
  // The entry is copied out and erased before its routine runs. A routine that starts the same
  // operation again can then add to held without disturbing an iterator in use, and this entry
  // cannot be released twice.
  HeldCompletion h;
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto it = held.begin();
    while (it != held.end() && it->op != op) ++it;
    if (it == held.end()) return false;
    h = *it;
    held.erase(it);
  }
  h.routine(adapter_, h.context, static_cast<ULONG>(status), TRUE);
  return true;
}

size_t FakeLower::HeldCount(const std::string& op) const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  size_t n = 0;
  for (const HeldCompletion& h : held) n += (h.op == op);
  return n;
}

// The record leaves openWrites before the driver hears of it, because the driver may submit it
// again during either callback, and erasing afterwards could remove the new entry. A record that
// is not listed is still reported to the driver.
void FakeLower::CompleteWrite(PPACKET_INFO pi, NTSTATUS status) {
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    for (auto it = openWrites.begin(); it != openWrites.end(); ++it) {
      if (*it == pi) {
        openWrites.erase(it);
        break;
      }
    }
  }
  Callbacks()->Notify(adapter_, MPORT_NOTIFY_PACKET_SEND_COMPLETE, 1,
                      static_cast<ULONG>(status), pi);
  Callbacks()->WriteComplete(adapter_, pi, 1, static_cast<ULONG>(status));
}

size_t FakeLower::OpenWriteCount() const {
  std::lock_guard<std::recursive_mutex> g(mu_);
  return openWrites.size();
}

void FakeLower::CompleteAllWrites(NTSTATUS status) {
  // The front is looked up anew on each pass, since callbacks may add or complete writes while the
  // lock is free. Writes submitted during the loop are completed as well.
  for (;;) {
    PPACKET_INFO pi;
    {
      std::lock_guard<std::recursive_mutex> g(mu_);
      if (openWrites.empty()) return;
      pi = openWrites.front();
    }
    CompleteWrite(pi, status);
  }
}

bool FakeLower::CompleteRead(PUCHAR buffer,
                             const std::vector<std::vector<uint8_t>>& frames,
                             NTSTATUS status) {
  // Used after the lock is released. That works because emplace_back on a deque leaves references
  // to existing elements valid, so later reads do not move this list.
  std::vector<RX_PACKET>* list;
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    auto it = postedReads.begin();
    while (it != postedReads.end() && *it != buffer) ++it;
    if (it == postedReads.end()) return false;
    // Only the first match goes, so a buffer posted twice needs two completions.
    postedReads.erase(it);
    rxLists_.emplace_back(frames.size());
    list = &rxLists_.back();
  }
  // A fake NCM transfer header, then each frame at a 4-aligned offset.
  size_t offset = 12;
  std::memset(buffer, 0, 12);
  // The buffer must have room for the header and all padded frames. Frames of 61 and 60 bytes land
  // at offsets 12 and 76, since 61 rounds up to 64, and the reported length is 136. With no frames
  // the length is 12 and the list is null.
  for (size_t i = 0; i < frames.size(); ++i) {
    RX_PACKET& p = (*list)[i];
    std::memcpy(buffer + offset, frames[i].data(), frames[i].size());
    p.pNext = (i + 1 < frames.size()) ? &(*list)[i + 1] : nullptr;
    p.Buffer = buffer + offset;
    p.nRead = static_cast<ULONG>(frames[i].size());
    p.Reserved = 0;
    offset += (frames[i].size() + 3) & ~size_t{3};
  }
  Callbacks()->ReadComplete(adapter_, buffer, static_cast<ULONG>(offset),
                            frames.empty() ? nullptr : list->data(),
                            static_cast<ULONG>(frames.size()),
                            static_cast<ULONG>(status));
  return true;
}

bool FakeLower::CompleteNextRead(
    const std::vector<std::vector<uint8_t>>& frames, NTSTATUS status) {
  // The lock is dropped before CompleteRead(), which calls the driver. If another thread completes
  // this buffer in between, CompleteRead() no longer finds it and the result is false.
  PUCHAR buffer;
  {
    std::lock_guard<std::recursive_mutex> g(mu_);
    if (postedReads.empty()) return false;
    buffer = postedReads.front();
  }
  return CompleteRead(buffer, frames, status);
}

void FakeLower::Notify(USHORT code, USHORT wArg, ULONG ulArg, PVOID pArg) {
  Callbacks()->Notify(adapter_, code, wArg, ulArg, pArg);
}

// --- slots -----------------------------------------------------------------

NTSTATUS FakeLower::SOpen(HANDLE h, UCHAR option, WDM_COMPLETION_ROUTINE r,
                          PVOID c) {
  FakeLower* f = From(h);
  f->Record("WdmOpen", {U(option), U((void*)r), U(c)});
  return f->Run("WdmOpen", f->open, r, c);
}

NTSTATUS FakeLower::SClose(HANDLE h, UCHAR option, WDM_COMPLETION_ROUTINE r,
                           PVOID c) {
  FakeLower* f = From(h);
  f->Record("WdmClose", {U(option), U((void*)r), U(c)});
  return f->Run("WdmClose", f->close, r, c);
}

NTSTATUS FakeLower::SGetDeviceInfo(HANDLE h, PWDM_DEVICE_INFO out,
                                   WDM_COMPLETION_ROUTINE r, PVOID c) {
  FakeLower* f = From(h);
  f->Record("WdmGetDeviceInfo", {U(out), U((void*)r), U(c)});
  // The answer is withheld only when the call fails at once. NTSTATUS is signed and errors are
  // negative. In Inline and Held mode the copy is made even if the routine will be given an error.
  if (f->getDeviceInfo.mode != Behaviour::Immediate ||
      f->getDeviceInfo.status >= 0) {
    *out = f->info;
  }
  return f->Run("WdmGetDeviceInfo", f->getDeviceInfo, r, c);
}

NTSTATUS FakeLower::SWrite(HANDLE h, PPACKET_INFO list, ULONG count) {
  FakeLower* f = From(h);
  f->Record("WdmWrite", {U(list), U(count)});
  // A private list lets the completions run without the lock, and without following pNext of a
  // record the driver already has back.
  std::vector<PPACKET_INFO> mine;
  {
    std::lock_guard<std::recursive_mutex> g(f->mu_);
    PPACKET_INFO pi = list;
    for (ULONG i = 0; i < count && pi != nullptr; ++i, pi = pi->pNext) {
      f->writes.push_back(pi);
      f->openWrites.push_back(pi);
      mine.push_back(pi);
    }
  }
  switch (f->writeMode) {
    case WriteMode::Manual:
      break;
    case WriteMode::Inline:
      for (PPACKET_INFO pi : mine) f->CompleteWrite(pi, f->autoWriteStatus);
      break;
    case WriteMode::Scheduled:
      for (PPACKET_INFO pi : mine) {
        // The status is fixed when the write is made, so a later change to autoWriteStatus does
        // not affect it. The fake must outlive these callbacks, which hold a bare pointer to it.
        NTSTATUS st = f->autoWriteStatus;
        tavmodel::ScheduleAfterUs(f->writeDelayUs,
                                  [f, pi, st] { f->CompleteWrite(pi, st); });
      }
      break;
  }
  // Inline completions have already run by now, whatever writeStatus says.
  return f->writeStatus;
}

NTSTATUS FakeLower::SRead(HANDLE h, PVOID buffer, ULONG size) {
  FakeLower* f = From(h);
  f->Record("WdmRead", {U(buffer), U(size)});
  {
    std::lock_guard<std::recursive_mutex> g(f->mu_);
    f->postedReads.push_back(static_cast<PUCHAR>(buffer));
    f->allReads.push_back(static_cast<PUCHAR>(buffer));
  }
  return f->readStatus;
}

NTSTATUS FakeLower::SAbortPendingIo(HANDLE h) {
  FakeLower* f = From(h);
  f->Record("WdmAbortPendingIo", {});
  if (f->abortCompletesReads) {
    // Takes the oldest read each time until none is left, so a buffer that the driver posts again
    // during a completion is completed too.
    for (;;) {
      PUCHAR buffer;
      {
        std::lock_guard<std::recursive_mutex> g(f->mu_);
        if (f->postedReads.empty()) break;
        buffer = f->postedReads.front();
      }
      f->CompleteRead(buffer, {}, f->abortReadStatus);
    }
  }
  return STATUS_SUCCESS;
}

NTSTATUS FakeLower::SGetStatistic(HANDLE h, ULONG selector, PULONG out,
                                  WDM_COMPLETION_ROUTINE r, PVOID c) {
  FakeLower* f = From(h);
  f->Record("WdmGetStatistic", {U(selector), U(out), U((void*)r), U(c)});
  auto it = f->statisticValues.find(selector);
  if (out != nullptr) *out = (it == f->statisticValues.end()) ? 0 : it->second;
  return f->Run("WdmGetStatistic", f->getStatistic, r, c);
}

NTSTATUS FakeLower::SSetMulticastList(HANDLE h, USHORT count, PVOID addresses,
                                      WDM_COMPLETION_ROUTINE r, PVOID c) {
  FakeLower* f = From(h);
  f->Record("WdmSetMulticastList", {U(count), U(addresses), U((void*)r), U(c)});
  return f->Run("WdmSetMulticastList", f->setMulticastList, r, c);
}

NTSTATUS FakeLower::SSetPacketFilter(HANDLE h, USHORT filter,
                                     WDM_COMPLETION_ROUTINE r, PVOID c) {
  FakeLower* f = From(h);
  f->Record("WdmSetPacketFilter", {U(filter), U((void*)r), U(c)});
  return f->Run("WdmSetPacketFilter", f->setPacketFilter, r, c);
}

NTSTATUS FakeLower::SGetSupportedOids(HANDLE h, PULONG list, ULONG length,
                                      PVOID buffer, PULONG bufferLength,
                                      ULONG flags, WDM_COMPLETION_ROUTINE r,
                                      PVOID c) {
  FakeLower* f = From(h);
  f->Record("WdmGetSupportedOids",
            {U(list), U(length), U(buffer), U(bufferLength), U(flags),
             U((void*)r), U(c)});
  // The length is in bytes, so 12 means three OIDs to echo.
  std::vector<ULONG> answer =
      f->haveSupportedOids
          ? f->supportedOids
          : std::vector<ULONG>(list, list + length / sizeof(ULONG));
  if (bufferLength != nullptr) {
    ULONG bytes = static_cast<ULONG>(answer.size() * sizeof(ULONG));
    // Cuts the answer to whole OIDs. Five OIDs need 20 bytes; with room for 10, the mask gives 8
    // and two are copied.
    if (bytes > *bufferLength) bytes = *bufferLength & ~3u;
    if (buffer != nullptr) std::memcpy(buffer, answer.data(), bytes);
    *bufferLength = bytes;
  }
  return f->Run("WdmGetSupportedOids", f->getSupportedOids, r, c);
}

PVOID FakeLower::SExchangeChainHead(HANDLE h, PVOID* head, PVOID value) {
  FakeLower* f = From(h);
  // A bare tally that orders no other memory, so relaxed is enough.
  f->exchanges_.fetch_add(1, std::memory_order_relaxed);
  if (f->recordExchanges)
    f->Record("WdmExchangeChainHead", {U(head), U(value)});
  // Acquire makes the contents of the taken chain visible to the caller, and release publishes
  // what value points to for the thread that takes it next.
  return __atomic_exchange_n(head, value, __ATOMIC_ACQ_REL);
}

ULONG FakeLower::SInterlockedIncrement(HANDLE h, PULONG value) {
  FakeLower* f = From(h);
  f->Record("WdmInterlockedIncrement", {U(value)});
  // The call is recorded before the change and the hook runs after it. The return value stays that
  // of this change even if the hook lets another thread move the counter on.
  ULONG now = __atomic_add_fetch(value, 1u, __ATOMIC_SEQ_CST);
  if (f->onInterlocked) f->onInterlocked("WdmInterlockedIncrement", value, now);
  return now;
}

ULONG FakeLower::SInterlockedDecrement(HANDLE h, PULONG value) {
  FakeLower* f = From(h);
  f->Record("WdmInterlockedDecrement", {U(value)});
  // Going from 1 yields 0, and a counter already at 0 wraps to 0xFFFFFFFF.
  ULONG now = __atomic_sub_fetch(value, 1u, __ATOMIC_SEQ_CST);
  if (f->onInterlocked) f->onInterlocked("WdmInterlockedDecrement", value, now);
  return now;
}

NTSTATUS FakeLower::SSetNetworkAddress(HANDLE h, PUCHAR address,
                                       WDM_COMPLETION_ROUTINE r, PVOID c) {
  FakeLower* f = From(h);
  f->Record("WdmSetNetworkAddress", {U(address), U((void*)r), U(c)});
  return f->Run("WdmSetNetworkAddress", f->setNetworkAddress, r, c);
}

NTSTATUS FakeLower::SControl(HANDLE h, ULONG code, PVOID in, ULONG inLength,
                             PVOID out, ULONG outLength, PVOID a1, PVOID a2) {
  FakeLower* f = From(h);
  f->Record("WdmControl",
            {U(code), U(in), U(inLength), U(out), U(outLength), U(a1), U(a2)});
  // The output buffer stays untouched; only the status answers the caller.
  return f->control.status;
}

NTSTATUS FakeLower::SGetAllStatistics(HANDLE h, PWDM_STATISTICS out,
                                      WDM_COMPLETION_ROUTINE r, PVOID c) {
  FakeLower* f = From(h);
  f->Record("WdmGetAllStatistics", {U(out), U((void*)r), U(c)});
  // Copied at the time of the call, so in Held mode a change to allStatistics before the release
  // is not seen by the driver.
  if (out != nullptr) *out = f->allStatistics;
  return f->Run("WdmGetAllStatistics", f->getAllStatistics, r, c);
}

}  // namespace tavtest
