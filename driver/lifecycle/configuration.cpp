// The adapter's registry keywords, read once during initialization. A
// keyword that cannot be read leaves its default; only failing to open the
// configuration ends the initialization.
#include "driver/lifecycle/lifecycle.h"

namespace {

NDIS_STRING TAVOMP_KwDebugLevel = NDIS_STRING_CONST("TAVOUSB_DebugLevel");
NDIS_STRING TAVOMP_KwEnableCR9002 = NDIS_STRING_CONST("EnableCR9002");
NDIS_STRING TAVOMP_KwNetCfgInstanceId = NDIS_STRING_CONST("NetCfgInstanceId");
NDIS_STRING TAVOMP_KwMaximumMulticastList =
    NDIS_STRING_CONST("MaximumMulticastList");
NDIS_STRING TAVOMP_KwConnectionSpeed = NDIS_STRING_CONST("ConnectionSpeed");
NDIS_STRING TAVOMP_KwEnableConnectNotifications =
    NDIS_STRING_CONST("EnableConnectNotifications");
NDIS_STRING TAVOMP_KwConnectFilter = NDIS_STRING_CONST("ConnectFilter");
NDIS_STRING TAVOMP_KwInitiallyConnected =
    NDIS_STRING_CONST("InitiallyConnected");
NDIS_STRING TAVOMP_KwForceDefaultIndication =
    NDIS_STRING_CONST("ForceDefaultIndication");
NDIS_STRING TAVOMP_KwNumTxTransportBuffers =
    NDIS_STRING_CONST("NumTxTransportBuffers");
NDIS_STRING TAVOMP_KwEnableDriverRARPServer =
    NDIS_STRING_CONST("EnableDriverRARPServer");
NDIS_STRING TAVOMP_KwDriverRARPIpAddress =
    NDIS_STRING_CONST("DriverRARPIpAddress");

const WCHAR TAVOMP_EmptyText[1] = {0};

BOOLEAN TAVOMP_ReadInteger(NDIS_HANDLE Config, PNDIS_STRING Keyword,
                           NDIS_PARAMETER_TYPE Type, PULONG Value) {
  NDIS_STATUS status = NDIS_STATUS_FAILURE;
  PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
  NdisReadConfiguration(&status, &parameter, Config, Keyword, Type);
  if (status != NDIS_STATUS_SUCCESS || parameter == NULL) {
    return FALSE;
  }
  *Value = parameter->ParameterData.IntegerData;
  return TRUE;
}

// Messages of the first steps go out whatever DebugLevel says, with the
// product name as their prefix.
#define TAVO_LOG_CONFIG(adapter, ...)                              \
  do {                                                             \
    DbgPrint("%s: ", (PCSTR)(adapter)->pDriverConfig->DriverName); \
    DbgPrint(__VA_ARGS__);                                         \
  } while (0)

VOID TAVOMP_CopyNetCfgInstanceId(PADAPTER Adapter, const NDIS_STRING* Source) {
  // Room for the terminator as well, so the copy can be printed as text
  // even when the registry's string fills its buffer.
  ULONG size = Source->MaximumLength;
  if (size < (ULONG)Source->Length + sizeof(WCHAR)) {
    size = (ULONG)Source->Length + sizeof(WCHAR);
  }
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
  Adapter->NetCfgInstanceId.MaximumLength = (USHORT)size;
}

}  // namespace

NDIS_STATUS TAVOMP_ReadConfiguration(PADAPTER Adapter,
                                     TAVOMP_CONFIG_RESULT* Result) {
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

  Adapter->DebugLevel = 0;
  if (TAVOMP_ReadInteger(config, &TAVOMP_KwDebugLevel, NdisParameterInteger,
                         &value)) {
    Adapter->DebugLevel = value;
  }
  TAVO_LOG_CONFIG(Adapter,
                  " TAVOMP_InitializeEx:  Adapter->DebugLevel set to 0x%x\n",
                  Adapter->DebugLevel);

  if (TAVOMP_ReadInteger(config, &TAVOMP_KwEnableCR9002, NdisParameterInteger,
                         &value)) {
    Adapter->EnableCR9002 = value;
  }
  TAVO_LOG_CONFIG(Adapter,
                  " TAVOMP_InitializeEx:  Adapter->EnableCR9002 set to 0x%x\n",
                  Adapter->EnableCR9002);

  {
    NDIS_STATUS readStatus = NDIS_STATUS_FAILURE;
    PNDIS_CONFIGURATION_PARAMETER parameter = NULL;
    NdisReadConfiguration(&readStatus, &parameter, config,
                          &TAVOMP_KwNetCfgInstanceId, NdisParameterString);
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

  if (TAVOMP_ReadInteger(config, &TAVOMP_KwMaximumMulticastList,
                         NdisParameterInteger, &value)) {
    Result->MaxMulticastValue = value;
    Result->bMaxMulticastRead = TRUE;
  }

  Adapter->ConnectionSpeed = 10000000;
  if (TAVOMP_ReadInteger(config, &TAVOMP_KwConnectionSpeed,
                         NdisParameterInteger, &value)) {
    Adapter->ConnectionSpeed = value;
  }
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_InitializeEx:  Adapter->ConnectionSpeed set to %d\n",
           Adapter->ConnectionSpeed);

  Adapter->EnableConnectNotifications = TRUE;
  if (TAVOMP_ReadInteger(config, &TAVOMP_KwEnableConnectNotifications,
                         NdisParameterInteger, &value)) {
    Adapter->EnableConnectNotifications = value != 0;
  }

  Adapter->ConnectFilter = 0;
  if (TAVOMP_ReadInteger(config, &TAVOMP_KwConnectFilter, NdisParameterInteger,
                         &value)) {
    Adapter->ConnectFilter = value;
  }

  Adapter->MediaConnectState = MediaConnectStateConnected;
  if (TAVOMP_ReadInteger(config, &TAVOMP_KwInitiallyConnected,
                         NdisParameterInteger, &value)) {
    Adapter->MediaConnectState =
        value != 0 ? MediaConnectStateConnected : MediaConnectStateDisconnected;
  }

  Adapter->bLinkIndicated = FALSE;
  Adapter->bConnectNotified = FALSE;
  // Applied only when the initialization succeeds.
  Result->ForceDefaultIndication = FALSE;
  if (TAVOMP_ReadInteger(config, &TAVOMP_KwForceDefaultIndication,
                         NdisParameterInteger, &value)) {
    Result->ForceDefaultIndication = value != 0;
  }

  Adapter->NumTxTransportBuffers = TAVOMP_DEFAULT_TX_BUFFERS;
  if (TAVOMP_ReadInteger(config, &TAVOMP_KwNumTxTransportBuffers,
                         NdisParameterInteger, &value) &&
      value != 0) {
    Adapter->NumTxTransportBuffers = value;
  }
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_InitializeEx:  Adapter->NumTxTransportBuffers set to %d\n",
           Adapter->NumTxTransportBuffers);

  Adapter->EnableDriverRARPServer = FALSE;
  if (TAVOMP_ReadInteger(config, &TAVOMP_KwEnableDriverRARPServer,
                         NdisParameterInteger, &value)) {
    Adapter->EnableDriverRARPServer = value != 0;
  }
  TAVO_LOG(Adapter, TAVO_DBG_INFO,
           " TAVOMP_InitializeEx:  Adapter->EnableDriverRARPServer set to %d\n",
           Adapter->EnableDriverRARPServer);

  if (Adapter->EnableDriverRARPServer) {
    Adapter->DriverRARPIpAddress = 0;
    if (TAVOMP_ReadInteger(config, &TAVOMP_KwDriverRARPIpAddress,
                           NdisParameterHexInteger, &value)) {
      Adapter->DriverRARPIpAddress = value;
    }
    ULONG ip = Adapter->DriverRARPIpAddress;
    TAVO_LOG(Adapter, TAVO_DBG_INFO,
             " TAVOMP_InitializeEx:  Adapter->DriverRARPIpAddress set to "
             "%d.%d.%d.%d\n",
             (ip >> 24) & 0xFF, (ip >> 16) & 0xFF, (ip >> 8) & 0xFF, ip & 0xFF);
  }

  NdisCloseConfiguration(config);
  return NDIS_STATUS_SUCCESS;
}
