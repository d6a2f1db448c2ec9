// A ready adapter with a host-side NBL builder, for the transmit path.
// Everything written is completed and recycled before the pools go away.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

#include "driver/notify/notify.h"
#include "driver/tx/tx.h"
#include "host/nbl_builder.h"
#include "platform/model.h"
#include "tests/support/driver_fixture.h"

namespace tavtest {

class TxTest : public DriverFixture {
 protected:
  void SetUp() override {
    DriverFixture::SetUp();
    auto capture = ndis.onSendComplete;
    ndis.onSendComplete = [this, capture](PNET_BUFFER_LIST nbl, ULONG flags) {
      completeCalls++;
      capture(nbl, flags);
    };
  }

  void TearDown() override {
    GiveBackTxDbufs();
    adapter->bSSKeepWritesQueued = 0;
    adapter->bSSReceivedSSNotification = 0;
    lower.writeMode = FakeLower::WriteMode::Manual;
    for (int i = 0; i < 1000; ++i) {
      lower.CompleteAllWrites();
      Pass();
      if (lower.openWrites.empty()) break;
    }
    TAVOMP_EmptyPacketQueue(adapter, NDIS_STATUS_REQUEST_ABORTED);
    DriverFixture::TearDown();
  }

  static tavhost::Bytes Frame(size_t size, uint8_t seed = 1) {
    tavhost::Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(seed + i);
    return b;
  }

  PNET_BUFFER_LIST Nbl(std::vector<size_t> sizes, PVOID cancelId = nullptr) {
    tavhost::NblSpec spec;
    uint8_t seed = static_cast<uint8_t>(built_++ * 17);
    for (size_t s : sizes)
      spec.nbs.push_back(tavhost::SimpleNb(Frame(s, seed++)));
    spec.cancelId = cancelId;
    return host.Build(spec);
  }

  void Send(PNET_BUFFER_LIST chain) {
    TAVOMP_SendBufferListsHandler(adapter, chain, 0, 0);
  }

  // How often the NBL came back to NDIS, and the status of its last return.
  int Completions(PNET_BUFFER_LIST nbl, NDIS_STATUS* status = nullptr) {
    int n = 0;
    for (const SendCompletion& c : sendCompletions) {
      if (c.nbl == nbl) {
        ++n;
        if (status != nullptr) *status = c.status;
      }
    }
    return n;
  }

  std::vector<PNET_BUFFER_LIST> QueuedNbls() const {
    std::vector<PNET_BUFFER_LIST> out;
    for (PNET_BUFFER_LIST n = adapter->pSendQueueHead; n != nullptr;
         n = TAVO_NBL_QUEUE_LINK(n)) {
      out.push_back(n);
    }
    return out;
  }

  // The bytes a write record describes, gathered from its fragments.
  static tavhost::Bytes Gather(const PACKET_INFO* pi) {
    tavhost::Bytes out;
    for (ULONG i = 0; i < pi->nBuffer; ++i) {
      const uint8_t* p = static_cast<const uint8_t*>(pi->Fragments[i].Address);
      out.insert(out.end(), p, p + pi->Fragments[i].Length);
    }
    return out;
  }

  // Takes every DBUF out of the transmit pool but `keep`; GiveBackTxDbufs
  // returns them.
  void DrainTxPool(size_t keep) {
    while (TxPoolCount() > keep) taken_.push_back(TAVOMP_TakeTxDbuf(adapter));
  }
  void GiveBackTxDbufs() {
    for (PDBUF d : taken_) TAVOMP_PutTxDbuf(adapter, d);
    taken_.clear();
  }

  tavhost::NblBuilder host;
  std::atomic<int> completeCalls{0};  // NdisMSendNetBufferListsComplete calls
  std::vector<PDBUF> taken_;
  int built_ = 0;
};

}  // namespace tavtest
