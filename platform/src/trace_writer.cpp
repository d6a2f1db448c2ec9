// The trace as a Chrome trace event format file: one JSON object with the
// events in time order, the thread names as metadata and, in otherData, the
// clock and what the window dropped.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "trace_internal.h"

namespace tavmodel::trace::detail {

namespace {

// Flattens a snapshot into events, sorts them by time and prints them one by one into a single
// JSON object. Complete and instant records give one event each, async records a begin and an end.
// Events point back into their records, so the snapshot must stay unchanged until the writing is
// done. The text goes to a .part file, renamed to the path only once it is whole.
constexpr int kPid = 1;

// One event of the file, pointing into its record.
struct Event {
  uint64_t ts;
  char ph;  // X, i, b, e
  const Record* rec;
};

// Nanoseconds as the format's microseconds.
void PutMicros(FILE* f, const char* key, uint64_t ns) {
  // The remainder is padded to three digits: 1,234,567 ns gives 1234.567 and 5 ns gives 0.005,
  // where an unpadded 5 would read as half a microsecond.
  std::fprintf(f, ",\"%s\":%" PRIu64 ".%03" PRIu64, key, ns / 1000, ns % 1000);
}

void PutString(FILE* f, const char* s) {
  std::fputc('"', f);
  for (; *s != '\0'; ++s) {
    const unsigned char c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\') {
      std::fputc('\\', f);
      std::fputc(c, f);
    } else if (c < 0x20) {
      std::fprintf(f, "\\u%04x", c);
    } else {
      std::fputc(c, f);
    }
  }
  std::fputc('"', f);
}

void PutEvent(FILE* f, const Event& e) {
  const Record& r = *e.rec;
  std::fprintf(f, "{\"ph\":\"%c\",\"cat\":", e.ph);
  PutString(f, r.cat);
  std::fputs(",\"name\":", f);
  PutString(f, r.name);
  std::fprintf(f, ",\"pid\":%d,\"tid\":%u", kPid,
               e.ph == 'e' ? r.endTid : r.tid);
  PutMicros(f, "ts", e.ts);
  const std::string* args = &r.args;
  switch (e.ph) {
    case 'X':
      PutMicros(f, "dur", r.end - r.ts);
      break;
    case 'i':
      std::fprintf(f, ",\"s\":\"%c\"", r.global ? 'g' : 't');
      break;
    case 'e':
      // The end has its own arguments but shares the id below with its begin, which is how a
      // viewer pairs the two.
      args = &r.endArgs;
      [[fallthrough]];
    case 'b':
      std::fprintf(f, ",\"id\":\"0x%" PRIx64 "\"", r.id);
      break;
  }
  // The recorder built args as an escaped member list without braces, so it goes out as it is; an
  // empty one gives {}.
  std::fprintf(f, ",\"args\":{%s}}", args->c_str());
}

}  // namespace

bool WriteSnapshot(const Snapshot& s, const std::string& path,
                   std::string* error) {
  std::vector<Event> events;
  events.reserve(s.records.size() * 2);
  for (const Record& r : s.records) {
    switch (r.kind) {
      case Record::Kind::Complete:
        events.push_back({r.ts, 'X', &r});
        break;
      case Record::Kind::Instant:
        events.push_back({r.ts, 'i', &r});
        break;
      case Record::Kind::Async:
        events.push_back({r.ts, 'b', &r});
        events.push_back({r.end, 'e', &r});
        break;
    }
  }
  // Time order; at one time a span's end before the next one's begin.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.ts < b.ts; });

  const std::string tmp = path + ".part";
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(tmp.c_str(), "w"),
                                          &std::fclose);
  if (!f) {
    if (error) *error = "cannot write " + tmp;
    return false;
  }
  FILE* out = f.get();
  std::fprintf(out,
               "{\"displayTimeUnit\":\"ms\",\"otherData\":{\"clock\":\"%s\","
               "\"origin_ms\":%" PRIu64 ",\"window_us\":%" PRIu64
               ",\"dropped_records\":%" PRIu64,
               s.realClock ? "real" : "virtual", s.originMs, s.windowUs,
               s.dropped);
  PutMicros(out, "written_us", s.writtenNs);
  std::fprintf(out,
               "},\n\"traceEvents\":[\n{\"ph\":\"M\",\"name\":\"process_"
               "name\",\"pid\":%d,\"tid\":0,\"args\":{\"name\":\"tavondis on "
               "the model\"}}",
               kPid);
  for (const auto& [tid, name] : s.threads) {
    std::fprintf(out,
                 ",\n{\"ph\":\"M\",\"name\":\"thread_name\",\"pid\":%d,"
                 "\"tid\":%u,\"args\":{\"name\":",
                 kPid, tid);
    PutString(out, name.c_str());
    std::fputs("}}", out);
  }
  for (const Event& e : events) {
    std::fputs(",\n", out);
    PutEvent(out, e);
  }
  std::fputs("\n]}\n", out);
  const bool ok = std::ferror(out) == 0;
  // Closing flushes the file and has to come before the rename. The error flag is read first, as
  // the stream is gone afterwards.
  f.reset();
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    if (error) *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace tavmodel::trace::detail
