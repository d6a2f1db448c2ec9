// Registry keywords of one adapter; names compare case-insensitively as in
// the registry.
#include <cctype>

#include "internal.h"

namespace tavmodel {

namespace {
// Makes the map key used by every setter, Remove and Get, so "MTU" and "mtu" share one entry.
std::string Fold(const std::string& name) {
  std::string s = name;
  // The unsigned char cast is needed because tolower is undefined for negative values other than
  // EOF.
  for (char& c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

// Starts from a fresh ConfigValue, so an earlier value of any type under the name is replaced
// whole.
void KeywordStore::SetInteger(const std::string& name, ULONG v) {
  ConfigValue cv;
  cv.type = NdisParameterInteger;
  cv.integer = v;
  values_[Fold(name)] = cv;
}

void KeywordStore::SetHex(const std::string& name, ULONG v) {
  ConfigValue cv;
  cv.type = NdisParameterHexInteger;
  cv.integer = v;
  values_[Fold(name)] = cv;
}

void KeywordStore::SetString(const std::string& name, const std::u16string& v,
                             bool unterminated) {
  ConfigValue cv;
  cv.type = NdisParameterString;
  cv.string = v;
  cv.unterminated = unterminated;
  values_[Fold(name)] = cv;
}

// Kept apart from the named values; the flag lets even an empty address count as set.
void KeywordStore::SetNetworkAddress(const std::vector<uint8_t>& bytes) {
  address_ = bytes;
  hasAddress_ = true;
}

void KeywordStore::Remove(const std::string& name) {
  values_.erase(Fold(name));
}

void KeywordStore::Clear() {
  values_.clear();
  address_.clear();
  hasAddress_ = false;
}

// A null out makes this an existence test; on false, *out is left untouched.
bool KeywordStore::Get(const std::string& name, ConfigValue* out) const {
  auto it = values_.find(Fold(name));
  if (it == values_.end()) return false;
  if (out) *out = it->second;
  return true;
}

}  // namespace tavmodel
