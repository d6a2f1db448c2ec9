// Registry keywords from text: a keyword file of `Name = value` lines
// (# starts a comment; integers decimal or 0x hex; "quoted" strings) and
// single `Name=value` assignments from the command line. Keywords the
// driver reads are checked for their type; NetworkAddress takes 12 hex
// digits (separators '-' or ':' allowed), as the registry value does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/model.h"

namespace tavhost {

struct KeywordEntry {
  enum class Kind { Integer, Hex, String, NetworkAddress };
  std::string name;
  Kind kind = Kind::Integer;
  ULONG integer = 0;
  std::string text;  // String: the value without quotes
  std::vector<uint8_t> address;
  int line = 0;  // 0 for command-line assignments
};

// Parses a whole keyword file. On failure returns false with `error` naming
// the line ("line 3: ...").
bool ParseKeywordText(const std::string& text, std::vector<KeywordEntry>* out,
                      std::string* error);
// Reads and parses a file (error names the file and the line).
bool ReadKeywordFile(const std::string& path, std::vector<KeywordEntry>* out,
                     std::string* error);
// One `Name=value` (or `Name = value`) assignment.
bool ParseKeywordAssignment(const std::string& text, KeywordEntry* out,
                            std::string* error);
// Writes the entries into the store (later entries win).
void ApplyKeywords(const std::vector<KeywordEntry>& entries,
                   tavmodel::KeywordStore* store);

}  // namespace tavhost
