// The main job's trace (--trace): a default run's trace keeps the format's
// rules and shows every entry, list and request of the run on the report's
// clock; a breach in the middle of a run leaves the trace written at once,
// marked at the breach.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <sstream>

#include "host/job/report.h"
#include "host/main_job.h"
#include "lowerdrv/velkcr.h"
#include "platform/model.h"
#include "tests/support/trace_file.h"

namespace tavhost {
namespace {

using nlohmann::json;

int RunTraced(std::vector<std::string> args, const std::string& path,
              JobReport* report) {
  args.insert(args.end(), {"--trace", path});
  MainJobOptions opt;
  std::string error;
  if (!ParseMainJobArgs(args, &opt, &error)) {
    ADD_FAILURE() << error;
    return 2;
  }
  std::ostringstream out;
  return RunMainJob(opt, out, report);
}

class TraceRunTest : public ::testing::Test {
 protected:
  void SetUp() override { velkcr::ResetAll(); }
  void TearDown() override {
    velkcr::ResetAll();
    std::remove(path_.c_str());
  }
  static std::vector<json> Events(const json& t, const std::string& ph,
                                  const std::string& cat) {
    std::vector<json> out;
    for (const json& e : t["traceEvents"]) {
      if (e["ph"] == ph && e.value("cat", "") == cat) out.push_back(e);
    }
    return out;
  }
  std::string path_ =
      "/tmp/tav_trace_run_" + std::to_string(getpid()) + "_" +
      ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".json";
};

TEST_F(TraceRunTest, DefaultRunKeepsTheFormatAndShowsEveryListAndEntry) {
  JobReport r;
  ASSERT_EQ(RunTraced({}, path_, &r), 0);
  const json t = tavtest::LoadTrace(path_);
  ASSERT_FALSE(t.is_null());
  const std::vector<std::string> v = tavtest::TraceFormatViolations(t);
  EXPECT_TRUE(v.empty()) << v.size() << " violation(s), first: " << v[0];
  EXPECT_EQ(t["otherData"]["clock"], "virtual");
  EXPECT_EQ(t["otherData"]["dropped_records"], 0);

  // Every list NDIS was given is one span, sent once and completed once,
  // the one refused while paused among them.
  ASSERT_TRUE(r.counts);
  std::map<std::string, int> nblIds;
  std::map<std::string, int> statuses;
  for (const json& e : Events(t, "b", "nbl")) ++nblIds[e["id"].dump()];
  for (const json& e : Events(t, "e", "nbl")) {
    ASSERT_TRUE(e["args"].contains("status")) << e.dump();
    ++statuses[e["args"]["status"].get<std::string>().substr(0, 18)];
  }
  EXPECT_EQ(nblIds.size(), r.counts->nblsSubmitted);
  for (const auto& [id, n] : nblIds) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(statuses["NDIS_STATUS_PAUSED"], 1);
  EXPECT_EQ(Events(t, "b", "oid").size(), r.counts->oidRequests);

  // Each entry the run makes, with the IRQL and the adapter's state.
  std::map<std::string, std::set<std::string>> entries;  // name: states
  for (const json& e : Events(t, "X", "miniport")) {
    ASSERT_TRUE(e["args"].contains("irql")) << e.dump();
    entries[e["name"]].insert(e["args"]["state"].get<std::string>());
  }
  const std::map<std::string, std::string> expected = {
      {"MiniportInitializeEx", "Initializing"},
      {"MiniportRestart", "Restarting"},
      {"MiniportOidRequest", "Running"},
      {"MiniportSendNetBufferLists", "Running"},
      {"MiniportPause", "Pausing"},
      {"MiniportResetEx", "Running"},
      {"MiniportHaltEx", "Halting"},
  };
  for (const auto& [name, state] : expected) {
    EXPECT_EQ(entries[name].count(state), 1u) << name;
  }
  // The lower driver's writes and reads name their DBUFs; the timer's
  // deferred-work passes and the driver's indications are there.
  std::map<std::string, int> lower;
  for (const json& e : Events(t, "X", "lower")) {
    if (e["args"].contains("dbuf")) {
      EXPECT_NE(e["args"]["dbuf"], "") << e.dump();
      ++lower[e["name"]];
    }
  }
  for (const char* n :
       {"WdmWrite", "write complete", "WdmRead", "read complete"}) {
    EXPECT_GT(lower[n], 0) << n;
  }
  bool pass = false;
  for (const json& e : Events(t, "X", "timer")) {
    pass = pass || e["args"]["function"].get<std::string>().find(
                       "deferred-work pass") != std::string::npos;
  }
  EXPECT_TRUE(pass);
  std::set<std::string> ndis;
  for (const json& e : Events(t, "X", "ndis")) ndis.insert(e["name"]);
  for (const char* n :
       {"NdisMSendNetBufferListsComplete", "NdisMIndicateReceiveNetBufferLists",
        "NdisMIndicateStatusEx", "NdisMResetComplete"}) {
    EXPECT_EQ(ndis.count(n), 1u) << n;
  }

  // The stages' markers fall where the report says they began: one clock.
  std::map<std::string, int64_t> marks;
  for (const json& e : Events(t, "i", "job")) {
    marks[e["args"]["stage"]] = tavtest::TraceNs(e["ts"]);
  }
  ASSERT_EQ(marks.size(), r.stageTimes.size());
  for (const StageTime& s : r.stageTimes) {
    ASSERT_EQ(marks.count(s.name), 1u) << s.name;
    EXPECT_EQ(marks[s.name] / 1000000,
              static_cast<int64_t>(s.startMs - r.startMs))
        << s.name;
  }
}

// On the real clock the DPC thread and the workers record beside the job's
// thread: the file keeps the format's rules and has each list once,
// whatever the machine's load made of the run's timing.
TEST_F(TraceRunTest, RealClockRunKeepsTheFormatAcrossThreads) {
  JobReport r;
  (void)RunTraced({"--real-time", "--pings", "1"}, path_, &r);
  const json t = tavtest::LoadTrace(path_);
  ASSERT_FALSE(t.is_null());
  const std::vector<std::string> v = tavtest::TraceFormatViolations(t);
  EXPECT_TRUE(v.empty()) << v.size() << " violation(s), first: " << v[0];
  EXPECT_EQ(t["otherData"]["clock"], "real");
  std::set<std::string> threads;
  for (const json& e : t["traceEvents"]) {
    if (e["name"] == "thread_name") threads.insert(e["args"]["name"]);
  }
  EXPECT_EQ(threads.count("job"), 1u);
  EXPECT_EQ(threads.count("DPC thread"), 1u);
  ASSERT_TRUE(r.counts);
  std::map<std::string, int> begins, ends;
  for (const json& e : Events(t, "b", "nbl")) ++begins[e["id"].dump()];
  for (const json& e : Events(t, "e", "nbl")) {
    EXPECT_FALSE(e["args"].contains("unfinished")) << e.dump();
    ++ends[e["id"].dump()];
  }
  EXPECT_EQ(begins.size(), r.counts->nblsSubmitted);
  EXPECT_EQ(begins, ends);
}

// Swaps the test main's failing hook for one that reads the trace as a run
// stopped at the breach would leave it.
class TraceBreachRunTest : public TraceRunTest {
 protected:
  void SetUp() override {
    TraceRunTest::SetUp();
    tavmodel::SetBreachHook([this](const tavmodel::Breach& b) {
      if (b.rule == "test.injected") atBreach = tavtest::LoadTrace(path_);
    });
  }
  void TearDown() override {
    tavmodel::SetEventSignalHook(nullptr);
    tavmodel::SetBreachHook([](const tavmodel::Breach& b) {
      ADD_FAILURE() << "model rule breached: " << b.rule << ": " << b.message;
    });
    TraceRunTest::TearDown();
  }
  json atBreach;
};

TEST_F(TraceBreachRunTest, BreachMidRunWritesTheTraceAtOnceWithItsMarker) {
  // At the first event the driver signals, in the middle of a call.
  static bool fired;
  fired = false;
  tavmodel::SetEventSignalHook([](PNDIS_EVENT) {
    if (fired) return;
    fired = true;
    tavmodel::ReportBreach("test.injected", "a breach in the middle of a run");
  });
  JobReport r;
  EXPECT_EQ(RunTraced({}, path_, &r), 1);
  ASSERT_TRUE(fired);
  ASSERT_FALSE(atBreach.is_null());
  // Written at the breach: what the run did up to it, and the marker.
  std::vector<json> marks;
  int64_t lastNs = 0;
  for (const json& e : atBreach["traceEvents"]) {
    if (e["name"] == "breach: test.injected") marks.push_back(e);
    // Spans still open end at the write, after the breach.
    const bool open = e["ph"] == "e" && e["args"].contains("unfinished");
    if (e.contains("ts") && !open) {
      lastNs = std::max(lastNs, tavtest::TraceNs(e["ts"]));
    }
  }
  ASSERT_EQ(marks.size(), 1u);
  EXPECT_EQ(marks[0]["ph"], "i");
  EXPECT_EQ(marks[0]["args"]["rule"], "test.injected");
  EXPECT_EQ(tavtest::TraceNs(marks[0]["ts"]), lastNs);  // the last thing
  bool halted = false;
  for (const json& e : atBreach["traceEvents"]) {
    halted = halted || e["name"] == "MiniportHaltEx";
  }
  EXPECT_FALSE(halted);
  // The trace at the end of the run has it too, and the report the breach.
  const json end = tavtest::LoadTrace(path_);
  int inEnd = 0;
  for (const json& e : end["traceEvents"]) {
    inEnd += e["name"] == "breach: test.injected" ? 1 : 0;
  }
  EXPECT_EQ(inEnd, 1);
  ASSERT_EQ(r.breaches.size(), 1u);
  EXPECT_EQ(r.breaches[0].rule, "test.injected");
  tavmodel::ClearBreaches();
}

}  // namespace
}  // namespace tavhost
