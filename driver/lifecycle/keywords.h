// The adapter's registry keywords and how the configuration code applies
// each one. The table is the one the code reads with; the driver's INF
// (driver/tavondis.inf) offers the same keywords and defaults, each with a
// range inside the one the code accepts.
#pragma once

#include "platform/ndis.h"

typedef enum _TAVOMP_KEYWORD_RULE {
  TavoKeywordNumber,   // the value as NDIS converted it
  TavoKeywordBoolean,  // TRUE for any non-zero value
  TavoKeywordText,     // a string, copied
  TavoKeywordAddress,  // NdisReadNetworkAddress: exactly 6 bytes, else ignored
} TAVOMP_KEYWORD_RULE;

typedef struct _TAVOMP_KEYWORD {
  NDIS_STRING Name;
  NDIS_PARAMETER_TYPE Type;  // how NDIS converts the registry value
  TAVOMP_KEYWORD_RULE Rule;
  // FALSE: an absent keyword leaves the setting to the code that reads it
  // (the device's figure, the device's address).
  BOOLEAN HasDefault;
  ULONG Default;
  // A value read outside [Min, Max] is ignored: the default holds.
  ULONG Min;
  ULONG Max;
  // Written by the network class installer, not offered to the user.
  BOOLEAN SetBySystem;
  // A debugging setting: read, but not offered on the Advanced page.
  BOOLEAN NotOffered;
} TAVOMP_KEYWORD;

// In the order the configuration is read.
typedef enum _TAVOMP_KEYWORD_ID {
  TavoKwDebugLevel,
  TavoKwEnableCR9002,
  TavoKwNetCfgInstanceId,
  TavoKwNetworkAddress,
  TavoKwMaximumMulticastList,
  TavoKwConnectionSpeed,
  TavoKwEnableConnectNotifications,
  TavoKwConnectFilter,
  TavoKwInitiallyConnected,
  TavoKwForceDefaultIndication,
  TavoKwNumTxTransportBuffers,
  TavoKwEnableDriverRARPServer,
  TavoKwDriverRARPIpAddress,
  TavoKwCount
} TAVOMP_KEYWORD_ID;

extern const TAVOMP_KEYWORD TAVOMP_Keywords[TavoKwCount];
