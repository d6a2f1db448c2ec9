// NdisMSetMiniportAttributes: header and content checks per attribute type,
// registration before general, only while the adapter initializes.
#include "internal.h"

namespace tavmodel {
namespace {

// All three fields must match exactly, so a larger size or a newer revision is refused as well.
// The mismatch is reported here under the name in `what`; the caller only has to choose the status
// it returns.
bool HeaderIs(const NDIS_OBJECT_HEADER& h, UCHAR type, UCHAR rev, USHORT size,
              const char* what) {
  if (h.Type == type && h.Revision == rev && h.Size == size) return true;
  ReportBreach("attributes.header",
               "NdisMSetMiniportAttributes: %s header is type 0x%02X revision "
               "%u size %u, expected 0x%02X/%u/%u",
               what, h.Type, h.Revision, h.Size, type, rev, size);
  return false;
}

// Goes through all the checks instead of returning at the first failure, so one bad structure can
// yield several reports. It changes nothing in the adapter.
bool GeneralContentOk(const NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES& g) {
  bool ok = true;
  if (g.MacAddressLength > NDIS_MAX_PHYS_ADDRESS_LENGTH) {
    ReportBreach("attributes.general",
                 "general attributes: MacAddressLength %u above %u",
                 g.MacAddressLength, NDIS_MAX_PHYS_ADDRESS_LENGTH);
    ok = false;
  }
  // A NULL list with length 0 passes and means an empty list.
  if (g.SupportedOidListLength != 0 && g.SupportedOidList == nullptr) {
    ReportBreach("attributes.general",
                 "general attributes: SupportedOidListLength %u with a NULL "
                 "SupportedOidList",
                 g.SupportedOidListLength);
    ok = false;
  }
  // The length is in bytes, not entries: with 4-byte OIDs, 12 is three entries, while 10 leaves a
  // remainder of 2 and is refused.
  if (g.SupportedOidListLength % sizeof(NDIS_OID) != 0) {
    ReportBreach("attributes.general",
                 "general attributes: SupportedOidListLength %u is not a "
                 "multiple of %zu",
                 g.SupportedOidListLength, sizeof(NDIS_OID));
    ok = false;
  }
  // The capabilities are optional. The NULL test must come first, because HeaderIs takes a
  // reference to the header inside them.
  if (g.PowerManagementCapabilitiesEx != nullptr &&
      !HeaderIs(g.PowerManagementCapabilitiesEx->Header,
                NDIS_OBJECT_TYPE_DEFAULT, NDIS_PM_CAPABILITIES_REVISION_1,
                NDIS_SIZEOF_NDIS_PM_CAPABILITIES_REVISION_1,
                "PowerManagementCapabilitiesEx")) {
    ok = false;
  }
  return ok;
}

}  // namespace
}  // namespace tavmodel

// Each branch finishes its checks before its first write to the adapter, so a refused call leaves
// the attributes stored earlier as they were.
extern "C" NDIS_STATUS NdisMSetMiniportAttributes(
    NDIS_HANDLE NdisMiniportAdapterHandle,
    PNDIS_MINIPORT_ADAPTER_ATTRIBUTES MiniportAttributes) {
  using namespace tavmodel;
  const char* call = "NdisMSetMiniportAttributes";
  CheckPassive(call);
  CheckNoLockHeld(call);
  Adapter* a = detail::AdapterForCall(NdisMiniportAdapterHandle, call);
  if (a == nullptr) return NDIS_STATUS_INVALID_PARAMETER;
  if (MiniportAttributes == nullptr) {
    ReportBreach("attributes.header", "%s with NULL attributes", call);
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  if (!CheckCall(*a, MiniportCall::SetAttributes)) {
    return NDIS_STATUS_FAILURE;
  }
  // The header's type selects which member of the attributes is read below, so in both cases
  // HeaderIs can fail only on revision or size.
  const NDIS_OBJECT_HEADER& h = MiniportAttributes->Header;
  // A requested failure, with type 0 meaning none. It is decided before the header and content
  // checks, so even a malformed structure of that type gets the chosen status.
  if (a->failAttributesType != 0 && a->failAttributesType == h.Type) {
    return a->failAttributesStatus;
  }
  switch (h.Type) {
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES: {
      const auto& r = MiniportAttributes->RegistrationAttributes;
      if (!HeaderIs(
              h, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES,
              NDIS_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1,
              NDIS_SIZEOF_MINIPORT_ADAPTER_REGISTRATION_ATTRIBUTES_REVISION_1,
              "registration attributes")) {
        return NDIS_STATUS_INVALID_PARAMETER;
      }
      if (r.MiniportAdapterContext == nullptr) {
        ReportBreach("attributes.registration",
                     "registration attributes with a NULL "
                     "MiniportAdapterContext");
        return NDIS_STATUS_INVALID_PARAMETER;
      }
      // A repeated call replaces the earlier registration, context included.
      a->registration = r;
      a->haveRegistration = true;
      a->miniportContext = r.MiniportAdapterContext;
      return NDIS_STATUS_SUCCESS;
    }
    case NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES: {
      const auto& g = MiniportAttributes->GeneralAttributes;
      if (!HeaderIs(h, NDIS_OBJECT_TYPE_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES,
                    NDIS_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2,
                    NDIS_SIZEOF_MINIPORT_ADAPTER_GENERAL_ATTRIBUTES_REVISION_2,
                    "general attributes")) {
        return NDIS_STATUS_INVALID_PARAMETER;
      }
      // Tested before the content, so general attributes that come too early are reported for
      // their order alone.
      if (!a->haveRegistration) {
        ReportBreach("attributes.order",
                     "general attributes set for adapter '%s' before the "
                     "registration attributes",
                     a->name.c_str());
        return NDIS_STATUS_FAILURE;
      }
      if (!GeneralContentOk(g)) return NDIS_STATUS_INVALID_PARAMETER;
      a->general = g;
      // Copies the entries themselves, since the structure saved above holds only the caller's
      // pointer. Twelve bytes give 12 / 4 = 3 entries; a zero length empties the list.
      a->generalOidList.assign(
          g.SupportedOidList,
          g.SupportedOidList + g.SupportedOidListLength / sizeof(NDIS_OID));
      // Without capabilities a zeroed structure is stored, so none remain from an earlier call.
      a->generalPmCaps = g.PowerManagementCapabilitiesEx
                             ? *g.PowerManagementCapabilitiesEx
                             : NDIS_PM_CAPABILITIES{};
      a->haveGeneral = true;
      return NDIS_STATUS_SUCCESS;
    }
    default:
      ReportBreach("attributes.header",
                   "%s: attribute type 0x%02X is not one this miniport model "
                   "knows",
                   call, h.Type);
      return NDIS_STATUS_INVALID_PARAMETER;
  }
}
