// The driver's chief records: the driver-wide DRIVER_CONFIG and DRIVER_BLOCK,
// the DBUF, the WORK_ITEM, the OID contexts and the per-device ADAPTER.
#pragma once

#include "driver/lowerlink/lowerlink.h"

// ---------------------------------------------------------------------------
// Versions: one constant set for the registration and the OID answers.
#define TAVOMP_NDIS_MAJOR_VERSION 6
#define TAVOMP_NDIS_MINOR_VERSION 20
#define TAVOMP_DRIVER_MAJOR_VERSION 5
#define TAVOMP_DRIVER_MINOR_VERSION 22
#define TAVOMP_DRIVER_BUILD_SUFFIX 0

// Pool tag of every memory block: "Tndi" as it reads in a pool dump.
// ('idnT' as a multi-character constant; spelled out for -Werror=multichar.)
#define TAVOMP_MEMORY_TAG ((ULONG)0x69646E54u)

// ---------------------------------------------------------------------------
// Work items and queue elements (chains changed only by atomic exchange).
typedef struct _WORK_ITEM WORK_ITEM, *PWORK_ITEM;
typedef VOID (*WORK_FUNCTION)(PADAPTER Adapter, PWORK_ITEM Item, PVOID Context);
struct _WORK_ITEM {
  PWORK_ITEM Flink;
  PWORK_ITEM Blink;
  WORK_FUNCTION pWorkFunction;
  PVOID pWorkContext;
};

// ---------------------------------------------------------------------------
// DBUF: a 64-byte header followed by the data area. The lower driver sees
// only the data area; completions find the header by subtracting 64.
typedef struct _DBUF DBUF, *PDBUF;
typedef VOID (*DBUF_COMPLETION)(PADAPTER Adapter, PPACKET_INFO PacketInfo,
                                ULONG Count, ULONG Status);
struct _DBUF {
  PDBUF Flink;  // self while on no list
  PDBUF Blink;
  ULONG64 ReadLength;             // receive: byte count of the read
  PRX_PACKET pPacketList;         // receive: frames of the read
  ULONG nPackets;                 // receive
  ULONG WdmStatus;                // receive: status of the read
  DBUF_COMPLETION pfnCompletion;  // transmit: own completion, or NULL
  UCHAR Reserved[16];
};
#define DBUF_HEADER_SIZE 64u
static_assert(sizeof(DBUF) == DBUF_HEADER_SIZE, "DBUF header");
static_assert(offsetof(DBUF, Flink) == 0 && offsetof(DBUF, Blink) == 8,
              "a DBUF is a queue element");
#define DBUF_DATA(dbuf) ((PUCHAR)(dbuf) + DBUF_HEADER_SIZE)
#define DBUF_FROM_DATA(data) ((PDBUF)((PUCHAR)(data)-DBUF_HEADER_SIZE))

// ---------------------------------------------------------------------------
// Driver-wide records.
typedef struct _INIT_LOCK {
  KSPIN_LOCK SpinLock;
  KIRQL Irql;
  ULONG Busy;  // 0 free, 1 taken
  NDIS_EVENT Event;
} INIT_LOCK, *PINIT_LOCK;

typedef struct _DRIVER_BLOCK DRIVER_BLOCK, *PDRIVER_BLOCK;

typedef NDIS_STATUS (*TAVOMP_INITIALIZE_ENTRY)(
    NDIS_HANDLE MiniportAdapterHandle, NDIS_HANDLE MiniportDriverContext,
    PNDIS_MINIPORT_INIT_PARAMETERS MiniportInitParameters);

typedef struct _DRIVER_CONFIG {
  const GUID* pMyGuid;
  PCSTR DriverName;  // "TAVONDIS"
  CHAR Tag[4];       // "VELK"
  const MPORT_CALLBACKS* pCallbacks;
  TAVOMP_INITIALIZE_ENTRY pfnInitialize;
} DRIVER_CONFIG, *PDRIVER_CONFIG;

struct _DRIVER_BLOCK {
  NDIS_HANDLE NdisMiniportDriverHandle;
  const DRIVER_CONFIG* pConfig;
  INIT_LOCK InitLock;
  const GUID* pMyGuid;
  ULONG MediaType;           // NdisMedium802_3
  ULONG PhysicalMediumType;  // TAVOMP_PHYSICAL_MEDIUM
  USHORT IfType;             // IF_TYPE_ETHERNET_CSMACD
};

// The four-character tag of DRIVER_CONFIG as an NDIS pool tag.
#define TAVOMP_CONFIG_TAG(cfg)                                        \
  ((ULONG)(UCHAR)(cfg)->Tag[0] | ((ULONG)(UCHAR)(cfg)->Tag[1] << 8) | \
   ((ULONG)(UCHAR)(cfg)->Tag[2] << 16) | ((ULONG)(UCHAR)(cfg)->Tag[3] << 24))

extern const DRIVER_CONFIG TAVOMP_DriverConfig;
extern DRIVER_BLOCK TAVOMP_DriverBlock;

// ---------------------------------------------------------------------------
// Requests that wait for the lower driver.
typedef struct _OID_QUERY_CONTEXT {
  WORK_ITEM WorkItem;
  PNDIS_OID_REQUEST pOidRequest;
  PVOID InformationBuffer;
  ULONG InformationBufferLength;
  PUINT pBytesWritten;
  PUINT pBytesNeeded;
  ULONG Status;
  // Lock. Set while a call forwarded through this context still owes its
  // answer, until the work function that consumes the answer has run.
  UCHAR AnswerOwed;
  // Lock. The forward number of the call that answer belongs to.
  ULONG ForwardSeq;
} OID_QUERY_CONTEXT, *POID_QUERY_CONTEXT;

typedef struct _OID_SET_CONTEXT {
  WORK_ITEM WorkItem;
  PNDIS_OID_REQUEST pOidRequest;
  ULONG Status;
  UCHAR AnswerOwed;  // Lock; as in OID_QUERY_CONTEXT
  ULONG ForwardSeq;  // Lock; as in OID_QUERY_CONTEXT
  // A packet filter set in progress: the filter it asked for and the one in
  // force before it, which comes back if the device refuses the new one.
  ULONG FilterAsked;
  ULONG FilterBefore;
} OID_SET_CONTEXT, *POID_SET_CONTEXT;

typedef struct _START_DEVICE_REQUEST {
  WORK_ITEM WorkItem;
  ULONG Status;
  WDM_COMPLETION_ROUTINE pfnDone;
  PVOID DoneContext;
} START_DEVICE_REQUEST, *PSTART_DEVICE_REQUEST;

// Transport completion routines reached through pXportDone. Packet filter and
// set-power steps get (adapter, status, context, fIsDeferred); the statistics
// calls have their own shapes, cast at the call site that knows which.
typedef VOID (*XPORT_DONE)(PADAPTER Adapter, ULONG Status, PVOID Context,
                           UCHAR fIsDeferred);
typedef VOID (*XPORT_ALL_STATISTICS_DONE)(PADAPTER Adapter, ULONG Status,
                                          PWDM_STATISTICS Statistics,
                                          PVOID Context, UCHAR fIsDeferred);
typedef VOID (*XPORT_STATISTIC_DONE)(PADAPTER Adapter, ULONG Status,
                                     ULONG Value, PVOID Context,
                                     UCHAR fIsDeferred);

// The notified link record: state and both speeds, read as one 12-byte unit.
typedef struct _LINK_RECORD {
  ULONG State;  // 1 connected, 2 disconnected
  ULONG RxSpeed;
  ULONG TxSpeed;
} LINK_RECORD;
static_assert(sizeof(LINK_RECORD) == 12, "");

// A receive and a transmit link speed as one 64-bit value, receive in the low
// half: both change in one untorn access.
#define TAVO_LINK_SPEEDS(Rx, Tx) (((ULONG64)(ULONG)(Tx) << 32) | (ULONG)(Rx))
#define TAVO_LINK_RX_SPEED(Speeds) ((ULONG)(Speeds))
#define TAVO_LINK_TX_SPEED(Speeds) ((ULONG)((ULONG64)(Speeds) >> 32))

#define TAVOMP_MAX_MULTICAST 64
#define TAVOMP_NUM_RX_BUFFERS 64
#define TAVOMP_DEFAULT_TX_BUFFERS 64
// The physical medium the adapter reports, and the INF's *PhysicalMediaType:
// the function carries 802.3 frames, and the devices behind it are wired
// Ethernet adapters.
#define TAVOMP_PHYSICAL_MEDIUM NdisPhysicalMedium802_3

// ---------------------------------------------------------------------------
// The per-device context. Guards: see the comment on each group.
struct _ADAPTER {
  NDIS_HANDLE MiniportAdapterHandle;
  PDRIVER_BLOCK pDriverBlock;
  const DRIVER_CONFIG* pDriverConfig;
  HANDLE SysHandle;
  HANDLE CrInterfaceHandle;
  NDIS_EVENT CloseEvent;
  NDIS_EVENT StartEvent;
  PWORK_ITEM WorkItemChain;  // atomic exchange only

  // Guarded by Lock.
  ULONG DriverLockCount;  // compared as signed
  KSPIN_LOCK Lock;
  KIRQL LockIrql;
  NDIS_EVENT DriverLockEvent;
  UCHAR isOpen;
  UCHAR inReset;
  UCHAR isPausing;
  UCHAR inPause;
  UCHAR isHalting;
  UCHAR inSurpriseRemoval;
  UCHAR bInRxProcessing;

  ULONG StartStatus;
  ULONG RxBufferDataSize;
  ULONG TxBufferDataSize;
  NDIS_HANDLE NetBufferListPool;

  KSPIN_LOCK SendLock;  // guards bSendRequested, bSendInProgress
  KIRQL SendLockIrql;
  KSPIN_LOCK DeferredWorkLock;  // guards the two DeferredWork flags
  KIRQL DeferredWorkIrql;
  UCHAR DeferredWorkRunning;
  UCHAR DeferredWorkRerun;

  ULONG buffersPending;  // lower driver's interlocked slots only

  KSPIN_LOCK RxPoolLock;
  KIRQL RxPoolIrql;
  PDBUF RxFreeList;
  NDIS_HANDLE RxPendTimer;
  UCHAR RxPendTimerAllocated;
  ULONG RxPendCounter;
  UCHAR bRxTimerRunning;  // Lock
  UCHAR bRxTimerStop;     // Lock

  KSPIN_LOCK TxPoolLock;
  KIRQL TxPoolIrql;
  PDBUF TxFreeList;
  PDBUF pTxDoneChain;  // atomic exchange only

  KSPIN_LOCK SendQueueLock;  // guards the queue and pCurrentSendNbl
  KIRQL SendQueueIrql;
  PNET_BUFFER_LIST pSendQueueHead;
  PNET_BUFFER_LIST pSendQueueTail;
  UCHAR bSendRequested;   // SendLock
  UCHAR bSendInProgress;  // SendLock; also read without it, atomically
  PNET_BUFFER_LIST pCurrentSendNbl;  // see TavoReadSendMark
  // NBLs handed to the lower driver whose send completion has not come
  // back yet; pause waits for it to drain. Interlocked slots only.
  ULONG SendNblsOutstanding;

  WDM_DEVICE_INFO DeviceInfo;
  PULONG pSupportedOidList;
  ULONG SupportedOidListLength;
  ULONG SupportedOidListSize;
  ULONG OidsPending;  // lower driver's interlocked slots only
  PNDIS_OID_REQUEST pPendingOidRequest;
  // Lock. Every forward to the lower driver takes the next number; the
  // pending request is known by its own. NDIS may send a new request in the
  // record (and with the RequestId) of one it got back from a cancel, so
  // only the number tells a late answer from the new request's.
  ULONG OidForwardSeq;
  ULONG PendingOidSeq;
  // Lock. A request NDIS sent while its context still owed the lower
  // driver's answer to a cancelled one: answered pending, started from the
  // work function that consumes that answer.
  PNDIS_OID_REQUEST pHeldOidRequest;

  PWDM_SWITCH WdmSwitch;
  HANDLE WdmHandle;
  HANDLE WdmConnectionHandle;

  UCHAR bSleeping;           // Lock
  ULONG QueuedTxPackets;     // SendQueueLock
  ULONG QueuedTxStallCount;  // interlocked increments
  NDIS_HANDLE ResetTimer;
  UCHAR ResetTimerAllocated;
  ULONG NumRxBuffers;
  ULONG NumTxTransportBuffers;
  ULONG MaxMulticastList;
  ULONG MulticastListCount;
  OID_QUERY_CONTEXT QueryOidContext;
  OID_SET_CONTEXT SetOidContext;
  WORK_ITEM ResetCloseWorkItem;
  ULONG ResetCloseStatus;
  WDM_STATISTICS StatisticsBuffer;
  ULONG StatisticResult;
  PVOID pXportDone;  // XPORT_DONE or one of the statistics shapes
  ULONG RegistrationAttributeFlags;
  UCHAR bDeviceAttached;
  UCHAR CurrentAddress[6];
  UCHAR PermanentAddress[6];
  ULONG CurrentPacketFilter;
  ULONG SupportedPacketFilters;

  // The notified link record: the state, then the receive and the transmit
  // speed, 12 bytes in this order. The speeds change together, so they are
  // one ULONG64, TAVO_LINK_SPEEDS(Rx, Tx), only ever read and written whole;
  // the pad puts the state just before that value's 8-byte boundary.
  DECLSPEC_ALIGN(8) ULONG NotifiedLinkPad;
  ULONG NotifiedLinkState;
  ULONG64 NotifiedLinkSpeeds;
  // The speeds that went with the last indication, likewise.
  ULONG64 IndicatedLinkSpeeds;
  ULONG MediaConnectState;
  UCHAR EnableConnectNotifications;
  ULONG ConnectFilter;
  ULONG64 FilterStartTime;
  LINK_RECORD FilterLinkRecord;
  UCHAR bLinkIndicated;
  UCHAR ForceDefaultIndication;
  UCHAR bConnectNotified;
  UCHAR EnableDriverRARPServer;
  ULONG DriverRARPIpAddress;
  UCHAR bSSReceivedSSNotification;
  UCHAR bSSWakeupFromWritesInProcess;
  UCHAR bSSKeepWritesQueued;
  ULONG ConnectionSpeed;
  ULONG CurrentLookahead;
  ULONG MaxLookahead;
  UCHAR MulticastList[TAVOMP_MAX_MULTICAST][6];
  // Lock. Every store of MulticastList counts here; a set in progress keeps
  // the list in force before it, which comes back if the device refuses the
  // new one while no other list has been stored since.
  ULONG MulticastListStores;
  ULONG MulticastStoreAsked;
  ULONG MulticastCountBefore;
  UCHAR MulticastListBefore[TAVOMP_MAX_MULTICAST][6];
  ULONG DebugLevel;
  UNICODE_STRING NetCfgInstanceId;
  ULONG EnableCR9002;
};

// The notified record stays one 12-byte run: state, then the speed pair.
static_assert(offsetof(ADAPTER, NotifiedLinkSpeeds) ==
                  offsetof(ADAPTER, NotifiedLinkState) + sizeof(ULONG),
              "");

// One read of the notified link record: the state, then the speed pair in
// one access. The record is written without a lock, so a caller that needs
// a consistent record compares two reads.
inline LINK_RECORD TAVO_ReadNotifiedLink(const ADAPTER* Adapter) {
  LINK_RECORD record;
  record.State = ReadULongNoFence(&Adapter->NotifiedLinkState);
  ULONG64 speeds = ReadULong64NoFence(&Adapter->NotifiedLinkSpeeds);
  record.RxSpeed = TAVO_LINK_RX_SPEED(speeds);
  record.TxSpeed = TAVO_LINK_TX_SPEED(speeds);
  return record;
}
