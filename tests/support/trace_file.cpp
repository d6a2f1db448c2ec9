/*
 * Reads a JSON trace and checks its events in one pass in file order. An event that fails the
 * shape check is reported and takes no part in the later checks. The pass keeps the last timestamp
 * and a stack of open complete events per thread, plus one record per async span. Spans left
 * without an end are reported after the pass, because only then is it known that no end follows.
 */
#include "tests/support/trace_file.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <map>
#include <utility>

namespace tavtest {

using nlohmann::json;

json LoadTrace(const std::string& path) {
  std::ifstream f(path);
  if (!f) {
    ADD_FAILURE() << "no trace at " << path;
    return nullptr;
  }
  // With the third argument false, bad input gives a discarded value instead of an exception.
  json j = json::parse(f, nullptr, false);
  if (j.is_discarded()) {
    ADD_FAILURE() << path << " is not JSON";
    return nullptr;
  }
  return j;
}

// Rounds to the nearest nanosecond, since a value such as 0.003 has no exact double and truncating
// could lose one. As integers, the end of one event and the start of the next compare exactly.
int64_t TraceNs(const json& us) {
  return static_cast<int64_t>(std::llround(us.get<double>() * 1000.0));
}

namespace {

std::string Where(size_t i, const json& e) {
  return "event " + std::to_string(i) + " (" + e.dump() + ")";
}

// What one event must carry; false when it is too broken to check further.
bool WellFormed(size_t i, const json& e, std::vector<std::string>* v) {
  if (!e.is_object() || !e.contains("ph") || !e["ph"].is_string() ||
      !e.contains("name") || !e["name"].is_string() || !e.contains("pid") ||
      !e.contains("tid")) {
    v->push_back(Where(i, e) + ": lacks ph, name, pid or tid");
    return false;
  }
  const std::string ph = e["ph"];
  // Metadata events pass without a timestamp; the caller skips them before it reads one.
  if (ph == "M") return true;
  if (ph != "X" && ph != "i" && ph != "b" && ph != "e") {
    v->push_back(Where(i, e) + ": unknown phase");
    return false;
  }
  if (!e.contains("ts") || !e["ts"].is_number() || e["ts"].get<double>() < 0) {
    v->push_back(Where(i, e) + ": no time stamp");
    return false;
  }
  if (ph == "X" && (!e.contains("dur") || !e["dur"].is_number() ||
                    e["dur"].get<double>() < 0)) {
    v->push_back(Where(i, e) + ": complete event without a duration");
    return false;
  }
  if ((ph == "b" || ph == "e") && (!e.contains("id") || !e.contains("cat"))) {
    v->push_back(Where(i, e) + ": async event without an id and category");
    return false;
  }
  return true;
}

// A complete event that may still enclose later ones on its thread; index is kept for the message.
struct Open {
  int64_t end;
  size_t index;
};

// Tally of one async span. The name, time and index come from its first begin, so a repeated begin
// does not move what the ends are compared with.
struct Async {
  int begins = 0;
  int ends = 0;
  std::string name;
  int64_t beginNs = 0;
  size_t first = 0;
};

}  // namespace

std::vector<std::string> TraceFormatViolations(const json& trace) {
  std::vector<std::string> v;
  if (!trace.is_object() || !trace.contains("traceEvents") ||
      !trace["traceEvents"].is_array()) {
    v.push_back("no traceEvents array");
    return v;
  }
  const json& events = trace["traceEvents"];
  std::map<int64_t, int64_t> lastTs;             // per thread
  std::map<int64_t, std::vector<Open>> nesting;  // open complete events
  std::map<std::pair<std::string, std::string>, Async> spans;
  for (size_t i = 0; i < events.size(); ++i) {
    const json& e = events[i];
    if (!WellFormed(i, e, &v)) continue;
    const std::string ph = e["ph"];
    if (ph == "M") continue;
    const int64_t tid = e["tid"].get<int64_t>();
    const int64_t ts = TraceNs(e["ts"]);
    auto last = lastTs.find(tid);
    if (last != lastTs.end() && ts < last->second) {
      v.push_back(Where(i, e) + ": time goes back on thread " +
                  std::to_string(tid));
    }
    // Stored even after a step back, so 10, 5, 6 is reported at 5 but not at 6.
    lastTs[tid] = ts;
    if (ph == "X") {
      const int64_t end = ts + TraceNs(e["dur"]);
      std::vector<Open>& stack = nesting[tid];
      while (!stack.empty() && stack.back().end <= ts) stack.pop_back();
      // Events that ended by ts are gone from the stack, so one starting at 10 after another ended
      // at 10 is a sibling. With 0 to 10 still open, 2 to 12 is reported because 12 is past 10.
      if (!stack.empty() && end > stack.back().end) {
        v.push_back(Where(i, e) + ": overlaps event " +
                    std::to_string(stack.back().index) +
                    " on its thread without nesting in it");
      }
      stack.push_back({end, i});
    } else if (ph == "b" || ph == "e") {
      // The keys are JSON text, so the number 1 and the string "1" are different ids.
      Async& a = spans[{e["cat"].dump(), e["id"].dump()}];
      if (ph == "b") {
        if (++a.begins == 1) {
          a.name = e["name"];
          a.beginNs = ts;
          a.first = i;
        } else {
          v.push_back(Where(i, e) + ": async span begun again");
        }
      } else {
        if (a.begins == 0 || ts < a.beginNs) {
          v.push_back(Where(i, e) + ": async span ends before it begins");
        } else if (e["name"] != a.name) {
          v.push_back(Where(i, e) + ": async span ends under another name");
        }
        // Counted even when the end was just reported, so the same span is not also listed as
        // never ending.
        if (++a.ends > 1) v.push_back(Where(i, e) + ": async span ends again");
      }
    }
  }
  for (const auto& [key, a] : spans) {
    if (a.begins > 0 && a.ends == 0) {
      v.push_back(Where(a.first, events[a.first]) + ": async span never ends");
    }
  }
  return v;
}

}  // namespace tavtest
