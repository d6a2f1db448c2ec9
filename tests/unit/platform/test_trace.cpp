// The timeline trace's recorder and writer on the virtual clock: the window,
// the breach marker written at once, open and reused spans, lock holds; and
// the format checker the end-to-end trace test relies on.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/model.h"
#include "platform/trace.h"
#include "tests/support/trace_file.h"

namespace {

namespace trace = tavmodel::trace;
using nlohmann::json;

// The process id and the test's name together keep test processes that run side by side from
// sharing a file.
std::string TempPath(const char* name) {
  return "/tmp/tav_trace_" + std::to_string(getpid()) + "_" + name + ".json";
}

class TraceTest : public ::testing::Test {
 protected:
  // Stops the recorder before deleting its file. The result of remove is ignored, so a test that
  // failed before it wrote anything still tears down.
  void TearDown() override {
    trace::Stop();
    std::remove(path_.c_str());
  }
  // Takes the options by value and always puts the fixture's path in, so whatever path a caller
  // set is lost and TearDown finds the file.
  void StartTrace(trace::Options o = {}) {
    o.path = path_;
    trace::Start(o, tavmodel::NowMs());
  }
  // Forces a write and parses the result. A failed write is an EXPECT, not an ASSERT, because the
  // function returns a value; loading goes on after it.
  json Written() {
    std::string error;
    EXPECT_TRUE(trace::Write(&error)) << error;
    return tavtest::LoadTrace(path_);
  }
  // Keeps the order of the file, which lets the tests take a span's begin and end by index. Every
  // event must have a name, since operator[] on a const json does not allow for a missing key.
  static std::vector<json> Named(const json& t, const std::string& name) {
    std::vector<json> out;
    for (const json& e : t["traceEvents"]) {
      if (e["name"] == name) out.push_back(e);
    }
    return out;
  }
  // Can be set in the initializer because gtest has made the test current before it constructs the
  // fixture.
  std::string path_ =
      TempPath(::testing::UnitTest::GetInstance()->current_test_info()->name());
};

TEST_F(TraceTest, WindowKeepsWhatEndedInItsLastSecondsAndLongSpansWhole) {
  trace::Options o;
  o.windowUs = 1000000;
  StartTrace(o);
  NET_BUFFER_LIST longLived{};
  trace::NblsSent(&longLived);
  for (int i = 0; i < 50; ++i) {  // one event every 100 ms for 5 s
    // The start passed in is the current time, so the span has no length and tick i both starts
    // and ends at i * 100 ms.
    trace::Complete(trace::kJob, "tick", trace::NowNs());
    tavmodel::AdvanceMs(100);
  }
  // The clock stands at 5.0 s here and does not move before the write, so the window reaches back
  // to 4.0 s.
  trace::NblsCompleted(&longLived);
  const json t = Written();
  EXPECT_TRUE(tavtest::TraceFormatViolations(t).empty());
  const int64_t written = tavtest::TraceNs(t["otherData"]["written_us"]);
  const std::vector<json> ticks = Named(t, "tick");
  // Those at 4.0 s to 4.9 s; the one at 3.9 s ended more than 1 s before
  // the write at 5.0 s.
  ASSERT_EQ(ticks.size(), 10u);
  for (const json& e : ticks) {
    // The window's edge is inclusive: the tick at 4.0 s gives 4.0 + 0 + 1.0 = 5.0 s, just equal to
    // the time of the write.
    EXPECT_GE(
        tavtest::TraceNs(e["ts"]) + tavtest::TraceNs(e["dur"]) + 1000000000,
        written)
        << e.dump();
  }
  // Of the 50 ticks the ten from 4.0 s on stay; the 40 at 0.0 s to 3.9 s count as dropped.
  EXPECT_EQ(t["otherData"]["dropped_records"], 40);
  // The list sent at 0 s completed inside the window: its span is whole.
  const std::vector<json> nbl = Named(t, "NBL");
  // One begin and one end event. The begin keeps its own time, 0 ms, although that lies four
  // seconds before the window opens.
  ASSERT_EQ(nbl.size(), 2u);
  EXPECT_EQ(tavtest::TraceNs(nbl[0]["ts"]) / 1000000, 0);
}

TEST_F(TraceTest, RecordCapDropsTheOldestFirst) {
  trace::Options o;
  o.maxRecords = 3;
  StartTrace(o);
  for (const char* n : {"first", "second", "third", "fourth", "fifth"}) {
    trace::Instant(trace::kJob, n);
  }
  const json t = Written();
  EXPECT_TRUE(Named(t, "second").empty());
  EXPECT_EQ(Named(t, "third").size(), 1u);
  EXPECT_EQ(Named(t, "fifth").size(), 1u);
  // Five records against a cap of three: "first" and "second" go, and the count tells the reader
  // of the file that something is missing.
  EXPECT_EQ(t["otherData"]["dropped_records"], 2);
}

class TraceBreachTest : public TraceTest {
 protected:
  void SetUp() override {
    // Loading the file inside the hook proves the order: the trace must be on disk already when
    // the hook is called, since a hook may end the process.
    tavmodel::SetBreachHook([this](const tavmodel::Breach& b) {
      // What a run that stops here leaves behind.
      atBreach.push_back({b.rule, tavtest::LoadTrace(path_)});
    });
  }
  void TearDown() override {
    // The hook from SetUp captures this fixture, so it must be replaced before the fixture dies.
    // From here on a breach fails the running test.
    tavmodel::SetBreachHook([](const tavmodel::Breach& b) {
      ADD_FAILURE() << "model rule breached: " << b.rule << ": " << b.message;
    });
    TraceTest::TearDown();
  }
  std::vector<std::pair<std::string, json>> atBreach;
};

TEST_F(TraceBreachTest, BreachWritesTheTraceAtOnceMarkedWithItsRule) {
  StartTrace();
  trace::Instant(trace::kJob, "before");
  {
    // A breach that a test expects is neither passed to the hook nor marked in the trace; the
    // single atBreach entry and the empty search below check both.
    tavmodel::ExpectBreach caught("lock.recursive");
    tavmodel::ReportBreach("lock.recursive", "a rule test's own breach");
  }
  // Moves the clock so that the marker's time, 5 ms, differs from that of the "before" event.
  tavmodel::AdvanceMs(5);
  tavmodel::ReportBreach("memory.leak", "block %d", 7);
  tavmodel::ClearBreaches();
  ASSERT_EQ(atBreach.size(), 1u);
  EXPECT_EQ(atBreach[0].first, "memory.leak");
  const json& t = atBreach[0].second;
  EXPECT_TRUE(tavtest::TraceFormatViolations(t).empty());
  EXPECT_TRUE(Named(t, "breach: lock.recursive").empty());
  const std::vector<json> marks = Named(t, "breach: memory.leak");
  ASSERT_EQ(marks.size(), 1u);
  // In the trace event format "i" is an instant and scope "g" makes it global, so a viewer draws
  // it across all threads.
  EXPECT_EQ(marks[0]["ph"], "i");
  EXPECT_EQ(marks[0]["s"], "g");
  EXPECT_EQ(marks[0]["args"]["message"], "block 7");
  EXPECT_EQ(tavtest::TraceNs(marks[0]["ts"]) / 1000000, 5);
  EXPECT_EQ(Named(t, "before").size(), 1u);
}

TEST_F(TraceTest, OpenSpansAreWrittenUnfinishedAndAReusedListGetsANewId) {
  StartTrace();
  NET_BUFFER_LIST nbl{};
  NET_BUFFER nb{};
  nb.DataLength = 60;
  nbl.FirstNetBuffer = &nb;
  trace::NblsSent(&nbl);
  nbl.Status = NDIS_STATUS_SUCCESS;
  trace::NblsCompleted(&nbl);
  // The address is the same as before, so an id made from the address alone would join the two
  // sends into one span.
  trace::NblsSent(&nbl);  // the same record, handed out again
  NDIS_OID_REQUEST request{};
  request.RequestType = NdisRequestQueryInformation;
  request.DATA.QUERY_INFORMATION.Oid = 0x00010202;
  trace::OidRequested(&request);
  trace::OidAnswered(&request, NDIS_STATUS_SUCCESS, false);
  const json t = Written();
  EXPECT_TRUE(tavtest::TraceFormatViolations(t).empty());
  const std::vector<json> nbls = Named(t, "NBL");
  // Indices 0 and 1 are the completed send, 2 and 3 the second one. Nothing completed the second,
  // so the writer supplies its end and marks it unfinished.
  ASSERT_EQ(nbls.size(), 4u);  // two begins, two ends
  EXPECT_NE(nbls[0]["id"], nbls[2]["id"]);
  EXPECT_EQ(nbls[0]["args"]["bytes"], 60);
  EXPECT_FALSE(nbls[1]["args"].contains("unfinished"));
  EXPECT_EQ(nbls[3]["ph"], "e");
  EXPECT_TRUE(nbls[3]["args"].contains("unfinished"));
  const std::vector<json> oid = Named(t, "query 0x00010202");
  ASSERT_EQ(oid.size(), 2u);
  EXPECT_EQ(oid[1]["args"]["answer"], "returned");
}

TEST_F(TraceTest, LockHoldsAreRecordedFromTheirThreshold) {
  struct Case {
    uint64_t thresholdUs;
    size_t recorded;
  };
  // The virtual clock does not move between acquire and release, so the hold lasts 0 us: enough
  // for a threshold of 0, too short for one of 50.
  for (const Case c : {Case{0, 1}, Case{50, 0}}) {
    trace::Options o;
    o.lockHoldUs = c.thresholdUs;
    StartTrace(o);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
    KeReleaseSpinLock(&lock, old);
    const std::vector<json> holds = Named(Written(), "spin lock held");
    EXPECT_EQ(holds.size(), c.recorded) << c.thresholdUs;
    // Ends this case's trace; a hold carried over from the first case would break the second,
    // which expects none.
    trace::Stop();
  }
}

TEST(TraceFormatCheck, FindsEachBrokenRule) {
  struct Case {
    const char* events;
    const char* finds;  // nullptr: sound
  };
  // The sound case covers two things that must pass: "b" (2 to 3) lies inside "a" (1 to 6), and an
  // async span may end on another thread. The overlap case has 1 to 6 against 3 to 8, where
  // neither contains the other.
  const Case cases[] = {
      {R"([{"ph":"X","name":"a","pid":1,"tid":1,"ts":1,"dur":5},
           {"ph":"X","name":"b","pid":1,"tid":1,"ts":2,"dur":1},
           {"ph":"b","cat":"nbl","name":"NBL","id":"0x1","pid":1,"tid":1,"ts":3},
           {"ph":"e","cat":"nbl","name":"NBL","id":"0x1","pid":1,"tid":2,"ts":9}])",
       nullptr},
      {R"([{"ph":"i","name":"a","pid":1,"tid":1,"ts":5,"s":"t"},
           {"ph":"i","name":"b","pid":1,"tid":1,"ts":4,"s":"t"}])",
       "time goes back"},
      {R"([{"ph":"X","name":"a","pid":1,"tid":1,"ts":1,"dur":5},
           {"ph":"X","name":"b","pid":1,"tid":1,"ts":3,"dur":5}])",
       "without nesting"},
      {R"([{"ph":"b","cat":"nbl","name":"NBL","id":"0x1","pid":1,"tid":1,"ts":3}])",
       "never ends"},
      {R"([{"ph":"e","cat":"nbl","name":"NBL","id":"0x1","pid":1,"tid":1,"ts":3}])",
       "ends before it begins"},
      {R"([{"ph":"b","cat":"oid","name":"query","id":"0x1","pid":1,"tid":1,"ts":3},
           {"ph":"e","cat":"oid","name":"set","id":"0x1","pid":1,"tid":1,"ts":4}])",
       "another name"},
      {R"([{"ph":"b","cat":"nbl","name":"NBL","id":"0x1","pid":1,"tid":1,"ts":3},
           {"ph":"e","cat":"nbl","name":"NBL","id":"0x1","pid":1,"tid":1,"ts":4},
           {"ph":"e","cat":"nbl","name":"NBL","id":"0x1","pid":1,"tid":1,"ts":5}])",
       "ends again"},
      {R"([{"ph":"X","name":"a","pid":1,"tid":1,"ts":1}])", "duration"},
  };
  for (const Case& c : cases) {
    const json t = {{"traceEvents", json::parse(c.events)}};
    const std::vector<std::string> v = tavtest::TraceFormatViolations(t);
    if (c.finds == nullptr) {
      EXPECT_TRUE(v.empty()) << c.events << "\n" << (v.empty() ? "" : v[0]);
    } else {
      // Exactly one finding: a broken rule must not set off a second message as well.
      ASSERT_EQ(v.size(), 1u) << c.events;
      EXPECT_NE(v[0].find(c.finds), std::string::npos) << v[0];
    }
  }
}

}  // namespace
