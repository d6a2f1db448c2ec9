// DBUF pools, the adapter's buffers and the tagged memory helpers.
#include <gtest/gtest.h>

#include <vector>

#include "driver/frame/frame.h"
#include "platform/model.h"
#include "tests/support/driver_fixture.h"

namespace {

using tavtest::DriverFixture;

// A pool of its own on the fixture's adapter: the DBUFs come from the
// transmit pool and go back there at the end.
class DbufPoolTest : public DriverFixture {
 protected:
  // A null head means an empty pool. Otherwise it points to the oldest DBUF of a ring linked
  // through Flink and Blink.
  PDBUF head = nullptr;
  KSPIN_LOCK lock = 0;
  KIRQL irql = 0;

  PDBUF Take() { return TAVONDIS_TakeDbuf(&head, &lock, &irql); }
  void Put(PDBUF d) { TAVONDIS_PutDbuf(&head, &lock, &irql, d); }
  PDBUF Borrow() { return TAVOMP_TakeTxDbuf(adapter); }

  // DBUFs still in the test's own pool go back to the transmit pool before the fixture is torn
  // down, since they were borrowed from there. The loop ends when Take yields null.
  void TearDown() override {
    while (PDBUF d = Take()) TAVOMP_PutTxDbuf(adapter, d);
    DriverFixture::TearDown();
  }
};

TEST_F(DbufPoolTest, EmptyPoolYieldsNullAndStaysEmpty) {
  EXPECT_EQ(Take(), nullptr);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(Take(), nullptr);
}

// A lone DBUF links to itself in both directions, and it keeps those links when it is outside a
// pool, so Put and Take can be repeated on it.
TEST_F(DbufPoolTest, OneDbufIsTheHeadSelfLinkedAndTakingItEmptiesThePool) {
  PDBUF d = Borrow();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->Flink, d);  // a taken DBUF is left alone
  EXPECT_EQ(d->Blink, d);
  Put(d);
  EXPECT_EQ(head, d);
  EXPECT_EQ(d->Flink, d);
  EXPECT_EQ(d->Blink, d);
  EXPECT_EQ(Take(), d);
  EXPECT_EQ(head, nullptr);
  EXPECT_EQ(d->Flink, d);
  EXPECT_EQ(d->Blink, d);
  Put(d);
}

TEST_F(DbufPoolTest, FirstInFirstOutAfterAnyMixOfPutsAndTakes) {
  std::vector<PDBUF> d;
  for (int i = 0; i < 5; ++i) d.push_back(Borrow());
  for (int i = 0; i < 5; ++i) Put(d[i]);
  // The ring is whole in both directions.
  PDBUF p = head;
  // Flink runs from oldest to newest, so five steps from the head pass d[0] to d[4] and arrive at
  // the head again. The head's Blink is the newest entry.
  for (int i = 0; i < 5; ++i, p = p->Flink) EXPECT_EQ(p, d[i]);
  EXPECT_EQ(p, head);
  p = head->Blink;
  for (int i = 4; i >= 0; --i, p = p->Blink) EXPECT_EQ(p, d[i]);

  EXPECT_EQ(Take(), d[0]);
  EXPECT_EQ(Take(), d[1]);
  // The pool holds d[2], d[3], d[4] at this point, so d[0] comes out only after those three.
  Put(d[0]);  // goes behind d[4]
  EXPECT_EQ(Take(), d[2]);
  EXPECT_EQ(Take(), d[3]);
  EXPECT_EQ(Take(), d[4]);
  Put(d[1]);
  EXPECT_EQ(Take(), d[0]);
  EXPECT_EQ(Take(), d[1]);
  EXPECT_EQ(Take(), nullptr);
  // The DBUFs are put back in the pool so that TearDown finds them and returns them to the
  // adapter.
  for (PDBUF x : d) Put(x);
}

TEST_F(DriverFixture, AllocBuffersFillsBothPoolsWithZeroedSelfContainedDbufs) {
  ASSERT_EQ(allocBuffersStatus, NDIS_STATUS_SUCCESS);
  EXPECT_EQ(RxPoolCount(), 64u);
  EXPECT_EQ(TxPoolCount(), 64u);
  EXPECT_NE(adapter->NetBufferListPool, nullptr);
  EXPECT_TRUE(ndis.OwnsPool(adapter->NetBufferListPool));

  // Each DBUF is one block of header + data bytes, tagged "Tndi", zeroed.
  tavmodel::BlockInfo info;
  PDBUF rx = TAVOMP_TakeRxDbuf(adapter);
  ASSERT_TRUE(tavmodel::FindBlock(rx, &info));
  // The 64 header bytes and the data share one allocation: 64 + 16384 = 16448 bytes for receive,
  // and 64 + 2048 = 2112 for transmit.
  EXPECT_EQ(info.size, 64u + 16384u);
  EXPECT_EQ(info.tag, TAVOMP_MEMORY_TAG);
  EXPECT_EQ(info.owner, ndis.Handle());
  EXPECT_EQ(rx->pPacketList, nullptr);
  EXPECT_EQ(rx->pfnCompletion, nullptr);
  // The first and last data bytes are read, so zeroing that stopped short of the end would show.
  EXPECT_EQ(DBUF_DATA(rx)[0], 0);
  EXPECT_EQ(DBUF_DATA(rx)[16383], 0);
  TAVOMP_PutRxDbuf(adapter, rx);

  PDBUF tx = TAVOMP_TakeTxDbuf(adapter);
  ASSERT_TRUE(tavmodel::FindBlock(tx, &info));
  EXPECT_EQ(info.size, 64u + 2048u);
  TAVOMP_PutTxDbuf(adapter, tx);
}

TEST_F(DriverFixture, FreeBuffersReleasesEverythingAndCanRunTwice) {
  const size_t before = tavmodel::LiveBlockCount(ndis.Handle());
  TAVOMP_FreeBuffers(adapter);
  EXPECT_EQ(adapter->RxFreeList, nullptr);
  EXPECT_EQ(adapter->TxFreeList, nullptr);
  EXPECT_EQ(adapter->NetBufferListPool, nullptr);
  EXPECT_EQ(ndis.nblPools.load(), 0);
  // Each DBUF is one block, so the 64 receive and 64 transmit DBUFs together account for 128.
  EXPECT_EQ(tavmodel::LiveBlockCount(ndis.Handle()), before - 128u);
  TAVOMP_FreeBuffers(adapter);  // teardown runs it again: harmless
}

// AllocBuffers run by the test itself, on an adapter without pools.
class AllocBuffersTest : public DriverFixture {
 protected:
  // This has to be set in the constructor, because gtest runs SetUp after construction and the
  // fixture would have built the pools by the time the test body starts.
  AllocBuffersTest() { buildPools_ = false; }
};

TEST_F(AllocBuffersTest, ZeroDataSizeFailsThatPoolButTheOtherIsStillMade) {
  struct Case {
    ULONG rx, tx;
    size_t rxCount, txCount;
  };
  const Case cases[] = {
      {0, 2048, 0, 64},
      {16384, 0, 64, 0},
      {0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    adapter->RxBufferDataSize = c.rx;
    adapter->TxBufferDataSize = c.tx;
    // One bad size is enough to fail the whole call, yet the other pool is still filled with its
    // 64 DBUFs. A failed call can therefore leave buffers that TAVOMP_FreeBuffers must release.
    EXPECT_EQ(TAVOMP_AllocBuffers(adapter), NDIS_STATUS_FAILURE);
    EXPECT_EQ(RxPoolCount(), c.rxCount);
    EXPECT_EQ(TxPoolCount(), c.txCount);
    // The pools are emptied between rows, or the next row's counts would include DBUFs from this
    // one.
    TAVOMP_FreeBuffers(adapter);
  }
}

TEST_F(AllocBuffersTest, FailedDbufAllocationStopsThatPoolAndKeepsWhatWasMade) {
  adapter->NumRxBuffers = 4;
  adapter->NumTxTransportBuffers = 3;
  tavmodel::AllocFaults f;
  // Receive DBUFs are allocated first, so two succeed and the third fails. The transmit pool still
  // gets its 3, so the fault hits one allocation and not those after it.
  f.failNth = 3;  // the third receive DBUF
  tavmodel::SetAllocFaults(f);
  EXPECT_EQ(TAVOMP_AllocBuffers(adapter), NDIS_STATUS_FAILURE);
  tavmodel::ResetFaults();
  EXPECT_EQ(RxPoolCount(), 2u);
  EXPECT_EQ(TxPoolCount(), 3u);  // made whatever happened before
}

TEST_F(AllocBuffersTest, PoolSizesFollowTheAdapterCounts) {
  adapter->NumRxBuffers = 1;
  adapter->NumTxTransportBuffers = 7;
  ASSERT_EQ(TAVOMP_AllocBuffers(adapter), NDIS_STATUS_SUCCESS);
  EXPECT_EQ(RxPoolCount(), 1u);
  EXPECT_EQ(TxPoolCount(), 7u);
}

TEST_F(DriverFixture, MemoryHelpersReportStatusAndFreeWithTheirSize) {
  // The starting value is not a status the helpers are expected to give, so the check below proves
  // that success was written.
  NDIS_STATUS status = 0x1234;
  PVOID p = TAVONDIS_AllocateZeroedMemory(&status, ndis.Handle(), 40,
                                          TAVOMP_MEMORY_TAG);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(status, NDIS_STATUS_SUCCESS);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(static_cast<UCHAR*>(p)[i], 0);
  tavmodel::BlockInfo info;
  ASSERT_TRUE(tavmodel::FindBlock(p, &info));
  // Stored in little-endian order, the bytes are 54 6E 64 69, which read as the four letters.
  EXPECT_EQ(info.tag, 0x69646E54u);  // "Tndi"
  // The helper takes the pointer's address so that it can clear it, which makes the repeated call
  // below harmless.
  TAVONDIS_FreeAndClear(&p, 40, TAVOMP_MEMORY_TAG);
  EXPECT_EQ(p, nullptr);
  TAVONDIS_FreeAndClear(&p, 40, TAVOMP_MEMORY_TAG);  // NULL: nothing
  TAVONDIS_FreeMemory(nullptr, 40, TAVOMP_MEMORY_TAG);

  tavmodel::AllocFaults f;
  f.failNth = 1;
  tavmodel::SetAllocFaults(f);
  EXPECT_EQ(
      TAVONDIS_AllocateMemory(&status, ndis.Handle(), 8, TAVOMP_MEMORY_TAG),
      nullptr);
  EXPECT_EQ(status, NDIS_STATUS_FAILURE);
  // The fault is armed again because the allocation above used it up.
  tavmodel::SetAllocFaults(f);
  // The status pointer is optional, and passing null must work on the failure path too.
  EXPECT_EQ(TAVONDIS_AllocateZeroedMemory(nullptr, ndis.Handle(), 8,
                                          TAVOMP_MEMORY_TAG),
            nullptr);
  tavmodel::ResetFaults();
}

}  // namespace
