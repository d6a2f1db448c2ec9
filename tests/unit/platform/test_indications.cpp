// Indications and completions: the model's checks before the OS side's hook.
#include <gtest/gtest.h>

#include "model_helpers.h"

namespace {

using tavmodel::ExpectBreach;

// Each test starts with three lists from this adapter's pool, linked into one chain, and a receive
// hook that adds up the counts it is given. The tests then break one rule at a time and look at
// both the breach count and whether the hook ran.
class Indications : public tavplat::AdapterTest {
 protected:
  void SetUp() override {
    NET_BUFFER_LIST_POOL_PARAMETERS p = tavplat::PoolParams();
    pool = NdisAllocateNetBufferListPool(H(), &p);
    for (auto& n : nbls) {
      n = NdisAllocateNetBufferAndNetBufferList(pool, 0, 0, nullptr, 0, 0);
    }
    nbls[0]->Next = nbls[1];
    nbls[1]->Next = nbls[2];
    adapter.onReceive = [this](PNET_BUFFER_LIST, NDIS_PORT_NUMBER, ULONG n,
                               ULONG) { received += n; };
  }
  void TearDown() override {
    // The lists are freed one by one, whatever their links, and before the pool they came from.
    for (auto& n : nbls) NdisFreeNetBufferList(n);
    NdisFreeNetBufferListPool(pool);
  }
  // The chain is always the full three lists. Count and flags are left to the caller so that a
  // test can pass ones that do not fit.
  void Indicate(ULONG count, ULONG flags) {
    NdisMIndicateReceiveNetBufferLists(H(), nbls[0], 0, count, flags);
  }

  NDIS_HANDLE pool = nullptr;
  PNET_BUFFER_LIST nbls[3] = {};
  ULONG received = 0;
};

TEST_F(Indications, ReceivePassesToTheHook) {
  // With the RESOURCES flag the driver has its lists back as soon as the call returns, so the same
  // chain can be indicated again below without a return in between.
  Indicate(3, NDIS_RECEIVE_FLAGS_RESOURCES);
  {
    tavmodel::ScopedIrql at(DISPATCH_LEVEL);
    Indicate(3,
             NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL | NDIS_RECEIVE_FLAGS_RESOURCES);
  }
  // Two indications of three lists each got through to the hook.
  EXPECT_EQ(received, 6u);
}

TEST_F(Indications, ReceiveCountMustMatchTheChain) {
  ExpectBreach expect("recv.count");
  // The chain holds three lists, so a count of 2 is the mismatch.
  Indicate(2, 0);
  EXPECT_EQ(expect.count(), 1);
}

TEST_F(Indications, ReceiveFlagsMustMatchTheIrql) {
  ExpectBreach expect("recv.flags");
  {
    tavmodel::ScopedIrql at(DISPATCH_LEVEL);
    Indicate(3, NDIS_RECEIVE_FLAGS_RESOURCES);  // flag missing at DISPATCH
  }
  EXPECT_EQ(expect.count(), 1);
  // The scope above has ended and the thread is back at PASSIVE_LEVEL, so now it is the flag's
  // presence that is wrong.
  Indicate(3, NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL);  // flag set at PASSIVE
  EXPECT_EQ(expect.count(), 2);
}

TEST_F(Indications, ReceiveSourceMustBeThisAdaptersPool) {
  tavmodel::Adapter other;
  NET_BUFFER_LIST_POOL_PARAMETERS p = tavplat::PoolParams();
  NDIS_HANDLE otherPool = NdisAllocateNetBufferListPool(other.Handle(), &p);
  PNET_BUFFER_LIST foreign =
      NdisAllocateNetBufferAndNetBufferList(otherPool, 0, 0, nullptr, 0, 0);
  // This list came from no pool at all, while the foreign one came from another adapter's pool.
  // Both must be reported as the same breach.
  NET_BUFFER_LIST hostBuilt{};
  ExpectBreach expect("recv.source");
  NdisMIndicateReceiveNetBufferLists(H(), foreign, 0, 1, 0);
  NdisMIndicateReceiveNetBufferLists(H(), &hostBuilt, 0, 1, 0);
  EXPECT_EQ(expect.count(), 2);
  // The foreign list and its pool go before the other adapter is destroyed at the end of the test.
  NdisFreeNetBufferList(foreign);
  NdisFreeNetBufferListPool(otherPool);
}

TEST_F(Indications, SendCompleteFlagsMustMatchTheIrql) {
  int completed = 0;
  adapter.onSendComplete = [&](PNET_BUFFER_LIST, ULONG) { ++completed; };
  NdisMSendNetBufferListsComplete(H(), nbls[0], 0);
  {
    tavmodel::ScopedIrql at(DISPATCH_LEVEL);
    NdisMSendNetBufferListsComplete(H(), nbls[0],
                                    NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL);
    ExpectBreach expect("send.flags");
    NdisMSendNetBufferListsComplete(H(), nbls[0], 0);
    EXPECT_EQ(expect.count(), 1);
  }
  // The third completion had the wrong flags and still reached the hook, so a flags breach is
  // recorded without stopping the call.
  EXPECT_EQ(completed, 3);
  ExpectBreach expect("send.null_list");
  NdisMSendNetBufferListsComplete(H(), nullptr, 0);
  EXPECT_EQ(expect.count(), 1);
}

TEST_F(Indications, StatusHeaderAndSourceAreChecked) {
  int hooked = 0;
  adapter.onStatus = [&](PNDIS_STATUS_INDICATION) { ++hooked; };
  NDIS_LINK_STATE link{};
  NDIS_STATUS_INDICATION ind{};
  ind.Header = {NDIS_OBJECT_TYPE_STATUS_INDICATION,
                NDIS_STATUS_INDICATION_REVISION_1,
                NDIS_SIZEOF_STATUS_INDICATION_REVISION_1};
  ind.SourceHandle = H();
  ind.StatusCode = NDIS_STATUS_LINK_STATE;
  ind.StatusBuffer = &link;
  ind.StatusBufferSize = sizeof(link);
  NdisMIndicateStatusEx(H(), &ind);
  EXPECT_EQ(hooked, 1);
  ExpectBreach expect("status.header");
  NDIS_STATUS_INDICATION badSize = ind;
  // Only the size differs from the indication accepted above, so the breach can come from nothing
  // else. The second copy likewise changes only its source handle.
  badSize.Header.Size = 104;
  NdisMIndicateStatusEx(H(), &badSize);
  NDIS_STATUS_INDICATION badSource = ind;
  badSource.SourceHandle = nullptr;
  NdisMIndicateStatusEx(H(), &badSource);
  EXPECT_EQ(expect.count(), 2);
  // Unlike a flags breach on a send completion, a bad header or source stops the indication before
  // the hook.
  EXPECT_EQ(hooked, 1);
}

TEST_F(Indications, OidAndResetCompletionsNeedAFinalStatus) {
  NDIS_OID_REQUEST request{};
  int oids = 0, resets = 0;
  adapter.onOidComplete = [&](PNDIS_OID_REQUEST, NDIS_STATUS) { ++oids; };
  adapter.onResetComplete = [&](NDIS_STATUS, BOOLEAN) { ++resets; };
  tavplat::PendOidRequest(adapter, request);
  NdisMOidRequestComplete(H(), &request, NDIS_STATUS_SUCCESS);
  NdisMResetComplete(H(), NDIS_STATUS_SUCCESS, FALSE);
  {
    ExpectBreach expect("oid.pending_status");
    // The request was completed above, so it is made pending again. That leaves the status as the
    // only thing wrong with the next completion.
    tavplat::PendOidRequest(adapter, request);
    NdisMOidRequestComplete(H(), &request, NDIS_STATUS_PENDING);
    EXPECT_EQ(expect.count(), 1);
  }
  {
    ExpectBreach expect("reset.pending_status");
    NdisMResetComplete(H(), NDIS_STATUS_PENDING, FALSE);
    EXPECT_EQ(expect.count(), 1);
  }
  // The hooks ran for the completions with NDIS_STATUS_PENDING too: one good and one bad call
  // each.
  EXPECT_EQ(oids, 2);
  EXPECT_EQ(resets, 2);
}

TEST_F(Indications, UnknownHandleAndCallAfterHalt) {
  // The address of a local stands for a handle that no adapter gave out.
  int stranger;
  {
    ExpectBreach expect("adapter.unknown_handle");
    NdisMResetComplete(&stranger, NDIS_STATUS_SUCCESS, FALSE);
    EXPECT_EQ(tavmodel::Adapter::FromHandle(&stranger), nullptr);
    // The completion and the lookup each report the unknown handle, and the lookup also returns
    // null.
    EXPECT_EQ(expect.count(), 2);
  }
  EXPECT_EQ(tavmodel::Adapter::FromHandle(H()), &adapter);
  // The state is set by hand, so the late call can be tried without running a real halt.
  adapter.state = tavmodel::Adapter::State::Halted;
  ExpectBreach expect("state.call_after_halt");
  NdisMResetComplete(H(), NDIS_STATUS_SUCCESS, FALSE);
  // This is an ASSERT because the next line reads the first caught entry, which must exist.
  ASSERT_EQ(expect.count(), 1);
  EXPECT_NE(expect.caught()[0].message.find("NdisMResetComplete"),
            std::string::npos);
  // The adapter is put back to Running before TearDown() frees the lists and the pool.
  adapter.state = tavmodel::Adapter::State::Running;
}

}  // namespace
