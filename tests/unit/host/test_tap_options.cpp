// The main job's --tap and --tap-seconds options: what they accept, and the
// message and exit status 2 for what they refuse (nothing runs then).
#include <gtest/gtest.h>

#include <sstream>

#include "host/main_job.h"
#include "host/tap_bridge.h"

namespace tavhost {
namespace {

// Accepted command lines go straight to ParseMainJobArgs or ParseTapOption, and the structures
// they fill are compared field by field. Refused ones go through MainJobCommand instead, because
// the exit status, the prefix on the error stream and the empty output only exist at that level.
// The refusals form a table that pairs the arguments with a fragment of the expected message.
TEST(TapOptionsTest, NameAndAddressAreTakenAndImplyTheRealClock) {
  MainJobOptions o;
  std::string error;
  ASSERT_TRUE(ParseMainJobArgs(
      {"--tap", "tav0,192.168.7.2/24", "--tap-seconds", "30"}, &o, &error))
      << error;
  ASSERT_TRUE(o.tap.has_value());
  EXPECT_EQ(o.tap->name, "tav0");
  ASSERT_TRUE(o.tap->address.has_value());
  EXPECT_EQ(*o.tap->address, (Ipv4{192, 168, 7, 2}));
  EXPECT_EQ(o.tap->prefix, 24);
  EXPECT_TRUE(o.tap->bringUp);
  EXPECT_TRUE(o.realTime);
  EXPECT_EQ(o.tapSeconds, 30);
}

TEST(TapOptionsTest, TheRarpServerCanAnswerOnTheTap) {
  MainJobOptions o;
  std::string error;
  ASSERT_TRUE(
      ParseMainJobArgs({"--tap", "tav0,192.168.7.2/24", "--rarp"}, &o, &error))
      << error;
  EXPECT_TRUE(o.rarp);
  EXPECT_TRUE(o.tap.has_value());
}

TEST(TapOptionsTest, NameAloneLeavesTheAddressToTheInterface) {
  MainJobOptions o;
  std::string error;
  // Covers the punctuation a name may hold besides letters and digits: hyphen, underscore and dot.
  ASSERT_TRUE(ParseMainJobArgs({"--tap", "tav-1_x.y"}, &o, &error)) << error;
  ASSERT_TRUE(o.tap.has_value());
  EXPECT_EQ(o.tap->name, "tav-1_x.y");
  EXPECT_FALSE(o.tap->address.has_value());
  EXPECT_TRUE(o.realTime);
  // Without --tap-seconds the value is 0, which is also the lowest value the option itself
  // accepts.
  EXPECT_EQ(o.tapSeconds, 0);
}

TEST(TapOptionsTest, EdgePrefixesAndAddressesOfTheSubnet) {
  TapConfig c;
  std::string error;
  ASSERT_TRUE(ParseTapOption("t,10.0.0.1/30", &c, &error)) << error;
  EXPECT_EQ(c.prefix, 30);
  // One below the subnet's broadcast address, 10.255.255.255.
  ASSERT_TRUE(ParseTapOption("t,10.255.255.254/8", &c, &error)) << error;
  EXPECT_EQ(*c.address, (Ipv4{10, 255, 255, 254}));
  ASSERT_TRUE(ParseTapOption("t,172.16.0.9/1", &c, &error)) << error;
  EXPECT_EQ(c.prefix, 1);
  // The longest name accepted; the table of refusals has the same name with one more letter.
  ASSERT_TRUE(ParseTapOption("abcdefghijklmno", &c, &error)) << error;  // 15
}

struct BadCase {
  std::vector<std::string> args;
  // Matched as a substring, so the wording around it can change without breaking the case.
  const char* message;  // part of the error
};

class BadTapOptionTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadTapOptionTest, RefusedWithAClearMessageAndStatus2) {
  std::ostringstream out, err;
  EXPECT_EQ(MainJobCommand(GetParam().args, out, err), 2);
  EXPECT_NE(err.str().find(GetParam().message), std::string::npos) << err.str();
  // rfind with position 0 can match only at the very start, so this demands that the error text
  // begins with the program's name.
  EXPECT_EQ(err.str().rfind("tavondis_run: ", 0), 0u) << err.str();
  EXPECT_TRUE(out.str().empty()) << out.str();  // nothing ran
}

INSTANTIATE_TEST_SUITE_P(
    Values, BadTapOptionTest,
    ::testing::Values(
        BadCase{{"--tap"}, "option --tap needs a value"},
        BadCase{{"--tap", ""}, "--tap needs an interface name"},
        BadCase{{"--tap", ",192.168.7.2/24"}, "--tap needs an interface name"},
        BadCase{{"--tap", "abcdefghijklmnop"}, "longer than 15 characters"},
        BadCase{{"--tap", "tav 0"}, "may only hold letters"},
        BadCase{{"--tap", "tav/0"}, "may only hold letters"},
        BadCase{{"--tap", ".."}, "is not a valid name"},
        BadCase{{"--tap", "tav0,"}, "the address after the comma is missing"},
        BadCase{{"--tap", "tav0,192.168.7.2"}, "needs a prefix length"},
        BadCase{{"--tap", "tav0,192.168.7/24"}, "is not a dotted IPv4"},
        BadCase{{"--tap", "tav0,192.168.7.256/24"}, "is not a dotted IPv4"},
        BadCase{{"--tap", "tav0,192.168.7.2/"}, "from 1 to 30"},
        BadCase{{"--tap", "tav0,192.168.7.2/31"}, "from 1 to 30"},
        BadCase{{"--tap", "tav0,192.168.7.2/0"}, "from 1 to 30"},
        BadCase{{"--tap", "tav0,192.168.7.2/24x"}, "from 1 to 30"},
        BadCase{{"--tap", "tav0,192.168.7.2/-8"}, "from 1 to 30"},
        BadCase{{"--tap", "tav0,192.168.7.0/24"}, "network or broadcast"},
        BadCase{{"--tap", "tav0,192.168.7.255/24"}, "network or broadcast"},
        BadCase{{"--tap", "tav0,10.0.0.3/30"}, "network or broadcast"},
        BadCase{{"--tap", "tav0,127.0.0.2/8"}, "not a unicast address"},
        BadCase{{"--tap", "tav0,224.0.0.5/24"}, "not a unicast address"},
        BadCase{{"--tap", "tav0,0.1.2.3/8"}, "not a unicast address"},
        BadCase{{"--tap", "tav0", "--tap-seconds"},
                "option --tap-seconds needs a value"},
        BadCase{{"--tap", "tav0", "--tap-seconds", "-1"}, "from 0 to 86400"},
        BadCase{{"--tap", "tav0", "--tap-seconds", "5s"}, "from 0 to 86400"},
        BadCase{{"--tap", "tav0", "--tap-seconds", "86401"}, "from 0 to 86400"},
        BadCase{{"--tap-seconds", "5"}, "--tap-seconds needs --tap"}));

}  // namespace
}  // namespace tavhost
