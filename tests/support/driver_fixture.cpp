/*
 * Builds an ADAPTER by hand on top of the model and the fake lower driver, and records what the
 * driver reports to NDIS. SetUp installs the capturing hooks before the adapter exists, fills in
 * its fields, lets the derived fixture adjust them and then builds the pools. From then on the
 * driver's calls arrive in the hooks, which copy their data into lists guarded by captureMu.
 * TearDown goes the other way: posted reads return to their pool, the pools are freed, then the
 * adapter, and the model is checked for leftovers.
 */
#include "tests/support/driver_fixture.h"

#include <algorithm>
#include <cstring>

#include "driver/notify/notify.h"

namespace tavtest {

// Starts at the current MDL and its offset when one is set, otherwise at the head of the chain
// with DataOffset. A null NET_BUFFER gives an empty result, and a chain shorter than DataLength
// gives just the bytes it has.
std::vector<uint8_t> NetBufferBytes(PNET_BUFFER nb) {
  std::vector<uint8_t> out;
  if (nb == nullptr) return out;
  PMDL mdl = nb->CurrentMdl != nullptr ? nb->CurrentMdl : nb->MdlChain;
  ULONG offset =
      nb->CurrentMdl != nullptr ? nb->CurrentMdlOffset : nb->DataOffset;
  ULONG left = nb->DataLength;
  while (mdl != nullptr && left > 0) {
    const uint8_t* va =
        static_cast<const uint8_t*>(MmGetMdlVirtualAddress(mdl));
    ULONG count = MmGetMdlByteCount(mdl);
    // The offset may reach past whole MDLs. With offset 20, DataLength 50 and MDLs of 16 and 100
    // bytes, the first is skipped and leaves offset 4; the second then gives min(96, 50) = 50
    // bytes.
    if (offset < count) {
      ULONG take = std::min(count - offset, left);
      out.insert(out.end(), va + offset, va + offset + take);
      left -= take;
      offset = 0;
    } else {
      offset -= count;
    }
    mdl = mdl->Next;
  }
  return out;
}

DriverFixture::DriverFixture() = default;
DriverFixture::~DriverFixture() = default;

void DriverFixture::InstallHooks() {
  ndis.onStatus = [this](PNDIS_STATUS_INDICATION si) {
    std::lock_guard<std::mutex> g(captureMu);
    StatusIndication s{};
    s.indication = *si;
    // The buffer is copied during the call, because the pointer in the saved indication cannot be
    // relied on afterwards.
    if (si->StatusBuffer != nullptr) {
      const uint8_t* b = static_cast<const uint8_t*>(si->StatusBuffer);
      s.buffer.assign(b, b + si->StatusBufferSize);
    }
    s.atMs = tavmodel::NowMs();
    statusIndications.push_back(s);
    // A link state goes into both lists with the same time stamp. If its buffer is absent or too
    // small, the state stays all zero.
    if (si->StatusCode == NDIS_STATUS_LINK_STATE) {
      LinkIndication l{};
      l.indication = *si;
      if (si->StatusBuffer != nullptr &&
          si->StatusBufferSize >= sizeof(NDIS_LINK_STATE)) {
        std::memcpy(&l.state, si->StatusBuffer, sizeof(NDIS_LINK_STATE));
      }
      l.atMs = s.atMs;
      linkIndications.push_back(l);
    }
  };
  ndis.onSendComplete = [this](PNET_BUFFER_LIST nbl, ULONG flags) {
    std::lock_guard<std::mutex> g(captureMu);
    // One call can bring a whole chain. Each NBL gets its own entry, with its status read now,
    // before its owner can reuse it.
    for (; nbl != nullptr; nbl = nbl->Next) {
      sendCompletions.push_back(SendCompletion{nbl, nbl->Status, flags});
    }
  };
  ndis.onReceive = [this](PNET_BUFFER_LIST nbl, NDIS_PORT_NUMBER, ULONG,
                          ULONG flags) {
    std::lock_guard<std::mutex> g(captureMu);
    for (; nbl != nullptr; nbl = nbl->Next) {
      receives.push_back(
          Receive{NetBufferBytes(nbl->FirstNetBuffer), flags, nbl->Status});
    }
  };
  ndis.onOidComplete = [this](PNDIS_OID_REQUEST req, NDIS_STATUS status) {
    std::lock_guard<std::mutex> g(captureMu);
    oidCompletions.push_back(OidCompletion{req, status});
  };
  ndis.onResetComplete = [this](NDIS_STATUS status, BOOLEAN addressing) {
    std::lock_guard<std::mutex> g(captureMu);
    resetCompletions.push_back(ResetCompletion{status, addressing});
  };
}

void DriverFixture::SetUp() {
  // The default log prefix, as an entry with an unnamed driver object
  // leaves it.
  UNICODE_STRING none{0, 0, nullptr};
  TAVOMP_DeriveLogPrefix(&none);

  ndis.state = tavmodel::Adapter::State::Running;
  InstallHooks();

  NDIS_HANDLE handle = ndis.Handle();
  // The memory comes zeroed, so fields not set below start as 0 or null, among them the pool heads
  // and the counters.
  adapter = static_cast<ADAPTER*>(TAVONDIS_AllocateZeroedMemory(
      nullptr, handle, sizeof(ADAPTER), TAVOMP_MEMORY_TAG));
  // A failure here leaves SetUp at once with adapter still null, which is why TearDown tests for
  // it.
  ASSERT_NE(adapter, nullptr);
  ndis.miniportContext = adapter;
  lower.Attach(adapter);

  ADAPTER* a = adapter;
  a->MiniportAdapterHandle = handle;
  a->pDriverBlock = &TAVOMP_DriverBlock;
  a->pDriverConfig = &TAVOMP_DriverConfig;

  KeInitializeSpinLock(&a->Lock);
  KeInitializeSpinLock(&a->SendLock);
  KeInitializeSpinLock(&a->DeferredWorkLock);
  KeInitializeSpinLock(&a->RxPoolLock);
  KeInitializeSpinLock(&a->TxPoolLock);
  KeInitializeSpinLock(&a->SendQueueLock);
  NdisInitializeEvent(&a->CloseEvent);
  NdisInitializeEvent(&a->StartEvent);
  NdisInitializeEvent(&a->DriverLockEvent);

  a->DebugLevel = 0;
  a->ConnectionSpeed = 10000000;
  a->EnableConnectNotifications = 1;
  a->ConnectFilter = 0;
  a->MediaConnectState = MediaConnectStateConnected;
  // The notified and indicated states and speeds agree from the start, so a test begins with no
  // link change waiting to be reported.
  a->NotifiedLinkState = MediaConnectStateConnected;
  a->NotifiedLinkSpeeds =
      TAVO_LINK_SPEEDS(a->ConnectionSpeed, a->ConnectionSpeed);
  a->IndicatedLinkSpeeds =
      TAVO_LINK_SPEEDS(a->ConnectionSpeed, a->ConnectionSpeed);
  // Read back from the adapter, so it has to follow the notified state and speeds set above.
  a->FilterLinkRecord = TAVO_ReadNotifiedLink(a);
  a->FilterStartTime = 0;
  a->NumTxTransportBuffers = TAVOMP_DEFAULT_TX_BUFFERS;
  a->NumRxBuffers = TAVOMP_NUM_RX_BUFFERS;
  a->MaxMulticastList = 32;
  a->CurrentPacketFilter = 0x2F;
  a->SupportedPacketFilters = 0x2F;
  a->RegistrationAttributeFlags = 6;

  a->DeviceInfo = lower.info;
  a->MaxLookahead = lower.info.MaxFrameSize;
  a->CurrentLookahead = lower.info.MaxFrameSize;
  std::memcpy(a->PermanentAddress, lower.info.PermanentAddress, 6);
  std::memcpy(a->CurrentAddress, lower.info.PermanentAddress, 6);
  a->RxBufferDataSize = lower.info.RxBufferDataSize;
  a->TxBufferDataSize = lower.info.TxBufferDataSize;

  a->WdmSwitch = lower.Switch();
  a->WdmHandle = lower.Handle();
  a->WdmConnectionHandle = reinterpret_cast<HANDLE>(uintptr_t{0xC0AA});
  a->isOpen = 1;
  a->bDeviceAttached = 1;

  Configure(a);

  // The status is stored, not asserted, so a derived test can examine a failed allocation. It
  // keeps its initial success value when the pools are skipped.
  if (buildPools_) allocBuffersStatus = TAVOMP_AllocBuffers(a);
}

void DriverFixture::TearDown() {
  if (adapter != nullptr) {
    // Reads still posted belong to the fake lower driver; a halt would have
    // had them aborted. Take their DBUFs back so the pools free them.
    for (PUCHAR data : lower.postedReads) {
      TAVOMP_PutRxDbuf(adapter, DBUF_FROM_DATA(data));
    }
    // The pointers lead into DBUFs that the next call frees, so they must not stay in the fake
    // driver's list.
    lower.postedReads.clear();
    TAVOMP_FreeBuffers(adapter);
    TAVONDIS_FreeMemory(adapter, sizeof(ADAPTER), TAVOMP_MEMORY_TAG);
    adapter = nullptr;
  }
  // Runs last, even when there was no adapter, so anything still allocated at this point belongs
  // to a leak.
  EXPECT_TRUE(ndis.CheckClean("teardown"));
}

void DriverFixture::SetDebugLevel(ULONG mask) { adapter->DebugLevel = mask; }

std::vector<std::string> DriverFixture::LogLines() const {
  return tavmodel::DebugLines();
}

bool DriverFixture::LogContains(const std::string& substr) const {
  return LogCount(substr) > 0;
}

size_t DriverFixture::LogCount(const std::string& substr) const {
  size_t n = 0;
  for (const std::string& line : tavmodel::DebugLines()) {
    // The comparison adds 0 or 1, so a line that contains the text twice still counts once.
    n += line.find(substr) != std::string::npos;
  }
  return n;
}

void DriverFixture::ClearLog() { tavmodel::ClearDebugLog(); }

void DriverFixture::Pass() { TAVOMP_ProcessDeferredWork(adapter); }

void DriverFixture::AdvanceMs(uint64_t ms) { tavmodel::AdvanceMs(ms); }

namespace {
// Takes no lock, so the count is dependable only while no other thread uses the pool. The limit of
// 100000 stops the walk if a damaged ring never leads back to its head.
size_t CountRing(PDBUF head) {
  if (head == nullptr) return 0;
  size_t n = 0;
  PDBUF d = head;
  do {
    ++n;
    d = d->Flink;
  } while (d != head && n < 100000);
  return n;
}
}  // namespace

size_t DriverFixture::RxPoolCount() const {
  return CountRing(adapter->RxFreeList);
}
size_t DriverFixture::TxPoolCount() const {
  return CountRing(adapter->TxFreeList);
}

}  // namespace tavtest
