// Kernel services the driver calls: IRQL, spin locks, time, waits, MDLs and
// the debug print.
#pragma once

#include "platform/interlocked.h"
#include "platform/ntdef.h"

#ifdef __cplusplus
extern "C" {
#endif

// Memory and byte-order routines of the run-time library.
#define RtlCopyMemory(d, s, n) __builtin_memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) __builtin_memmove((d), (s), (n))
#define RtlZeroMemory(d, n) __builtin_memset((d), 0, (n))
#define RtlFillMemory(d, n, v) __builtin_memset((d), (v), (n))
#define RtlEqualMemory(a, b, n) (__builtin_memcmp((a), (b), (n)) == 0)
FORCEINLINE USHORT RtlUshortByteSwap(USHORT Source) {
  return __builtin_bswap16(Source);
}
FORCEINLINE ULONG RtlUlongByteSwap(ULONG Source) {
  return __builtin_bswap32(Source);
}

typedef UCHAR KIRQL, *PKIRQL;
#define PASSIVE_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2

// A spin lock is one pointer-sized word. The user-mode model stores the
// owning thread's token in it, which lets it catch re-acquisition and
// releases of locks not held without a side table.
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;

typedef CHAR KPROCESSOR_MODE;
#define KernelMode 0
#define UserMode 1

typedef enum _MEMORY_CACHING_TYPE {
  MmNonCached = 0,
  MmCached = 1,
  MmWriteCombined = 2
} MEMORY_CACHING_TYPE;

typedef enum _MM_PAGE_PRIORITY {
  LowPagePriority = 0,
  NormalPagePriority = 16,
  HighPagePriority = 32
} MM_PAGE_PRIORITY;

#define PAGE_SIZE 4096

typedef struct _MDL {
  struct _MDL* Next;
  CSHORT Size;
  CSHORT MdlFlags;
  ULONG Reserved0;
  void* Process;
  PVOID MappedSystemVa;  // valid when MdlFlags has MDL_MAPPED_TO_SYSTEM_VA
                         // or MDL_SOURCE_IS_NONPAGED_POOL
  PVOID StartVa;         // page-aligned start of the described range
  ULONG ByteCount;
  ULONG ByteOffset;      // offset of the first byte inside StartVa's page
} MDL, *PMDL;

#define MDL_MAPPED_TO_SYSTEM_VA 0x0001
#define MDL_PAGES_LOCKED 0x0002
#define MDL_SOURCE_IS_NONPAGED_POOL 0x0004
#define MDL_ALLOCATED_FIXED_SIZE 0x0008

#define MmGetMdlVirtualAddress(mdl) \
  ((PVOID)((PUCHAR)((mdl)->StartVa) + (mdl)->ByteOffset))
#define MmGetMdlByteCount(mdl) ((mdl)->ByteCount)
#define MmGetMdlByteOffset(mdl) ((mdl)->ByteOffset)
#define NDIS_MDL_LINKAGE(mdl) ((mdl)->Next)

KIRQL KeGetCurrentIrql(void);
VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
VOID KeLowerIrql(KIRQL NewIrql);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock);

// System time in 100 ns units; follows the model's clock (virtual or real).
VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
// PASSIVE_LEVEL only. A negative Interval is relative, in 100 ns units.
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable,
                                PLARGE_INTEGER Interval);

// PASSIVE_LEVEL only. Returns once every DPC queued or running on another
// processor has finished, timer functions included: what a cancelled
// timer's function uses may then be freed.
VOID KeFlushQueuedDpcs(void);

// Returns NULL on failure when Priority has no bugcheck request; the model
// has a fault switch that makes it fail.
PVOID MmMapLockedPagesSpecifyCache(PMDL Mdl, KPROCESSOR_MODE AccessMode,
                                   MEMORY_CACHING_TYPE CacheType,
                                   PVOID RequestedAddress,
                                   ULONG BugCheckOnFailure, ULONG Priority);

// The kernel debug print. Formats %p %x %X %d %ld %lu %lx %02x %04x %s %ws
// as the kernel does, with the kernel's LLP64 sizes: 'l' is 32 bits, %p is a
// 64-bit pointer printed as 16 upper-case hex digits, %ws takes a
// NUL-terminated UTF-16 string. No printf format attribute: the host
// compiler's idea of 'long' is not the kernel's.
ULONG DbgPrint(PCSTR Format, ...);

// The front of the I/O manager's driver object, up to the name the driver
// reads, at the kernel's offsets; the dispatch members that follow it are
// NDIS's business and not modelled.
typedef struct _DRIVER_OBJECT {
  CSHORT Type;
  CSHORT Size;
  PVOID DeviceObject;
  ULONG Flags;
  PVOID DriverStart;
  ULONG DriverSize;
  PVOID DriverSection;
  PVOID DriverExtension;
  UNICODE_STRING DriverName;  // "\Driver\<service>"
} DRIVER_OBJECT, *PDRIVER_OBJECT;

#ifdef __cplusplus
}
#endif

