// The main job as a program would run it, on the virtual clock.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <algorithm>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <sstream>

#include "host/job/report.h"
#include "host/main_job.h"
#include "host/ndis_edge.h"
#include "host/packets.h"
#include "lowerdrv/velkcr.h"
#include "platform/model.h"

namespace tavhost {
namespace {

// Goes through the same entry point as the command line, so argument errors and printed text are
// covered too. Both streams are captured in memory; `err` may be left null by tests that expect
// success and don't read the error text.
int RunJob(const std::vector<std::string>& args, std::string* out,
           std::string* err = nullptr) {
  std::ostringstream o, e;
  int rc = MainJobCommand(args, o, e);
  *out = o.str();
  if (err) *err = e.str();
  return rc;
}

// Runs the job and hands back its report record.
int RunForReport(const std::vector<std::string>& args, JobReport* report,
                 std::string* out) {
  // Parsing and running are called separately here because MainJobCommand returns only an exit
  // code and text, while RunMainJob fills the JobReport that the tests inspect.
  MainJobOptions opt;
  std::string error;
  if (!ParseMainJobArgs(args, &opt, &error)) {
    // ADD_FAILURE records the failure and carries on, which lets a function returning int use it;
    // ASSERT_* and FAIL need a void function. The early return leaves `report` and `out` as the
    // caller passed them.
    ADD_FAILURE() << error;
    return 2;
  }
  std::ostringstream o;
  int rc = RunMainJob(opt, o, report);
  *out = o.str();
  return rc;
}

// A status that no list completed with has no entry, so it counts as 0 and callers can compare
// without first checking for it.
uint64_t CompletedWith(const Counts& c, NDIS_STATUS s) {
  for (const auto& [code, n] : c.completedByStatus) {
    if (code == s) return n;
  }
  return 0;
}

class MainJobTest : public ::testing::Test {
 protected:
  // The lower driver's state is reached through free functions and outlives a test, so it is reset
  // on both sides: before, against whatever ran earlier, and after, for whatever runs next.
  void SetUp() override { velkcr::ResetAll(); }
  void TearDown() override { velkcr::ResetAll(); }
};

TEST_F(MainJobTest, DefaultRunAnswersEveryPingWithACleanVerdict) {
  JobReport r;
  std::string out;
  EXPECT_EQ(RunForReport({}, &r, &out), 0) << out;
  EXPECT_TRUE(r.passed);
  EXPECT_TRUE(r.breaches.empty());
  EXPECT_TRUE(r.failures.empty());
  // ASSERT rather than EXPECT, because the next lines dereference the optional; the same goes for
  // the other stage records below.
  ASSERT_TRUE(r.pingSeries);
  EXPECT_EQ(r.pingSeries->asked, 4);
  EXPECT_EQ(r.pingSeries->Answered(), 4);
  // An exact figure is possible only because the virtual clock adds no scheduling delay of its
  // own.
  EXPECT_EQ(r.pingSeries->MinUs(), 250u);  // the station's reply delay
  ASSERT_TRUE(r.oids && r.oids->permanentAddress);
  EXPECT_EQ(MacText(*r.oids->permanentAddress), "02:50:c2:00:00:01");
  EXPECT_EQ(r.oids->packetFilterStatus, NDIS_STATUS_SUCCESS);
  // Pause refuses the send made while paused; restart and reset each let a
  // ping through.
  ASSERT_TRUE(r.pause && r.reset);
  EXPECT_EQ(r.pause->sendWhilePaused, NDIS_STATUS_PAUSED);
  EXPECT_TRUE(r.pause->pingAfter.answered);
  EXPECT_TRUE(r.reset->addressingReset && r.reset->filterSetAgain);
  EXPECT_TRUE(r.reset->pingAfter.answered);
  // The cable pull shows as one indication down and one up, after the
  // device's events.
  std::vector<LinkHistoryEntry> h = r.LinkHistory();
  ASSERT_EQ(r.linkIndications.size(), 2u);
  EXPECT_EQ(r.linkIndications[0].connect, MediaConnectStateDisconnected);
  EXPECT_EQ(r.linkIndications[1].connect, MediaConnectStateConnected);
  EXPECT_EQ(r.linkIndications[1].xmitBps, 100000000u);
  // Two of the five entries are the NDIS indications checked above, which leaves three for the
  // device. The next two checks pin where they meet: entry 1 is still the device's and entry 2 is
  // the first from NDIS.
  ASSERT_EQ(h.size(), 5u);
  EXPECT_EQ(h[1].source, LinkHistoryEntry::Source::Device);
  EXPECT_EQ(h[2].source, LinkHistoryEntry::Source::Ndis);
  // Every list came back; the one refused while paused never left.
  ASSERT_TRUE(r.counts && r.statistics);
  EXPECT_EQ(r.counts->nblsSubmitted, r.counts->nblsCompleted);
  // This is the single send the pause stage makes while paused. It still counts as submitted and
  // completed, which is why the wire count below is one short of the submitted count.
  EXPECT_EQ(CompletedWith(*r.counts, NDIS_STATUS_PAUSED), 1u);
  EXPECT_EQ(r.counts->wireMatched, r.counts->nblsSubmitted - 1);
  // Four pings from the series, one after the restart and one after the reset: 4 + 1 + 1 = 6.
  EXPECT_EQ(r.counts->stationEchoAnswered, 6u);
  EXPECT_EQ(r.statistics->ifHCInUcastPkts, r.counts->framesReceived);
  EXPECT_FALSE(tavmodel::DriverLoaded());  // unloaded at the end
  // Read after the job has unloaded the driver, so a breach recorded during the unload would show
  // here as well.
  EXPECT_TRUE(tavmodel::Breaches().empty());
}

// The text printer's shape: every section, in the order the stages ran.
TEST_F(MainJobTest, TextHasEverySectionInStageOrder) {
  std::string out;
  EXPECT_EQ(RunJob({}, &out), 0) << out;
  // Each search starts where the previous heading was found, so a heading that is present but
  // printed too early is reported just like one that is absent.
  size_t at = 0;
  for (const char* heading :
       {"tavondis main job: virtual clock, 4 ping(s)\n",
        "driver loaded: ",
        "registry keywords: TAVOUSB_DebugLevel=0x00000010\n",
        "device: simulated NCM function ",
        "remote station: ",
        "initialize: NDIS_STATUS_SUCCESS (0x00000000) after ",
        "\nOID answers:\n",
        "  OID_802_3_PERMANENT_ADDRESS   02:50:c2:00:00:01",
        "\npings 192.168.7.1 -> 192.168.7.2:\n",
        "  4/4 answered",
        "\nlifecycle:\n  pause:   ",
        "  reset:   ",
        "\nlink state history:\n",
        "NDIS_STATUS_LINK_STATE: disconnected",
        "\nOID_GEN_STATISTICS (supported ",
        "\nhalt: done at ",
        "\ncounts:\n",
        "\ndriver debug log (",
        "\nverdict: clean: every rule kept",
        "result: PASS\n"}) {
    size_t next = out.find(heading, at);
    ASSERT_NE(next, std::string::npos)
        << "missing or out of order: " << heading << "\n"
        << out;
    // Moves to the start of the match, not past its end, so listing the same heading twice in a
    // row would be satisfied by one occurrence.
    at = next;
  }
}

// The JSON printer's shape: the record's figures under their names.
TEST_F(MainJobTest, JsonCarriesTheReportsFigures) {
  std::string out;
  EXPECT_EQ(RunJob({"--pings", "2", "--json", "-"}, &out), 0);
  // parse throws on any text before or after the JSON value, so a stray progress line on the
  // stream fails the test here.
  nlohmann::json j = nlohmann::json::parse(out);  // only JSON on the stream
  EXPECT_EQ(j["run"]["clock"], "virtual");
  EXPECT_EQ(j["pings"]["answered"], 2);
  EXPECT_EQ(j["pings"]["pings"][1]["rtt_us"], 250);
  EXPECT_EQ(j["oids"]["permanent_address"], "02:50:c2:00:00:01");
  EXPECT_EQ(j["lifecycle"]["pause"]["send_while_paused"]["name"],
            "NDIS_STATUS_PAUSED");
  EXPECT_EQ(j["link"]["indications"], 2);
  EXPECT_EQ(j["link"]["history"][2]["source"], "ndis");
  // The two pings asked for plus the ones after the restart and the reset: 2 + 2 = 4.
  EXPECT_EQ(j["counts"]["far_end"]["echo_answered"], 4);
  EXPECT_TRUE(j["verdict"]["clean"]);
  EXPECT_EQ(j["verdict"]["result"], "PASS");
  // operator[] on a non-const object inserts null for a missing key, so this holds whether the key
  // is written as null or left out.
  EXPECT_TRUE(j["rarp"].is_null());
}

// The stages the command line names run in its order and no others.
TEST_F(MainJobTest, StagesRunAsTheCommandLineOrders) {
  JobReport r;
  std::string out;
  EXPECT_EQ(RunForReport({"--pings", "1", "--stages", "cable-pull,oids,ping"},
                         &r, &out),
            0)
      << out;
  // A stage that did not run leaves its optional empty, which is how the report tells "not asked"
  // from "asked and failed".
  EXPECT_FALSE(r.pause);
  EXPECT_FALSE(r.reset);
  EXPECT_FALSE(r.statisticsAsked);
  ASSERT_TRUE(r.pingSeries);
  EXPECT_EQ(r.pingSeries->Answered(), 1);
  // The cable pull ran first: its events come before the OID answers.
  ASSERT_EQ(r.deviceLinkEvents.size(), 3u);
  EXPECT_LT(out.find("initialize:"), out.find("OID answers:"));
  EXPECT_EQ(out.find("lifecycle:"), std::string::npos);
  // Halt is not in the list given above, yet it still runs; naming it in --stages is refused, as
  // the bad-argument cases show.
  EXPECT_NE(out.find("halt: done at"), std::string::npos);
  EXPECT_TRUE(r.passed);
}

TEST_F(MainJobTest, KeywordsRarpAndPcapTakeEffect) {
  const std::string pcap = ::testing::TempDir() + "/tav_main_job.pcap";
  JobReport r;
  std::string out;
  // No --stages here, so the default stages run and their pings after the restart and the reset
  // add to the frame count below.
  EXPECT_EQ(RunForReport({"--pings", "2", "--rarp", "--pcap", pcap, "--keyword",
                          "ConnectionSpeed=1000000000", "--debug-level", "0x8"},
                         &r, &out),
            0)
      << out;
  ASSERT_TRUE(r.pingSeries && r.rarpRecord && r.oids && r.counts);
  EXPECT_EQ(r.pingSeries->Answered(), 2);
  ASSERT_TRUE(r.rarpRecord->assigned);
  EXPECT_EQ(IpText(*r.rarpRecord->assigned), "192.168.7.2");
  // The keyword is in bit/s and the OID answers in units of 100 bit/s: 1000000000 / 100 =
  // 10000000.
  EXPECT_EQ(r.oids->linkSpeed, 10000000u);  // x 100 bit/s
  // The information bit lets the driver's configuration lines through.
  EXPECT_TRUE(std::any_of(r.debugLog.begin(), r.debugLog.end(),
                          [](const std::string& l) {
                            return l.find(
                                       "Adapter->ConnectionSpeed set to "
                                       "1000000000") != std::string::npos;
                          }));
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(pcap.c_str(), err);
  ASSERT_NE(p, nullptr) << err;
  pcap_pkthdr* h;
  const u_char* data;
  // The loop stops at the first result other than 1, which covers both end of file and a read
  // error; a truncated capture therefore shows up as a low count.
  int frames = 0;
  while (pcap_next_ex(p, &h, &data) == 1) ++frames;
  pcap_close(p);
  // ARP pair, two echo pairs, RARP pair, and the echo pairs after the
  // restart and after the reset (the send refused while paused never left).
  EXPECT_EQ(frames, 12);
  // 2 ARP + 4 echo + 2 RARP + 4 echo after restart and reset = 12. The job's own count has to
  // agree with what was read back from the file.
  EXPECT_EQ(r.counts->pcapFrames, 12u);
  std::remove(pcap.c_str());
}

TEST_F(MainJobTest, FailedInitializationFailsTheRun) {
  // With 0 pings no unanswered ping can cause the failure, so the second pass shows that the
  // failed initialization alone is enough to fail the run.
  for (const char* pings : {"1", "0"}) {
    tavmodel::AllocFaults faults;
    faults.failNth = 1;  // the driver's first allocation
    tavmodel::SetAllocFaults(faults);
    JobReport r;
    std::string out;
    // Exit code 1 means the job ran and failed; 2 is kept for arguments that were refused.
    EXPECT_EQ(RunForReport({"--pings", pings}, &r, &out), 1) << out;
    ASSERT_TRUE(r.initStatus);
    EXPECT_NE(*r.initStatus, NDIS_STATUS_SUCCESS);
    // Nothing that needs the adapter ran; the closing stages did.
    EXPECT_FALSE(r.oids || r.pingSeries || r.counts || r.haltAtMs);
    EXPECT_TRUE(r.verdictGiven);
    EXPECT_FALSE(r.passed);
    EXPECT_NE(out.find("result: FAIL"), std::string::npos) << out;
    EXPECT_FALSE(tavmodel::DriverLoaded());
    // Faults are set process-wide, so they are cleared before the next pass arms its own and
    // before later tests allocate.
    tavmodel::ResetFaults();
  }
}

// The verdict notices what the run's own checks find, and says why: a
// frame lost on the cable (the wire check), and sends slower than the late
// limit set for the run (the device completes every write 700 ms late on
// the virtual clock).
TEST_F(MainJobTest, TheVerdictFailsOnALostFrameOrALateSendAndSaysWhy) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool loseAFrame;
    bool slowWrites;
    const char* rule;  // the breach expected; none: the run passes
  };
  const Case cases[] = {
      {"Clean", {"--pings", "2"}, false, false, nullptr},
      {"LostFrame", {"--pings", "2"}, true, false, "send.wire_missing"},
      {"LateSend",
       {"--pings", "2", "--send-late-ms", "500"},
       false,
       true,
       "send.late"},
      {"SlowButInTime",
       {"--pings", "2", "--send-late-ms", "800"},
       false,
       true,
       nullptr},
  };
  // The breaches are the job's to find and report here, not the test's.
  struct QuietBreaches {
    QuietBreaches() {
      tavmodel::SetBreachHook([](const tavmodel::Breach&) {});
    }
    ~QuietBreaches() {
      tavmodel::SetBreachHook([](const tavmodel::Breach& b) {
        ADD_FAILURE() << "model rule breached: " << b.rule << ": " << b.message;
      });
    }
  } quiet;
  for (const Case& c : cases) {
    MainJobOptions opt;
    std::string error;
    ASSERT_TRUE(ParseMainJobArgs(c.args, &opt, &error)) << error;
    opt.onPlugged = [&c](NdisEdge& edge) {
      if (c.loseAFrame) {
        // The second echo request never reaches the station.
        auto echoes = std::make_shared<int>(0);
        edge.wire().loseFromDevice = [echoes](const Bytes& f) {
          auto ip = ParseIpv4(f);
          return ip && ip->protocol == kIpProtoIcmp && ++*echoes == 2;
        };
      }
      if (c.slowWrites) {
        edge.device().write.mode = velkcr::Completion::Later;
        edge.device().write.delayUs = 700000;
      }
    };
    JobReport r;
    std::ostringstream o;
    const int rc = RunMainJob(opt, o, &r);
    tavmodel::ClearBreaches();
    velkcr::ResetAll();
    const std::string out = o.str();
    if (c.rule == nullptr) {
      EXPECT_EQ(rc, 0) << c.name << "\n" << out;
      continue;
    }
    EXPECT_EQ(rc, 1) << c.name;
    EXPECT_FALSE(r.passed) << c.name;
    EXPECT_TRUE(
        std::any_of(r.breaches.begin(), r.breaches.end(),
                    [&](const BreachRecord& b) { return b.rule == c.rule; }))
        << c.name << "\n"
        << out;
    EXPECT_NE(out.find(std::string("[") + c.rule + "]"), std::string::npos)
        << c.name;
    EXPECT_NE(out.find("result: FAIL"), std::string::npos) << c.name;
  }
}

TEST_F(MainJobTest, RealClockRunIsCleanToo) {
  JobReport r;
  std::string out;
  EXPECT_EQ(RunForReport({"--real-time", "--pings", "1"}, &r, &out), 0) << out;
  ASSERT_TRUE(r.pingSeries);
  EXPECT_EQ(r.pingSeries->Answered(), 1);
  EXPECT_TRUE(r.realTime);
  EXPECT_NE(out.find("(real time)"), std::string::npos);
  // The clock mode is global, and the other tests here rely on exact virtual times, so the job
  // must put it back after a real-time run.
  EXPECT_EQ(tavmodel::GetClockMode(), tavmodel::ClockMode::Virtual);
}

struct BadArgs {
  std::vector<std::string> args;
  const char* expect;
};

// WithParamInterface adds only GetParam; TestWithParam would bring in a second ::testing::Test
// base beside the one from MainJobTest.
class MainJobBadArgsTest : public MainJobTest,
                           public ::testing::WithParamInterface<BadArgs> {};

TEST_P(MainJobBadArgsTest, FailsWithAClearMessage) {
  std::string out, err;
  EXPECT_EQ(RunJob(GetParam().args, &out, &err), 2);
  EXPECT_NE(err.find(GetParam().expect), std::string::npos) << err;
  EXPECT_FALSE(tavmodel::DriverLoaded());
}

INSTANTIATE_TEST_SUITE_P(
    Args, MainJobBadArgsTest,
    ::testing::Values(
        BadArgs{{"--frobnicate"}, "unknown option --frobnicate"},
        BadArgs{{"--pings"}, "needs a value"},
        BadArgs{{"--pings", "four"}, "--pings needs a count"},
        BadArgs{{"--keyword", "ConnectionSpeed=\"fast\""}, "takes an integer"},
        BadArgs{{"--keyword", "NetCfgInstanceId=7"}, "takes a string"},
        BadArgs{{"--debug-level", "loud"}, "--debug-level needs an integer"},
        BadArgs{{"--keywords", "/nonexistent/keywords.txt"}, "cannot open"},
        BadArgs{{"--stages", "oids,frobnicate"}, "unknown stage frobnicate"},
        BadArgs{{"--stages", "oids,,ping"}, "--stages needs stage names"},
        BadArgs{{"--stages", "halt"}, "runs in every job"},
        BadArgs{{"--stages", "rarp"}, "rarp needs --rarp"},
        BadArgs{{"--stages", "hold"}, "hold needs --tap"},
        BadArgs{{"--upper-tap", "tavos0", "--schedule-rounds", "1"},
                "--schedule-rounds needs --schedule"},
        BadArgs{{"--json"}, "needs a value"}));

TEST_F(MainJobTest, KeywordFileErrorNamesTheLine) {
  const std::string path = ::testing::TempDir() + "/tav_main_keywords.txt";
  {
    FILE* f = std::fopen(path.c_str(), "w");
    std::fputs("# test\nConnectFilter = 0\nInitiallyConnected = maybe\n", f);
    std::fclose(f);
  }
  std::string out, err;
  EXPECT_EQ(RunJob({"--keywords", path}, &out, &err), 2);
  EXPECT_NE(err.find("line 3"), std::string::npos) << err;
  std::remove(path.c_str());
}

TEST_F(MainJobTest, HelpListsTheFlags) {
  std::string out;
  EXPECT_EQ(RunJob({"--help"}, &out), 0);
  // The trailing space in "--keyword " keeps "--keywords" from satisfying it. The last entry is a
  // stage name, so the help must list stages as well as flags.
  for (const char* flag :
       {"--keyword ", "--keywords", "--debug-level", "--pings", "--real-time",
        "--pcap", "--rarp", "--stages", "--json", "cable-pull"}) {
    EXPECT_NE(out.find(flag), std::string::npos) << flag;
  }
}

}  // namespace
}  // namespace tavhost
