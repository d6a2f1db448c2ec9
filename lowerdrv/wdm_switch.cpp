// The WdmSwitch slots. Every slot finds its device by WdmHandle, checks the
// call against the contract and answers it as the device's OpControl says.
#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>

#include "lowerdrv/internal.h"
#include "platform/model.h"
#include "platform/trace.h"

namespace velkcr {

namespace {

// Common entry of the slots that may call back into the miniport: the
// miniport may hold none of its spin locks across them. Unless `record`
// is false (the slot records the call under the device lock it takes
// first), the call is recorded here.
std::shared_ptr<DeviceImpl> Enter(HANDLE h, const char* name,
                                  bool record = true) {
  // The entry point and the lock check run before the handle is looked up, so a call with a bad
  // handle is still checked for held spin locks. UsableDevice comes last, and a null result makes
  // the slot answer STATUS_INVALID_PARAMETER.
  tavmodel::ExplorePoint(tavmodel::Point::LowerCall);
  tavmodel::CheckNoLockHeld(name);
  auto d = UsableDevice(h, name);
  if (d && record) d->RecordCall(name);
  return d;
}

NTSTATUS WdmOpen(HANDLE h, UCHAR option, WDM_COMPLETION_ROUTINE routine,
                 PVOID context) {
  tavmodel::trace::Span span(tavmodel::trace::kLower, "WdmOpen");
  auto d = Enter(h, "WdmOpen");
  if (!d) return STATUS_INVALID_PARAMETER;
  (void)option;
  {
    // Both flags are tested and `opening` is set under one hold of the lock, so of two opens
    // racing on one device only one gets past the test.
    std::lock_guard<DeviceLock> g(d->mu);
    if (d->isOpen || d->opening) {
      ContractBreach("WdmOpen while the device is %s",
                     d->isOpen ? "open" : "opening");
      return STATUS_INVALID_PARAMETER;
    }
    d->opening = true;
  }
  DeviceImpl* dev = d.get();
  // `opening` stays true until this step runs with the answer's status, so a second open is
  // refused for as long as the first has no answer. A failed status leaves both flags false, and a
  // later WdmOpen is accepted again.
  return d->CompleteRoutine(Op::Open, routine, context, [dev](NTSTATUS s) {
    std::lock_guard<DeviceLock> g(dev->mu);
    dev->opening = false;
    dev->isOpen = NT_SUCCESS(s);
  });
}

NTSTATUS WdmClose(HANDLE h, UCHAR option, WDM_COMPLETION_ROUTINE routine,
                  PVOID context) {
  tavmodel::trace::Span span(tavmodel::trace::kLower, "WdmClose");
  auto d = Enter(h, "WdmClose");
  if (!d) return STATUS_INVALID_PARAMETER;
  (void)option;
  {
    std::lock_guard<DeviceLock> g(d->mu);
    // A device whose open has not been answered yet may be closed too, so only one that is neither
    // open nor opening is reported.
    if (!d->isOpen && !d->opening) {
      // The report is made with the device lock released. It must be taken again afterwards,
      // because the guard unlocks it at the end of the scope. The report does not end the call:
      // the close goes on as it would for an open device.
      d->mu.unlock();
      tavmodel::ReportBreach("lower.close_not_open",
                             "WdmClose of a device that is not open (closed "
                             "already, or never opened)");
      d->mu.lock();
    }
    d->isOpen = false;
    d->OvertakeCallbacksLocked("lower.callback_after_close", "WdmClose");
  }
  // A closing device gives back whatever reads it still has.
  d->AbortPendingIo();
  // Unlike WdmOpen this passes no step to run with the answer. `isOpen` was cleared above, so the
  // device counts as closed whatever status the routine is given.
  return d->CompleteRoutine(Op::Close, routine, context);
}

NTSTATUS WdmGetDeviceInfo(HANDLE h, PWDM_DEVICE_INFO info,
                          WDM_COMPLETION_ROUTINE routine, PVOID context) {
  tavmodel::trace::Span span(tavmodel::trace::kLower, "WdmGetDeviceInfo");
  auto d = Enter(h, "WdmGetDeviceInfo");
  if (!d) return STATUS_INVALID_PARAMETER;
  // A NULL record is refused before CompleteRoutine, so the status returned is the whole answer to
  // that call.
  if (info == nullptr) {
    ContractBreach("WdmGetDeviceInfo with a NULL record");
    return STATUS_INVALID_PARAMETER;
  }
  const WDM_DEVICE_INFO copy = d->cfg.info;
  // The step writes through the miniport's pointer when the answer is given, so the record must
  // stay valid until then. A failed status leaves it as it was.
  return d->CompleteRoutine(Op::GetDeviceInfo, routine, context,
                            [info, copy](NTSTATUS s) {
                              if (NT_SUCCESS(s)) *info = copy;
                            });
}

// A write's trace event: its records and their DBUFs, read before the
// call, after which a record may already be back with the miniport.
void DescribeWrite(tavmodel::trace::Args& args, PPACKET_INFO list,
                   ULONG count) {
  // The walk ends at `count` records or at the end of the chain, whichever comes first. At most
  // eight buffer addresses are listed, but the bytes of all records walked are summed: ten records
  // give eight addresses and the total of ten. The "records" argument is the count the caller
  // passed, not the number walked.
  std::string dbufs;
  uint64_t bytes = 0;
  ULONG i = 0;
  for (PPACKET_INFO p = list; p != nullptr && i < count; p = p->pNext, ++i) {
    if (i < 8) {
      char b[24];
      std::snprintf(b, sizeof(b), "%s%p", i == 0 ? "" : " ",
                    static_cast<void*>(p->pTxBuff));
      dbufs += b;
    }
    bytes += p->TotalBytes;
  }
  args.Uint("records", count)
      .Str("dbuf", dbufs)
      .Uint("bytes", bytes)
      .Uint("irql", tavmodel::CurrentIrql());
}

// The data-path slots' handle check: UsableDevice's verdict for the handle
// this thread found usable last stands while the registry's generation,
// read before that check, has not moved (a handle's coming or going and a
// device's stage both move it). Only a weak reference is kept, so a
// removed device still goes away.
struct SlotVerdict {
  // Null until this thread has had its first usable handle. EnterDataSlot turns a null `h` away
  // from the fast path, so the initial state never matches.
  HANDLE handle = nullptr;
  uint64_t generation = 0;
  std::weak_ptr<DeviceImpl> device;
};
// One per thread, so the data path reads and writes it without a lock, and a thread alternating
// between two handles takes the full check at each change.
thread_local SlotVerdict t_slotVerdict;

// The slow path of EnterDataSlot: does the full check and remembers a good verdict for the next
// call on this thread.
__attribute__((noinline)) std::shared_ptr<DeviceImpl> FindUsableForSlot(
    HANDLE h, const char* name) {
  // Must be read before UsableDevice. If the registry changes in between, the stored number is
  // already old and the next call checks again. Read afterwards, it would pair an outdated verdict
  // with the new generation and let it stand.
  const uint64_t generation = RegistryGeneration();
  auto d = UsableDevice(h, name);
  // Only a usable device is remembered. A refused handle leaves the earlier verdict in place,
  // still good for its own handle, and is checked in full again next time.
  if (d) {
    t_slotVerdict.handle = h;
    t_slotVerdict.generation = generation;
    t_slotVerdict.device = d;
  }
  return d;
}

// Enter(h, name, false) for the data path.
inline std::shared_ptr<DeviceImpl> EnterDataSlot(HANDLE h, const char* name) {
  tavmodel::ExplorePoint(tavmodel::Point::LowerCall);
  tavmodel::CheckNoLockHeld(name);
  // Reading the generation and matching the handle replaces the registry lookup. Either one
  // differing sends the call to FindUsableForSlot.
  if (h != nullptr && h == t_slotVerdict.handle &&
      RegistryGeneration() == t_slotVerdict.generation) [[likely]] {
    // lock() yields null once the device is destroyed, and the call then falls through to the full
    // check. Otherwise the shared_ptr keeps the device alive until the slot returns.
    if (auto d = t_slotVerdict.device.lock()) return d;
  }
  return FindUsableForSlot(h, name);
}

// Shared by WdmWrite and TracedWrite, so that tracing changes nothing in how the write is checked
// and carried out. EnterDataSlot records nothing, unlike Enter with its default.
inline NTSTATUS Write(HANDLE h, PPACKET_INFO list, ULONG count) {
  auto d = EnterDataSlot(h, "WdmWrite");
  if (!d) return STATUS_INVALID_PARAMETER;
  return d->Write(list, count);
}

inline NTSTATUS Read(HANDLE h, PVOID buffer, ULONG size) {
  auto d = EnterDataSlot(h, "WdmRead");
  if (!d) return STATUS_INVALID_PARAMETER;
  return d->Read(buffer, size);
}

// The data path's slots keep their trace events out of line: off, a slot
// pays one test and no span.
__attribute__((noinline)) NTSTATUS TracedWrite(HANDLE h, PPACKET_INFO list,
                                               ULONG count) {
  // The span is opened before the write and closes when the function returns, so it covers the
  // whole call, the handle check included.
  tavmodel::trace::Span span(tavmodel::trace::kLower, "WdmWrite");
  if (span.on()) DescribeWrite(span.args(), list, count);
  return Write(h, list, count);
}

__attribute__((noinline)) NTSTATUS TracedRead(HANDLE h, PVOID buffer,
                                              ULONG size) {
  tavmodel::trace::Span span(tavmodel::trace::kLower, "WdmRead");
  if (span.on()) {
    // Just the buffer's address and size are traced; its contents are not read here.
    span.args()
        .Ptr("dbuf", buffer)
        .Uint("size", size)
        .Uint("irql", tavmodel::CurrentIrql());
  }
  return Read(h, buffer, size);
}

NTSTATUS WdmWrite(HANDLE h, PPACKET_INFO list, ULONG count) {
  if (tavmodel::trace::On()) [[unlikely]]
    return TracedWrite(h, list, count);
  return Write(h, list, count);
}

NTSTATUS WdmRead(HANDLE h, PVOID buffer, ULONG size) {
  if (tavmodel::trace::On()) [[unlikely]]
    return TracedRead(h, buffer, size);
  return Read(h, buffer, size);
}

NTSTATUS WdmAbortPendingIo(HANDLE h) {
  tavmodel::trace::Span span(tavmodel::trace::kLower, "WdmAbortPendingIo");
  auto d = Enter(h, "WdmAbortPendingIo");
  if (!d) return STATUS_INVALID_PARAMETER;
  // The state is copied out under the lock so that the report below is made without it.
  bool open;
  {
    std::lock_guard<DeviceLock> g(d->mu);
    open = d->isOpen || d->opening;
  }
  // The breach is reported but does not change the answer: the abort still runs and STATUS_SUCCESS
  // is returned.
  if (!open) {
    tavmodel::ReportBreach("lower.abort_not_open",
                           "WdmAbortPendingIo on a device that is not open "
                           "(closed already, or never opened)");
  }
  d->AbortPendingIo();
  return STATUS_SUCCESS;
}

// Maps a selector to one counter or to a sum of three: 5 unicast, 2 multicast and 1 broadcast
// frames sent give 8 for kStatisticXmitOk. An unlisted selector returns 0 with `*known` false. The
// callers hold the device lock, since `s` is the device's live record.
ULONG StatisticFor(const WDM_STATISTICS& s, ULONG selector, bool* known) {
  const ULONG* c = s.Counter;
  *known = true;
  switch (selector) {
    case kStatisticXmitOk:
      return c[kStatTxUnicastFrames] + c[kStatTxMulticastFrames] +
             c[kStatTxBroadcastFrames];
    case kStatisticRcvOk:
      return c[kStatRxUnicastFrames] + c[kStatRxMulticastFrames] +
             c[kStatRxBroadcastFrames];
    case kStatisticXmitError:
      return c[kStatTxErrors];
    case kStatisticRcvError:
      return c[kStatRxErrors];
    case kStatisticRcvNoBuffer:
      return c[kStatRxDiscards];
  }
  *known = false;
  return 0;
}

NTSTATUS WdmGetStatistic(HANDLE h, ULONG selector, PULONG result,
                         WDM_COMPLETION_ROUTINE routine, PVOID context) {
  tavmodel::trace::Span span(tavmodel::trace::kLower, "WdmGetStatistic");
  auto d = Enter(h, "WdmGetStatistic");
  if (!d) return STATUS_INVALID_PARAMETER;
  if (result == nullptr) {
    ContractBreach("WdmGetStatistic with a NULL result");
    return STATUS_INVALID_PARAMETER;
  }
  bool known;
  {
    // This first call only finds out whether the selector is known; its value is dropped, as the
    // one handed out is read later.
    std::lock_guard<DeviceLock> g(d->mu);
    StatisticFor(d->stats, selector, &known);
  }
  // An unknown selector is reported but not refused. The call goes on, and a successful answer
  // stores 0.
  if (!known) {
    ContractBreach("WdmGetStatistic with unknown identifier 0x%x", selector);
  }
  DeviceImpl* dev = d.get();
  // The counter is read when the answer is given, as a device would.
  return d->CompleteRoutine(Op::GetStatistic, routine, context,
                            [dev, selector, result](NTSTATUS s) {
                              // On failure `*result` is not touched.
                              if (!NT_SUCCESS(s)) return;
                              // Needed only to satisfy StatisticFor; the selector was judged
                              // before the request was passed on.
                              bool k;
                              std::lock_guard<DeviceLock> g(dev->mu);
                              *result = StatisticFor(dev->stats, selector, &k);
                            });
}

NTSTATUS WdmGetAllStatistics(HANDLE h, PWDM_STATISTICS out,
                             WDM_COMPLETION_ROUTINE routine, PVOID context) {
  tavmodel::trace::Span span(tavmodel::trace::kLower, "WdmGetAllStatistics");
  auto d = Enter(h, "WdmGetAllStatistics");
  if (!d) return STATUS_INVALID_PARAMETER;
  if (out == nullptr) {
    ContractBreach("WdmGetAllStatistics with a NULL buffer");
    return STATUS_INVALID_PARAMETER;
  }
  DeviceImpl* dev = d.get();
  return d->CompleteRoutine(Op::GetAllStatistics, routine, context,
                            [dev, out](NTSTATUS s) {
                              if (!NT_SUCCESS(s)) return;
                              // The whole record is copied under one hold of the lock, so its
                              // counters belong to the same moment.
                              std::lock_guard<DeviceLock> g(dev->mu);
                              *out = dev->stats;
                            });
}

NTSTATUS WdmSetMulticastList(HANDLE h, USHORT count, PVOID addresses,
                             WDM_COMPLETION_ROUTINE routine, PVOID context) {
  tavmodel::trace::Span span(tavmodel::trace::kLower, "WdmSetMulticastList");
  auto d = Enter(h, "WdmSetMulticastList");
  if (!d) return STATUS_INVALID_PARAMETER;
  // NULL is accepted with a count of 0, which makes an empty list; on success that clears the
  // device's multicast addresses.
  if (count != 0 && addresses == nullptr) {
    ContractBreach("WdmSetMulticastList of %u addresses at NULL", count);
    return STATUS_INVALID_PARAMETER;
  }
  // Copied now: the miniport's buffer is only borrowed for the call.
  std::vector<std::array<uint8_t, 6>> list(count);
  // The addresses lie packed, six bytes each: with a count of 3 they are read from offsets 0, 6
  // and 12, and the buffer must hold 18 bytes.
  for (USHORT i = 0; i < count; ++i) {
    std::memcpy(list[i].data(), static_cast<const uint8_t*>(addresses) + 6 * i,
                6);
  }
  DeviceImpl* dev = d.get();
  return d->CompleteRoutine(Op::SetMulticastList, routine, context,
                            [dev, list](NTSTATUS s) {
                              if (!NT_SUCCESS(s)) return;
                              std::lock_guard<DeviceLock> g(dev->mu);
                              // Replaces the whole list rather than adding to it, and only on
                              // success, so a failed request leaves the former addresses in force.
                              dev->multicast = list;
                            });
}

NTSTATUS WdmSetPacketFilter(HANDLE h, USHORT filter,
                            WDM_COMPLETION_ROUTINE routine, PVOID context) {
  tavmodel::trace::Span span(tavmodel::trace::kLower, "WdmSetPacketFilter");
  auto d = Enter(h, "WdmSetPacketFilter");
  if (!d) return STATUS_INVALID_PARAMETER;
  // The five low bits are the known ones: 0x1F passes, 0x20 is reported. The report does not stop
  // the call, and a successful answer stores the filter as given, unknown bits included.
  if ((filter & ~0x1F) != 0) {
    ContractBreach("WdmSetPacketFilter with unknown bits 0x%x", filter);
  }
  DeviceImpl* dev = d.get();
  return d->CompleteRoutine(Op::SetPacketFilter, routine, context,
                            [dev, filter](NTSTATUS s) {
                              if (!NT_SUCCESS(s)) return;
                              std::lock_guard<DeviceLock> g(dev->mu);
                              dev->filter = filter;
                            });
}

NTSTATUS WdmGetSupportedOids(HANDLE h, PULONG oidList, ULONG oidListLength,
                             PVOID buffer, PULONG bufferLength,
                             ULONG deviceFlags, WDM_COMPLETION_ROUTINE routine,
                             PVOID context) {
  tavmodel::trace::Span span(tavmodel::trace::kLower, "WdmGetSupportedOids");
  auto d = Enter(h, "WdmGetSupportedOids");
  if (!d) return STATUS_INVALID_PARAMETER;
  // `bufferLength` is tested first because the next test reads through it. A NULL buffer is
  // allowed with a length of 0, and a NULL list likewise. `oidListLength` counts bytes, so it has
  // to be a multiple of 4.
  if (bufferLength == nullptr || (buffer == nullptr && *bufferLength != 0) ||
      (oidList == nullptr && oidListLength != 0) || oidListLength % 4 != 0) {
    ContractBreach("WdmGetSupportedOids with list %p/%u, buffer %p/%p",
                   static_cast<void*>(oidList), oidListLength, buffer,
                   static_cast<void*>(bufferLength));
    return STATUS_INVALID_PARAMETER;
  }
  // Compared with the flags that WdmGetDeviceInfo hands out. A mismatch is reported and the call
  // goes on.
  if (deviceFlags != d->cfg.info.DeviceFlags) {
    ContractBreach(
        "WdmGetSupportedOids with device flags 0x%x, the device "
        "described 0x%x",
        deviceFlags, d->cfg.info.DeviceFlags);
  }
  // The byte length becomes an element count: 12 bytes are 3 OIDs. The miniport's own list comes
  // first, then the device's extras. Being a copy, it lets the step below run without reading the
  // miniport's list again.
  std::vector<ULONG> oids(oidList, oidList + oidListLength / 4);
  oids.insert(oids.end(), d->cfg.extraOids.begin(), d->cfg.extraOids.end());
  bool fullOnce = false;
  {
    // Test and set happen under one hold of the lock, so a single call gets the full-length
    // answer. The turn is used up here, even if that request is then answered with a failure.
    std::lock_guard<DeviceLock> g(d->mu);
    if (d->cfg.answerFullLengthOnce && !d->oidsAnsweredFull) {
      d->oidsAnsweredFull = true;
      fullOnce = true;
    }
  }
  // Read now because `*bufferLength` is also where the answer goes.
  const ULONG capacity = *bufferLength;
  return d->CompleteRoutine(
      Op::GetSupportedOids, routine, context,
      [oids, fullOnce, capacity, buffer, bufferLength](NTSTATUS s) {
        if (!NT_SUCCESS(s)) return;
        const size_t bytes = oids.size() * sizeof(ULONG);
        // Five OIDs are 20 bytes. With a capacity of 64, 20 are copied and 20 is answered, or 64
        // if `fullOnce` is set. With a capacity of 12, the first 12 bytes are copied and 12 is
        // answered.
        const size_t n = bytes < capacity ? bytes : capacity;
        // With nothing to copy the buffer may be NULL, and memcpy must not be given a null pointer
        // even for zero bytes.
        if (n != 0) std::memcpy(buffer, oids.data(), n);
        // A list that does not fit answers with the whole capacity, which
        // tells the miniport to come back with a larger buffer.
        *bufferLength = (fullOnce || bytes > capacity)
                            ? capacity
                            : static_cast<ULONG>(bytes);
      });
}

// The atomic services' common case makes no call of its own, so that it
// saves no registers: the handle is the one this thread found usable last,
// with the registry unchanged since, and the entry point after the step
// has no hook and no seed to run. Inside a lower-driver callback or a
// timer function the callback check still runs there, reached by a tail
// call; anything else goes the whole way, out of line.
inline bool ServiceShortPath(HANDLE h) {
  // When any of these tests fails the caller takes its Checked twin, which validates the handle
  // through UsableForService and performs the step itself. The step is thus done on one path or
  // the other, not on both.
  return h != nullptr && h == t_serviceVerdict.handle &&
         RegistryGeneration() == t_serviceVerdict.generation &&
         tavmodel::EntryPointsQuietButCallbacks();
}

// Takes the finished result and hands it back unchanged, so that the caller can end in a call to
// it with nothing left to keep.
template <typename T>
__attribute__((noinline)) T AfterCallbackCheck(tavmodel::Point p, T result) {
  tavmodel::CallbackEntryPoint(p);
  return result;
}

// The atomic operation is written as an argument, so it has already taken place when this body
// runs. That keeps the check after the step, as on the Checked path.
template <typename T>
inline T Stepped(tavmodel::Point p, T result) {
  if (tavmodel::detail::t_callbackDepth > 0 && !tavmodel::EntryPointsSilent())
      [[unlikely]] {
    return AfterCallbackCheck(p, result);
  }
  return result;
}

__attribute__((noinline)) PVOID ExchangeChainHeadChecked(HANDLE h, PVOID* head,
                                                         PVOID value) {
  // A refused handle returns before the exchange, leaving `*head` as it was.
  if (!UsableForService(h, "WdmExchangeChainHead")) return nullptr;
  // Swaps in the new head and yields the former one as a single step: a head of A exchanged with B
  // leaves B and returns A, so two threads cannot both take the same chain.
  PVOID old = std::atomic_ref<PVOID>(*head).exchange(value);
  tavmodel::ExplorePoint(tavmodel::Point::Interlocked);
  return old;
}

__attribute__((noinline)) ULONG InterlockedIncrementChecked(HANDLE h,
                                                            PULONG value) {
  if (!UsableForService(h, "WdmInterlockedIncrement")) return 0;
  // fetch_add returns the value before the step, so 1 is added to answer the new count: 4 in
  // memory becomes 5 and 5 is returned. The result comes from the step itself, not from a second
  // read that another thread could have changed.
  ULONG v = std::atomic_ref<ULONG>(*value).fetch_add(1) + 1;
  tavmodel::ExplorePoint(tavmodel::Point::Interlocked);
  return v;
}

__attribute__((noinline)) ULONG InterlockedDecrementChecked(HANDLE h,
                                                            PULONG value) {
  if (!UsableForService(h, "WdmInterlockedDecrement")) return 0;
  ULONG v = std::atomic_ref<ULONG>(*value).fetch_sub(1) - 1;
  // A drop from 1 to 0 is announced as CountZero, other drops as Interlocked. The choice uses `v`,
  // not memory, because another thread may have moved the count since.
  tavmodel::ExplorePoint(v == 0 ? tavmodel::Point::CountZero
                                : tavmodel::Point::Interlocked);
  return v;
}

// The atomic services are entry points after their step: a caller's next
// move after a count drops is where a waiter may overtake it.
PVOID WdmExchangeChainHead(HANDLE h, PVOID* head, PVOID value) {
  if (ServiceShortPath(h)) [[likely]] {
    return Stepped(tavmodel::Point::Interlocked,
                   std::atomic_ref<PVOID>(*head).exchange(value));
  }
  return ExchangeChainHeadChecked(h, head, value);
}

ULONG WdmInterlockedIncrement(HANDLE h, PULONG value) {
  if (ServiceShortPath(h)) [[likely]] {
    return Stepped(tavmodel::Point::Interlocked,
                   std::atomic_ref<ULONG>(*value).fetch_add(1) + 1);
  }
  return InterlockedIncrementChecked(h, value);
}

ULONG WdmInterlockedDecrement(HANDLE h, PULONG value) {
  if (ServiceShortPath(h)) [[likely]] {
    // The new count is kept in a local because it serves twice, to choose the point and as the
    // result. This mirrors InterlockedDecrementChecked, and the two must choose alike.
    const ULONG v = std::atomic_ref<ULONG>(*value).fetch_sub(1) - 1;
    return Stepped(
        v == 0 ? tavmodel::Point::CountZero : tavmodel::Point::Interlocked, v);
  }
  return InterlockedDecrementChecked(h, value);
}

NTSTATUS WdmSetNetworkAddress(HANDLE h, PUCHAR address,
                              WDM_COMPLETION_ROUTINE routine, PVOID context) {
  tavmodel::trace::Span span(tavmodel::trace::kLower, "WdmSetNetworkAddress");
  auto d = Enter(h, "WdmSetNetworkAddress");
  if (!d) return STATUS_INVALID_PARAMETER;
  if (address == nullptr) {
    ContractBreach("WdmSetNetworkAddress with a NULL address");
    return STATUS_INVALID_PARAMETER;
  }
  // Six bytes are copied during the call, so the step does not depend on the miniport's buffer.
  // The device's address changes only if the answer is a success.
  std::array<uint8_t, 6> mac;
  std::memcpy(mac.data(), address, 6);
  DeviceImpl* dev = d.get();
  return d->CompleteRoutine(Op::SetNetworkAddress, routine, context,
                            [dev, mac](NTSTATUS s) {
                              if (!NT_SUCCESS(s)) return;
                              std::lock_guard<DeviceLock> g(dev->mu);
                              dev->mac = mac;
                            });
}

// Takes no completion routine: the status decided for the device is returned directly. The call is
// kept in `controls` with a copy of its input. Of the output buffer only the length is kept, and
// nothing is written to it here.
NTSTATUS WdmControl(HANDLE h, ULONG code, PVOID in, ULONG inLength, PVOID out,
                    ULONG outLength, PVOID arg1, PVOID arg2) {
  tavmodel::trace::Span span(tavmodel::trace::kLower, "WdmControl");
  // Traced before the handle is checked, so refused calls show their arguments too.
  if (span.on()) [[unlikely]] {
    span.args()
        .Hex("code", code)
        .Ptr("in", in)
        .Uint("in_length", inLength)
        .Ptr("out", out)
        .Uint("out_length", outLength);
  }
  auto d = Enter(h, "WdmControl");
  if (!d) return STATUS_INVALID_PARAMETER;
  if ((in == nullptr && inLength != 0) || (out == nullptr && outLength != 0)) {
    ContractBreach("WdmControl 0x%x with buffers %p/%u, %p/%u", code, in,
                   inLength, out, outLength);
    return STATUS_INVALID_PARAMETER;
  }
  ControlCall c;
  c.code = code;
  // Skipped for an empty input, where `in` may be NULL; `c.in` then stays empty.
  if (inLength != 0) {
    c.in.assign(static_cast<uint8_t*>(in),
                static_cast<uint8_t*>(in) + inLength);
  }
  c.outLength = outLength;
  c.arg1 = arg1;
  c.arg2 = arg2;
  // Held over both the recording and the decision, so with concurrent calls the order in
  // `controls` is the order in which the answers were decided.
  std::lock_guard<DeviceLock> g(d->mu);
  d->controls.push_back(std::move(c));
  return d->Decide(Op::Control).status;
}

WDM_SWITCH MakeSwitch() {
  // Value-initialised, so a member not assigned below is zero or null rather than indeterminate. A
  // new slot has to be assigned here to be reachable through the table.
  WDM_SWITCH s{};
  s.Signature = WDM_SWITCH_SIGNATURE;
  s.Size = WDM_SWITCH_SIZE;
  s.WdmOpen = WdmOpen;
  s.WdmClose = WdmClose;
  s.WdmGetDeviceInfo = WdmGetDeviceInfo;
  s.WdmWrite = WdmWrite;
  s.WdmRead = WdmRead;
  s.WdmAbortPendingIo = WdmAbortPendingIo;
  s.WdmGetStatistic = WdmGetStatistic;
  s.WdmSetMulticastList = WdmSetMulticastList;
  s.WdmSetPacketFilter = WdmSetPacketFilter;
  s.WdmGetSupportedOids = WdmGetSupportedOids;
  s.WdmExchangeChainHead = WdmExchangeChainHead;
  s.WdmInterlockedIncrement = WdmInterlockedIncrement;
  s.WdmInterlockedDecrement = WdmInterlockedDecrement;
  s.WdmSetNetworkAddress = WdmSetNetworkAddress;
  s.WdmControl = WdmControl;
  s.WdmGetAllStatistics = WdmGetAllStatistics;
  s.TailSignature = WDM_SWITCH_TAIL_SIGNATURE;
  return s;
}

}  // namespace

// The table is built on the first call, and the language makes that initialisation happen once
// even with several threads arriving together. Callers share this one const table; the reference
// stays valid until static objects are destroyed at exit.
const WDM_SWITCH& GoodSwitch() {
  static const WDM_SWITCH s = MakeSwitch();
  return s;
}

}  // namespace velkcr
