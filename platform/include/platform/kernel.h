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
#define HIGH_LEVEL 15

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
  struct _EPROCESS* Process;
  PVOID MappedSystemVa;  // valid when MdlFlags has MDL_MAPPED_TO_SYSTEM_VA
                         // or MDL_SOURCE_IS_NONPAGED_POOL
  PVOID StartVa;         // page-aligned start of the described range
  ULONG ByteCount;
  ULONG ByteOffset;  // offset of the first byte inside StartVa's page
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

// On x64 the IRQL is the processor's task-priority register (CR8) and the
// system time a field of the page the kernel shares at a fixed address, so
// the kernel exports no routine for either: the routines below are inline,
// as the kernel's headers have them for x64. On the Windows target they read
// and write the real register and page. In the model the register is the
// calling thread's modelled IRQL and the page's SystemTime the model clock's
// time, and every change of the register is checked as the checked kernel
// asserts it.
#if defined(_MSC_VER) && defined(_M_AMD64)
// clang declares __readcr8 and __writecr8 but does not implement them.
FORCEINLINE ULONG64 ReadCR8(VOID) {
  ULONG64 Value;
  __asm__ __volatile__("movq %%cr8, %0" : "=r"(Value) : : "memory");
  return Value;
}
FORCEINLINE VOID WriteCR8(ULONG64 Value) {
  __asm__ __volatile__("movq %0, %%cr8" : : "r"(Value) : "memory");
}
#define KI_USER_SHARED_DATA 0xFFFFF78000000000ull
// The free build's IRQL assertions: none.
#define KeCheckIrqlRaise(OldIrql, NewIrql) ((VOID)0)
#define KeCheckIrqlLower(OldIrql, NewIrql) ((VOID)0)
// Pageable code: nothing to check in a free build.
#define PAGED_CODE() ((VOID)0)
#define KeSpinLockToInitialize(SpinLock) (SpinLock)
#else
#ifdef __cplusplus
}  // extern "C"
// The model's register: the calling thread's record (the rest of it is the
// spin locks' bookkeeping, platform/thread_state.h), read and written inline
// as the register is.
namespace tavmodel::detail {
struct ThreadState {
  KIRQL irql = PASSIVE_LEVEL;
  UCHAR noToken = 1;    // until the thread's first lock gives it its token
  USHORT held = 0;      // driver spin locks held
  ULONG_PTR token = 0;  // this thread's lock-word value; 0 until then
};
// Defined in irql.cpp. constinit lets every user reach it directly, without
// the wrapper call a dynamically initialised thread_local needs.
extern constinit thread_local ThreadState t_thread;
}  // namespace tavmodel::detail
extern "C" {
#endif
// An IRQL above HIGH_LEVEL ("irql.bad_transition"); the register is left.
VOID TavModelReportCR8(ULONG64 Value);
FORCEINLINE ULONG64 ReadCR8(VOID) { return tavmodel::detail::t_thread.irql; }
FORCEINLINE VOID WriteCR8(ULONG64 Value) {
  if (Value > HIGH_LEVEL) [[unlikely]] {
    TavModelReportCR8(Value);
    return;
  }
  tavmodel::detail::t_thread.irql = (KIRQL)Value;
}
// The model's shared page holds only the system time, kept current at each
// read; this returns where the page would start.
ULONG_PTR TavModelSharedUserData(VOID);
#define KI_USER_SHARED_DATA TavModelSharedUserData()
// Report a raise to a lower level or a lower to a higher one
// ("irql.bad_transition"); tested inline, reported out of line.
VOID TavModelReportIrqlRaise(KIRQL OldIrql, KIRQL NewIrql);
VOID TavModelReportIrqlLower(KIRQL OldIrql, KIRQL NewIrql);
FORCEINLINE VOID TavModelCheckIrqlRaise(KIRQL OldIrql, KIRQL NewIrql) {
  if (NewIrql < OldIrql) [[unlikely]]
    TavModelReportIrqlRaise(OldIrql, NewIrql);
}
FORCEINLINE VOID TavModelCheckIrqlLower(KIRQL OldIrql, KIRQL NewIrql) {
  if (NewIrql > OldIrql) [[unlikely]]
    TavModelReportIrqlLower(OldIrql, NewIrql);
}
#define KeCheckIrqlRaise(OldIrql, NewIrql) \
  TavModelCheckIrqlRaise(OldIrql, NewIrql)
#define KeCheckIrqlLower(OldIrql, NewIrql) \
  TavModelCheckIrqlLower(OldIrql, NewIrql)
// Reports pageable code entered above APC_LEVEL ("irql.paged_code").
VOID TavModelPagedCode(PCSTR Routine);
#define PAGED_CODE() TavModelPagedCode(__func__)
// The lock word to initialise: SpinLock, or after a "lock.null" breach a
// scratch word, where the kernel would bug-check on the store.
PKSPIN_LOCK TavModelSpinLockToInitialize(PKSPIN_LOCK SpinLock);
#define KeSpinLockToInitialize(SpinLock) TavModelSpinLockToInitialize(SpinLock)
#endif

// SystemTime is the KSYSTEM_TIME at offset 0x14 of the shared page.
#define SharedSystemTime (KI_USER_SHARED_DATA + 0x14)

FORCEINLINE KIRQL KeGetCurrentIrql(VOID) { return (KIRQL)ReadCR8(); }

FORCEINLINE VOID KeLowerIrql(KIRQL NewIrql) {
  KeCheckIrqlLower(KeGetCurrentIrql(), NewIrql);
  WriteCR8(NewIrql);
}

FORCEINLINE KIRQL KfRaiseIrql(KIRQL NewIrql) {
  KIRQL OldIrql = (KIRQL)ReadCR8();
  KeCheckIrqlRaise(OldIrql, NewIrql);
  WriteCR8(NewIrql);
  return OldIrql;
}
#define KeRaiseIrql(NewIrql, OldIrql) (*(OldIrql) = KfRaiseIrql(NewIrql))

// System time in 100 ns units; in the model, the model clock's (virtual or
// real).
#define KeQuerySystemTime(CurrentTime) \
  ((CurrentTime)->QuadPart = *(volatile LONGLONG*)(SharedSystemTime))

KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
// A free lock is the word 0.
FORCEINLINE VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
  *KeSpinLockToInitialize(SpinLock) = 0;
}

// Code sections. PAGE holds routines that only ever run at or below
// APC_LEVEL, and may be paged out; INIT holds DriverEntry, discarded once it
// has returned. clang does not honour alloc_text, so the routine's definition
// names its section. The model has no sections.
#if defined(_MSC_VER) && defined(_M_AMD64)
#define PAGED_CODE_SEG __declspec(code_seg("PAGE"))
#define INIT_CODE_SEG __declspec(code_seg("INIT"))
#else
#define PAGED_CODE_SEG
#define INIT_CODE_SEG
#endif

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

// The head every waitable kernel object starts with; of its unions only
// the members an event uses are named. KeInitializeEvent sets Type, Size (in
// LONGs) and SignalState and links WaitListHead to itself.
typedef struct _DISPATCHER_HEADER {
  UCHAR Type;
  UCHAR Signalling;
  UCHAR Size;
  UCHAR Reserved1;
  volatile LONG SignalState;
  LIST_ENTRY WaitListHead;
} DISPATCHER_HEADER;

typedef enum _EVENT_TYPE : int {
  NotificationEvent = 0,
  SynchronizationEvent = 1
} EVENT_TYPE;

typedef struct _KEVENT {
  DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

#define IRP_MJ_MAXIMUM_FUNCTION 0x1b

// The I/O manager's driver object. The driver reads only the name; the
// dispatch members are NDIS's business, declared for the record's size and
// not modelled.
typedef struct _DRIVER_OBJECT {
  CSHORT Type;
  CSHORT Size;
  struct _DEVICE_OBJECT* DeviceObject;
  ULONG Flags;
  PVOID DriverStart;
  ULONG DriverSize;
  PVOID DriverSection;
  PVOID DriverExtension;
  UNICODE_STRING DriverName;  // "\Driver\<service>"
  PUNICODE_STRING HardwareDatabase;
  PVOID FastIoDispatch;
  PVOID DriverInit;
  PVOID DriverStartIo;
  PVOID DriverUnload;
  PVOID MajorFunction[IRP_MJ_MAXIMUM_FUNCTION + 1];
} DRIVER_OBJECT, *PDRIVER_OBJECT;

#ifdef __cplusplus
}
#endif
