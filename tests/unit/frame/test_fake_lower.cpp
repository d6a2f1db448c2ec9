// The shared fixture's fake lower driver behaves as the other subsystems'
// tests rely on: completion modes, recorded calls, read and write
// completions through the driver's real callback table.
#include <gtest/gtest.h>

#include <vector>

#include "driver/frame/frame.h"
#include "driver/rx/rx.h"
#include "platform/model.h"
#include "tests/support/driver_fixture.h"

namespace {

using tavtest::DriverFixture;
using tavtest::FakeLower;

// The deferred field starts at 0xFF, which is neither TRUE nor FALSE, so a check of it also proves
// that the callback wrote it.
struct Done {
  int calls = 0;
  PADAPTER adapter = nullptr;
  ULONG status = 0;
  UCHAR deferred = 0xFF;
};

// The context is the Done passed with the request, so that object has to live until the request
// completes.
VOID DoneRoutine(PADAPTER adapter, PVOID context, ULONG status,
                 UCHAR fIsDeferred) {
  Done* d = static_cast<Done*>(context);
  ++d->calls;
  d->adapter = adapter;
  d->status = status;
  d->deferred = fIsDeferred;
}

TEST_F(DriverFixture, FakeLowerCompletionModes) {
  PWDM_SWITCH sw = adapter->WdmSwitch;
  EXPECT_EQ(sw->Signature, WDM_SWITCH_SIGNATURE);
  EXPECT_EQ(sw->Size, 192u);
  EXPECT_EQ(sw->TailSignature, WDM_SWITCH_TAIL_SIGNATURE);

  // In the fixture's default mode the callback has already run when the call returns
  // STATUS_PENDING. It reports FALSE for deferred because it ran inside the call.
  Done inl;
  EXPECT_EQ(
      sw->WdmSetPacketFilter(adapter->WdmHandle, 0x0B, &DoneRoutine, &inl),
      STATUS_PENDING);
  EXPECT_EQ(inl.calls, 1);
  EXPECT_EQ(inl.adapter, adapter);
  EXPECT_EQ(inl.deferred, FALSE);
  EXPECT_EQ(lower.Last("WdmSetPacketFilter").args[0], 0x0Bu);

  // A held request returns STATUS_PENDING without a callback. CompleteHeld later delivers the
  // given status with deferred TRUE, and returns false once nothing is held.
  lower.setPacketFilter.mode = FakeLower::Behaviour::Held;
  Done held;
  EXPECT_EQ(sw->WdmSetPacketFilter(adapter->WdmHandle, 1, &DoneRoutine, &held),
            STATUS_PENDING);
  EXPECT_EQ(held.calls, 0);
  EXPECT_EQ(lower.HeldCount("WdmSetPacketFilter"), 1u);
  EXPECT_TRUE(lower.CompleteHeld("WdmSetPacketFilter", STATUS_CANCELLED));
  EXPECT_EQ(held.calls, 1);
  EXPECT_EQ(held.status, static_cast<ULONG>(STATUS_CANCELLED));
  EXPECT_EQ(held.deferred, TRUE);
  EXPECT_FALSE(lower.CompleteHeld("WdmSetPacketFilter"));

  // In immediate mode the status is the return value itself and the callback never runs, so a
  // caller must not wait for one.
  lower.setPacketFilter = {FakeLower::Behaviour::Immediate,
                           STATUS_DEVICE_REMOVED};
  Done imm;
  EXPECT_EQ(sw->WdmSetPacketFilter(adapter->WdmHandle, 1, &DoneRoutine, &imm),
            STATUS_DEVICE_REMOVED);
  EXPECT_EQ(imm.calls, 0);
  // One call was made in each of the three modes, and each is recorded however it completed.
  EXPECT_EQ(lower.Count("WdmSetPacketFilter"), 3u);

  // Answers of the query operations.
  lower.statisticValues[7] = 1234;
  ULONG value = 0;
  Done st;
  sw->WdmGetStatistic(adapter->WdmHandle, 7, &value, &DoneRoutine, &st);
  EXPECT_EQ(value, 1234u);
  WDM_DEVICE_INFO info{};
  Done di;
  sw->WdmGetDeviceInfo(adapter->WdmHandle, &info, &DoneRoutine, &di);
  EXPECT_EQ(info.MaxFrameSize, 1514);
  EXPECT_EQ(info.TxBufferDataSize, 2048u);
  ULONG oids[3] = {1, 2, 3};
  ULONG out[2] = {};
  // The length goes in as the buffer's size, 8 bytes, and comes back as the bytes written. Three
  // OIDs need 12 bytes, so only the first two fit.
  ULONG outLength = sizeof(out);
  Done so;
  sw->WdmGetSupportedOids(adapter->WdmHandle, oids, sizeof(oids), out,
                          &outLength, 0, &DoneRoutine, &so);
  EXPECT_EQ(outLength, sizeof(out));  // truncated to the caller's buffer
  EXPECT_EQ(out[1], 2u);
}

TEST_F(DriverFixture, FakeLowerReadCompletionReachesNdis) {
  adapter->bRxTimerRunning = 1;  // no receive timer in this fixture
  TAVOMP_StartReads(adapter);
  // All 64 receive DBUFs are now with the lower driver, which is why the pool count is 0.
  ASSERT_EQ(lower.postedReads.size(), 64u);
  EXPECT_EQ(RxPoolCount(), 0u);
  std::vector<uint8_t> a(60, 0xA1), b(61, 0xB2);
  // Both frames arrive in one read, and their different lengths show that each is indicated with
  // its own size.
  ASSERT_TRUE(lower.CompleteNextRead({a, b}));
  ASSERT_EQ(receives.size(), 2u);
  EXPECT_EQ(receives[0].bytes, a);
  EXPECT_EQ(receives[1].bytes, b);
  // The DBUF went back and was posted again.
  EXPECT_EQ(lower.postedReads.size(), 64u);
  // This list also keeps completed reads: the first 64 plus the one posted again.
  EXPECT_EQ(lower.allReads.size(), 65u);

  // With this set, the abort completes the posted reads, which sends their DBUFs back to the
  // receive pool.
  lower.abortCompletesReads = true;
  adapter->isOpen = 0;  // nothing is re-posted after the abort
  adapter->WdmSwitch->WdmAbortPendingIo(adapter->WdmHandle);
  EXPECT_TRUE(lower.postedReads.empty());
  EXPECT_EQ(RxPoolCount(), 64u);
  EXPECT_EQ(adapter->buffersPending, 0u);
}

}  // namespace
