// The main job as a program would run it, on the virtual clock.
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdio>
#include <sstream>

#include "host/main_job.h"
#include "lowerdrv/velkcr.h"
#include "platform/model.h"

namespace tavhost {
namespace {

int RunJob(const std::vector<std::string>& args, std::string* out,
           std::string* err = nullptr) {
  std::ostringstream o, e;
  int rc = MainJobCommand(args, o, e);
  *out = o.str();
  if (err) *err = e.str();
  return rc;
}

class MainJobTest : public ::testing::Test {
 protected:
  void SetUp() override { velkcr::ResetAll(); }
  void TearDown() override { velkcr::ResetAll(); }
};

TEST_F(MainJobTest, DefaultRunAnswersEveryPingWithACleanVerdict) {
  std::string out;
  EXPECT_EQ(RunJob({}, &out), 0) << out;
  EXPECT_NE(out.find("4/4 answered"), std::string::npos) << out;
  EXPECT_NE(out.find("verdict: clean"), std::string::npos) << out;
  EXPECT_NE(out.find("result: PASS"), std::string::npos);
  EXPECT_NE(out.find("OID_802_3_PERMANENT_ADDRESS   02:50:c2:00:00:01"),
            std::string::npos);
  EXPECT_NE(out.find("NDIS_STATUS_LINK_STATE: disconnected"),
            std::string::npos);
  EXPECT_FALSE(tavmodel::DriverLoaded());  // unloaded at the end
  EXPECT_TRUE(tavmodel::Breaches().empty());
}

TEST_F(MainJobTest, KeywordsRarpAndPcapTakeEffect) {
  const std::string pcap = ::testing::TempDir() + "/tav_main_job.pcap";
  std::string out;
  EXPECT_EQ(RunJob({"--pings", "2", "--rarp", "--pcap", pcap, "--keyword",
                    "ConnectionSpeed=1000000000", "--debug-level", "0x8"},
                   &out),
            0)
      << out;
  EXPECT_NE(out.find("2/2 answered"), std::string::npos);
  EXPECT_NE(out.find("driver answered 192.168.7.2"), std::string::npos) << out;
  EXPECT_NE(out.find("OID_GEN_LINK_SPEED            10000000 x 100 bit/s"),
            std::string::npos)
      << out;
  // The information bit lets the driver's configuration lines through.
  EXPECT_NE(out.find("Adapter->ConnectionSpeed set to 1000000000"),
            std::string::npos);
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(pcap.c_str(), err);
  ASSERT_NE(p, nullptr) << err;
  pcap_pkthdr* h;
  const u_char* data;
  int frames = 0;
  while (pcap_next_ex(p, &h, &data) == 1) ++frames;
  pcap_close(p);
  // ARP pair, two echo pairs, RARP pair, and the echo pairs after the
  // restart and after the reset (the send refused while paused never left).
  EXPECT_EQ(frames, 12);
  std::remove(pcap.c_str());
}

TEST_F(MainJobTest, FailedInitializationFailsTheRun) {
  tavmodel::AllocFaults faults;
  faults.failNth = 1;  // the driver's first allocation
  tavmodel::SetAllocFaults(faults);
  std::string out;
  EXPECT_EQ(RunJob({"--pings", "1"}, &out), 1) << out;
  tavmodel::ResetFaults();
  EXPECT_EQ(out.find("initialize: NDIS_STATUS_SUCCESS"), std::string::npos);
  EXPECT_NE(out.find("result: FAIL"), std::string::npos) << out;
  EXPECT_FALSE(tavmodel::DriverLoaded());
}

TEST_F(MainJobTest, RealClockRunIsCleanToo) {
  std::string out;
  EXPECT_EQ(RunJob({"--real-time", "--pings", "1"}, &out), 0) << out;
  EXPECT_NE(out.find("1/1 answered"), std::string::npos) << out;
  EXPECT_NE(out.find("(real time)"), std::string::npos);
  EXPECT_EQ(tavmodel::GetClockMode(), tavmodel::ClockMode::Virtual);
}

struct BadArgs {
  std::vector<std::string> args;
  const char* expect;
};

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
        BadArgs{{"--keywords", "/nonexistent/keywords.txt"}, "cannot open"}));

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
  for (const char* flag : {"--keyword ", "--keywords", "--debug-level",
                           "--pings", "--real-time", "--pcap", "--rarp"}) {
    EXPECT_NE(out.find(flag), std::string::npos) << flag;
  }
}

}  // namespace
}  // namespace tavhost
