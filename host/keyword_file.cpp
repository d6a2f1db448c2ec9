/*
 * Turns keyword text into typed entries and writes them to a store. A file is read whole, cut into
 * lines, stripped of comments and blanks, split at the first '=', and its value is checked against
 * a table of known names. Single assignments join this path at ParseLine, so both sources obey the
 * same rules. Failures travel up as false plus a message, and the callers above add the line
 * number and then the path. The store changes in ApplyKeywords alone, so parsing can be checked
 * before anything is written.
 */
#include "host/keyword_file.h"

#include <strings.h>

#include <cctype>
#include <fstream>
#include <sstream>

namespace tavhost {

namespace {

// Any covers names that are not in the table: the way the value is written, quoted or bare, then
// decides its kind.
enum class Want { Any, Integer, Hex, String, Address };

// The keywords the driver reads and the registry type it reads them with.
Want KnownType(const std::string& name) {
  struct K {
    const char* name;
    Want want;
  };
  static const K kKnown[] = {
      {"TAVOUSB_DebugLevel", Want::Integer},
      {"EnableCR9002", Want::Integer},
      {"NetCfgInstanceId", Want::String},
      {"NetworkAddress", Want::Address},
      {"MaximumMulticastList", Want::Integer},
      {"ConnectionSpeed", Want::Integer},
      {"EnableConnectNotifications", Want::Integer},
      {"ConnectFilter", Want::Integer},
      {"InitiallyConnected", Want::Integer},
      {"ForceDefaultIndication", Want::Integer},
      {"NumTxTransportBuffers", Want::Integer},
      {"EnableDriverRARPServer", Want::Integer},
      {"DriverRARPIpAddress", Want::Hex},
  };
  // The match ignores case, so "networkaddress" gets the address check too, while the entry keeps
  // the name as the user spelled it.
  for (const K& k : kKnown) {
    if (strcasecmp(k.name, name.c_str()) == 0) return k.want;
  }
  return Want::Any;
}

std::string Trim(const std::string& s) {
  // [b, e) shrinks from both ends. Blank input ends with b == e and gives an empty string. The
  // casts matter because isspace is undefined for negative char values.
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

// Accepts digits alone, with no sign, blanks or suffix, and leaves *out untouched on failure.
// "0x1F" gives 1 * 16 + 15 = 31, and "010" is decimal ten, since a leading zero does not mean
// octal.
bool ParseUnsigned(const std::string& v, ULONG* out) {
  if (v.empty()) return false;
  uint64_t n = 0;
  size_t i = 0;
  int base = 10;
  // A bare "0x" is too short for the prefix, stays in base 10 and is rejected at the 'x'.
  if (v.size() > 2 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    base = 16;
    i = 2;
  }
  for (; i < v.size(); ++i) {
    int d;
    char c = v[i];
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && std::isxdigit(static_cast<unsigned char>(c))) {
      d = std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
    } else {
      return false;
    }
    n = n * base + d;
    // Checked after each digit, so n is at most 0xFFFFFFFF before the next multiplication and
    // cannot overflow 64 bits. 4294967296 is refused at its last digit.
    if (n > 0xFFFFFFFFull) return false;
  }
  *out = static_cast<ULONG>(n);
  return true;
}

bool ParseAddress(const std::string& v, std::vector<uint8_t>* out) {
  std::string hex;
  for (char c : v) {
    if (c == '-' || c == ':') continue;
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    hex.push_back(c);
  }
  // The count is taken after the separators are dropped, so 02-00-00-00-00-01 and 020000000001
  // give the same six bytes. *out is not cleared until the input has passed.
  if (hex.size() != 12) return false;
  out->clear();
  for (size_t i = 0; i < 12; i += 2) {
    out->push_back(
        static_cast<uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  }
  return true;
}

// Splits off a trailing comment that is not inside quotes.
std::string StripComment(const std::string& line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    // An escaped quote does not end the string, so in "a\"#b" the '#' still counts as quoted text.
    if (line[i] == '"' && (i == 0 || line[i - 1] != '\\')) quoted = !quoted;
    if (line[i] == '#' && !quoted) return line.substr(0, i);
  }
  return line;
}

// Expects `raw` already trimmed, because its first and last characters decide whether it is a
// quoted string. The name is stored before the checks, so a failed call can leave *e partly
// filled.
bool ParseValue(const std::string& name, const std::string& raw,
                KeywordEntry* e, std::string* error) {
  e->name = name;
  const Want want = KnownType(name);
  if (raw.empty()) {
    *error = "keyword " + name + " has no value";
    return false;
  }
  if (raw.front() == '"') {
    // The size test catches a lone quote, which would otherwise pass as both the opening and the
    // closing one.
    if (raw.size() < 2 || raw.back() != '"') {
      *error = "unterminated string for keyword " + name;
      return false;
    }
    std::string s;
    for (size_t i = 1; i + 1 < raw.size(); ++i) {
      // A backslash makes the next character literal, so "a\"b" becomes a"b. The bound keeps the
      // closing quote from being taken as the escaped character.
      if (raw[i] == '\\' && i + 2 < raw.size()) ++i;
      s.push_back(raw[i]);
    }
    if (want == Want::Address) {
      if (!ParseAddress(s, &e->address)) {
        *error =
            "keyword NetworkAddress takes 12 hex digits, got \"" + s + "\"";
        return false;
      }
      e->kind = KeywordEntry::Kind::NetworkAddress;
      return true;
    }
    if (want == Want::Integer || want == Want::Hex) {
      *error =
          "keyword " + name + " takes an integer, got the string \"" + s + "\"";
      return false;
    }
    e->kind = KeywordEntry::Kind::String;
    e->text = s;
    return true;
  }
  // Comes before the number parse because an address may be all decimal digits: 020000000001 would
  // be read as a number above 0xFFFFFFFF and refused.
  if (want == Want::Address) {
    if (!ParseAddress(raw, &e->address)) {
      *error = "keyword NetworkAddress takes 12 hex digits, got " + raw;
      return false;
    }
    e->kind = KeywordEntry::Kind::NetworkAddress;
    return true;
  }
  ULONG v;
  if (!ParseUnsigned(raw, &v)) {
    *error = "bad value for keyword " + name + ": " + raw +
             " (an integer, decimal or 0x hex, or a \"quoted\" string)";
    return false;
  }
  if (want == Want::String) {
    *error = "keyword " + name + " takes a string, got the integer " + raw;
    return false;
  }
  // The table sets the kind, not the spelling: 0x10 for an Integer keyword stays Integer, and a
  // decimal DriverRARPIpAddress becomes Hex.
  e->kind =
      want == Want::Hex ? KeywordEntry::Kind::Hex : KeywordEntry::Kind::Integer;
  e->integer = v;
  return true;
}

bool ValidName(const std::string& n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '*') {
      return false;
    }
  }
  return true;
}

bool ParseLine(const std::string& text, KeywordEntry* out, std::string* error) {
  // Splitting at the first '=' lets a quoted value contain further ones.
  size_t eq = text.find('=');
  if (eq == std::string::npos) {
    *error = "expected Name = value, got \"" + Trim(text) + "\"";
    return false;
  }
  std::string name = Trim(text.substr(0, eq));
  std::string value = Trim(text.substr(eq + 1));
  if (!ValidName(name)) {
    *error = "bad keyword name \"" + name + "\"";
    return false;
  }
  return ParseValue(name, value, out, error);
}

}  // namespace

bool ParseKeywordAssignment(const std::string& text, KeywordEntry* out,
                            std::string* error) {
  out->line = 0;
  return ParseLine(text, out, error);
}

// Appends to *out and stops at the first bad line, so entries from earlier lines remain there
// after a failure. Blank and comment lines add no entry but still count, which keeps the reported
// number equal to the line in the file.
bool ParseKeywordText(const std::string& text, std::vector<KeywordEntry>* out,
                      std::string* error) {
  std::istringstream in(text);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string body = Trim(StripComment(line));
    if (body.empty()) continue;
    KeywordEntry e;
    std::string why;
    if (!ParseLine(body, &e, &why)) {
      *error = "line " + std::to_string(n) + ": " + why;
      return false;
    }
    e.line = n;
    out->push_back(std::move(e));
  }
  return true;
}

bool ReadKeywordFile(const std::string& path, std::vector<KeywordEntry>* out,
                     std::string* error) {
  std::ifstream f(path);
  if (!f) {
    *error = path + ": cannot open the keyword file";
    return false;
  }
  std::stringstream ss;
  ss << f.rdbuf();
  std::string why;
  if (!ParseKeywordText(ss.str(), out, &why)) {
    *error = path + ": " + why;
    return false;
  }
  return true;
}

// Entries are applied in vector order, which is what makes a later duplicate win.
void ApplyKeywords(const std::vector<KeywordEntry>& entries,
                   tavmodel::KeywordStore* store) {
  for (const KeywordEntry& e : entries) {
    switch (e.kind) {
      case KeywordEntry::Kind::Integer:
        store->SetInteger(e.name, e.integer);
        break;
      case KeywordEntry::Kind::Hex:
        store->SetHex(e.name, e.integer);
        break;
      case KeywordEntry::Kind::String:
        // Widens the text byte by byte, which for ASCII is already UTF-16.
        store->SetString(e.name, std::u16string(e.text.begin(), e.text.end()));
        break;
      case KeywordEntry::Kind::NetworkAddress:
        store->SetNetworkAddress(e.address);
        break;
    }
  }
}

}  // namespace tavhost
