// Configuration access: NdisOpenConfigurationEx, NdisReadConfiguration,
// NdisReadNetworkAddress, NdisCloseConfiguration. The values handed out live
// in the handle's record until the handle is closed, as NDIS keeps them.
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "internal.h"

namespace tavmodel {

namespace {

// One value handed to the driver. For a string, param points into text, so the two must live and
// die together and the object must not move once its address is out.
struct ReturnedValue {
  NDIS_CONFIGURATION_PARAMETER param{};
  // Backing store of a string value: exactly its MaximumLength, so that a
  // read past it is the address sanitizer's.
  std::vector<char16_t> text;
};

struct ConfigHandle {
  // Kept as a handle rather than a pointer, so every later call looks the adapter up again and
  // closing still works once the adapter is gone.
  NDIS_HANDLE adapter = nullptr;
  // Held by pointer so that the param addresses given to the driver stay put as more values are
  // added.
  std::deque<std::unique_ptr<ReturnedValue>> values;
  std::deque<std::vector<uint8_t>> addresses;
};

// A pointer is in the set from a successful open until its close or a reset. Membership is the
// sole test of a handle, and whoever takes a pointer out deletes it.
struct ConfigRegistry {
  std::mutex mu;
  std::set<ConfigHandle*> open;
};

ConfigRegistry& Registry() {
  static ConfigRegistry r;
  return r;
}

// Compares the pointer value without dereferencing it, so a stale or arbitrary handle can be
// tested. The lock covers the lookup alone: a caller must not close a handle while another call is
// using it.
bool IsOpen(ConfigHandle* h) {
  ConfigRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.mu);
  return r.open.count(h) != 0;
}

// The handle as an open configuration handle, or nullptr after a breach.
ConfigHandle* OpenHandle(NDIS_HANDLE h, const char* call) {
  auto* ch = static_cast<ConfigHandle*>(h);
  if (h == nullptr || !IsOpen(ch)) {
    ReportBreach("config.bad_handle",
                 "%s with %p, which is not an open configuration handle", call,
                 h);
    return nullptr;
  }
  return ch;
}

// Length counts bytes, so a Length of 6 gives three characters, and no terminator is needed. A
// character outside ASCII becomes '?'. A null string or buffer gives an empty result.
std::string Narrow(const NDIS_STRING* s) {
  std::string out;
  if (s == nullptr || s->Buffer == nullptr) return out;
  for (USHORT i = 0; i < s->Length / 2; ++i) {
    char16_t c = s->Buffer[i];
    out += (c < 0x80) ? static_cast<char>(c) : '?';
  }
  return out;
}

// Parses a registry string as NDIS does for an integer request: decimal for
// NdisParameterInteger, hexadecimal for NdisParameterHexInteger. Surrounding
// blanks are allowed; anything else, or a value above 32 bits, fails.
bool ParseInteger(const std::u16string& s, bool hex, ULONG* out) {
  size_t i = 0, n = s.size();
  while (i < n && s[i] == u' ') ++i;
  while (n > i && s[n - 1] == u' ') --n;
  bool negative = false;
  // Only decimal takes a sign; in a hexadecimal string '-' or '+' fails later as a non-digit.
  if (!hex && i < n && (s[i] == u'-' || s[i] == u'+')) {
    negative = s[i] == u'-';
    ++i;
  }
  // The prefix is optional, so "0x1F" and "1F" both give 31. A lone "0" stays a digit, while "0x"
  // by itself leaves nothing to parse and fails below.
  if (hex && i + 1 < n && s[i] == u'0' &&
      (s[i + 1] == u'x' || s[i + 1] == u'X')) {
    i += 2;
  }
  if (i == n) return false;
  uint64_t v = 0;
  for (; i < n; ++i) {
    char16_t c = s[i];
    unsigned d;
    if (c >= u'0' && c <= u'9') {
      d = c - u'0';
    } else if (hex && c >= u'a' && c <= u'f') {
      d = c - u'a' + 10;
    } else if (hex && c >= u'A' && c <= u'F') {
      d = c - u'A' + 10;
    } else {
      return false;
    }
    v = v * (hex ? 16 : 10) + d;
    // Testing after each digit keeps v within 32 bits before the next multiplication, so the
    // 64-bit arithmetic can't wrap however long the string is. A negative number wraps into ULONG
    // afterwards: "-1" gives 0xFFFFFFFF.
    if (v > 0xFFFFFFFFull) return false;
  }
  *out = negative ? static_cast<ULONG>(0u - static_cast<ULONG>(v))
                  : static_cast<ULONG>(v);
  return true;
}

}  // namespace

namespace detail {
// Frees every handle still open, and with them all the values and addresses read through them, so
// the driver's pointers to those end here too.
void ResetConfiguration() {
  ConfigRegistry& r = Registry();
  std::lock_guard<std::mutex> g(r.mu);
  for (ConfigHandle* h : r.open) delete h;
  r.open.clear();
}
}  // namespace detail

}  // namespace tavmodel

extern "C" {

NDIS_STATUS NdisOpenConfigurationEx(PNDIS_CONFIGURATION_OBJECT ConfigObject,
                                    PNDIS_HANDLE ConfigurationHandle) {
  using namespace tavmodel;
  CheckPassive("NdisOpenConfigurationEx");
  CheckNoLockHeld("NdisOpenConfigurationEx");
  // Cleared before any check, so each failure below leaves the caller with a null handle.
  if (ConfigurationHandle != nullptr) *ConfigurationHandle = nullptr;
  if (ConfigObject == nullptr || ConfigurationHandle == nullptr) {
    ReportBreach("config.header",
                 "NdisOpenConfigurationEx with a NULL configuration object or "
                 "handle pointer");
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  if (!detail::HeaderIs(
          "config.header", "NdisOpenConfigurationEx configuration object",
          ConfigObject->Header, NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT,
          NDIS_CONFIGURATION_OBJECT_REVISION_1,
          NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1)) {
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  Adapter* a = detail::LookupAdapter(ConfigObject->NdisHandle);
  if (a == nullptr) {
    ReportBreach("config.header",
                 "NdisOpenConfigurationEx: NdisHandle %p is not the handle of "
                 "a live adapter",
                 ConfigObject->NdisHandle);
    return NDIS_STATUS_INVALID_PARAMETER;
  }
  CheckAdapterAlive(a, "NdisOpenConfigurationEx");
  // A status set on the adapter makes the open fail with that status, before a handle exists or is
  // counted.
  if (a->failOpenConfiguration != NDIS_STATUS_SUCCESS) {
    return a->failOpenConfiguration;
  }
  auto* ch = new ConfigHandle;
  ch->adapter = a->Handle();
  {
    ConfigRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.mu);
    r.open.insert(ch);
  }
  // Balanced by the decrement in NdisCloseConfiguration.
  a->configHandlesOpen++;
  *ConfigurationHandle = ch;
  return NDIS_STATUS_SUCCESS;
}

VOID NdisReadConfiguration(PNDIS_STATUS Status,
                           PNDIS_CONFIGURATION_PARAMETER* ParameterValue,
                           NDIS_HANDLE ConfigurationHandle,
                           PNDIS_STRING Keyword,
                           NDIS_PARAMETER_TYPE ParameterType) {
  using namespace tavmodel;
  CheckPassive("NdisReadConfiguration");
  CheckNoLockHeld("NdisReadConfiguration");
  if (Status == nullptr || ParameterValue == nullptr) {
    ReportBreach("config.bad_argument",
                 "NdisReadConfiguration with a NULL status or value pointer");
    return;
  }
  *Status = NDIS_STATUS_FAILURE;
  *ParameterValue = nullptr;
  // The outputs already say failure and null, so every early return from here on needs no further
  // work; success is written last.
  ConfigHandle* ch = OpenHandle(ConfigurationHandle, "NdisReadConfiguration");
  if (ch == nullptr) return;
  if (Keyword == nullptr || Keyword->Buffer == nullptr ||
      Keyword->Length % 2 != 0 || Keyword->Length > Keyword->MaximumLength) {
    ReportBreach("config.bad_argument",
                 "NdisReadConfiguration with a malformed keyword string");
    return;
  }
  Adapter* a = detail::AdapterForCall(ch->adapter, "NdisReadConfiguration");
  if (a == nullptr) return;

  ConfigValue v;
  if (!a->keywords.Get(Narrow(Keyword), &v)) return;

  auto rv = std::make_unique<ReturnedValue>();
  // Reports the type that was asked for, not the stored one: an integer stored as hexadecimal and
  // read as NdisParameterInteger comes back as NdisParameterInteger.
  rv->param.ParameterType = ParameterType;
  bool storedInteger =
      v.type == NdisParameterInteger || v.type == NdisParameterHexInteger;
  switch (ParameterType) {
    case NdisParameterInteger:
    case NdisParameterHexInteger:
      // A stored integer is returned as it is for either integer type. Only a stored string
      // depends on the request: "10" reads as 10 in decimal and 16 in hexadecimal.
      if (storedInteger) {
        rv->param.ParameterData.IntegerData = v.integer;
      } else if (v.type == NdisParameterString) {
        ULONG n = 0;
        if (!ParseInteger(v.string, ParameterType == NdisParameterHexInteger,
                          &n)) {
          return;
        }
        rv->param.ParameterData.IntegerData = n;
      } else {
        return;
      }
      break;
    case NdisParameterString: {
      // Integers are not converted to text; a string request for one fails.
      if (v.type != NdisParameterString) return;
      // NDIS_STRING counts bytes in 16 bits.
      constexpr size_t kMaxChars = 0xFFFF / sizeof(char16_t);
      if (v.string.size() > kMaxChars) return;
      const size_t length = v.string.size() * sizeof(char16_t);
      // The terminator is dropped when MaximumLength could not count it. 32766 characters take
      // 65532 bytes, 65534 with the NUL, and fit; 32767 take 65534 and would need 65536, so they
      // go out unterminated. Normally "abc" gives Length 6 and MaximumLength 8.
      const bool terminated =
          !v.unterminated && length + sizeof(char16_t) <= 0xFFFF;
      // Zeroed, so a terminated copy ends in its NUL.
      rv->text.resize(v.string.size() + (terminated ? 1 : 0));
      std::copy(v.string.begin(), v.string.end(), rv->text.begin());
      // Only an empty, unterminated string has no storage; it gets a null buffer and both lengths
      // 0.
      rv->param.ParameterData.StringData.Buffer =
          rv->text.empty() ? nullptr : rv->text.data();
      rv->param.ParameterData.StringData.Length = static_cast<USHORT>(length);
      rv->param.ParameterData.StringData.MaximumLength =
          static_cast<USHORT>(rv->text.size() * sizeof(char16_t));
      break;
    }
    default:
      return;
  }
  *ParameterValue = &rv->param;
  // Moving the unique_ptr leaves the object where it is, so the address just handed out stays
  // valid. It has to be taken first, because rv is null after the move.
  ch->values.push_back(std::move(rv));
  *Status = NDIS_STATUS_SUCCESS;
}

VOID NdisReadNetworkAddress(PNDIS_STATUS Status, PVOID* NetworkAddress,
                            PUINT NetworkAddressLength,
                            NDIS_HANDLE ConfigurationHandle) {
  using namespace tavmodel;
  CheckPassive("NdisReadNetworkAddress");
  CheckNoLockHeld("NdisReadNetworkAddress");
  if (Status == nullptr || NetworkAddress == nullptr ||
      NetworkAddressLength == nullptr) {
    ReportBreach("config.bad_argument",
                 "NdisReadNetworkAddress with a NULL output pointer");
    return;
  }
  *Status = NDIS_STATUS_FAILURE;
  *NetworkAddress = nullptr;
  *NetworkAddressLength = 0;
  ConfigHandle* ch = OpenHandle(ConfigurationHandle, "NdisReadNetworkAddress");
  if (ch == nullptr) return;
  Adapter* a = detail::AdapterForCall(ch->adapter, "NdisReadNetworkAddress");
  if (a == nullptr || !a->keywords.HasNetworkAddress()) return;
  // Each read appends its own copy. Adding to the end of a deque doesn't move the existing
  // elements, so addresses returned earlier stay valid until the close.
  ch->addresses.push_back(a->keywords.NetworkAddress());
  std::vector<uint8_t>& bytes = ch->addresses.back();
  // A zero-length value still gets a valid pointer.
  if (bytes.empty()) bytes.reserve(1);
  *NetworkAddress = bytes.data();
  *NetworkAddressLength = static_cast<UINT>(bytes.size());
  *Status = NDIS_STATUS_SUCCESS;
}

VOID NdisCloseConfiguration(NDIS_HANDLE ConfigurationHandle) {
  using namespace tavmodel;
  CheckPassive("NdisCloseConfiguration");
  CheckNoLockHeld("NdisCloseConfiguration");
  auto* ch = static_cast<ConfigHandle*>(ConfigurationHandle);
  {
    ConfigRegistry& r = Registry();
    std::lock_guard<std::mutex> g(r.mu);
    // Lookup and removal are one step under the lock, so of two closes of the same handle just one
    // finds it. The other, like a null or unknown handle, ends up with ch null and is reported
    // below.
    if (ch == nullptr || r.open.erase(ch) == 0) ch = nullptr;
  }
  if (ch == nullptr) {
    ReportBreach("config.double_close",
                 "NdisCloseConfiguration(%p): not an open configuration "
                 "handle (closed twice?)",
                 ConfigurationHandle);
    return;
  }
  if (Adapter* a = detail::LookupAdapter(ch->adapter)) a->configHandlesOpen--;
  // Frees every value and address read through this handle; the driver must not use them after
  // this call.
  delete ch;
}

}  // extern "C"
