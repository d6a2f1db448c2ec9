// The kernel's interlocked routines return what the kernel's do: the driver's
// logic rests on which value (before or after) comes back.
#include <gtest/gtest.h>

#include "platform/kernel.h"

namespace {

TEST(Interlocked, ReturnValuesFollowTheKernelsConventions) {
  LONG v = 5;
  EXPECT_EQ(InterlockedIncrement(&v), 6);  // the new value
  EXPECT_EQ(InterlockedDecrement(&v), 5);
  EXPECT_EQ(InterlockedExchangeAdd(&v, -2), 5);  // the value before
  EXPECT_EQ(v, 3);
  EXPECT_EQ(InterlockedExchange(&v, 9), 3);
  // The value found; the store happens only when it equals the comparand.
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 4), 9);
  EXPECT_EQ(v, 9);
  EXPECT_EQ(InterlockedCompareExchange(&v, 1, 9), 9);
  EXPECT_EQ(v, 1);

  int a = 0, b = 0;
  PVOID p = &a;
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &b, NULL), &a);
  EXPECT_EQ(p, &a);
  EXPECT_EQ(InterlockedCompareExchangePointer(&p, &b, &a), &a);
  EXPECT_EQ(p, &b);
  EXPECT_EQ(InterlockedExchangePointer(&p, NULL), &b);
  EXPECT_EQ(p, nullptr);
}

TEST(Interlocked, SixtyFourBitAccessesMoveTheWholeValue) {
  ULONG64 v = 0;
  WriteULong64NoFence(&v, 0x1122334455667788ull);
  EXPECT_EQ(ReadULong64NoFence(&v), 0x1122334455667788ull);
  EXPECT_EQ(alignof(ULONG64), 8u);
}

TEST(Interlocked, ByteSwapsReverseTheBytes) {
  EXPECT_EQ(RtlUlongByteSwap(0x11223344u), 0x44332211u);
  EXPECT_EQ(RtlUshortByteSwap(0x1122), 0x2211);
}

}  // namespace
