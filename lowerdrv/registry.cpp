// Devices plugged into the model and the handles the miniport holds for
// them. Handles are tokens that are never reused, so a stale one is always
// recognised as unknown.
#include <atomic>
#include <cstring>
#include <map>

#include "lowerdrv/internal.h"

namespace velkcr {

// Not static, as the header declares it extern for other users. It must stay equal to the value
// spelled out there.
const GUID kMiniportClientGuid = {
    0x6B1C3F0A,
    0x52D4,
    0x4E8E,
    {0x9A, 0x1F, 0x3C, 0x77, 0x20, 0xB5, 0x4D, 0x19}};

WDM_DEVICE_INFO MakeDefaultInfo() {
  // The braces zero the whole structure, so a field not set below reads as 0.
  WDM_DEVICE_INFO i{};
  i.DeviceFlags = 0;
  i.MaxFrameSize = 1514;
  i.NumberMCFilters = 32;
  // 12 + 16 = 28 is a multiple of 4, so an NDP-first block at the default alignment puts its one
  // datagram at offset 28 with no padding.
  i.TxHeaderReserve = ntb16::kNthLength + ntb16::kNdpMinLength;
  // In the first byte, 0x02 marks a locally administered address, and the clear lowest bit makes
  // it unicast.
  const uint8_t mac[6] = {0x02, 0x50, 0xC2, 0x00, 0x00, 0x01};
  std::memcpy(i.PermanentAddress, mac, 6);
  i.RxBufferDataSize = 16384;
  i.TxBufferDataSize = 2048;
  i.bRequeueTxOnWriteComplete = 0;
  return i;
}

// Moves on with every change of the registry's maps (under its mutex), so
// that a lookup remembered at one value is still the answer while it holds.
constinit std::atomic<uint64_t> g_registryGeneration{1};

namespace {

// mu guards the list and the three maps. The maps hold strong references, so a DeviceImpl lives at
// least as long as its entries here.
struct Registry {
  std::mutex mu;
  // Owning raw pointers: Remove takes one out under mu and then deletes it.
  std::vector<Device*> devices;  // in plug order
  std::map<HANDLE, std::shared_ptr<DeviceImpl>> bySys;
  std::map<HANDLE, std::shared_ptr<DeviceImpl>> byWdm;
  std::map<HANDLE, std::shared_ptr<DeviceImpl>> interfaces;
};

Registry& Reg() {
  static Registry* r = new Registry;  // outlives every static destructor
  return *r;
}

// The caller holds Reg().mu. The result is a copy of the shared_ptr, so the device stays alive
// after the lock is dropped even if Remove runs meanwhile. An unknown handle gives null.
std::shared_ptr<DeviceImpl> Lookup(
    const std::map<HANDLE, std::shared_ptr<DeviceImpl>>& m, HANDLE h) {
  auto it = m.find(h);
  return it == m.end() ? nullptr : it->second;
}

}  // namespace

HANDLE NewToken() {
  // Odd-looking, never dereferenced, never reused.
  static std::atomic<uintptr_t> next{0x7E1C0000};
  // fetch_add returns the value before the step, so the first token is 0x7E1C0000 and the second
  // 0x7E1C0010. Being atomic, it needs no registry lock, and the DeviceImpl constructor runs
  // without one.
  return reinterpret_cast<HANDLE>(next.fetch_add(0x10));
}

std::shared_ptr<DeviceImpl> FindBySysHandle(HANDLE h) {
  std::lock_guard<std::mutex> g(Reg().mu);
  return Lookup(Reg().bySys, h);
}

std::shared_ptr<DeviceImpl> FindByWdmHandle(HANDLE h) {
  // Every WdmSwitch call starts here, nearly always with the handle this
  // thread looked up last: that answer stands until the registry changes.
  // Only a weak reference is kept, so a removed device still goes away.
  struct Remembered {
    HANDLE handle = nullptr;
    uint64_t generation = 0;
    std::weak_ptr<DeviceImpl> device;
  };
  thread_local Remembered last;
  // A new thread's entry has generation 0 while the counter starts at 1, so it cannot match. If a
  // thread remembered a handle at generation 5 and Remove moves the counter to 6, the next lookup
  // goes to the map and finds nothing.
  if (h != nullptr && h == last.handle &&
      g_registryGeneration.load(std::memory_order_acquire) == last.generation) {
    if (auto d = last.device.lock()) return d;
  }
  std::lock_guard<std::mutex> g(Reg().mu);
  auto d = Lookup(Reg().byWdm, h);
  // Only hits are remembered; an unknown handle takes the mutex and searches again on the next
  // call.
  if (d) {
    last.handle = h;
    // Relaxed is enough here: PlugIn and Remove move the counter while holding mu, which is held
    // now, so this value belongs to the map just searched.
    last.generation = g_registryGeneration.load(std::memory_order_relaxed);
    last.device = d;
  }
  return d;
}

// Makes the lookup remembered by each thread stale without touching the threads. The release pairs
// with the acquire load in FindByWdmHandle. It takes no lock itself.
void RegistryChanged() {
  g_registryGeneration.fetch_add(1, std::memory_order_release);
}

// Searches from the newest, so of two devices plugged for one adapter the later wins. Taking the
// shared_ptr under mu is what keeps the Device valid here, since Remove unlists it under the same
// lock before deleting it.
std::shared_ptr<DeviceImpl> FindByAdapterHandle(NDIS_HANDLE h) {
  std::lock_guard<std::mutex> g(Reg().mu);
  for (auto it = Reg().devices.rbegin(); it != Reg().devices.rend(); ++it) {
    if ((*it)->AdapterHandle() == h) return (*it)->impl().shared_from_this();
  }
  return nullptr;
}

// Each call gives a new handle, so one device may have several interfaces open, each closed on its
// own.
HANDLE OpenInterface(const std::shared_ptr<DeviceImpl>& d) {
  HANDLE h = NewToken();
  std::lock_guard<std::mutex> g(Reg().mu);
  Reg().interfaces[h] = d;
  g_registryGeneration.fetch_add(1, std::memory_order_release);
  return h;
}

std::shared_ptr<DeviceImpl> FindInterface(HANDLE h) {
  std::lock_guard<std::mutex> g(Reg().mu);
  return Lookup(Reg().interfaces, h);
}

// True only for a handle that was open; closing it a second time erases nothing and gives false.
// The generation moves either way, which costs no more than a repeated map lookup.
bool CloseInterface(HANDLE h) {
  std::lock_guard<std::mutex> g(Reg().mu);
  g_registryGeneration.fetch_add(1, std::memory_order_release);
  return Reg().interfaces.erase(h) == 1;
}

DeviceImpl::DeviceImpl(Device* o, NDIS_HANDLE a, const DeviceConfig& c)
    : adapter(a),
      cfg(c),
      sysHandle(NewToken()),
      wdmHandle(NewToken()),
      connectHandle(NewToken()),
      table(GoodSwitch()),
      owner(o),
      rng(c.seed) {
  // Flipping one bit gives a signature that differs from the good one, whatever its value is.
  if (cfg.refuseTable) table.Signature ^= 0x1;
  std::memcpy(mac.data(), cfg.info.PermanentAddress, 6);
}

void DeviceImpl::RecordCall(const char* name) {
  std::lock_guard<DeviceLock> g(mu);
  RecordCallLocked(name);
}

// Call with mu held, as CallCount reads callCounts under it. It adds nothing to the count, but
// points lastCall at the name's counter. The first use of a name creates the counter at 0;
// try_emplace leaves an existing one as it is. The iterators are kept, so entries of callCounts
// must not be erased while they are in use.
__attribute__((noinline)) void DeviceImpl::FindCallCounterLocked(
    const char* name) {
  auto found = callCountsByName.find(name);
  if (found == callCountsByName.end()) {
    found =
        callCountsByName.emplace(name, callCounts.try_emplace(name, 0).first)
            .first;
  }
  lastCall = {name, found->second};
}

// ---------------------------------------------------------------------------
// Device: the test's handle on a DeviceImpl.

Device::Device(NDIS_HANDLE adapterHandle, const DeviceConfig& cfg)
    : impl_(std::make_shared<DeviceImpl>(this, adapterHandle, cfg)) {}

// The DeviceImpl can outlive this object through a shared_ptr a lookup handed out, so owner is
// cleared under mu. Code using owner has to hold mu and expect null.
Device::~Device() {
  std::lock_guard<DeviceLock> g(impl_->mu);
  impl_->owner = nullptr;
}

void Device::ReceiveFromWire(const std::vector<uint8_t>& frame) {
  impl_->ReceiveFromWire(frame);
}
void Device::ReceiveBurstFromWire(
    const std::vector<std::vector<uint8_t>>& frames) {
  impl_->ReceiveBurstFromWire(frames);
}
void Device::FlushReceive() { impl_->Pump(); }
void Device::SetUsbObserver(std::shared_ptr<UsbObserver> observer) {
  std::lock_guard<DeviceLock> g(impl_->mu);
  impl_->usb = std::move(observer);
}
bool Device::CompleteReadRaw(const uint8_t* bytes, size_t length,
                             ULONG byteCount, NTSTATUS status,
                             const std::vector<RawFrame>* frames) {
  return impl_->CompleteReadRaw(bytes, length, byteCount, status, frames);
}
// Like the other locked getters, this returns a snapshot that may be out of date once the lock is
// dropped.
size_t Device::QueuedRxFrames() const {
  std::lock_guard<DeviceLock> g(impl_->mu);
  return impl_->rxQueue.size();
}
Device::PipeCounts Device::Pipes() const {
  std::lock_guard<DeviceLock> g(impl_->mu);
  return impl_->pipes;
}
void Device::Notify(USHORT code, USHORT wArg, ULONG ulArg, void* pArg) {
  impl_->Notify(code, wArg, ulArg, pArg);
}
size_t Device::HeldCount() const {
  std::lock_guard<DeviceLock> g(impl_->mu);
  return impl_->held.size();
}
void Device::ReleaseHeld(size_t n) { impl_->ReleaseHeld(n); }
size_t Device::PostedReads() const {
  std::lock_guard<DeviceLock> g(impl_->mu);
  return impl_->posted.size();
}
size_t Device::ReadsOutstanding() const {
  std::lock_guard<DeviceLock> g(impl_->mu);
  // Both counts are read under one hold of the lock. With 3 reads posted and 1 being given back
  // this is 4, where PostedReads says 3.
  return impl_->posted.size() + impl_->readsInFlight;
}
size_t Device::WritesOutstanding() const {
  std::lock_guard<DeviceLock> g(impl_->mu);
  return impl_->writesOutstanding;
}
bool Device::IsOpen() const {
  std::lock_guard<DeviceLock> g(impl_->mu);
  return impl_->isOpen;
}
bool Device::IsUnplugged() const {
  std::lock_guard<DeviceLock> g(impl_->mu);
  return impl_->unplugged;
}
uint16_t Device::DevicePacketFilter() const {
  std::lock_guard<DeviceLock> g(impl_->mu);
  return impl_->filter;
}
std::array<uint8_t, 6> Device::CurrentAddress() const {
  std::lock_guard<DeviceLock> g(impl_->mu);
  return impl_->mac;
}
std::vector<std::array<uint8_t, 6>> Device::MulticastList() const {
  std::lock_guard<DeviceLock> g(impl_->mu);
  return impl_->multicast;
}
std::vector<ControlCall> Device::Controls() const {
  std::lock_guard<DeviceLock> g(impl_->mu);
  return impl_->controls;
}
WDM_STATISTICS Device::Counters() const {
  std::lock_guard<DeviceLock> g(impl_->mu);
  return impl_->stats;
}
std::vector<std::string> Device::Calls() const {
  std::lock_guard<DeviceLock> g(impl_->mu);
  std::vector<std::string> out;
  out.reserve(impl_->calls.size());
  // The log holds pointers to the names, so the strings are copied out while the lock is held.
  for (const std::string* name : impl_->calls) out.push_back(*name);
  return out;
}
size_t Device::CallCount(const std::string& name) const {
  std::lock_guard<DeviceLock> g(impl_->mu);
  // find rather than operator[], so asking about a name that was not called gives 0 and adds no
  // entry.
  auto it = impl_->callCounts.find(name);
  return it == impl_->callCounts.end() ? 0 : it->second;
}
// This and the getters down to Switch take no lock, so what they return must stay as construction
// left it. The registry searches call AdapterHandle with Reg().mu held, and so do not take a
// device lock inside it.
NDIS_HANDLE Device::AdapterHandle() const { return impl_->adapter; }
const DeviceConfig& Device::Config() const { return impl_->cfg; }
HANDLE Device::SysHandle() const { return impl_->sysHandle; }
HANDLE Device::WdmHandle() const { return impl_->wdmHandle; }
PWDM_SWITCH Device::Switch() const { return &impl_->table; }
PADAPTER Device::ClientContext() const {
  std::lock_guard<DeviceLock> g(impl_->mu);
  return impl_->client.context;
}

// ---------------------------------------------------------------------------

Device* PlugIn(NDIS_HANDLE miniportAdapterHandle, const DeviceConfig& cfg) {
  // Built before the lock is taken; the list and both maps are then filled under one hold, so a
  // lookup finds the device under both handles or under neither.
  auto* d = new Device(miniportAdapterHandle, cfg);
  std::lock_guard<std::mutex> g(Reg().mu);
  Reg().devices.push_back(d);
  Reg().bySys[d->SysHandle()] = d->impl().shared_from_this();
  Reg().byWdm[d->WdmHandle()] = d->impl().shared_from_this();
  g_registryGeneration.fetch_add(1, std::memory_order_release);
  return d;
}

void Remove(Device* d) {
  if (d == nullptr) return;
  {
    std::lock_guard<std::mutex> g(Reg().mu);
    auto& v = Reg().devices;
    // Compares addresses only, so a pointer that was already removed is turned away before
    // anything is read through it.
    auto it = std::find(v.begin(), v.end(), d);
    if (it == v.end()) return;
    v.erase(it);
    Reg().bySys.erase(d->SysHandle());
    Reg().byWdm.erase(d->WdmHandle());
    g_registryGeneration.fetch_add(1, std::memory_order_release);
    // A device may have several interfaces, so the whole map is scanned. erase returns the next
    // iterator, hence the step only in the other branch.
    for (auto i = Reg().interfaces.begin(); i != Reg().interfaces.end();) {
      if (i->second.get() == &d->impl()) {
        i = Reg().interfaces.erase(i);
      } else {
        ++i;
      }
    }
  }
  // Done after mu is released, because ~Device takes the device lock. The DeviceImpl itself goes
  // when its last shared_ptr does.
  delete d;
}

void ResetAll() {
  std::vector<Device*> all;
  {
    std::lock_guard<std::mutex> g(Reg().mu);
    // Works from a copy, since Remove locks the same non-recursive mutex and erases from the list.
    // A device another thread removes meanwhile is skipped by Remove; one plugged in after the
    // copy stays.
    all = Reg().devices;
  }
  for (Device* d : all) Remove(d);
}

// Newest first, like FindByAdapterHandle, but the raw pointer returned keeps nothing alive: it is
// good only until the device is removed.
Device* FindByAdapter(NDIS_HANDLE h) {
  std::lock_guard<std::mutex> g(Reg().mu);
  for (auto it = Reg().devices.rbegin(); it != Reg().devices.rend(); ++it) {
    if ((*it)->AdapterHandle() == h) return *it;
  }
  return nullptr;
}

}  // namespace velkcr
