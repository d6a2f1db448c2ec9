// The contract with the lower driver (velkcr): its four crwdm_ exports and
// their control requests, the per-device WDM_SWITCH, the MPORT_CALLBACKS we
// give it, and the records both sides read. Layouts are fixed byte for byte;
// the static_asserts below pin every offset the other side relies on.
#pragma once

#include "platform/ndis.h"

// Fixes the binary interface between the miniport and the lower driver. Control requests travel
// through crwdm_callex on an interface handle: registration hands over the callbacks, and a
// NEW_DEVICE announcement brings back the device's handle and its WDM_SWITCH. From then on the
// miniport calls through the switch, passing WdmHandle first. Results return by two routes:
// requests that take a WDM_COMPLETION_ROUTINE report to it, while reads and writes come back
// through MPORT_CALLBACKS. Teardown undoes this in order: disconnect, deregister, close the
// interface handle.
typedef struct _ADAPTER ADAPTER, *PADAPTER;  // opaque to the lower driver
typedef struct _PACKET_INFO PACKET_INFO, *PPACKET_INFO;

// ---------------------------------------------------------------------------
// Completion routine of every WdmSwitch call that can finish later. Called
// exactly once per call, inside the call or later, on any thread, at IRQL up
// to DISPATCH_LEVEL.
typedef VOID (*WDM_COMPLETION_ROUTINE)(PADAPTER Adapter, PVOID Context,
                                       ULONG Status, UCHAR fIsDeferred);

// ---------------------------------------------------------------------------
// Records

// Device description written by WdmGetDeviceInfo. 48 bytes.
typedef struct _WDM_DEVICE_INFO {
  ULONG DeviceFlags;          // 0: opaque; handed back to WdmGetSupportedOids
  // The 14 is the Ethernet header, so an MTU of 1500 is reported as 1514; subtract it before
  // giving NDIS an MTU.
  USHORT MaxFrameSize;        // 4: MTU + 14
  // Mask with 0x7FFF before using this as a number: 0x8020 is 32 with the flag set, not 32800.
  USHORT NumberMCFilters;     // 6: bit 15 is a device flag
  USHORT TxHeaderReserve;     // 8: bytes the lower driver puts before a frame
  // Holds offsets 10 to 15 so that the address starts at 16; the reserved fields here carry the
  // layout and must keep their sizes.
  UCHAR Reserved0[6];         // 10
  UCHAR PermanentAddress[6];  // 16
  UCHAR Reserved1[2];         // 22
  ULONG RxBufferDataSize;     // 24
  ULONG TxBufferDataSize;     // 28
  UCHAR Reserved2;            // 32
  UCHAR bRequeueTxOnWriteComplete;  // 33
  UCHAR Reserved3[14];        // 34
} WDM_DEVICE_INFO, *PWDM_DEVICE_INFO;
// The lower driver fills the record by offset, so a field added or resized on this side alone
// would make it write into the wrong fields. The asserts turn that into a build error. Those on
// records with pointers hold only where a pointer is 8 bytes, so a 32-bit build stops here too.
static_assert(sizeof(WDM_DEVICE_INFO) == 48, "WDM_DEVICE_INFO");
static_assert(offsetof(WDM_DEVICE_INFO, MaxFrameSize) == 4, "");
static_assert(offsetof(WDM_DEVICE_INFO, NumberMCFilters) == 6, "");
static_assert(offsetof(WDM_DEVICE_INFO, TxHeaderReserve) == 8, "");
static_assert(offsetof(WDM_DEVICE_INFO, PermanentAddress) == 16, "");
static_assert(offsetof(WDM_DEVICE_INFO, RxBufferDataSize) == 24, "");
static_assert(offsetof(WDM_DEVICE_INFO, TxBufferDataSize) == 28, "");
static_assert(offsetof(WDM_DEVICE_INFO, bRequeueTxOnWriteComplete) == 33, "");

// Block of 18 device counters filled by WdmGetAllStatistics. 72 bytes.
typedef struct _WDM_STATISTICS {
  // Each counter is 32 bits wide and so cannot go past 4294967295; 18 of them at 4 bytes make the
  // 72 bytes asserted below.
  ULONG Counter[18];
} WDM_STATISTICS, *PWDM_STATISTICS;
static_assert(sizeof(WDM_STATISTICS) == 72, "WDM_STATISTICS");

// One fragment of a write: 16 bytes.
typedef struct _PACKET_FRAGMENT {
  PVOID Address;
  ULONG Length;
  // Spells out the 4 bytes that bring an entry to 16, the stride at which the entries of Fragments
  // follow each other.
  ULONG Reserved;
} PACKET_FRAGMENT;

// The write record. 152 bytes with one fragment, 16 more per fragment.
struct _PACKET_INFO {
  UCHAR Reserved0[16];       // 0
  // Chains records into the lists that WdmWrite and the write-complete callback take; the number
  // of records is passed beside the list head.
  PPACKET_INFO pNext;        // 16
  UCHAR Reserved1[8];        // 24
  PUCHAR pTxBuff;            // 32: frame area in a transmit DBUF's data area
  ULONG TxBuffSize;          // 40
  ULONG Reserved2;           // 44
  // Test for NULL before completing anything to NDIS: a frame the driver built itself has no
  // NET_BUFFER to give back.
  PNET_BUFFER pNdisPacket;   // 48: NULL for frames the driver builds itself
  ULONG nPacket;             // 56
  UCHAR Reserved3[12];       // 60
  ULONG TotalBytes;          // 72
  UCHAR Reserved4[44];       // 76
  PVOID pExtra;              // 120
  ULONG ExtraSize;           // 128
  ULONG nBuffer;             // 132
  // Declared with one entry but used as a variable tail: further entries lie directly behind it in
  // the same allocation. It must therefore stay the last field, and a record with more than one
  // fragment must be allocated with PACKET_INFO_SIZE, not sizeof.
  PACKET_FRAGMENT Fragments[1];  // 136
};
static_assert(sizeof(PACKET_INFO) == 152, "PACKET_INFO");
static_assert(offsetof(PACKET_INFO, pNext) == 16, "");
static_assert(offsetof(PACKET_INFO, pTxBuff) == 32, "");
static_assert(offsetof(PACKET_INFO, TxBuffSize) == 40, "");
static_assert(offsetof(PACKET_INFO, pNdisPacket) == 48, "");
static_assert(offsetof(PACKET_INFO, nPacket) == 56, "");
static_assert(offsetof(PACKET_INFO, TotalBytes) == 72, "");
static_assert(offsetof(PACKET_INFO, pExtra) == 120, "");
static_assert(offsetof(PACKET_INFO, ExtraSize) == 128, "");
static_assert(offsetof(PACKET_INFO, nBuffer) == 132, "");
static_assert(offsetof(PACKET_INFO, Fragments) == 136, "");
static_assert(sizeof(PACKET_FRAGMENT) == 16, "");
// The structure already contains one fragment, hence the minus 1: three fragments need 152 + 16 *
// 2 = 184 bytes. Pass at least 1, because 0 gives 136, which is less than the structure itself.
#define PACKET_INFO_SIZE(nFragments) \
  ((ULONG)(sizeof(PACKET_INFO) + sizeof(PACKET_FRAGMENT) * ((nFragments) - 1)))

// One received frame of a completed read: points inside the receive buffer.
typedef struct _RX_PACKET {
  struct _RX_PACKET* pNext;  // 0
  // Good only until the receive buffer is posted again, since the next read may overwrite the
  // bytes it points at. Finish with the frame, or copy it, before reposting.
  PUCHAR Buffer;             // 8: first byte of the Ethernet header
  // A value of 60 therefore means 14 bytes of header and 46 bytes after it.
  ULONG nRead;               // 16: frame length, header included
  ULONG Reserved;            // 20
} RX_PACKET, *PRX_PACKET;
static_assert(sizeof(RX_PACKET) == 24, "RX_PACKET");
static_assert(offsetof(RX_PACKET, Buffer) == 8, "");
static_assert(offsetof(RX_PACKET, nRead) == 16, "");

// ---------------------------------------------------------------------------
// The device's operation table. Every slot takes WdmHandle first.
typedef NTSTATUS (*WDM_OPEN)(HANDLE WdmHandle, UCHAR OpenOption,
                             WDM_COMPLETION_ROUTINE Routine, PVOID Context);
// Reset calls this only once buffersPending and OidsPending have both read zero, and clears isOpen
// under the adapter lock beforehand. The result that counts is the status given to the routine,
// which reset saves and handles later from a work item.
typedef NTSTATUS (*WDM_CLOSE)(HANDLE WdmHandle, UCHAR CloseOption,
                              WDM_COMPLETION_ROUTINE Routine, PVOID Context);
// Info is filled by a request that may finish after the call has returned, so its memory must stay
// valid until the routine has run. A stack record will do only if the caller waits for the
// completion. The same holds for the result pointers of the statistics and OID slots.
typedef NTSTATUS (*WDM_GET_DEVICE_INFO)(HANDLE WdmHandle, PWDM_DEVICE_INFO Info,
                                        WDM_COMPLETION_ROUTINE Routine,
                                        PVOID Context);
// Never completes through a routine: the record comes back through
// MPORT_NOTIFY_PACKET_SEND_COMPLETE and then the write-complete callback.
typedef NTSTATUS (*WDM_WRITE)(HANDLE WdmHandle, PPACKET_INFO PacketList,
                              ULONG Count);
// Answered by exactly one read-complete callback for that buffer.
typedef NTSTATUS (*WDM_READ)(HANDLE WdmHandle, PVOID Buffer, ULONG Size);
// Takes no routine, and its return does not mean that the transfers are back: they still arrive
// through the read and write callbacks. Both pause and reset therefore go on polling their
// counters after this call.
typedef NTSTATUS (*WDM_ABORT_PENDING_IO)(HANDLE WdmHandle);
typedef NTSTATUS (*WDM_GET_STATISTIC)(HANDLE WdmHandle, ULONG Selector,
                                      PULONG Result,
                                      WDM_COMPLETION_ROUTINE Routine,
                                      PVOID Context);
typedef NTSTATUS (*WDM_SET_MULTICAST_LIST)(HANDLE WdmHandle, USHORT Count,
                                           PVOID Addresses,
                                           WDM_COMPLETION_ROUTINE Routine,
                                           PVOID Context);
// Filter has 16 bits while an NDIS packet filter is a ULONG, so bits above 0xFFFF cannot be
// passed. Directed (0x1), multicast (0x2), broadcast (0x4) and promiscuous (0x20) fit.
typedef NTSTATUS (*WDM_SET_PACKET_FILTER)(HANDLE WdmHandle, USHORT Filter,
                                          WDM_COMPLETION_ROUTINE Routine,
                                          PVOID Context);
// DeviceFlags is the value that WdmGetDeviceInfo wrote, so that request has to complete before
// this one is made.
typedef NTSTATUS (*WDM_GET_SUPPORTED_OIDS)(HANDLE WdmHandle, PULONG OidList,
                                           ULONG OidListLength, PVOID Buffer,
                                           PULONG BufferLength, ULONG DeviceFlags,
                                           WDM_COMPLETION_ROUTINE Routine,
                                           PVOID Context);
// Stores NewValue at *Head and returns the old value, as one atomic step.
typedef PVOID (*WDM_EXCHANGE_CHAIN_HEAD)(HANDLE WdmHandle, PVOID* Head,
                                         PVOID NewValue);
// Atomic; return the new value.
typedef ULONG (*WDM_INTERLOCKED_INCREMENT)(HANDLE WdmHandle, PULONG Value);
// Use the returned value to detect the last holder: only the call that takes the count from 1 to 0
// gets 0 for that drop. Reading the counter again afterwards could show 0 to two callers.
typedef ULONG (*WDM_INTERLOCKED_DECREMENT)(HANDLE WdmHandle, PULONG Value);
typedef NTSTATUS (*WDM_SET_NETWORK_ADDRESS)(HANDLE WdmHandle, PUCHAR Address,
                                            WDM_COMPLETION_ROUTINE Routine,
                                            PVOID Context);
typedef NTSTATUS (*WDM_CONTROL)(HANDLE WdmHandle, ULONG Code, PVOID InBuffer,
                                ULONG InLength, PVOID OutBuffer,
                                ULONG OutLength, PVOID Arg1, PVOID Arg2);
typedef NTSTATUS (*WDM_GET_ALL_STATISTICS)(HANDLE WdmHandle,
                                           PWDM_STATISTICS Statistics,
                                           WDM_COMPLETION_ROUTINE Routine,
                                           PVOID Context);

#define WDM_SWITCH_SIGNATURE 0x97103103u
// The assert on the structure compares it with a literal 192, not with this macro, so a change of
// size has to be made in both places.
#define WDM_SWITCH_SIZE 192u
#define WDM_SWITCH_TAIL_SIGNATURE 0x2130179u

// The table belongs to the lower driver. The adapter only holds a pointer to it, which teardown
// clears under the adapter lock after the disconnect and does not free. The pause path checks that
// pointer under the same lock before it calls through it.
typedef struct _WDM_SWITCH {
  ULONG Signature;                                  // 0
  ULONG Size;                                       // 4
  WDM_OPEN WdmOpen;                                 // 8
  WDM_CLOSE WdmClose;                               // 16
  WDM_GET_DEVICE_INFO WdmGetDeviceInfo;             // 24
  WDM_WRITE WdmWrite;                               // 32
  WDM_READ WdmRead;                                 // 40
  WDM_ABORT_PENDING_IO WdmAbortPendingIo;           // 48
  WDM_GET_STATISTIC WdmGetStatistic;                // 56
  WDM_SET_MULTICAST_LIST WdmSetMulticastList;       // 64
  // The unused slots keep the later ones in place: two pointers from 72 put WdmSetPacketFilter at
  // 88. Removing one would shift the slots after it, and a call would then enter the wrong
  // function.
  PVOID Unused72;                                   // 72
  PVOID Unused80;                                   // 80
  WDM_SET_PACKET_FILTER WdmSetPacketFilter;         // 88
  WDM_GET_SUPPORTED_OIDS WdmGetSupportedOids;       // 96
  // Exchanging in NULL detaches a whole chain in one step, so an entry added at the same moment is
  // either in the chain taken or in the new one, not lost between a read and a write.
  WDM_EXCHANGE_CHAIN_HEAD WdmExchangeChainHead;     // 104
  PVOID Unused112;                                  // 112
  WDM_INTERLOCKED_INCREMENT WdmInterlockedIncrement;  // 120
  WDM_INTERLOCKED_DECREMENT WdmInterlockedDecrement;  // 128
  WDM_SET_NETWORK_ADDRESS WdmSetNetworkAddress;     // 136
  // Three pointers from 144 bring WdmControl to 168.
  PVOID Unused144;                                  // 144
  PVOID Unused152;                                  // 152
  PVOID Unused160;                                  // 160
  WDM_CONTROL WdmControl;                           // 168
  WDM_GET_ALL_STATISTICS WdmGetAllStatistics;       // 176
  // Lies behind the last slot, so it is found at 184 only if both sides agree on the number of
  // slots; the first signature alone would not show a difference in length.
  ULONG TailSignature;                              // 184
  ULONG Reserved;                                   // 188
} WDM_SWITCH, *PWDM_SWITCH;
static_assert(sizeof(WDM_SWITCH) == 192, "WDM_SWITCH");
static_assert(offsetof(WDM_SWITCH, WdmOpen) == 8, "");
static_assert(offsetof(WDM_SWITCH, WdmClose) == 16, "");
static_assert(offsetof(WDM_SWITCH, WdmGetDeviceInfo) == 24, "");
static_assert(offsetof(WDM_SWITCH, WdmWrite) == 32, "");
static_assert(offsetof(WDM_SWITCH, WdmRead) == 40, "");
static_assert(offsetof(WDM_SWITCH, WdmAbortPendingIo) == 48, "");
static_assert(offsetof(WDM_SWITCH, WdmGetStatistic) == 56, "");
static_assert(offsetof(WDM_SWITCH, WdmSetMulticastList) == 64, "");
static_assert(offsetof(WDM_SWITCH, WdmSetPacketFilter) == 88, "");
static_assert(offsetof(WDM_SWITCH, WdmGetSupportedOids) == 96, "");
static_assert(offsetof(WDM_SWITCH, WdmExchangeChainHead) == 104, "");
static_assert(offsetof(WDM_SWITCH, WdmInterlockedIncrement) == 120, "");
static_assert(offsetof(WDM_SWITCH, WdmInterlockedDecrement) == 128, "");
static_assert(offsetof(WDM_SWITCH, WdmSetNetworkAddress) == 136, "");
static_assert(offsetof(WDM_SWITCH, WdmControl) == 168, "");
static_assert(offsetof(WDM_SWITCH, WdmGetAllStatistics) == 176, "");
static_assert(offsetof(WDM_SWITCH, TailSignature) == 184, "");

// ---------------------------------------------------------------------------
// Our callbacks, given to the lower driver in IOCTL_REGISTER. 64 bytes.
typedef VOID (*MPORT_WRITE_COMPLETE)(PADAPTER Adapter, PPACKET_INFO PacketList,
                                     ULONG nPackets, ULONG Status);
// Buffer identifies the posted read that is being answered. One read can carry several frames, so
// the buffer may be posted again only after the whole PacketList has been dealt with, not after
// its first frame.
typedef VOID (*MPORT_READ_COMPLETE)(PADAPTER Adapter, PUCHAR Buffer,
                                    ULONG ByteCount, PRX_PACKET PacketList,
                                    ULONG nPackets, ULONG Status);
// One entry point serves all the codes below; what wArg, ulArg and pArg hold depends on
// NotifyCode, so look at the code before using them.
typedef VOID (*MPORT_NOTIFY)(PADAPTER Adapter, USHORT NotifyCode, USHORT wArg,
                             ULONG ulArg, PVOID pArg);

#define MPORT_CALLBACKS_SIGNATURE 0x71120346u
// As with the switch, the assert uses a literal 64, so keep this value and the structure in step
// by hand.
#define MPORT_CALLBACKS_SIZE 64u
#define MPORT_CALLBACKS_TAIL_SIGNATURE 0x54302117u

typedef struct _MPORT_CALLBACKS {
  ULONG Signature;                     // 0
  ULONG Size;                          // 4
  MPORT_WRITE_COMPLETE WriteComplete;  // 8
  MPORT_READ_COMPLETE ReadComplete;    // 16
  MPORT_NOTIFY Notify;                 // 24
  // Three pointers, 24 bytes, move the tail signature from 32 to 56.
  PVOID Reserved[3];                   // 32
  ULONG TailSignature;                 // 56
  // Makes explicit the 4 bytes that pointer alignment would add anyway, so that they can be given
  // a definite value.
  ULONG Pad;                           // 60
} MPORT_CALLBACKS, *PMPORT_CALLBACKS;
static_assert(sizeof(MPORT_CALLBACKS) == 64, "MPORT_CALLBACKS");
static_assert(offsetof(MPORT_CALLBACKS, Notify) == 24, "");
static_assert(offsetof(MPORT_CALLBACKS, TailSignature) == 56, "");

// Notification codes (TAVOMP_MportNotify)
#define MPORT_NOTIFY_CONNECT 1
#define MPORT_NOTIFY_RESPONSE 2
#define MPORT_NOTIFY_SPEED 3
#define MPORT_NOTIFY_PNP_SURPRISE_REMOVE_DEVICE 4
#define MPORT_NOTIFY_PNP_QUERY_REMOVE_DEVICE 5
#define MPORT_NOTIFY_PNP_REMOVE_DEVICE 6
#define MPORT_NOTIFY_PWR_SUSPEND 7
#define MPORT_NOTIFY_PWR_RESUME 8
#define MPORT_NOTIFY_PWR_SELECTIVE_SUSPEND_DEVICE 9
#define MPORT_NOTIFY_PWR_SELECTIVE_RESUME_DEVICE 10
#define MPORT_NOTIFY_PWR_SELECTIVE_RESUME_WRITES 11
#define MPORT_NOTIFY_PWR_SELECTIVE_RESUME_READS 12
// The first of two reports for a write: the record must not be reused until the write-complete
// callback has also returned it. The codes have gaps (13, 17 to 19, 21 to 27), so they suit a
// switch with a default rather than a dense table.
#define MPORT_NOTIFY_PACKET_SEND_COMPLETE 14
#define MPORT_NOTIFY_QUERY_PWR_SLEEP3 15
#define MPORT_NOTIFY_QUERY_PWR_HIBERNATE 16
#define MPORT_NOTIFY_GET_CONNECT_STATUS 20
#define MPORT_NOTIFY_SET_PWR_WORKING 28

// WdmControl code sent when the link goes down:
// CTL_CODE(FILE_DEVICE_UNKNOWN, 0x95B, METHOD_BUFFERED, FILE_ANY_ACCESS).
#define WDM_CONTROL_LINK_DOWN 0x22256Cu
#define WDM_CONTROL_INITIALIZED 1u

// ---------------------------------------------------------------------------
// crwdm_callex requests
#define CRWDM_QUERYPENDING 0x222808u
#define CRWDM_IOCTL_DISCONNECT 0x22280Cu
#define CRWDM_IOCTL_REGISTER 0x222818u
// Teardown sends this after the disconnect and before it closes the interface handle, because
// crwdm_callex needs that handle.
#define CRWDM_IOCTL_DEREGISTER 0x22281Cu

// Declared ahead of its definition because the register request below holds a callback that takes
// a pointer to it.
typedef struct _NEW_DEVICE NEW_DEVICE, *PNEW_DEVICE;
typedef ULONG (*PFN_NEW_DEVICE)(PNEW_DEVICE NewDevice);
// Receives the address of an adapter pointer rather than the pointer itself, so the callee can
// also change what is stored at that location.
typedef ULONG (*PFN_DEVICE_REMOVED)(PADAPTER* AdapterLocation);

typedef struct _CRWDM_REGISTER_REQUEST {  // 64 bytes, in and out
  const GUID* pClientGuid;                // 0
  HANDLE SysHandle;                       // 8
  const MPORT_CALLBACKS* pCallbacks;      // 16
  ULONG RegisterType;                     // 24: 2
  ULONG Reserved0;                        // 28
  ULONG64 Reserved1;                      // 32
  PFN_NEW_DEVICE pfnNewDevice;            // 40
  PFN_DEVICE_REMOVED pfnDeviceRemoved;    // 48
  ULONG Reserved2;                        // 56
  // Separate from the return value of crwdm_callex. In a record zeroed beforehand it already reads
  // as accepted, so look at the return value first and at this field second.
  ULONG Status;                           // 60: out, 0 when accepted
} CRWDM_REGISTER_REQUEST;
static_assert(sizeof(CRWDM_REGISTER_REQUEST) == 64, "");
static_assert(offsetof(CRWDM_REGISTER_REQUEST, RegisterType) == 24, "");
static_assert(offsetof(CRWDM_REGISTER_REQUEST, pfnNewDevice) == 40, "");
static_assert(offsetof(CRWDM_REGISTER_REQUEST, pfnDeviceRemoved) == 48, "");
static_assert(offsetof(CRWDM_REGISTER_REQUEST, Status) == 60, "");

typedef struct _CRWDM_QUERYPENDING_REQUEST {  // 24 bytes
  HANDLE SysHandle;                           // 0
  PADAPTER ClientContext;                     // 8
  ULONG64 Reserved;                           // 16
} CRWDM_QUERYPENDING_REQUEST;
static_assert(sizeof(CRWDM_QUERYPENDING_REQUEST) == 24, "");

typedef struct _CRWDM_DEREGISTER_REQUEST {  // 24 bytes
  const GUID* pClientGuid;                  // 0
  // May be NULL, since teardown also serves initializations that failed before a handle was found;
  // the request is sent all the same.
  HANDLE SysHandle;                         // 8
  ULONG Reserved0;                          // 16: 0
  ULONG Reserved1;                          // 20
} CRWDM_DEREGISTER_REQUEST;
static_assert(sizeof(CRWDM_DEREGISTER_REQUEST) == 24, "");

typedef struct _CRWDM_DISCONNECT_REQUEST {  // 16 bytes
  // Teardown takes the handle out of the adapter and clears it there in one locked step, so a
  // connection is disconnected once at most and one already withdrawn is skipped.
  HANDLE ConnectionHandle;                  // 0
  ULONG64 Reserved;                         // 8
} CRWDM_DISCONNECT_REQUEST;
static_assert(sizeof(CRWDM_DISCONNECT_REQUEST) == 16, "");

// Device announcement, built by the lower driver for TAVOMP_NewDevice.
struct _NEW_DEVICE {
  ULONG64 Reserved0;        // 0
  HANDLE WdmHandle;         // 8
  PWDM_SWITCH WdmSwitch;    // 16
  HANDLE ConnectHandle;     // 24
  PADAPTER ClientContext;   // 32
  // Filled in by the miniport inside the lower driver's own record, apart from the ULONG that the
  // callback returns.
  ULONG Result;             // 40: out, 0 accepted, 0x101 refused
  ULONG Reserved1;          // 44
};
static_assert(sizeof(NEW_DEVICE) == 48, "");
static_assert(offsetof(NEW_DEVICE, WdmHandle) == 8, "");
static_assert(offsetof(NEW_DEVICE, WdmSwitch) == 16, "");
static_assert(offsetof(NEW_DEVICE, ConnectHandle) == 24, "");
static_assert(offsetof(NEW_DEVICE, ClientContext) == 32, "");
static_assert(offsetof(NEW_DEVICE, Result) == 40, "");
// Not an NTSTATUS failure: 0x101 is positive, so NT_SUCCESS would accept it. Compare Result with 0
// instead.
#define NEW_DEVICE_REFUSED 0x101u

// ---------------------------------------------------------------------------
// The lower driver's exports (NTSTATUS results, negative is failure).
#ifdef __cplusplus
extern "C" {
#endif
// The first step towards the lower driver: the handle found here is what
// crwdm_OpenCrInterfaceHandle takes, and the interface handle that call yields is what
// crwdm_callex and the close take. C linkage keeps the names undecorated so that they match the
// exports.
NTSTATUS crwdm_FindSysHandleByNdisMiniportHandle(
    NDIS_HANDLE MiniportAdapterHandle, HANDLE* SysHandle);
NTSTATUS crwdm_OpenCrInterfaceHandle(HANDLE* CrInterfaceHandle,
                                     HANDLE SysHandle);
// The status comes back as a ULONG, so a test for less than zero can never be true. NT_SUCCESS
// casts to NTSTATUS first and works: 0xC0000001 has its top bit set and counts as a failure.
ULONG crwdm_callex(HANDLE CrInterfaceHandle, ULONG Code, PVOID Buffer,
                   ULONG Size);
NTSTATUS crwdm_CloseCrInterfaceHandle(HANDLE CrInterfaceHandle);
#ifdef __cplusplus
}
#endif

// The identifier the lower driver expects of its miniport client.
extern const GUID TAVONDIS_ClientGuid;
