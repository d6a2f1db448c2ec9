// Windows' own facts about the records, types and constants the driver
// shares with NDIS and the kernel: x64 sizes, alignments, field offsets and
// values for an NDIS 6.20 miniport (NDIS620_MINIPORT). Every number here was
// read from, or worked out by hand from, the reference its row names, never
// from platform/include: the table is what our declarations are checked
// against (at compile time by the Windows-target step, tests/wintarget/
// layouts.cpp, and at run time on the host by test_layouts.cpp). The rows
// whose reference is a mingw-w64 header are also checked against that header
// itself (check_facts_mingw.py, the windows_facts_mingw test).
//
// R(type, size, alignment, reference)
// F(type, field, offset, reference)
// V(name, value, reference)   value compared as a 32-bit unsigned number
#pragma once

// References.
#define WIN_REF_NDIS_H "WDK 10.0.10240.0 km/ndis.h (NDIS 6.20 branches)"
#define WIN_REF_NTDDNDIS "mingw-w64 10.0.0 include/ntddndis.h"
// Cited for the network interface types: the NET_IFTYPE, NET_IFINDEX and NET_LUID records and the
// NET_IF_ constants. IF_TYPE_ETHERNET_CSMACD looks as if it belonged to the same group, but its
// row cites the ntddndis.h reference, so pick the reference row by row and not by the prefix of a
// name.
#define WIN_REF_IFDEF "mingw-w64 10.0.0 include/ifdef.h"
// Cited for kernel types, IRQLs, MDL flags and the shared user page addresses. It also serves as
// one half of a longer reference: the NdisInterfaceInternal row joins the ndis.h text, ", Internal
// in " and this text into a single literal, which works only while all three are literals. The
// offsets under it can be checked against the sizes by adding up: WaitListHead of
// DISPATCHER_HEADER starts at 8 and is a 16-byte LIST_ENTRY, which gives the 24 bytes in the
// record table, and KEVENT has the same 24.
#define WIN_REF_WDM "mingw-w64 10.0.0 include/ddk/wdm.h"
// LLP64 means that long stays 32 bits wide while pointers have 64, so ULONG and LONG are 4 bytes
// but ULONG_PTR, SIZE_T and PVOID are 8. The data model is part of the reference because a host
// whose long has 64 bits would give another answer: a ULONG declared there as unsigned long would
// be 8 bytes and fail its row, and records that contain it would be laid out differently too.
#define WIN_REF_NTDEF "mingw-w64 10.0.0 include/ntdef.h, x64 LLP64"
// Cited for the STATUS_ constants alone. The NDIS_STATUS_ rows cite ndis.h even where the number
// is the same: STATUS_INSUFFICIENT_RESOURCES and NDIS_STATUS_RESOURCES are both 0xC000009A, and
// STATUS_PENDING and NDIS_STATUS_PENDING are both 0x00000103. Both rows are kept because the two
// names are separate declarations and either could be changed without the other. Not every NDIS
// code has such a twin among the rows, NDIS_STATUS_PAUSED at 0xC023002A for one.
#define WIN_REF_NTSTATUS "mingw-w64 10.0.0 include/ntstatus.h"
// Joins the documentation page and the header into one literal, so a failing NET_BUFFER row names
// both; the comma and space inside the second piece keep them apart in the message. WIN_REF_NDIS_H
// is expanded where a row is used, not here. Some rows under this reference share an offset
// because the members overlay each other: Next and Link at 0, DataLength and stDataLength at 24,
// SharedMemoryInfo and ScatterGatherList at 168. The last pair is a pointer wide, so 168 + 8 gives
// the record size of 176, already a multiple of its alignment of 16.
#define WIN_REF_DOC_NB                                    \
  "learn.microsoft.com/windows-hardware/drivers/ddi/nbl/" \
  "ns-nbl-net_buffer, " WIN_REF_NDIS_H
// Cited for NET_BUFFER_LIST. Its size depends on the number of information slots:
// NetBufferListInfo starts at 144 and holds MaxNetBufferListInfo pointers, so 144 + 18 * 8 = 288.
// A slot enumeration with more or fewer entries would therefore fail the size row as well as its
// own value row. There is also a hole that must be kept: NdisPoolHandle is at 32 and ends at 40,
// but NdisReserved starts at 48 because it is aligned to 16. Next and Link overlay each other at
// 0.
#define WIN_REF_DOC_NBL                                   \
  "learn.microsoft.com/windows-hardware/drivers/ddi/nbl/" \
  "ns-nbl-net_buffer_list, " WIN_REF_NDIS_H
// Cited for the NET_BUFFER_LIST information slots, which index the pointer array at the end of
// that record. The numbers are therefore positions: slot 5, NetBufferListCancelId, lies at 144 + 5
// * 8 = 184 from the start of the list. NetBufferListFrameType and NetBufferListProtocolId are two
// names for slot 7, so the repeated number in their rows is intended. The last enumerator,
// MaxNetBufferListInfo, is the count of 18 and not a usable slot.
#define WIN_REF_DOC_NBL_INFO                                  \
  "learn.microsoft.com/windows-hardware/drivers/ddi/nblinfo/" \
  "ne-nblinfo-ndis_net_buffer_list_info, " WIN_REF_NDIS_H
// Cited for the size and fields of NDIS_MINIPORT_INIT_PARAMETERS; the rows for its revision and
// revision size cite ndis.h alone. IfIndex is a 4-byte NET_IFINDEX at 32, while NetLuid needs
// 8-byte alignment and so starts at 40, leaving bytes 36 to 39 unused. The last pointer is at 56
// and ends at 64, so here the record size and the revision size agree, which is not so for each
// record in these tables.
#define WIN_REF_DOC_INIT                                   \
  "learn.microsoft.com/windows-hardware/drivers/ddi/ndis/" \
  "ns-ndis-_ndis_miniport_init_parameters, " WIN_REF_NDIS_H
// Cited for the size and fields of NDIS_MINIPORT_RESTART_PARAMETERS. This record shows why sizeof
// and the revision size are separate rows: Flags is at 16 and 4 bytes wide, so the fields end at
// 20, which is the value of NDIS_SIZEOF_MINIPORT_RESTART_PARAMETERS_REVISION_1, while the pointer
// at 8 forces an alignment of 8 and rounds the record up to 24.
#define WIN_REF_DOC_RESTART                                \
  "learn.microsoft.com/windows-hardware/drivers/ddi/ndis/" \
  "ns-ndis-_ndis_miniport_restart_parameters, " WIN_REF_NDIS_H

// The table takes the name of a macro and applies it to each row, so one list can feed several
// checks. Nothing separates the rows, so the macro passed in must end its own statements, as
// WIN_ASSERT_RECORD does. Notes between rows must be block comments: the lines are spliced into
// one, and a line comment would swallow the rows after it. A row added at the end needs a
// backslash on the row before it. The size includes tail padding: Reserved2 of NDIS_OID_REQUEST is
// at 234 and its revision ends at 236, but alignment 8 makes the record 240.
#define WINDOWS_RECORDS(R)                                                \
  /* basic types (LLP64) */                                               \
  R(UCHAR, 1, 1, WIN_REF_NTDEF)                                           \
  R(CHAR, 1, 1, WIN_REF_NTDEF)                                            \
  R(USHORT, 2, 2, WIN_REF_NTDEF)                                          \
  R(CSHORT, 2, 2, WIN_REF_NTDEF)                                          \
  R(WCHAR, 2, 2, WIN_REF_NTDEF)                                           \
  R(ULONG, 4, 4, WIN_REF_NTDEF)                                           \
  R(LONG, 4, 4, WIN_REF_NTDEF)                                            \
  R(UINT, 4, 4, WIN_REF_NDIS_H)                                           \
  R(ULONG64, 8, 8, WIN_REF_NTDEF)                                         \
  R(LONGLONG, 8, 8, WIN_REF_NTDEF)                                        \
  R(ULONG_PTR, 8, 8, WIN_REF_NTDEF)                                       \
  R(SIZE_T, 8, 8, WIN_REF_NTDEF)                                          \
  R(PVOID, 8, 8, WIN_REF_NTDEF)                                           \
  R(BOOLEAN, 1, 1, WIN_REF_NTDEF)                                         \
  R(NTSTATUS, 4, 4, WIN_REF_NTDEF)                                        \
  R(KIRQL, 1, 1, WIN_REF_WDM)                                             \
  R(KPROCESSOR_MODE, 1, 1, WIN_REF_WDM)                                   \
  R(KSPIN_LOCK, 8, 8, WIN_REF_WDM)                                        \
  R(NDIS_STATUS, 4, 4, WIN_REF_NDIS_H)                                    \
  R(NDIS_HANDLE, 8, 8, WIN_REF_NDIS_H)                                    \
  R(NDIS_OID, 4, 4, WIN_REF_NTDDNDIS)                                     \
  R(NDIS_PORT_NUMBER, 4, 4, WIN_REF_NTDDNDIS)                             \
  R(NET_IFTYPE, 2, 2, WIN_REF_IFDEF)                                      \
  R(NET_IFINDEX, 4, 4, WIN_REF_IFDEF)                                     \
  /* enumerations are 4 bytes */                                          \
  R(NDIS_MEDIUM, 4, 4, WIN_REF_NTDDNDIS)                                  \
  R(NDIS_PHYSICAL_MEDIUM, 4, 4, WIN_REF_NTDDNDIS)                         \
  R(NDIS_MEDIA_CONNECT_STATE, 4, 4, WIN_REF_NTDDNDIS)                     \
  R(NDIS_REQUEST_TYPE, 4, 4, WIN_REF_NTDDNDIS)                            \
  R(NDIS_DEVICE_POWER_STATE, 4, 4, WIN_REF_NTDDNDIS)                      \
  R(NDIS_PARAMETER_TYPE, 4, 4, WIN_REF_NDIS_H)                            \
  R(NDIS_INTERFACE_TYPE, 4, 4, WIN_REF_NDIS_H)                            \
  R(NDIS_HALT_ACTION, 4, 4, WIN_REF_NDIS_H)                               \
  R(NDIS_NET_BUFFER_LIST_INFO, 4, 4, WIN_REF_NDIS_H)                      \
  R(EX_POOL_PRIORITY, 4, 4, WIN_REF_WDM)                                  \
  /* kernel records */                                                    \
  R(LARGE_INTEGER, 8, 8, WIN_REF_NTDEF)                                   \
  R(UNICODE_STRING, 16, 8, WIN_REF_NTDEF)                                 \
  R(GUID, 16, 4, WIN_REF_NTDEF)                                           \
  R(LIST_ENTRY, 16, 8, WIN_REF_NTDEF)                                     \
  R(SLIST_HEADER, 16, 16, WIN_REF_WDM)                                    \
  R(MDL, 48, 8, WIN_REF_WDM)                                              \
  R(DRIVER_OBJECT, 336, 8, WIN_REF_WDM)                                   \
  R(DISPATCHER_HEADER, 24, 8, WIN_REF_WDM)                                \
  R(KEVENT, 24, 8, WIN_REF_WDM)                                           \
  R(NDIS_EVENT, 24, 8, WIN_REF_NDIS_H)                                    \
  /* NDIS records */                                                      \
  R(NDIS_OBJECT_HEADER, 4, 2, WIN_REF_NTDDNDIS)                           \
  R(NET_BUFFER, 176, 16, WIN_REF_DOC_NB)                                  \
  R(NET_BUFFER_LIST_CONTEXT, 16, 16, WIN_REF_NDIS_H)                      \
  R(NET_BUFFER_LIST, 288, 16, WIN_REF_DOC_NBL)                            \
  R(NET_BUFFER_LIST_POOL_PARAMETERS, 16, 4, WIN_REF_NDIS_H)               \
  R(NDIS_CONFIGURATION_OBJECT, 24, 8, WIN_REF_NDIS_H)                     \
  R(BINARY_DATA, 16, 8, WIN_REF_NDIS_H)                                   \
  R(NDIS_CONFIGURATION_PARAMETER, 24, 8, WIN_REF_NDIS_H)                  \
  R(NDIS_TIMER_CHARACTERISTICS, 24, 8, WIN_REF_NDIS_H)                    \
  R(NDIS_OID_REQUEST, 240, 8, WIN_REF_NDIS_H)                             \
  R(NDIS_PM_WAKE_UP_CAPABILITIES, 12, 4, WIN_REF_NTDDNDIS)                \
  R(NDIS_PNP_CAPABILITIES, 16, 4, WIN_REF_NTDDNDIS)                       \
  R(NDIS_PM_CAPABILITIES, 52, 4, WIN_REF_NTDDNDIS)                        \
  R(NDIS_INTERRUPT_MODERATION_PARAMETERS, 12, 4, WIN_REF_NTDDNDIS)        \
  R(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, 32, 8, WIN_REF_NDIS_H) \
  R(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, 224, 8, WIN_REF_NDIS_H)     \
  R(NDIS_LINK_STATE, 40, 8, WIN_REF_NTDDNDIS)                             \
  R(NDIS_STATUS_INDICATION, 112, 8, WIN_REF_NDIS_H)                       \
  R(NDIS_STATISTICS_INFO, 152, 8, WIN_REF_NTDDNDIS)                       \
  R(NET_LUID, 8, 8, WIN_REF_IFDEF)                                        \
  R(NDIS_MINIPORT_INIT_PARAMETERS, 64, 8, WIN_REF_DOC_INIT)               \
  R(NDIS_MINIPORT_PAUSE_PARAMETERS, 12, 4, WIN_REF_NDIS_H)                \
  R(NDIS_RESTART_ATTRIBUTES, 32, 16, WIN_REF_NDIS_H)                      \
  R(NDIS_MINIPORT_RESTART_PARAMETERS, 24, 8, WIN_REF_DOC_RESTART)         \
  R(NET_DEVICE_PNP_EVENT, 48, 8, WIN_REF_NDIS_H)                          \
  R(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, 152, 8, WIN_REF_NDIS_H)

// Offsets catch what sizes cannot: swapping two fields of equal width leaves sizeof unchanged. The
// field goes straight into offsetof, so it may be a nested path such as DATA.SET_INFORMATION.Oid;
// the arms of that union repeat the same offsets from 32 on. Arrays can be checked by adding up.
// MajorFunction of DRIVER_OBJECT starts at 112 and has 0x1B + 1 = 28 pointers, so 112 + 224 = 336,
// the record size. PermanentMacAddress at 94 plus 32 bytes gives CurrentMacAddress at 126, which
// ends at 158, and the next pointer is aligned to 160.
#define WINDOWS_FIELDS(F)                                                      \
  F(LARGE_INTEGER, QuadPart, 0, WIN_REF_NTDEF)                                 \
  F(LARGE_INTEGER, u.LowPart, 0, WIN_REF_NTDEF)                                \
  F(LARGE_INTEGER, u.HighPart, 4, WIN_REF_NTDEF)                               \
  F(UNICODE_STRING, Length, 0, WIN_REF_NTDEF)                                  \
  F(UNICODE_STRING, MaximumLength, 2, WIN_REF_NTDEF)                           \
  F(UNICODE_STRING, Buffer, 8, WIN_REF_NTDEF)                                  \
  F(GUID, Data1, 0, WIN_REF_NTDEF)                                             \
  F(GUID, Data2, 4, WIN_REF_NTDEF)                                             \
  F(GUID, Data3, 6, WIN_REF_NTDEF)                                             \
  F(GUID, Data4, 8, WIN_REF_NTDEF)                                             \
  F(LIST_ENTRY, Flink, 0, WIN_REF_NTDEF)                                       \
  F(LIST_ENTRY, Blink, 8, WIN_REF_NTDEF)                                       \
  F(MDL, Next, 0, WIN_REF_WDM)                                                 \
  F(MDL, Size, 8, WIN_REF_WDM)                                                 \
  F(MDL, MdlFlags, 10, WIN_REF_WDM)                                            \
  F(MDL, Process, 16, WIN_REF_WDM)                                             \
  F(MDL, MappedSystemVa, 24, WIN_REF_WDM)                                      \
  F(MDL, StartVa, 32, WIN_REF_WDM)                                             \
  F(MDL, ByteCount, 40, WIN_REF_WDM)                                           \
  F(MDL, ByteOffset, 44, WIN_REF_WDM)                                          \
  F(DRIVER_OBJECT, Type, 0, WIN_REF_WDM)                                       \
  F(DRIVER_OBJECT, Size, 2, WIN_REF_WDM)                                       \
  F(DRIVER_OBJECT, DeviceObject, 8, WIN_REF_WDM)                               \
  F(DRIVER_OBJECT, Flags, 16, WIN_REF_WDM)                                     \
  F(DRIVER_OBJECT, DriverStart, 24, WIN_REF_WDM)                               \
  F(DRIVER_OBJECT, DriverSize, 32, WIN_REF_WDM)                                \
  F(DRIVER_OBJECT, DriverSection, 40, WIN_REF_WDM)                             \
  F(DRIVER_OBJECT, DriverExtension, 48, WIN_REF_WDM)                           \
  F(DRIVER_OBJECT, DriverName, 56, WIN_REF_WDM)                                \
  F(DRIVER_OBJECT, HardwareDatabase, 72, WIN_REF_WDM)                          \
  F(DRIVER_OBJECT, DriverUnload, 104, WIN_REF_WDM)                             \
  F(DRIVER_OBJECT, MajorFunction, 112, WIN_REF_WDM)                            \
  F(DISPATCHER_HEADER, Type, 0, WIN_REF_WDM)                                   \
  F(DISPATCHER_HEADER, Size, 2, WIN_REF_WDM)                                   \
  F(DISPATCHER_HEADER, SignalState, 4, WIN_REF_WDM)                            \
  F(DISPATCHER_HEADER, WaitListHead, 8, WIN_REF_WDM)                           \
  F(NDIS_EVENT, Event, 0, WIN_REF_NDIS_H)                                      \
  F(NDIS_OBJECT_HEADER, Type, 0, WIN_REF_NTDDNDIS)                             \
  F(NDIS_OBJECT_HEADER, Revision, 1, WIN_REF_NTDDNDIS)                         \
  F(NDIS_OBJECT_HEADER, Size, 2, WIN_REF_NTDDNDIS)                             \
  F(NET_BUFFER, Next, 0, WIN_REF_DOC_NB)                                       \
  F(NET_BUFFER, Link, 0, WIN_REF_DOC_NB)                                       \
  F(NET_BUFFER, CurrentMdl, 8, WIN_REF_DOC_NB)                                 \
  F(NET_BUFFER, CurrentMdlOffset, 16, WIN_REF_DOC_NB)                          \
  F(NET_BUFFER, DataLength, 24, WIN_REF_DOC_NB)                                \
  F(NET_BUFFER, stDataLength, 24, WIN_REF_DOC_NB)                              \
  F(NET_BUFFER, MdlChain, 32, WIN_REF_DOC_NB)                                  \
  F(NET_BUFFER, DataOffset, 40, WIN_REF_DOC_NB)                                \
  F(NET_BUFFER, ChecksumBias, 48, WIN_REF_DOC_NB)                              \
  F(NET_BUFFER, Reserved, 50, WIN_REF_DOC_NB)                                  \
  F(NET_BUFFER, NdisPoolHandle, 56, WIN_REF_DOC_NB)                            \
  F(NET_BUFFER, NdisReserved, 64, WIN_REF_DOC_NB)                              \
  F(NET_BUFFER, ProtocolReserved, 80, WIN_REF_DOC_NB)                          \
  F(NET_BUFFER, MiniportReserved, 128, WIN_REF_DOC_NB)                         \
  F(NET_BUFFER, DataPhysicalAddress, 160, WIN_REF_DOC_NB)                      \
  F(NET_BUFFER, SharedMemoryInfo, 168, WIN_REF_DOC_NB)                         \
  F(NET_BUFFER, ScatterGatherList, 168, WIN_REF_DOC_NB)                        \
  F(NET_BUFFER_LIST_CONTEXT, Next, 0, WIN_REF_NDIS_H)                          \
  F(NET_BUFFER_LIST_CONTEXT, Size, 8, WIN_REF_NDIS_H)                          \
  F(NET_BUFFER_LIST_CONTEXT, Offset, 10, WIN_REF_NDIS_H)                       \
  F(NET_BUFFER_LIST, Next, 0, WIN_REF_DOC_NBL)                                 \
  F(NET_BUFFER_LIST, Link, 0, WIN_REF_DOC_NBL)                                 \
  F(NET_BUFFER_LIST, FirstNetBuffer, 8, WIN_REF_DOC_NBL)                       \
  F(NET_BUFFER_LIST, Context, 16, WIN_REF_DOC_NBL)                             \
  F(NET_BUFFER_LIST, ParentNetBufferList, 24, WIN_REF_DOC_NBL)                 \
  F(NET_BUFFER_LIST, NdisPoolHandle, 32, WIN_REF_DOC_NBL)                      \
  F(NET_BUFFER_LIST, NdisReserved, 48, WIN_REF_DOC_NBL)                        \
  F(NET_BUFFER_LIST, ProtocolReserved, 64, WIN_REF_DOC_NBL)                    \
  F(NET_BUFFER_LIST, MiniportReserved, 96, WIN_REF_DOC_NBL)                    \
  F(NET_BUFFER_LIST, Scratch, 112, WIN_REF_DOC_NBL)                            \
  F(NET_BUFFER_LIST, SourceHandle, 120, WIN_REF_DOC_NBL)                       \
  F(NET_BUFFER_LIST, NblFlags, 128, WIN_REF_DOC_NBL)                           \
  F(NET_BUFFER_LIST, ChildRefCount, 132, WIN_REF_DOC_NBL)                      \
  F(NET_BUFFER_LIST, Flags, 136, WIN_REF_DOC_NBL)                              \
  F(NET_BUFFER_LIST, Status, 140, WIN_REF_DOC_NBL)                             \
  F(NET_BUFFER_LIST, NetBufferListInfo, 144, WIN_REF_DOC_NBL)                  \
  F(NET_BUFFER_LIST_POOL_PARAMETERS, Header, 0, WIN_REF_NDIS_H)                \
  F(NET_BUFFER_LIST_POOL_PARAMETERS, ProtocolId, 4, WIN_REF_NDIS_H)            \
  F(NET_BUFFER_LIST_POOL_PARAMETERS, fAllocateNetBuffer, 5, WIN_REF_NDIS_H)    \
  F(NET_BUFFER_LIST_POOL_PARAMETERS, ContextSize, 6, WIN_REF_NDIS_H)           \
  F(NET_BUFFER_LIST_POOL_PARAMETERS, PoolTag, 8, WIN_REF_NDIS_H)               \
  F(NET_BUFFER_LIST_POOL_PARAMETERS, DataSize, 12, WIN_REF_NDIS_H)             \
  F(NDIS_CONFIGURATION_OBJECT, NdisHandle, 8, WIN_REF_NDIS_H)                  \
  F(NDIS_CONFIGURATION_OBJECT, Flags, 16, WIN_REF_NDIS_H)                      \
  F(BINARY_DATA, Length, 0, WIN_REF_NDIS_H)                                    \
  F(BINARY_DATA, Buffer, 8, WIN_REF_NDIS_H)                                    \
  F(NDIS_CONFIGURATION_PARAMETER, ParameterType, 0, WIN_REF_NDIS_H)            \
  F(NDIS_CONFIGURATION_PARAMETER, ParameterData.IntegerData, 8,                \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_CONFIGURATION_PARAMETER, ParameterData.StringData, 8, WIN_REF_NDIS_H) \
  F(NDIS_CONFIGURATION_PARAMETER, ParameterData.BinaryData, 8, WIN_REF_NDIS_H) \
  F(NDIS_TIMER_CHARACTERISTICS, AllocationTag, 4, WIN_REF_NDIS_H)              \
  F(NDIS_TIMER_CHARACTERISTICS, TimerFunction, 8, WIN_REF_NDIS_H)              \
  F(NDIS_TIMER_CHARACTERISTICS, FunctionContext, 16, WIN_REF_NDIS_H)           \
  F(NDIS_OID_REQUEST, RequestType, 4, WIN_REF_NDIS_H)                          \
  F(NDIS_OID_REQUEST, PortNumber, 8, WIN_REF_NDIS_H)                           \
  F(NDIS_OID_REQUEST, Timeout, 12, WIN_REF_NDIS_H)                             \
  F(NDIS_OID_REQUEST, RequestId, 16, WIN_REF_NDIS_H)                           \
  F(NDIS_OID_REQUEST, RequestHandle, 24, WIN_REF_NDIS_H)                       \
  F(NDIS_OID_REQUEST, DATA.QUERY_INFORMATION.Oid, 32, WIN_REF_NDIS_H)          \
  F(NDIS_OID_REQUEST, DATA.QUERY_INFORMATION.InformationBuffer, 40,            \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_OID_REQUEST, DATA.QUERY_INFORMATION.InformationBufferLength, 48,      \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_OID_REQUEST, DATA.QUERY_INFORMATION.BytesWritten, 52, WIN_REF_NDIS_H) \
  F(NDIS_OID_REQUEST, DATA.QUERY_INFORMATION.BytesNeeded, 56, WIN_REF_NDIS_H)  \
  F(NDIS_OID_REQUEST, DATA.SET_INFORMATION.Oid, 32, WIN_REF_NDIS_H)            \
  F(NDIS_OID_REQUEST, DATA.SET_INFORMATION.InformationBuffer, 40,              \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_OID_REQUEST, DATA.SET_INFORMATION.InformationBufferLength, 48,        \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_OID_REQUEST, DATA.SET_INFORMATION.BytesRead, 52, WIN_REF_NDIS_H)      \
  F(NDIS_OID_REQUEST, DATA.SET_INFORMATION.BytesNeeded, 56, WIN_REF_NDIS_H)    \
  F(NDIS_OID_REQUEST, DATA.METHOD_INFORMATION.Oid, 32, WIN_REF_NDIS_H)         \
  F(NDIS_OID_REQUEST, DATA.METHOD_INFORMATION.InformationBuffer, 40,           \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_OID_REQUEST, DATA.METHOD_INFORMATION.InputBufferLength, 48,           \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_OID_REQUEST, DATA.METHOD_INFORMATION.OutputBufferLength, 52,          \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_OID_REQUEST, DATA.METHOD_INFORMATION.MethodId, 56, WIN_REF_NDIS_H)    \
  F(NDIS_OID_REQUEST, DATA.METHOD_INFORMATION.BytesWritten, 60,                \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_OID_REQUEST, DATA.METHOD_INFORMATION.BytesRead, 64, WIN_REF_NDIS_H)   \
  F(NDIS_OID_REQUEST, DATA.METHOD_INFORMATION.BytesNeeded, 68, WIN_REF_NDIS_H) \
  F(NDIS_OID_REQUEST, NdisReserved, 72, WIN_REF_NDIS_H)                        \
  F(NDIS_OID_REQUEST, MiniportReserved, 200, WIN_REF_NDIS_H)                   \
  F(NDIS_OID_REQUEST, SourceReserved, 216, WIN_REF_NDIS_H)                     \
  F(NDIS_OID_REQUEST, SupportedRevision, 232, WIN_REF_NDIS_H)                  \
  F(NDIS_OID_REQUEST, Reserved1, 233, WIN_REF_NDIS_H)                          \
  F(NDIS_OID_REQUEST, Reserved2, 234, WIN_REF_NDIS_H)                          \
  F(NDIS_PNP_CAPABILITIES, Flags, 0, WIN_REF_NTDDNDIS)                         \
  F(NDIS_PNP_CAPABILITIES, WakeUpCapabilities.MinMagicPacketWakeUp, 4,         \
    WIN_REF_NTDDNDIS)                                                          \
  F(NDIS_PNP_CAPABILITIES, WakeUpCapabilities.MinPatternWakeUp, 8,             \
    WIN_REF_NTDDNDIS)                                                          \
  F(NDIS_PNP_CAPABILITIES, WakeUpCapabilities.MinLinkChangeWakeUp, 12,         \
    WIN_REF_NTDDNDIS)                                                          \
  F(NDIS_PM_CAPABILITIES, Flags, 4, WIN_REF_NTDDNDIS)                          \
  F(NDIS_PM_CAPABILITIES, SupportedWoLPacketPatterns, 8, WIN_REF_NTDDNDIS)     \
  F(NDIS_PM_CAPABILITIES, NumTotalWoLPatterns, 12, WIN_REF_NTDDNDIS)           \
  F(NDIS_PM_CAPABILITIES, MaxWoLPatternSize, 16, WIN_REF_NTDDNDIS)             \
  F(NDIS_PM_CAPABILITIES, MaxWoLPatternOffset, 20, WIN_REF_NTDDNDIS)           \
  F(NDIS_PM_CAPABILITIES, MaxWoLPacketSaveBuffer, 24, WIN_REF_NTDDNDIS)        \
  F(NDIS_PM_CAPABILITIES, SupportedProtocolOffloads, 28, WIN_REF_NTDDNDIS)     \
  F(NDIS_PM_CAPABILITIES, NumArpOffloadIPv4Addresses, 32, WIN_REF_NTDDNDIS)    \
  F(NDIS_PM_CAPABILITIES, NumNSOffloadIPv6Addresses, 36, WIN_REF_NTDDNDIS)     \
  F(NDIS_PM_CAPABILITIES, MinMagicPacketWakeUp, 40, WIN_REF_NTDDNDIS)          \
  F(NDIS_PM_CAPABILITIES, MinPatternWakeUp, 44, WIN_REF_NTDDNDIS)              \
  F(NDIS_PM_CAPABILITIES, MinLinkChangeWakeUp, 48, WIN_REF_NTDDNDIS)           \
  F(NDIS_INTERRUPT_MODERATION_PARAMETERS, Flags, 4, WIN_REF_NTDDNDIS)          \
  F(NDIS_INTERRUPT_MODERATION_PARAMETERS, InterruptModeration, 8,              \
    WIN_REF_NTDDNDIS)                                                          \
  F(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, MiniportAdapterContext, 8,  \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, AttributeFlags, 16,         \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, CheckForHangTimeInSeconds,  \
    20, WIN_REF_NDIS_H)                                                        \
  F(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, InterfaceType, 24,          \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, Flags, 4, WIN_REF_NDIS_H)        \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, MediaType, 8, WIN_REF_NDIS_H)    \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, PhysicalMediumType, 12,          \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, MtuSize, 16, WIN_REF_NDIS_H)     \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, MaxXmitLinkSpeed, 24,            \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, XmitLinkSpeed, 32,               \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, MaxRcvLinkSpeed, 40,             \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, RcvLinkSpeed, 48,                \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, MediaConnectState, 56,           \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, MediaDuplexState, 60,            \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, LookaheadSize, 64,               \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, PowerManagementCapabilities, 72, \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, MacOptions, 80, WIN_REF_NDIS_H)  \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, SupportedPacketFilters, 84,      \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, MaxMulticastListSize, 88,        \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, MacAddressLength, 92,            \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, PermanentMacAddress, 94,         \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, CurrentMacAddress, 126,          \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, RecvScaleCapabilities, 160,      \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, AccessType, 168, WIN_REF_NDIS_H) \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, DirectionType, 172,              \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, ConnectionType, 176,             \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, IfType, 180, WIN_REF_NDIS_H)     \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, IfConnectorPresent, 182,         \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, SupportedStatistics, 184,        \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, SupportedPauseFunctions, 188,    \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, DataBackFillSize, 192,           \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, ContextBackFillSize, 196,        \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, SupportedOidList, 200,           \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, SupportedOidListLength, 208,     \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, AutoNegotiationFlags, 212,       \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, PowerManagementCapabilitiesEx,   \
    216, WIN_REF_NDIS_H)                                                       \
  F(NDIS_LINK_STATE, MediaConnectState, 4, WIN_REF_NTDDNDIS)                   \
  F(NDIS_LINK_STATE, MediaDuplexState, 8, WIN_REF_NTDDNDIS)                    \
  F(NDIS_LINK_STATE, XmitLinkSpeed, 16, WIN_REF_NTDDNDIS)                      \
  F(NDIS_LINK_STATE, RcvLinkSpeed, 24, WIN_REF_NTDDNDIS)                       \
  F(NDIS_LINK_STATE, PauseFunctions, 32, WIN_REF_NTDDNDIS)                     \
  F(NDIS_LINK_STATE, AutoNegotiationFlags, 36, WIN_REF_NTDDNDIS)               \
  F(NDIS_STATUS_INDICATION, SourceHandle, 8, WIN_REF_NDIS_H)                   \
  F(NDIS_STATUS_INDICATION, PortNumber, 16, WIN_REF_NDIS_H)                    \
  F(NDIS_STATUS_INDICATION, StatusCode, 20, WIN_REF_NDIS_H)                    \
  F(NDIS_STATUS_INDICATION, Flags, 24, WIN_REF_NDIS_H)                         \
  F(NDIS_STATUS_INDICATION, DestinationHandle, 32, WIN_REF_NDIS_H)             \
  F(NDIS_STATUS_INDICATION, RequestId, 40, WIN_REF_NDIS_H)                     \
  F(NDIS_STATUS_INDICATION, StatusBuffer, 48, WIN_REF_NDIS_H)                  \
  F(NDIS_STATUS_INDICATION, StatusBufferSize, 56, WIN_REF_NDIS_H)              \
  F(NDIS_STATUS_INDICATION, Guid, 60, WIN_REF_NDIS_H)                          \
  F(NDIS_STATUS_INDICATION, NdisReserved, 80, WIN_REF_NDIS_H)                  \
  F(NDIS_STATISTICS_INFO, SupportedStatistics, 4, WIN_REF_NTDDNDIS)            \
  F(NDIS_STATISTICS_INFO, ifInDiscards, 8, WIN_REF_NTDDNDIS)                   \
  F(NDIS_STATISTICS_INFO, ifInErrors, 16, WIN_REF_NTDDNDIS)                    \
  F(NDIS_STATISTICS_INFO, ifHCInOctets, 24, WIN_REF_NTDDNDIS)                  \
  F(NDIS_STATISTICS_INFO, ifHCInUcastPkts, 32, WIN_REF_NTDDNDIS)               \
  F(NDIS_STATISTICS_INFO, ifHCInMulticastPkts, 40, WIN_REF_NTDDNDIS)           \
  F(NDIS_STATISTICS_INFO, ifHCInBroadcastPkts, 48, WIN_REF_NTDDNDIS)           \
  F(NDIS_STATISTICS_INFO, ifHCOutOctets, 56, WIN_REF_NTDDNDIS)                 \
  F(NDIS_STATISTICS_INFO, ifHCOutUcastPkts, 64, WIN_REF_NTDDNDIS)              \
  F(NDIS_STATISTICS_INFO, ifHCOutMulticastPkts, 72, WIN_REF_NTDDNDIS)          \
  F(NDIS_STATISTICS_INFO, ifHCOutBroadcastPkts, 80, WIN_REF_NTDDNDIS)          \
  F(NDIS_STATISTICS_INFO, ifOutErrors, 88, WIN_REF_NTDDNDIS)                   \
  F(NDIS_STATISTICS_INFO, ifOutDiscards, 96, WIN_REF_NTDDNDIS)                 \
  F(NDIS_STATISTICS_INFO, ifHCInUcastOctets, 104, WIN_REF_NTDDNDIS)            \
  F(NDIS_STATISTICS_INFO, ifHCInMulticastOctets, 112, WIN_REF_NTDDNDIS)        \
  F(NDIS_STATISTICS_INFO, ifHCInBroadcastOctets, 120, WIN_REF_NTDDNDIS)        \
  F(NDIS_STATISTICS_INFO, ifHCOutUcastOctets, 128, WIN_REF_NTDDNDIS)           \
  F(NDIS_STATISTICS_INFO, ifHCOutMulticastOctets, 136, WIN_REF_NTDDNDIS)       \
  F(NDIS_STATISTICS_INFO, ifHCOutBroadcastOctets, 144, WIN_REF_NTDDNDIS)       \
  F(NET_LUID, Value, 0, WIN_REF_IFDEF)                                         \
  F(NDIS_MINIPORT_INIT_PARAMETERS, Flags, 4, WIN_REF_DOC_INIT)                 \
  F(NDIS_MINIPORT_INIT_PARAMETERS, AllocatedResources, 8, WIN_REF_DOC_INIT)    \
  F(NDIS_MINIPORT_INIT_PARAMETERS, IMDeviceInstanceContext, 16,                \
    WIN_REF_DOC_INIT)                                                          \
  F(NDIS_MINIPORT_INIT_PARAMETERS, MiniportAddDeviceContext, 24,               \
    WIN_REF_DOC_INIT)                                                          \
  F(NDIS_MINIPORT_INIT_PARAMETERS, IfIndex, 32, WIN_REF_DOC_INIT)              \
  F(NDIS_MINIPORT_INIT_PARAMETERS, NetLuid, 40, WIN_REF_DOC_INIT)              \
  F(NDIS_MINIPORT_INIT_PARAMETERS, DefaultPortAuthStates, 48,                  \
    WIN_REF_DOC_INIT)                                                          \
  F(NDIS_MINIPORT_INIT_PARAMETERS, PciDeviceCustomProperties, 56,              \
    WIN_REF_DOC_INIT)                                                          \
  F(NDIS_MINIPORT_PAUSE_PARAMETERS, Flags, 4, WIN_REF_NDIS_H)                  \
  F(NDIS_MINIPORT_PAUSE_PARAMETERS, PauseReason, 8, WIN_REF_NDIS_H)            \
  F(NDIS_RESTART_ATTRIBUTES, Next, 0, WIN_REF_NDIS_H)                          \
  F(NDIS_RESTART_ATTRIBUTES, Oid, 8, WIN_REF_NDIS_H)                           \
  F(NDIS_RESTART_ATTRIBUTES, DataLength, 12, WIN_REF_NDIS_H)                   \
  F(NDIS_RESTART_ATTRIBUTES, Data, 16, WIN_REF_NDIS_H)                         \
  F(NDIS_MINIPORT_RESTART_PARAMETERS, RestartAttributes, 8,                    \
    WIN_REF_DOC_RESTART)                                                       \
  F(NDIS_MINIPORT_RESTART_PARAMETERS, Flags, 16, WIN_REF_DOC_RESTART)          \
  F(NET_DEVICE_PNP_EVENT, PortNumber, 4, WIN_REF_NDIS_H)                       \
  F(NET_DEVICE_PNP_EVENT, DevicePnPEvent, 8, WIN_REF_NDIS_H)                   \
  F(NET_DEVICE_PNP_EVENT, InformationBuffer, 16, WIN_REF_NDIS_H)               \
  F(NET_DEVICE_PNP_EVENT, InformationBufferLength, 24, WIN_REF_NDIS_H)         \
  F(NET_DEVICE_PNP_EVENT, NdisReserved, 28, WIN_REF_NDIS_H)                    \
  F(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, MajorNdisVersion, 4, WIN_REF_NDIS_H) \
  F(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, MinorNdisVersion, 5, WIN_REF_NDIS_H) \
  F(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, MajorDriverVersion, 6,               \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, MinorDriverVersion, 7,               \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, Flags, 8, WIN_REF_NDIS_H)            \
  F(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, SetOptionsHandler, 16,               \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, InitializeHandlerEx, 24,             \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, HaltHandlerEx, 32, WIN_REF_NDIS_H)   \
  F(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, UnloadHandler, 40, WIN_REF_NDIS_H)   \
  F(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, PauseHandler, 48, WIN_REF_NDIS_H)    \
  F(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, RestartHandler, 56, WIN_REF_NDIS_H)  \
  F(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, OidRequestHandler, 64,               \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, SendNetBufferListsHandler, 72,       \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, ReturnNetBufferListsHandler, 80,     \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, CancelSendHandler, 88,               \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, CheckForHangHandlerEx, 96,           \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, ResetHandlerEx, 104, WIN_REF_NDIS_H) \
  F(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, DevicePnPEventNotifyHandler, 112,    \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, ShutdownHandlerEx, 120,              \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, CancelOidRequestHandler, 128,        \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, DirectOidRequestHandler, 136,        \
    WIN_REF_NDIS_H)                                                            \
  F(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, CancelDirectOidRequestHandler, 144,  \
    WIN_REF_NDIS_H)

// WIN_ASSERT_VALUE casts both sides to ULONG, so a status that is negative as a signed NTSTATUS
// still equals its row: 0xC0000001 matches STATUS_UNSUCCESSFUL. The cast also drops anything above
// 32 bits, so 64-bit constants belong in WINDOWS_TARGET_ADDRESSES, which compares at full width.
// The NDIS_SIZEOF_ rows end at the last field of a revision and must not be replaced by sizeof:
// InterfaceType at 24 plus 4 gives 28 for the registration attributes, whose record is 32. The
// last row pulls in WINDOWS_OID_VALUES; it may be defined further down because it is expanded only
// on use.
#define WINDOWS_VALUES(V)                                                     \
  /* kernel */                                                                \
  V(TRUE, 1, WIN_REF_NTDEF)                                                   \
  V(FALSE, 0, WIN_REF_NTDEF)                                                  \
  V(MAXULONG, 0xFFFFFFFF, WIN_REF_NTDEF)                                      \
  V(MEMORY_ALLOCATION_ALIGNMENT, 16, WIN_REF_NTDEF)                           \
  V(PASSIVE_LEVEL, 0, WIN_REF_WDM)                                            \
  V(APC_LEVEL, 1, WIN_REF_WDM)                                                \
  V(DISPATCH_LEVEL, 2, WIN_REF_WDM)                                           \
  V(HIGH_LEVEL, 15, WIN_REF_WDM)                                              \
  V(KernelMode, 0, WIN_REF_WDM)                                               \
  V(UserMode, 1, WIN_REF_WDM)                                                 \
  V(PAGE_SIZE, 4096, WIN_REF_WDM)                                             \
  V(IRP_MJ_MAXIMUM_FUNCTION, 0x1B, WIN_REF_WDM)                               \
  V(NotificationEvent, 0, WIN_REF_WDM)                                        \
  V(SynchronizationEvent, 1, WIN_REF_WDM)                                     \
  V(MmNonCached, 0, WIN_REF_WDM)                                              \
  V(MmCached, 1, WIN_REF_WDM)                                                 \
  V(MmWriteCombined, 2, WIN_REF_WDM)                                          \
  V(LowPagePriority, 0, WIN_REF_WDM)                                          \
  V(NormalPagePriority, 16, WIN_REF_WDM)                                      \
  V(HighPagePriority, 32, WIN_REF_WDM)                                        \
  V(LowPoolPriority, 0, WIN_REF_WDM)                                          \
  V(NormalPoolPriority, 16, WIN_REF_WDM)                                      \
  V(HighPoolPriority, 32, WIN_REF_WDM)                                        \
  V(MDL_MAPPED_TO_SYSTEM_VA, 0x0001, WIN_REF_WDM)                             \
  V(MDL_PAGES_LOCKED, 0x0002, WIN_REF_WDM)                                    \
  V(MDL_SOURCE_IS_NONPAGED_POOL, 0x0004, WIN_REF_WDM)                         \
  V(MDL_ALLOCATED_FIXED_SIZE, 0x0008, WIN_REF_WDM)                            \
  V(STATUS_SUCCESS, 0x00000000, WIN_REF_NTSTATUS)                             \
  V(STATUS_PENDING, 0x00000103, WIN_REF_NTSTATUS)                             \
  V(STATUS_TIMEOUT, 0x00000102, WIN_REF_NTSTATUS)                             \
  V(STATUS_UNSUCCESSFUL, 0xC0000001, WIN_REF_NTSTATUS)                        \
  V(STATUS_NOT_IMPLEMENTED, 0xC0000002, WIN_REF_NTSTATUS)                     \
  V(STATUS_INVALID_PARAMETER, 0xC000000D, WIN_REF_NTSTATUS)                   \
  V(STATUS_INSUFFICIENT_RESOURCES, 0xC000009A, WIN_REF_NTSTATUS)              \
  V(STATUS_DEVICE_NOT_CONNECTED, 0xC000009D, WIN_REF_NTSTATUS)                \
  V(STATUS_NOT_SUPPORTED, 0xC00000BB, WIN_REF_NTSTATUS)                       \
  V(STATUS_CANCELLED, 0xC0000120, WIN_REF_NTSTATUS)                           \
  V(STATUS_DEVICE_REMOVED, 0xC00002B6, WIN_REF_NTSTATUS)                      \
  /* NDIS status codes (ndis.h, over ntstatus.h) */                           \
  V(NDIS_STATUS_SUCCESS, 0x00000000, WIN_REF_NDIS_H)                          \
  V(NDIS_STATUS_PENDING, 0x00000103, WIN_REF_NDIS_H)                          \
  V(NDIS_STATUS_NOT_ACCEPTED, 0x00010003, WIN_REF_NDIS_H)                     \
  V(NDIS_STATUS_LINK_STATE, 0x40010017, WIN_REF_NDIS_H)                       \
  V(NDIS_STATUS_BUFFER_OVERFLOW, 0x80000005, WIN_REF_NDIS_H)                  \
  V(NDIS_STATUS_HARD_ERRORS, 0x80010004, WIN_REF_NDIS_H)                      \
  V(NDIS_STATUS_FAILURE, 0xC0000001, WIN_REF_NDIS_H)                          \
  V(NDIS_STATUS_INVALID_PARAMETER, 0xC000000D, WIN_REF_NDIS_H)                \
  V(NDIS_STATUS_RESOURCES, 0xC000009A, WIN_REF_NDIS_H)                        \
  V(NDIS_STATUS_NOT_SUPPORTED, 0xC00000BB, WIN_REF_NDIS_H)                    \
  V(NDIS_STATUS_MULTICAST_FULL, 0xC0010009, WIN_REF_NDIS_H)                   \
  V(NDIS_STATUS_REQUEST_ABORTED, 0xC001000C, WIN_REF_NDIS_H)                  \
  V(NDIS_STATUS_RESET_IN_PROGRESS, 0xC001000D, WIN_REF_NDIS_H)                \
  V(NDIS_STATUS_INVALID_LENGTH, 0xC0010014, WIN_REF_NDIS_H)                   \
  V(NDIS_STATUS_INVALID_DATA, 0xC0010015, WIN_REF_NDIS_H)                     \
  V(NDIS_STATUS_BUFFER_TOO_SHORT, 0xC0010016, WIN_REF_NDIS_H)                 \
  V(NDIS_STATUS_INVALID_OID, 0xC0010017, WIN_REF_NDIS_H)                      \
  V(NDIS_STATUS_SEND_ABORTED, 0xC023000C, WIN_REF_NDIS_H)                     \
  V(NDIS_STATUS_PAUSED, 0xC023002A, WIN_REF_NDIS_H)                           \
  /* object types, revisions and revision sizes */                            \
  V(NDIS_OBJECT_TYPE_DEFAULT, 0x80, WIN_REF_NTDDNDIS)                         \
  V(NDIS_OBJECT_TYPE_MINIPORT_INIT_PARAMETERS, 0x81, WIN_REF_NTDDNDIS)        \
  V(NDIS_OBJECT_TYPE_MINIPORT_DRIVER_CHARACTERISTICS, 0x8A, WIN_REF_NTDDNDIS) \
  V(NDIS_OBJECT_TYPE_OID_REQUEST, 0x96, WIN_REF_NTDDNDIS)                     \
  V(NDIS_OBJECT_TYPE_TIMER_CHARACTERISTICS, 0x97, WIN_REF_NTDDNDIS)           \
  V(NDIS_OBJECT_TYPE_STATUS_INDICATION, 0x98, WIN_REF_NTDDNDIS)               \
  V(NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, 0x9E,          \
    WIN_REF_NTDDNDIS)                                                         \
  V(NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, 0x9F,               \
    WIN_REF_NTDDNDIS)                                                         \
  V(NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT, 0xA9, WIN_REF_NTDDNDIS)            \
  V(NDIS_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2, 2, WIN_REF_NDIS_H)       \
  V(NDIS_SIZEOF_MINIPORT_DRIVER_CHARACTERISTICS_REVISION_2, 152,              \
    WIN_REF_NDIS_H)                                                           \
  V(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1, 1,              \
    WIN_REF_NDIS_H)                                                           \
  V(NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1, 28,      \
    WIN_REF_NDIS_H)                                                           \
  V(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2, 2, WIN_REF_NDIS_H)   \
  V(NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2, 224,          \
    WIN_REF_NDIS_H)                                                           \
  V(NDIS_LINK_STATE_REVISION_1, 1, WIN_REF_NTDDNDIS)                          \
  V(NDIS_SIZEOF_LINK_STATE_REVISION_1, 40, WIN_REF_NTDDNDIS)                  \
  V(NDIS_STATUS_INDICATION_REVISION_1, 1, WIN_REF_NDIS_H)                     \
  V(NDIS_SIZEOF_STATUS_INDICATION_REVISION_1, 112, WIN_REF_NDIS_H)            \
  V(NDIS_STATISTICS_INFO_REVISION_1, 1, WIN_REF_NTDDNDIS)                     \
  V(NDIS_SIZEOF_STATISTICS_INFO_REVISION_1, 152, WIN_REF_NTDDNDIS)            \
  V(NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, 1, WIN_REF_NDIS_H)            \
  V(NDIS_SIZEOF_NET_BUFFER_LIST_POOL_PARAMETERS_REVISION_1, 16,               \
    WIN_REF_NDIS_H)                                                           \
  V(NDIS_TIMER_CHARACTERISTICS_REVISION_1, 1, WIN_REF_NDIS_H)                 \
  V(NDIS_SIZEOF_TIMER_CHARACTERISTICS_REVISION_1, 24, WIN_REF_NDIS_H)         \
  V(NDIS_CONFIGURATION_OBJECT_REVISION_1, 1, WIN_REF_NDIS_H)                  \
  V(NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1, 20, WIN_REF_NDIS_H)          \
  V(NDIS_PM_CAPABILITIES_REVISION_1, 1, WIN_REF_NTDDNDIS)                     \
  V(NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_1, 52, WIN_REF_NTDDNDIS)        \
  V(NDIS_INTERRUPT_MODERATION_PARAMETERS_REVISION_1, 1, WIN_REF_NTDDNDIS)     \
  V(NDIS_SIZEOF_INTERRUPT_MODERATION_PARAMETERS_REVISION_1, 12,               \
    WIN_REF_NTDDNDIS)                                                         \
  V(NDIS_OID_REQUEST_REVISION_1, 1, WIN_REF_NDIS_H)                           \
  V(NDIS_SIZEOF_OID_REQUEST_REVISION_1, 236, WIN_REF_NDIS_H)                  \
  V(NDIS_MINIPORT_INIT_PARAMETERS_REVISION_1, 1, WIN_REF_NDIS_H)              \
  V(NDIS_SIZEOF_MINIPORT_INIT_PARAMETER_REVISION_1, 64, WIN_REF_NDIS_H)       \
  V(NDIS_MINIPORT_PAUSE_PARAMETERS_REVISION_1, 1, WIN_REF_NDIS_H)             \
  V(NDIS_SIZEOF_MINIPORT_PAUSE_PARAMETERS_REVISION_1, 12, WIN_REF_NDIS_H)     \
  V(NDIS_MINIPORT_RESTART_PARAMETERS_REVISION_1, 1, WIN_REF_NDIS_H)           \
  V(NDIS_SIZEOF_MINIPORT_RESTART_PARAMETERS_REVISION_1, 20, WIN_REF_NDIS_H)   \
  V(NET_DEVICE_PNP_EVENT_REVISION_1, 1, WIN_REF_NDIS_H)                       \
  V(NDIS_SIZEOF_NET_DEVICE_PNP_EVENT_REVISION_1, 44, WIN_REF_NDIS_H)          \
  /* NET_BUFFER_LIST information slots, NDIS 6.20 */                          \
  V(TcpIpChecksumNetBufferListInfo, 0, WIN_REF_DOC_NBL_INFO)                  \
  V(IPsecOffloadV1NetBufferListInfo, 1, WIN_REF_DOC_NBL_INFO)                 \
  V(TcpLargeSendNetBufferListInfo, 2, WIN_REF_DOC_NBL_INFO)                   \
  V(ClassificationHandleNetBufferListInfo, 3, WIN_REF_DOC_NBL_INFO)           \
  V(Ieee8021QNetBufferListInfo, 4, WIN_REF_DOC_NBL_INFO)                      \
  V(NetBufferListCancelId, 5, WIN_REF_DOC_NBL_INFO)                           \
  V(MediaSpecificInformation, 6, WIN_REF_DOC_NBL_INFO)                        \
  V(NetBufferListFrameType, 7, WIN_REF_DOC_NBL_INFO)                          \
  V(NetBufferListProtocolId, 7, WIN_REF_DOC_NBL_INFO)                         \
  V(NetBufferListHashValue, 8, WIN_REF_DOC_NBL_INFO)                          \
  V(NetBufferListHashInfo, 9, WIN_REF_DOC_NBL_INFO)                           \
  V(WfpNetBufferListInfo, 10, WIN_REF_DOC_NBL_INFO)                           \
  V(IPsecOffloadV2TunnelNetBufferListInfo, 11, WIN_REF_DOC_NBL_INFO)          \
  V(IPsecOffloadV2HeaderNetBufferListInfo, 12, WIN_REF_DOC_NBL_INFO)          \
  V(NetBufferListCorrelationId, 13, WIN_REF_DOC_NBL_INFO)                     \
  V(NetBufferListFilteringInfo, 14, WIN_REF_DOC_NBL_INFO)                     \
  V(MediaSpecificInformationEx, 15, WIN_REF_DOC_NBL_INFO)                     \
  V(NblOriginalInterfaceIfIndex, 16, WIN_REF_DOC_NBL_INFO)                    \
  V(TcpReceiveBytesTransferred, 17, WIN_REF_DOC_NBL_INFO)                     \
  V(MaxNetBufferListInfo, 18, WIN_REF_DOC_NBL_INFO)                           \
  /* enumerators */                                                           \
  V(NdisMedium802_3, 0, WIN_REF_NTDDNDIS)                                     \
  V(NdisPhysicalMediumUnspecified, 0, WIN_REF_NTDDNDIS)                       \
  V(NdisPhysicalMedium802_3, 14, WIN_REF_NTDDNDIS)                            \
  V(MediaConnectStateUnknown, 0, WIN_REF_NTDDNDIS)                            \
  V(MediaConnectStateConnected, 1, WIN_REF_NTDDNDIS)                          \
  V(MediaConnectStateDisconnected, 2, WIN_REF_NTDDNDIS)                       \
  V(MediaDuplexStateUnknown, 0, WIN_REF_NTDDNDIS)                             \
  V(MediaDuplexStateHalf, 1, WIN_REF_NTDDNDIS)                                \
  V(MediaDuplexStateFull, 2, WIN_REF_NTDDNDIS)                                \
  V(NdisPauseFunctionsUnsupported, 0, WIN_REF_NTDDNDIS)                       \
  V(NdisPauseFunctionsSendOnly, 1, WIN_REF_NTDDNDIS)                          \
  V(NdisPauseFunctionsReceiveOnly, 2, WIN_REF_NTDDNDIS)                       \
  V(NdisPauseFunctionsSendAndReceive, 3, WIN_REF_NTDDNDIS)                    \
  V(NdisPauseFunctionsUnknown, 4, WIN_REF_NTDDNDIS)                           \
  V(NdisDeviceStateUnspecified, 0, WIN_REF_NTDDNDIS)                          \
  V(NdisDeviceStateD0, 1, WIN_REF_NTDDNDIS)                                   \
  V(NdisDeviceStateD1, 2, WIN_REF_NTDDNDIS)                                   \
  V(NdisDeviceStateD2, 3, WIN_REF_NTDDNDIS)                                   \
  V(NdisDeviceStateD3, 4, WIN_REF_NTDDNDIS)                                   \
  V(NdisHardwareStatusReady, 0, WIN_REF_NTDDNDIS)                             \
  V(NdisHardwareStatusNotReady, 4, WIN_REF_NTDDNDIS)                          \
  V(NdisInterruptModerationUnknown, 0, WIN_REF_NTDDNDIS)                      \
  V(NdisInterruptModerationNotSupported, 1, WIN_REF_NTDDNDIS)                 \
  V(NdisRequestQueryInformation, 0, WIN_REF_NTDDNDIS)                         \
  V(NdisRequestSetInformation, 1, WIN_REF_NTDDNDIS)                           \
  V(NdisRequestQueryStatistics, 2, WIN_REF_NTDDNDIS)                          \
  V(NdisRequestMethod, 12, WIN_REF_NTDDNDIS)                                  \
  V(NdisParameterInteger, 0, WIN_REF_NDIS_H)                                  \
  V(NdisParameterHexInteger, 1, WIN_REF_NDIS_H)                               \
  V(NdisParameterString, 2, WIN_REF_NDIS_H)                                   \
  V(NdisParameterMultiString, 3, WIN_REF_NDIS_H)                              \
  V(NdisParameterBinary, 4, WIN_REF_NDIS_H)                                   \
  V(NdisInterfaceInternal, 0, WIN_REF_NDIS_H ", Internal in " WIN_REF_WDM)    \
  V(NdisDevicePnPEventQueryRemoved, 0, WIN_REF_NDIS_H)                        \
  V(NdisDevicePnPEventRemoved, 1, WIN_REF_NDIS_H)                             \
  V(NdisDevicePnPEventSurpriseRemoved, 2, WIN_REF_NDIS_H)                     \
  V(NdisDevicePnPEventQueryStopped, 3, WIN_REF_NDIS_H)                        \
  V(NdisDevicePnPEventStopped, 4, WIN_REF_NDIS_H)                             \
  V(NdisDevicePnPEventPowerProfileChanged, 5, WIN_REF_NDIS_H)                 \
  V(NdisHaltDeviceDisabled, 0, WIN_REF_NDIS_H)                                \
  V(NdisShutdownPowerOff, 0, WIN_REF_NDIS_H)                                  \
  V(NET_IF_ACCESS_LOOPBACK, 1, WIN_REF_IFDEF)                                 \
  V(NET_IF_ACCESS_BROADCAST, 2, WIN_REF_IFDEF)                                \
  V(NET_IF_DIRECTION_SENDRECEIVE, 0, WIN_REF_IFDEF)                           \
  V(NET_IF_CONNECTION_DEDICATED, 1, WIN_REF_IFDEF)                            \
  V(IF_TYPE_ETHERNET_CSMACD, 6, WIN_REF_NTDDNDIS)                             \
  /* flags */                                                                 \
  V(NDIS_MAX_PHYS_ADDRESS_LENGTH, 32, WIN_REF_NTDDNDIS)                       \
  V(NDIS_PACKET_TYPE_DIRECTED, 0x00000001, WIN_REF_NTDDNDIS)                  \
  V(NDIS_PACKET_TYPE_MULTICAST, 0x00000002, WIN_REF_NTDDNDIS)                 \
  V(NDIS_PACKET_TYPE_ALL_MULTICAST, 0x00000004, WIN_REF_NTDDNDIS)             \
  V(NDIS_PACKET_TYPE_BROADCAST, 0x00000008, WIN_REF_NTDDNDIS)                 \
  V(NDIS_PACKET_TYPE_SOURCE_ROUTING, 0x00000010, WIN_REF_NTDDNDIS)            \
  V(NDIS_PACKET_TYPE_PROMISCUOUS, 0x00000020, WIN_REF_NTDDNDIS)               \
  V(NDIS_MAC_OPTION_COPY_LOOKAHEAD_DATA, 0x00000001, WIN_REF_NTDDNDIS)        \
  V(NDIS_MAC_OPTION_RECEIVE_SERIALIZED, 0x00000002, WIN_REF_NTDDNDIS)         \
  V(NDIS_MAC_OPTION_TRANSFERS_NOT_PEND, 0x00000004, WIN_REF_NTDDNDIS)         \
  V(NDIS_MAC_OPTION_NO_LOOPBACK, 0x00000008, WIN_REF_NTDDNDIS)                \
  V(NDIS_WDM_DRIVER, 0x00000002, WIN_REF_NDIS_H)                              \
  V(NDIS_MINIPORT_ATTRIBUTES_NDIS_WDM, 0x00000002, WIN_REF_NDIS_H)            \
  V(NDIS_MINIPORT_ATTRIBUTES_SURPRISE_REMOVE_OK, 0x00000004, WIN_REF_NDIS_H)  \
  V(NDIS_SEND_COMPLETE_FLAGS_DISPATCH_LEVEL, 0x00000001, WIN_REF_NDIS_H)      \
  V(NDIS_RECEIVE_FLAGS_DISPATCH_LEVEL, 0x00000001, WIN_REF_NDIS_H)            \
  V(NDIS_RECEIVE_FLAGS_RESOURCES, 0x00000002, WIN_REF_NDIS_H)                 \
  V(NDIS_PROTOCOL_ID_DEFAULT, 0x00, WIN_REF_NTDDNDIS)                         \
  V(NDIS_STATISTICS_FLAGS_VALID_DIRECTED_FRAMES_RCV, 0x00000001,              \
    WIN_REF_NTDDNDIS)                                                         \
  V(NDIS_STATISTICS_FLAGS_VALID_MULTICAST_FRAMES_RCV, 0x00000002,             \
    WIN_REF_NTDDNDIS)                                                         \
  V(NDIS_STATISTICS_FLAGS_VALID_BROADCAST_FRAMES_RCV, 0x00000004,             \
    WIN_REF_NTDDNDIS)                                                         \
  V(NDIS_STATISTICS_FLAGS_VALID_BYTES_RCV, 0x00000008, WIN_REF_NTDDNDIS)      \
  V(NDIS_STATISTICS_FLAGS_VALID_RCV_DISCARDS, 0x00000010, WIN_REF_NTDDNDIS)   \
  V(NDIS_STATISTICS_FLAGS_VALID_RCV_ERROR, 0x00000020, WIN_REF_NTDDNDIS)      \
  V(NDIS_STATISTICS_FLAGS_VALID_DIRECTED_FRAMES_XMIT, 0x00000040,             \
    WIN_REF_NTDDNDIS)                                                         \
  V(NDIS_STATISTICS_FLAGS_VALID_MULTICAST_FRAMES_XMIT, 0x00000080,            \
    WIN_REF_NTDDNDIS)                                                         \
  V(NDIS_STATISTICS_FLAGS_VALID_BROADCAST_FRAMES_XMIT, 0x00000100,            \
    WIN_REF_NTDDNDIS)                                                         \
  V(NDIS_STATISTICS_FLAGS_VALID_BYTES_XMIT, 0x00000200, WIN_REF_NTDDNDIS)     \
  V(NDIS_STATISTICS_FLAGS_VALID_XMIT_ERROR, 0x00000400, WIN_REF_NTDDNDIS)     \
  V(NDIS_STATISTICS_FLAGS_VALID_XMIT_DISCARDS, 0x00008000, WIN_REF_NTDDNDIS)  \
  V(NDIS_STATISTICS_FLAGS_VALID_DIRECTED_BYTES_RCV, 0x00010000,               \
    WIN_REF_NTDDNDIS)                                                         \
  V(NDIS_STATISTICS_FLAGS_VALID_MULTICAST_BYTES_RCV, 0x00020000,              \
    WIN_REF_NTDDNDIS)                                                         \
  V(NDIS_STATISTICS_FLAGS_VALID_BROADCAST_BYTES_RCV, 0x00040000,              \
    WIN_REF_NTDDNDIS)                                                         \
  V(NDIS_STATISTICS_FLAGS_VALID_DIRECTED_BYTES_XMIT, 0x00080000,              \
    WIN_REF_NTDDNDIS)                                                         \
  V(NDIS_STATISTICS_FLAGS_VALID_MULTICAST_BYTES_XMIT, 0x00100000,             \
    WIN_REF_NTDDNDIS)                                                         \
  V(NDIS_STATISTICS_FLAGS_VALID_BROADCAST_BYTES_XMIT, 0x00200000,             \
    WIN_REF_NTDDNDIS)                                                         \
  WINDOWS_OID_VALUES(V)

// OIDs (ntddndis.h).
#define WINDOWS_OID_VALUES(V)                                    \
  V(OID_GEN_SUPPORTED_LIST, 0x00010101, WIN_REF_NTDDNDIS)        \
  V(OID_GEN_HARDWARE_STATUS, 0x00010102, WIN_REF_NTDDNDIS)       \
  V(OID_GEN_MEDIA_SUPPORTED, 0x00010103, WIN_REF_NTDDNDIS)       \
  V(OID_GEN_MEDIA_IN_USE, 0x00010104, WIN_REF_NTDDNDIS)          \
  V(OID_GEN_MAXIMUM_LOOKAHEAD, 0x00010105, WIN_REF_NTDDNDIS)     \
  V(OID_GEN_MAXIMUM_FRAME_SIZE, 0x00010106, WIN_REF_NTDDNDIS)    \
  V(OID_GEN_LINK_SPEED, 0x00010107, WIN_REF_NTDDNDIS)            \
  V(OID_GEN_TRANSMIT_BUFFER_SPACE, 0x00010108, WIN_REF_NTDDNDIS) \
  V(OID_GEN_RECEIVE_BUFFER_SPACE, 0x00010109, WIN_REF_NTDDNDIS)  \
  V(OID_GEN_TRANSMIT_BLOCK_SIZE, 0x0001010A, WIN_REF_NTDDNDIS)   \
  V(OID_GEN_RECEIVE_BLOCK_SIZE, 0x0001010B, WIN_REF_NTDDNDIS)    \
  V(OID_GEN_VENDOR_ID, 0x0001010C, WIN_REF_NTDDNDIS)             \
  V(OID_GEN_VENDOR_DESCRIPTION, 0x0001010D, WIN_REF_NTDDNDIS)    \
  V(OID_GEN_CURRENT_PACKET_FILTER, 0x0001010E, WIN_REF_NTDDNDIS) \
  V(OID_GEN_CURRENT_LOOKAHEAD, 0x0001010F, WIN_REF_NTDDNDIS)     \
  V(OID_GEN_DRIVER_VERSION, 0x00010110, WIN_REF_NTDDNDIS)        \
  V(OID_GEN_MAXIMUM_TOTAL_SIZE, 0x00010111, WIN_REF_NTDDNDIS)    \
  V(OID_GEN_PROTOCOL_OPTIONS, 0x00010112, WIN_REF_NTDDNDIS)      \
  V(OID_GEN_MAC_OPTIONS, 0x00010113, WIN_REF_NTDDNDIS)           \
  V(OID_GEN_MEDIA_CONNECT_STATUS, 0x00010114, WIN_REF_NTDDNDIS)  \
  V(OID_GEN_MAXIMUM_SEND_PACKETS, 0x00010115, WIN_REF_NTDDNDIS)  \
  V(OID_GEN_VENDOR_DRIVER_VERSION, 0x00010116, WIN_REF_NTDDNDIS) \
  V(OID_GEN_PHYSICAL_MEDIUM, 0x00010202, WIN_REF_NTDDNDIS)       \
  V(OID_GEN_LINK_PARAMETERS, 0x00010208, WIN_REF_NTDDNDIS)       \
  V(OID_GEN_INTERRUPT_MODERATION, 0x00010209, WIN_REF_NTDDNDIS)  \
  V(OID_GEN_XMIT_OK, 0x00020101, WIN_REF_NTDDNDIS)               \
  V(OID_GEN_RCV_OK, 0x00020102, WIN_REF_NTDDNDIS)                \
  V(OID_GEN_XMIT_ERROR, 0x00020103, WIN_REF_NTDDNDIS)            \
  V(OID_GEN_RCV_ERROR, 0x00020104, WIN_REF_NTDDNDIS)             \
  V(OID_GEN_RCV_NO_BUFFER, 0x00020105, WIN_REF_NTDDNDIS)         \
  V(OID_GEN_STATISTICS, 0x00020106, WIN_REF_NTDDNDIS)            \
  V(OID_802_3_PERMANENT_ADDRESS, 0x01010101, WIN_REF_NTDDNDIS)   \
  V(OID_802_3_CURRENT_ADDRESS, 0x01010102, WIN_REF_NTDDNDIS)     \
  V(OID_802_3_MULTICAST_LIST, 0x01010103, WIN_REF_NTDDNDIS)      \
  V(OID_802_3_MAXIMUM_LIST_SIZE, 0x01010104, WIN_REF_NTDDNDIS)   \
  V(OID_PNP_CAPABILITIES, 0xFD010100, WIN_REF_NTDDNDIS)          \
  V(OID_PNP_SET_POWER, 0xFD010101, WIN_REF_NTDDNDIS)             \
  V(OID_PNP_QUERY_POWER, 0xFD010102, WIN_REF_NTDDNDIS)

// Addresses of the x64 kernel's shared user page, which the inline system
// time reads. They hold on the Windows target alone (the model maps a page of
// its own), so only the Windows-target step asserts them.
// A(name, 64-bit value, reference)
#define WINDOWS_TARGET_ADDRESSES(A)                          \
  A(KI_USER_SHARED_DATA, 0xFFFFF78000000000ull, WIN_REF_WDM) \
  A(SharedSystemTime, 0xFFFFF78000000014ull, WIN_REF_WDM)
