// A recording fake of the lower driver (velkcr) for unit tests of the
// miniport. It hands the driver a valid WDM_SWITCH whose slots find the fake
// again through WdmHandle, records every call, and lets each test decide per
// operation whether the completion routine runs inside the call, is held for
// the test to release, or never runs because the call fails at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "driver/frame/adapter.h"

namespace tavtest {

class FakeLower {
 public:
  // One recorded call: the slot's name and its arguments after WdmHandle,
  // each widened to 64 bits.
  struct Call {
    std::string op;
    std::vector<uint64_t> args;
  };

  // How an operation that takes a completion routine behaves.
  //   Inline:    the routine runs inside the call (fIsDeferred FALSE) with
  //              `status`; the call returns STATUS_PENDING.
  //   Held:      the call returns STATUS_PENDING; the test releases it with
  //              CompleteHeld() (fIsDeferred TRUE).
  //   Immediate: the call returns `status` and never calls the routine.
  // WdmControl has no routine: it returns `status` in every mode.
  struct Behaviour {
    enum Mode { Inline, Held, Immediate } mode = Inline;
    NTSTATUS status = STATUS_SUCCESS;
  };

  // A completion kept back by a Held operation.
  struct HeldCompletion {
    std::string op;
    WDM_COMPLETION_ROUTINE routine = nullptr;
    PVOID context = nullptr;
  };

  // What writes do once recorded.
  enum class WriteMode {
    Manual,     // the test calls CompleteWrite()
    Inline,     // CompleteWrite() inside WdmWrite
    Scheduled,  // CompleteWrite() on the model's timeline after writeDelayUs
  };

  FakeLower();
  ~FakeLower();
  FakeLower(const FakeLower&) = delete;
  FakeLower& operator=(const FakeLower&) = delete;

  // The adapter the completion routines and callbacks are called with.
  void Attach(PADAPTER adapter) { adapter_ = adapter; }
  PADAPTER adapter() const { return adapter_; }

  PWDM_SWITCH Switch() { return &switch_; }
  HANDLE Handle() { return static_cast<HANDLE>(this); }

  // --- behaviour -----------------------------------------------------------
  Behaviour open, close, getDeviceInfo, getSupportedOids, setNetworkAddress,
      control, setPacketFilter, setMulticastList, getStatistic,
      getAllStatistics;

  // Answers. getDeviceInfo copies `info`; getSupportedOids copies
  // `supportedOids` when set, else echoes the list it was given, truncated
  // to the caller's buffer; getStatistic answers statisticValues[selector]
  // (0 when absent); getAllStatistics copies `allStatistics`.
  WDM_DEVICE_INFO info{};
  std::vector<ULONG> supportedOids;
  bool haveSupportedOids = false;
  std::map<ULONG, ULONG> statisticValues;
  WDM_STATISTICS allStatistics{};

  // Results of the slots without routines.
  NTSTATUS writeStatus = STATUS_PENDING;
  NTSTATUS readStatus = STATUS_PENDING;
  WriteMode writeMode = WriteMode::Manual;
  NTSTATUS autoWriteStatus = STATUS_SUCCESS;
  uint64_t writeDelayUs = 0;
  // WdmAbortPendingIo completes every posted read with abortReadStatus and
  // no frames (set false to keep them posted).
  bool abortCompletesReads = true;
  NTSTATUS abortReadStatus = STATUS_CANCELLED;

  // Called on the driver's thread right after each WdmInterlockedIncrement
  // or WdmInterlockedDecrement, with the counter and its new value: the
  // place where a test sees what a counter's change stands for, or makes
  // another thread's work happen between the change and the driver's next
  // step. Unset: nothing.
  std::function<void(const char* op, PULONG counter, ULONG value)>
      onInterlocked;

  // --- record --------------------------------------------------------------
  // Every call in order. WdmExchangeChainHead runs on every chain access of
  // every deferred-work pass, so it is only counted (Exchanges()) unless
  // recordExchanges is set.
  bool recordExchanges = false;
  std::vector<Call> calls;
  std::vector<PPACKET_INFO> writes;      // every record written, in order
  std::vector<PPACKET_INFO> openWrites;  // written, not yet completed
  std::vector<PUCHAR> postedReads;       // posted, not yet completed
  std::vector<PUCHAR> allReads;          // every buffer posted, in order
  std::deque<HeldCompletion> held;

  size_t Count(const std::string& op) const;
  // The last call of `op`; a call with op "" when there is none.
  Call Last(const std::string& op) const;
  std::vector<Call> CallsOf(const std::string& op) const;
  void ClearCalls();
  uint64_t Exchanges() const { return exchanges_.load(); }

  // Releases the oldest held completion of `op` with `status`
  // (fIsDeferred TRUE). Returns false when nothing of that op is held.
  bool CompleteHeld(const std::string& op, NTSTATUS status = STATUS_SUCCESS);
  size_t HeldCount(const std::string& op) const;

  // Send completion of one record the way velkcr reports it:
  // Notify(MPORT_NOTIFY_PACKET_SEND_COMPLETE, 1, status, pi), then
  // WriteComplete(pi, 1, status), both through the driver's callback table.
  void CompleteWrite(PPACKET_INFO pi, NTSTATUS status = STATUS_SUCCESS);
  // Completes every open write in order.
  void CompleteAllWrites(NTSTATUS status = STATUS_SUCCESS);
  // Open writes, read under the fake's lock (other threads may be writing
  // or completing).
  size_t OpenWriteCount() const;

  // Completes a posted read: the frames are laid into the buffer after a
  // 12-byte header, each at a 4-aligned offset; RX_PACKET elements point at
  // them (they live as long as the fake). Calls TAVOMP_MportReadComplete
  // through the callback table with the bytes used as the byte count.
  // Returns false when the buffer is not posted.
  bool CompleteRead(PUCHAR buffer,
                    const std::vector<std::vector<uint8_t>>& frames,
                    NTSTATUS status = STATUS_SUCCESS);
  // Completes the oldest posted read.
  bool CompleteNextRead(const std::vector<std::vector<uint8_t>>& frames,
                        NTSTATUS status = STATUS_SUCCESS);

  // Calls the driver's notify callback through the callback table.
  void Notify(USHORT code, USHORT wArg, ULONG ulArg, PVOID pArg);

  static FakeLower* From(HANDLE handle) {
    return static_cast<FakeLower*>(handle);
  }

 private:
  void Record(const char* op, std::vector<uint64_t> args);
  NTSTATUS Run(const char* op, const Behaviour& b,
               WDM_COMPLETION_ROUTINE routine, PVOID context);
  const MPORT_CALLBACKS* Callbacks() const;

  static NTSTATUS SOpen(HANDLE, UCHAR, WDM_COMPLETION_ROUTINE, PVOID);
  static NTSTATUS SClose(HANDLE, UCHAR, WDM_COMPLETION_ROUTINE, PVOID);
  static NTSTATUS SGetDeviceInfo(HANDLE, PWDM_DEVICE_INFO,
                                 WDM_COMPLETION_ROUTINE, PVOID);
  static NTSTATUS SWrite(HANDLE, PPACKET_INFO, ULONG);
  static NTSTATUS SRead(HANDLE, PVOID, ULONG);
  static NTSTATUS SAbortPendingIo(HANDLE);
  static NTSTATUS SGetStatistic(HANDLE, ULONG, PULONG, WDM_COMPLETION_ROUTINE,
                                PVOID);
  static NTSTATUS SSetMulticastList(HANDLE, USHORT, PVOID,
                                    WDM_COMPLETION_ROUTINE, PVOID);
  static NTSTATUS SSetPacketFilter(HANDLE, USHORT, WDM_COMPLETION_ROUTINE,
                                   PVOID);
  static NTSTATUS SGetSupportedOids(HANDLE, PULONG, ULONG, PVOID, PULONG, ULONG,
                                    WDM_COMPLETION_ROUTINE, PVOID);
  static PVOID SExchangeChainHead(HANDLE, PVOID*, PVOID);
  static ULONG SInterlockedIncrement(HANDLE, PULONG);
  static ULONG SInterlockedDecrement(HANDLE, PULONG);
  static NTSTATUS SSetNetworkAddress(HANDLE, PUCHAR, WDM_COMPLETION_ROUTINE,
                                     PVOID);
  static NTSTATUS SControl(HANDLE, ULONG, PVOID, ULONG, PVOID, ULONG, PVOID,
                           PVOID);
  static NTSTATUS SGetAllStatistics(HANDLE, PWDM_STATISTICS,
                                    WDM_COMPLETION_ROUTINE, PVOID);

  WDM_SWITCH switch_{};
  PADAPTER adapter_ = nullptr;
  mutable std::recursive_mutex mu_;
  std::atomic<uint64_t> exchanges_{0};
  std::deque<std::vector<RX_PACKET>> rxLists_;
};

}  // namespace tavtest
