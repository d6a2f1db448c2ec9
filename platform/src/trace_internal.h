// What the trace recorder keeps (trace_recorder.cpp) and its writer
// (trace_writer.cpp) turns into the Chrome trace event format.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/trace.h"

namespace tavmodel::trace::detail {

struct Record {
  enum class Kind { Complete, Instant, Async };
  Kind kind = Kind::Complete;
  bool global = false;      // an instant drawn across every thread
  bool unfinished = false;  // an async span still open when written
  uint32_t tid = 0;         // of the event, or of an async span's begin
  uint32_t endTid = 0;      // of an async span's end
  const char* cat = "";
  const char* name = "";
  uint64_t ts = 0;   // ns from the origin
  uint64_t end = 0;  // ns; ts for an instant
  uint64_t id = 0;   // of an async span
  std::string args;
  std::string endArgs;  // an async span's end
};

struct Snapshot {
  std::vector<Record> records;  // as kept, then the spans still open
  std::vector<std::pair<uint32_t, std::string>> threads;
  uint64_t dropped = 0;  // records that fell out of the window or the cap
  uint64_t windowUs = 0;
  bool realClock = false;
  uint64_t originMs = 0;
  uint64_t writtenNs = 0;
};

// Adds or removes the observer that traces miniport entries.
void WatchEntries(bool on);

// Everything kept now, with open spans ending at the time of the call.
Snapshot TakeSnapshot();
bool WriteSnapshot(const Snapshot& s, const std::string& path,
                   std::string* error);

}  // namespace tavmodel::trace::detail
