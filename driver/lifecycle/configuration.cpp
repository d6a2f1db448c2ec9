// The adapter's registry keywords, read once during initialization. A
// keyword that cannot be read leaves its default; only failing to open the
// configuration ends the initialization.
#include "driver/lifecycle/keywords.h"
#include "driver/lifecycle/lifecycle.h"

// Reads the adapter's settings from the registry, driven by a table that gives each keyword its
// name, type, default and allowed range. TAVOMP_ReadKeyword fetches and checks one number, and
// TAVOMP_KeywordValue adds the fallback to the default. TAVOMP_ReadConfiguration opens the
// configuration, reads the keywords in turn and closes it. Most values go straight into the
// adapter, while those the caller must still decide on go into Result. DebugLevel is read first
// because the later TAVO_LOG lines are gated by it.
#define TAVO_ANY_ULONG 0, 0xFFFFFFFFu

const TAVOMP_KEYWORD TAVOMP_Keywords[TavoKwCount] = {
    // Debugging settings, set by hand in the registry.
    {NDIS_STRING_CONST("TAVOUSB_DebugLevel"), NdisParameterInteger,
     TavoKeywordNumber, TRUE, 0, TAVO_ANY_ULONG, FALSE, TRUE},
    {NDIS_STRING_CONST("EnableCR9002"), NdisParameterInteger, TavoKeywordNumber,
     TRUE, 0, TAVO_ANY_ULONG, FALSE, TRUE},
    {NDIS_STRING_CONST("NetCfgInstanceId"), NdisParameterString,
     TavoKeywordText, FALSE, 0, TAVO_ANY_ULONG, TRUE, FALSE},
    {NDIS_STRING_CONST("NetworkAddress"), NdisParameterString,
     TavoKeywordAddress, FALSE, 0, TAVO_ANY_ULONG, FALSE, FALSE},
    {NDIS_STRING_CONST("MaximumMulticastList"), NdisParameterInteger,
     TavoKeywordNumber, FALSE, 0, TAVO_ANY_ULONG, FALSE, FALSE},
    {NDIS_STRING_CONST("ConnectionSpeed"), NdisParameterInteger,
     TavoKeywordNumber, TRUE, 10000000, TAVO_ANY_ULONG, FALSE, FALSE},
    {NDIS_STRING_CONST("EnableConnectNotifications"), NdisParameterInteger,
     TavoKeywordBoolean, TRUE, TRUE, TAVO_ANY_ULONG, FALSE, FALSE},
    {NDIS_STRING_CONST("ConnectFilter"), NdisParameterInteger,
     TavoKeywordNumber, TRUE, 0, TAVO_ANY_ULONG, FALSE, FALSE},
    {NDIS_STRING_CONST("InitiallyConnected"), NdisParameterInteger,
     TavoKeywordBoolean, TRUE, TRUE, TAVO_ANY_ULONG, FALSE, FALSE},
    {NDIS_STRING_CONST("ForceDefaultIndication"), NdisParameterInteger,
     TavoKeywordBoolean, TRUE, FALSE, TAVO_ANY_ULONG, FALSE, FALSE},
    // 0 keeps the default.
    {NDIS_STRING_CONST("NumTxTransportBuffers"), NdisParameterInteger,
     TavoKeywordNumber, TRUE, TAVOMP_DEFAULT_TX_BUFFERS, 1, 0xFFFFFFFFu, FALSE,
     FALSE},
    {NDIS_STRING_CONST("EnableDriverRARPServer"), NdisParameterInteger,
     TavoKeywordBoolean, TRUE, FALSE, TAVO_ANY_ULONG, FALSE, FALSE},
    // a.b.c.d with a in the most significant byte.
    {NDIS_STRING_CONST("DriverRARPIpAddress"), NdisParameterHexInteger,
     TavoKeywordNumber, TRUE, 0, TAVO_ANY_ULONG, FALSE, FALSE},
};

namespace {

// Printed in place of the instance id when the adapter holds no copy of it.
const WCHAR TAVOMP_EmptyText[1] = {0};

// Reads a number or boolean keyword as its table entry says. FALSE when it
// is absent, NDIS cannot convert it, or it lies outside the entry's range.
BOOLEAN TAVOMP_ReadKeyword(NDIS_HANDLE Config, TAVOMP_KEYWORD_ID Id,
                           PULONG Value) {
  // Id is not checked, so it must be below TavoKwCount.
  const TAVOMP_KEYWORD* keyword = &TAVOMP_Keywords[Id];
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
  // The cast drops const only because NDIS declares the name parameter without it.
  NdisReadConfiguration(&status, &parameter, Config,
                        (PNDIS_STRING)&keyword->Name, keyword->Type);
  if (status != NDIS_STATUS_SUCCESS || parameter == NULL) {
    return FALSE;
  }
  // The range, both ends included, is tested on the raw number before a boolean is reduced to 0 or
  // 1. A NumTxTransportBuffers of 0 is below its Min of 1 and is refused, while a boolean stored
  // as 5 passes and becomes 1. On FALSE the caller's Value is left untouched.
  ULONG value = parameter->ParameterData.IntegerData;
  if (value < keyword->Min || value > keyword->Max) {
    return FALSE;
  }
  *Value = keyword->Rule == TavoKeywordBoolean ? (value != 0) : value;
  return TRUE;
}

// The keyword's value, or its default.
ULONG TAVOMP_KeywordValue(NDIS_HANDLE Config, TAVOMP_KEYWORD_ID Id) {
  // Left unset on purpose: it is read only after TAVOMP_ReadKeyword has returned TRUE and so has
  // written it.
  ULONG value;
  return TAVOMP_ReadKeyword(Config, Id, &value) ? value
                                                : TAVOMP_Keywords[Id].Default;
}

// Messages of the first steps go out whatever DebugLevel says, with the
// product name as their prefix.
#define TAVO_LOG_CONFIG(adapter, ...)                              \
  do {                                                             \
    DbgPrint("%s: ", (PCSTR)(adapter)->pDriverConfig->DriverName); \
    DbgPrint(__VA_ARGS__);                                         \
  } while (0)

// Gives the adapter its own copy of the string. Both ways of failing, a string that is too long
// and a failed allocation, leave the adapter's field as it was and report nothing to the caller,
// as the id is not needed to go on.
VOID TAVOMP_CopyNetCfgInstanceId(PADAPTER Adapter, const NDIS_STRING* Source) {
  // Room for the terminator as well, so the copy can be printed as text
  // even when the registry's string fills its buffer. The size must still
  // fit the copy's 16-bit MaximumLength, with which teardown frees it.
  if ((ULONG)Source->Length + sizeof(WCHAR) > 0xFFFFu) {
    // A Length of 0xFFFE plus the two-byte terminator makes 0x10000, one more than 16 bits hold,
    // so that string is dropped; 0xFFFC makes 0xFFFE and is kept.
    TAVO_LOG_CONFIG(Adapter,
                    " TAVOMP_InitializeEx:  NetCfgInstanceId of 0x%x bytes is "
                    "too long, not kept\n",
                    (ULONG)Source->Length);
    return;
  }
  // The source's own buffer size is kept unless it lacks room for the terminator. Length 76 with
  // MaximumLength 76 gives 78 bytes; with MaximumLength 78 it stays 78.
  ULONG size = Source->MaximumLength;
  if (size < (ULONG)Source->Length + sizeof(WCHAR)) {
    size = (ULONG)Source->Length + sizeof(WCHAR);
  }
  // Zeroed memory supplies the terminator, since only Length bytes are copied in below.
  PWCH buffer = static_cast<PWCH>(TAVONDIS_AllocateZeroedMemory(
      NULL, Adapter->MiniportAdapterHandle, size, TAVOMP_MEMORY_TAG));
  if (buffer == NULL) {
    return;  // the copy stays empty; the initialization goes on
  }
  if (Source->Length != 0 && Source->Buffer != NULL) {
    NdisMoveMemory(buffer, Source->Buffer, Source->Length);
  }
  Adapter->NetCfgInstanceId.Buffer = buffer;
  Adapter->NetCfgInstanceId.Length = Source->Length;
  // The cast loses nothing: size is either the source's 16-bit MaximumLength or a sum already
  // checked against 0xFFFF.
  Adapter->NetCfgInstanceId.MaximumLength = (USHORT)size;
}

}  // namespace

// Initialization reads it, at PASSIVE_LEVEL, as NdisReadConfiguration
// requires.
PAGED_CODE_SEG NDIS_STATUS
TAVOMP_ReadConfiguration(PADAPTER Adapter, TAVOMP_CONFIG_RESULT* Result) {
  PAGED_CODE();
  NdisZeroMemory(Result, sizeof(*Result));

  NDIS_CONFIGURATION_OBJECT object;
  NdisZeroMemory(&object, sizeof(object));
  object.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
  object.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
  object.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
  object.NdisHandle = Adapter->MiniportAdapterHandle;
  object.Flags = 0;

  NDIS_HANDLE config = NULL;
  NDIS_STATUS status = NdisOpenConfigurationEx(&object, &config);
  if (status != NDIS_STATUS_SUCCESS) {
    TAVO_LOG_CONFIG(Adapter,
                    " TAVOMP_InitializeEx: NdisOpenConfigurationEx failed\n");
    return status;
  }

  ULONG value = 0;

  Adapter->DebugLevel = TAVOMP_KeywordValue(config, TavoKwDebugLevel);
  TAVO_LOG_CONFIG(Adapter,
                  " TAVOMP_InitializeEx:  Adapter->DebugLevel set to 0x%x\n",
                  Adapter->DebugLevel);

  Adapter->EnableCR9002 = TAVOMP_KeywordValue(config, TavoKwEnableCR9002);
  TAVO_LOG_CONFIG(Adapter,
                  " TAVOMP_InitializeEx:  Adapter->EnableCR9002 set to 0x%x\n",
                  Adapter->EnableCR9002);

  {
    NDIS_STATUS readStatus = NDIS_STATUS_FAILURE;
    PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
    const TAVOMP_KEYWORD* keyword = &TAVOMP_Keywords[TavoKwNetCfgInstanceId];
    NdisReadConfiguration(&readStatus, &parameter, config,
                          (PNDIS_STRING)&keyword->Name, keyword->Type);
    if (readStatus == NDIS_STATUS_SUCCESS && parameter != NULL &&
        parameter->ParameterType == NdisParameterString) {
      TAVOMP_CopyNetCfgInstanceId(Adapter,
                                  &parameter->ParameterData.StringData);
    }
    TAVO_LOG_CONFIG(
        Adapter,
        " TAVOMP_InitializeEx:  Adapter->NetCfgInstanceId set to %ws\n",
        Adapter->NetCfgInstanceId.Buffer != NULL
            ? (PCWSTR)Adapter->NetCfgInstanceId.Buffer
            : TAVOMP_EmptyText);
  }

  {
    NDIS_STATUS readStatus = NDIS_STATUS_FAILURE;
    PVOID address = NULL;
    UINT length = 0;
    NdisReadNetworkAddress(&readStatus, &address, &length, config);
    if (readStatus == NDIS_STATUS_SUCCESS && address != NULL && length == 6) {
      NdisMoveMemory(Result->RegistryAddress, address, 6);
      Result->bRegistryAddress = TRUE;
    }
  }

  if (TAVOMP_ReadKeyword(config, TavoKwMaximumMulticastList, &value)) {
    Result->MaxMulticastValue = value;
    Result->bMaxMulticastRead = TRUE;
  }

  Adapter->ConnectionSpeed = TAVOMP_KeywordValue(config, TavoKwConnectionSpeed);
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_InitializeEx:  Adapter->ConnectionSpeed set to %d\n",
           Adapter->ConnectionSpeed);

  Adapter->EnableConnectNotifications =
      (UCHAR)TAVOMP_KeywordValue(config, TavoKwEnableConnectNotifications);
  Adapter->ConnectFilter = TAVOMP_KeywordValue(config, TavoKwConnectFilter);
  Adapter->MediaConnectState =
      TAVOMP_KeywordValue(config, TavoKwInitiallyConnected)
          ? MediaConnectStateConnected
          : MediaConnectStateDisconnected;

  Adapter->bLinkIndicated = FALSE;
  Adapter->bConnectNotified = FALSE;
  // Applied only when the initialization succeeds.
  Result->ForceDefaultIndication =
      (UCHAR)TAVOMP_KeywordValue(config, TavoKwForceDefaultIndication);

  Adapter->NumTxTransportBuffers =
      TAVOMP_KeywordValue(config, TavoKwNumTxTransportBuffers);
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_InitializeEx:  Adapter->NumTxTransportBuffers set to %d\n",
           Adapter->NumTxTransportBuffers);

  Adapter->EnableDriverRARPServer =
      (UCHAR)TAVOMP_KeywordValue(config, TavoKwEnableDriverRARPServer);
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_InitializeEx:  Adapter->EnableDriverRARPServer set to %d\n",
           Adapter->EnableDriverRARPServer);

  if (Adapter->EnableDriverRARPServer) {
    Adapter->DriverRARPIpAddress =
        TAVOMP_KeywordValue(config, TavoKwDriverRARPIpAddress);
    ULONG ip = Adapter->DriverRARPIpAddress;
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_InitializeEx:  Adapter->DriverRARPIpAddress set to "
             "%d.%d.%d.%d\n",
             (ip >> 24) & 0xFF, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
  }

  NdisCloseConfiguration(config);
  return NDIS_STATUS_SUCCESS;
}
