// A stand-in for the miniport: its own callbacks table and a fake adapter
// pointer, an NDIS adapter object for memory ownership, and helpers that
// drive the lower-driver model the way the miniport does.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "driver/lowerlink/lowerlink.h"
#include "lowerdrv/velkcr.h"
#include "platform/model.h"

namespace lowertest {

constexpr ULONG kTag = 0x69646E54;  // 'Tndi'

// OnRoutine fills one of these per call. irql is sampled inside the callback, so it shows the
// level the completion ran at.
struct RoutineCall {
  PADAPTER adapter;
  PVOID context;
  ULONG status;
  UCHAR deferred;
  KIRQL irql;
};

// pArg keeps only the pointer value; payload is the copy taken while the callback runs, and stays
// empty for other codes or a null pArg.
struct NotifyCall {
  PADAPTER adapter;
  USHORT code;
  USHORT wArg;
  ULONG ulArg;
  PVOID pArg;
  std::vector<uint8_t> payload;  // first 8 bytes of pArg for SPEED
};

struct WriteCall {
  PADAPTER adapter;
  PPACKET_INFO first;
  ULONG count;
  ULONG status;
  KIRQL irql;
};

// The frames are copied out while the callback runs, so a test can still compare them after the
// receive buffer has been posted again.
struct ReadCall {
  PADAPTER adapter;
  PUCHAR buffer;
  ULONG byteCount;
  ULONG nPackets;
  ULONG status;
  std::vector<std::vector<uint8_t>> frames;  // copies, in list order
  std::vector<size_t> offsets;               // frame start - buffer
  KIRQL irql;
};

// The static callbacks reach the object through self_, so only one FakeClient may be alive at a
// time: a second would take over the first one's completions, and its destructor would leave self_
// null.
class FakeClient {
 public:
  // The table is filled here but reaches the lower driver only with Register. cfg_ keeps a copy of
  // the configuration because the buffer helpers take their sizes from it.
  explicit FakeClient(const velkcr::DeviceConfig& cfg = {}) : cfg_(cfg) {
    self_ = this;
    callbacks_.Signature = MPORT_CALLBACKS_SIGNATURE;
    callbacks_.Size = MPORT_CALLBACKS_SIZE;
    callbacks_.WriteComplete = &FakeClient::OnWriteComplete;
    callbacks_.ReadComplete = &FakeClient::OnReadComplete;
    callbacks_.Notify = &FakeClient::OnNotify;
    callbacks_.TailSignature = MPORT_CALLBACKS_TAIL_SIGNATURE;
    dev = velkcr::PlugIn(adapter.Handle(), cfg);
  }
  ~FakeClient() {
    // The model is reset while the blocks and self_ still exist, so a callback that ran during the
    // reset would find both. Freeing first would pull the memory from under operations still out.
    velkcr::ResetAll();
    for (auto& b : blocks_) NdisFreeMemory(b.first, b.second, 0);
    self_ = nullptr;
  }

  // Only the address matters: QueryPending hands it over as the client context, and tests expect
  // the same pointer back in each callback. Nothing here reads it as an ADAPTER.
  PADAPTER Ctx() { return reinterpret_cast<PADAPTER>(ctxStorage_); }

  // --- the connection, step by step -------------------------------------
  void FindAndOpen() {
    ASSERT_EQ(STATUS_SUCCESS,
              crwdm_FindSysHandleByNdisMiniportHandle(adapter.Handle(), &sys));
    ASSERT_EQ(STATUS_SUCCESS, crwdm_OpenCrInterfaceHandle(&cr, sys));
  }
  // Needs sys, so FindAndOpen comes first. The braces zero the fields not set here.
  CRWDM_REGISTER_REQUEST RegisterRequest() {
    CRWDM_REGISTER_REQUEST r{};
    r.pClientGuid = &velkcr::kMiniportClientGuid;
    r.SysHandle = sys;
    r.pCallbacks = &callbacks_;
    r.RegisterType = 2;
    r.pfnNewDevice = &FakeClient::OnNewDevice;
    r.pfnDeviceRemoved = &FakeClient::OnDeviceRemoved;
    return r;
  }
  ULONG Register(CRWDM_REGISTER_REQUEST* out = nullptr) {
    CRWDM_REGISTER_REQUEST r = RegisterRequest();
    ULONG rc = crwdm_callex(cr, CRWDM_IOCTL_REGISTER, &r, sizeof(r));
    if (out) *out = r;
    // Failure can come back in two places, the call's own result or the Status field of the
    // request. The call's result wins; with rc 0 and Status 5 the answer is 5.
    return rc != 0 ? rc : r.Status;
  }
  ULONG QueryPending() {
    CRWDM_QUERYPENDING_REQUEST q{};
    q.SysHandle = sys;
    q.ClientContext = Ctx();
    return crwdm_callex(cr, CRWDM_QUERYPENDING, &q, sizeof(q));
  }
  ULONG Disconnect() {
    CRWDM_DISCONNECT_REQUEST r{};
    r.ConnectionHandle = conn;
    return crwdm_callex(cr, CRWDM_IOCTL_DISCONNECT, &r, sizeof(r));
  }
  ULONG Deregister() {
    CRWDM_DEREGISTER_REQUEST r{};
    r.pClientGuid = &velkcr::kMiniportClientGuid;
    r.SysHandle = sys;
    return crwdm_callex(cr, CRWDM_IOCTL_DEREGISTER, &r, sizeof(r));
  }
  // Find, open, register and take the device over.
  void Connect() {
    // The order is fixed: sys and cr feed the registration, and OnNewDevice must have accepted a
    // device before sw can be checked. The helper returns void because ASSERT_* needs that.
    FindAndOpen();
    ASSERT_EQ(0u, Register());
    ASSERT_EQ(0u, QueryPending());
    ASSERT_NE(nullptr, sw);
  }
  // Connect and open the device (inline).
  void ConnectAndOpen() {
    Connect();
    // IsOpen can be checked on the next line because the open completes inline unless its control
    // says otherwise.
    sw->WdmOpen(wdm, 0, &FakeClient::OnRoutine, nullptr);
    ASSERT_TRUE(dev->IsOpen());
    // Drops the record of the open itself, so a test counts its own completions from zero. The
    // other records are left as they are.
    routines.clear();
    order.clear();
  }
  // Closes an open device first, as the lower driver requires.
  void Teardown() {
    if (dev->IsOpen()) sw->WdmClose(wdm, 0, &FakeClient::OnRoutine, nullptr);
    // The connection is undone in reverse. The interface handle goes last because both requests
    // before it are sent through cr.
    Disconnect();
    Deregister();
    crwdm_CloseCrInterfaceHandle(cr);
  }

  // --- memory as the miniport holds it ------------------------------------
  void* Alloc(size_t n) {
    // Callers don't free the result: the block is remembered with its size and the destructor
    // returns it. The contents start as zeros.
    void* p = NdisAllocateMemoryWithTagPriority(
        adapter.Handle(), static_cast<UINT>(n), kTag, NormalPoolPriority);
    EXPECT_NE(nullptr, p);
    std::memset(p, 0, n);
    blocks_.emplace_back(p, static_cast<UINT>(n));
    return p;
  }
  // The result points 64 bytes into its block, so it can't be freed by itself. With
  // RxBufferDataSize 16384 the block takes 16448 bytes.
  PUCHAR RxDbuf() {
    return static_cast<PUCHAR>(Alloc(cfg_.info.RxBufferDataSize + 64)) + 64;
  }
  PUCHAR TxDbuf() {
    return static_cast<PUCHAR>(Alloc(cfg_.info.TxBufferDataSize + 64)) + 64;
  }
  // A write record for one frame, split into fragments of the given sizes
  // (the frame bytes stay in the client's memory).
  PPACKET_INFO Record(const std::vector<uint8_t>& frame,
                      std::vector<size_t> split = {}) {
    if (split.empty()) split.push_back(frame.size());
    // The extra byte keeps the allocation non-zero for an empty frame.
    auto* data = static_cast<uint8_t*>(Alloc(frame.size() + 1));
    std::memcpy(data, frame.data(), frame.size());
    auto* rec = static_cast<PPACKET_INFO>(
        Alloc(PACKET_INFO_SIZE(static_cast<ULONG>(split.size()))));
    // The transmit buffer is only attached; the frame isn't copied into it here, and the fragments
    // point at data instead.
    rec->pTxBuff = TxDbuf();
    rec->TxBuffSize = cfg_.info.TxBufferDataSize;
    rec->nPacket = rec->TotalBytes = static_cast<ULONG>(frame.size());
    rec->nBuffer = static_cast<ULONG>(split.size());
    // The fragments lie back to back in data. A 100-byte frame split {14, 86} gives data+0 with
    // length 14 and data+14 with length 86. The sizes must add up to the frame, which isn't
    // checked here.
    size_t off = 0;
    for (size_t i = 0; i < split.size(); ++i) {
      rec->Fragments[i].Address = data + off;
      rec->Fragments[i].Length = static_cast<ULONG>(split[i]);
      off += split[i];
    }
    return rec;
  }
  NTSTATUS Write(PPACKET_INFO rec, ULONG count = 1) {
    return sw->WdmWrite(wdm, rec, count);
  }
  // The full configured size is posted whatever buf really holds, so buf must be at least that
  // large, as RxDbuf makes it.
  NTSTATUS Read(PUCHAR buf) {
    return sw->WdmRead(wdm, buf, cfg_.info.RxBufferDataSize);
  }

  // --- what the client saw -----------------------------------------------
  std::vector<RoutineCall> routines;
  std::vector<NotifyCall> notifies;
  std::vector<WriteCall> writes;
  std::vector<ReadCall> reads;
  // One list for all kinds of callback, so a test can check how they interleave; "routine" and
  // "removed" land here too.
  std::vector<std::string> order;  // "notify:<code>", "write", "read"
  std::vector<PADAPTER> removed;   // what pfnDeviceRemoved found
  NEW_DEVICE lastNewDevice{};
  ULONG newDeviceResult = 0;                    // what OnNewDevice answers
  std::function<void(const ReadCall&)> onRead;  // runs inside the callback
  std::function<void()> onRoutine;              // runs inside every routine

  tavmodel::Adapter adapter;
  velkcr::Device* dev = nullptr;
  HANDLE sys = nullptr;
  HANDLE cr = nullptr;
  PWDM_SWITCH sw = nullptr;
  HANDLE wdm = nullptr;
  HANDLE conn = nullptr;
  std::mutex mu;  // guards the records for worker-thread completions

  static FakeClient* self_;

  static VOID OnRoutine(PADAPTER a, PVOID c, ULONG s, UCHAR d) {
    {
      std::lock_guard<std::mutex> g(self_->mu);
      self_->routines.push_back({a, c, s, d, tavmodel::CurrentIrql()});
      self_->order.push_back("routine");
    }
    // Called after the lock is released. The hook may start another operation that completes
    // inline and re-enters OnRoutine, and std::mutex can't be locked twice by one thread.
    if (self_->onRoutine) self_->onRoutine();
  }

 private:
  static ULONG OnNewDevice(PNEW_DEVICE nd) {
    // Copied before Result is written, so the record shows the block as the lower driver passed
    // it.
    self_->lastNewDevice = *nd;
    nd->Result = self_->newDeviceResult;
    // A refused device leaves sw, wdm and conn untouched, so after a first refusal they are still
    // null.
    if (nd->Result == 0) {
      self_->sw = nd->WdmSwitch;
      self_->wdm = nd->WdmHandle;
      self_->conn = nd->ConnectHandle;
    }
    return nd->Result;
  }
  static ULONG OnDeviceRemoved(PADAPTER* where) {
    self_->removed.push_back(*where);
    self_->order.push_back("removed");
    return 0;
  }
  static VOID OnWriteComplete(PADAPTER a, PPACKET_INFO p, ULONG n, ULONG s) {
    std::lock_guard<std::mutex> g(self_->mu);
    self_->writes.push_back({a, p, n, s, tavmodel::CurrentIrql()});
    self_->order.push_back("write");
  }
  static VOID OnReadComplete(PADAPTER a, PUCHAR buf, ULONG bytes,
                             PRX_PACKET list, ULONG n, ULONG s) {
    ReadCall rc{a, buf, bytes, n, s, {}, {}, tavmodel::CurrentIrql()};
    // Walks the links to the null end and ignores n, so a test can compare nPackets with
    // frames.size() as two separate facts.
    for (PRX_PACKET p = list; p != nullptr; p = p->pNext) {
      rc.frames.emplace_back(p->Buffer, p->Buffer + p->nRead);
      rc.offsets.push_back(static_cast<size_t>(p->Buffer - buf));
    }
    {
      std::lock_guard<std::mutex> g(self_->mu);
      self_->reads.push_back(rc);
      self_->order.push_back("read");
    }
    // Outside the lock, like onRoutine, so the hook can post the next read from inside the
    // completion.
    if (self_->onRead) self_->onRead(rc);
  }
  static VOID OnNotify(PADAPTER a, USHORT code, USHORT w, ULONG ul, PVOID p) {
    NotifyCall nc{a, code, w, ul, p, {}};
    // Eight bytes are read without a length to check against, so a SPEED notification must point
    // at that many.
    if (code == MPORT_NOTIFY_SPEED && p != nullptr) {
      nc.payload.assign(static_cast<uint8_t*>(p), static_cast<uint8_t*>(p) + 8);
    }
    std::lock_guard<std::mutex> g(self_->mu);
    self_->notifies.push_back(nc);
    self_->order.push_back("notify:" + std::to_string(code));
  }

  velkcr::DeviceConfig cfg_;
  MPORT_CALLBACKS callbacks_{};
  alignas(16) unsigned char ctxStorage_[64] = {};
  std::vector<std::pair<void*, UINT>> blocks_;
};

// Being inline lets several test files include this header without defining the member twice.
inline FakeClient* FakeClient::self_ = nullptr;

// Ethernet frame to `dst` of `len` bytes with a recognisable payload.
inline std::vector<uint8_t> Frame(std::array<uint8_t, 6> dst, size_t len,
                                  uint8_t fill = 0x5A) {
  // len must be at least 14: both addresses and the type field are written whatever the length.
  std::vector<uint8_t> f(len, fill);
  std::memcpy(f.data(), dst.data(), 6);
  const uint8_t src[6] = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::memcpy(f.data() + 6, src, 6);
  f[12] = 0x08;
  f[13] = 0x00;
  // Each byte depends on its position, so a shifted or swapped fragment shows. With fill 0x5A byte
  // 14 is 0x68, and the value wraps to 0 at byte 166.
  for (size_t i = 14; i < len; ++i) f[i] = static_cast<uint8_t>(fill + i);
  return f;
}

// Must equal the default PermanentAddress of DeviceConfig; DeviceInfoIsWrittenOnlyOnSuccess
// compares the two. kOtherMac differs from it in the last byte alone.
constexpr std::array<uint8_t, 6> kDeviceMac = {0x02, 0x50, 0xC2,
                                               0x00, 0x00, 0x01};
constexpr std::array<uint8_t, 6> kOtherMac = {0x02, 0x50, 0xC2,
                                              0x00, 0x00, 0x99};
constexpr std::array<uint8_t, 6> kBroadcast = {0xFF, 0xFF, 0xFF,
                                               0xFF, 0xFF, 0xFF};
constexpr std::array<uint8_t, 6> kGroupA = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01};
constexpr std::array<uint8_t, 6> kGroupB = {0x01, 0x00, 0x5E, 0x00, 0x00, 0x02};

}  // namespace lowertest
