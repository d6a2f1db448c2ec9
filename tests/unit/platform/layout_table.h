// Sizes and offsets of the platform records the driver shares with NDIS and
// the kernel, in their 64-bit Windows layouts. Checked at run time by the
// unit tests and at compile time by the Windows-target build, so the model's
// headers and the kernel's ABI cannot drift apart.
#pragma once

// X(record, size)
#define TAV_PLATFORM_RECORD_SIZES(X)                    \
  X(KSPIN_LOCK, 8)                                      \
  X(UNICODE_STRING, 16)                                 \
  X(LARGE_INTEGER, 8)                                   \
  X(GUID, 16)                                           \
  X(NDIS_OBJECT_HEADER, 4)                              \
  X(MDL, 48)                                            \
  X(NET_BUFFER, 152)                                    \
  X(NET_BUFFER_LIST, 296)                               \
  X(NET_BUFFER_LIST_POOL_PARAMETERS, 16)                \
  X(NDIS_CONFIGURATION_OBJECT, 24)                      \
  X(NDIS_CONFIGURATION_PARAMETER, 24)                   \
  X(NDIS_TIMER_CHARACTERISTICS, 24)                     \
  X(NDIS_MINIPORT_DRIVER_CHARACTERISTICS, 152)          \
  X(NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES, 32)  \
  X(NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES, 224)      \
  X(NDIS_PM_CAPABILITIES, 52)                           \
  X(NDIS_PNP_CAPABILITIES, 16)                          \
  X(NDIS_LINK_STATE, 40)                                \
  X(NDIS_STATUS_INDICATION, 112)                        \
  X(NDIS_STATISTICS_INFO, 152)                          \
  X(NDIS_INTERRUPT_MODERATION_PARAMETERS, 12)           \
  X(NDIS_EVENT, 24)                                     \
  X(NDIS_OID_REQUEST, 240)

// X(record, field, offset)
#define TAV_PLATFORM_FIELD_OFFSETS(X)                   \
  X(MDL, MappedSystemVa, 24)                            \
  X(MDL, ByteCount, 40)                                 \
  X(NET_BUFFER, MiniportReserved, 112)                  \
  X(NET_BUFFER_LIST, MiniportReserved, 88)              \
  X(NET_BUFFER_LIST, Status, 132)                       \
  X(DRIVER_OBJECT, DriverName, 16)                      \
  X(NDIS_STATUS_INDICATION, StatusBuffer, 48)          \
  X(NDIS_OID_REQUEST, DATA, 32)                         \
  X(NDIS_OID_REQUEST, DATA.QUERY_INFORMATION.BytesNeeded, 56) \
  X(NDIS_OID_REQUEST, DATA.METHOD_INFORMATION.InputBufferLength, 48) \
  X(NDIS_OID_REQUEST, DATA.METHOD_INFORMATION.MethodId, 56) \
  X(NDIS_OID_REQUEST, DATA.METHOD_INFORMATION.BytesWritten, 60) \
  X(NDIS_OID_REQUEST, DATA.METHOD_INFORMATION.BytesRead, 64) \
  X(NDIS_OID_REQUEST, DATA.METHOD_INFORMATION.BytesNeeded, 68) \
  X(NDIS_OID_REQUEST, NdisReserved, 72)                 \
  X(NDIS_OID_REQUEST, SupportedRevision, 232)
