/*
 * Checks how keyword text of the form Name = value becomes a list of entries, and how that list is
 * applied to a keyword store. Two tables drive the parser, one with lines that must yield a single
 * entry and one with lines that must fail with a given message. The remaining tests cover repeated
 * names, errors that carry a file path, and a single assignment without a file. Parsing keeps the
 * entries in text order, and the store settles which one counts.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "host/keyword_file.h"

namespace tavhost {
namespace {

using Kind = KeywordEntry::Kind;

// Only the field that matches the kind is compared: str for strings, integer for the numeric
// kinds. For a network address just the name and the kind are checked.
struct GoodCase {
  const char* text;
  const char* name;
  Kind kind;
  ULONG integer;
  const char* str;
};

class KeywordGoodTest : public ::testing::TestWithParam<GoodCase> {};

// The kind does not follow from the notation alone: 0x80F gives Integer for one keyword, while
// 0xC0A80001 gives Hex for another. A # inside quotes belongs to the string, and 4294967295 is the
// largest value that fits in a ULONG.
TEST_P(KeywordGoodTest, ParsesValue) {
  const GoodCase& c = GetParam();
  std::vector<KeywordEntry> out;
  std::string error;
  ASSERT_TRUE(ParseKeywordText(c.text, &out, &error)) << error;
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].name, c.name);
  EXPECT_EQ(out[0].kind, c.kind);
  if (c.kind == Kind::String) {
    EXPECT_EQ(out[0].text, c.str);
  } else if (c.kind != Kind::NetworkAddress) {
    EXPECT_EQ(out[0].integer, c.integer);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Values, KeywordGoodTest,
    ::testing::Values(
        GoodCase{"ConnectionSpeed = 100000000", "ConnectionSpeed",
                 Kind::Integer, 100000000, ""},
        GoodCase{"TAVOUSB_DebugLevel=0x80F", "TAVOUSB_DebugLevel",
                 Kind::Integer, 0x80F, ""},
        GoodCase{"  InitiallyConnected\t=  0   # start unplugged",
                 "InitiallyConnected", Kind::Integer, 0, ""},
        GoodCase{"DriverRARPIpAddress = 0xC0A80001", "DriverRARPIpAddress",
                 Kind::Hex, 0xC0A80001, ""},
        GoodCase{"NetCfgInstanceId = \"{1234-abcd} # not a comment\"",
                 "NetCfgInstanceId", Kind::String, 0,
                 "{1234-abcd} # not a comment"},
        GoodCase{"VendorThing = \"x\"", "VendorThing", Kind::String, 0, "x"},
        GoodCase{"NumTxTransportBuffers = 4294967295", "NumTxTransportBuffers",
                 Kind::Integer, 0xFFFFFFFF, ""},
        GoodCase{"NetworkAddress = 02-50-C2-00-00-09", "NetworkAddress",
                 Kind::NetworkAddress, 0, ""}));

struct BadCase {
  const char* text;
  // Because it is matched as a substring, a row may leave out the line number when only the reason
  // matters.
  const char* expect;  // substring of the error
};

class KeywordBadTest : public ::testing::TestWithParam<BadCase> {};

TEST_P(KeywordBadTest, ReportsLineAndReason) {
  const BadCase& c = GetParam();
  std::vector<KeywordEntry> out;
  std::string error;
  EXPECT_FALSE(ParseKeywordText(c.text, &out, &error));
  EXPECT_NE(error.find(c.expect), std::string::npos) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Errors, KeywordBadTest,
    ::testing::Values(
        BadCase{"# header\n\nConnectionSpeed 100",
                "line 3: expected Name = value"},
        BadCase{"A = 1\nConnectionSpeed = \"fast\"",
                "line 2: keyword ConnectionSpeed takes an integer"},
        BadCase{"NetCfgInstanceId = 5",
                "line 1: keyword NetCfgInstanceId takes a string"},
        BadCase{"ConnectFilter = 12ms",
                "line 1: bad value for keyword ConnectFilter"},
        BadCase{"ConnectFilter = -1", "bad value"},
        BadCase{"ConnectFilter = 0x100000000", "bad value"},
        BadCase{"ConnectFilter =", "has no value"},
        BadCase{"NetCfgInstanceId = \"open", "unterminated string"},
        BadCase{"= 4", "bad keyword name"},
        BadCase{"NetworkAddress = 0250C20000", "takes 12 hex digits"},
        BadCase{"enableconnectnotifications = \"yes\"", "takes an integer"}));

// The input mixes a CRLF and an LF line end, and names one keyword twice in different case. Both
// entries stay in the list, and the later value, 0x20, replaces the 5 when they are applied.
TEST(KeywordFileTest, LaterEntriesWinAndCaseIsIgnoredInTheStore) {
  std::vector<KeywordEntry> out;
  std::string error;
  ASSERT_TRUE(
      ParseKeywordText("ConnectFilter = 5\r\n"
                       "connectfilter = 0x20\n"
                       "NetworkAddress = \"025000000009\"\n",
                       &out, &error))
      << error;
  EXPECT_EQ(out[1].line, 2);
  tavmodel::KeywordStore store;
  ApplyKeywords(out, &store);
  tavmodel::ConfigValue v;
  ASSERT_TRUE(store.Get("CONNECTFILTER", &v));
  EXPECT_EQ(v.integer, 0x20u);
  ASSERT_TRUE(store.HasNetworkAddress());
  // The twelve digits without separators give six bytes, two digits each.
  EXPECT_EQ(store.NetworkAddress(),
            (std::vector<uint8_t>{0x02, 0x50, 0, 0, 0, 0x09}));
}

TEST(KeywordFileTest, FileErrorsNameTheFileAndLine) {
  const std::string path = ::testing::TempDir() + "/tav_keywords.txt";
  {
    // The stream lives in its own block so that it is flushed and closed before the file is read.
    std::ofstream f(path);
    f << "# tavondis keywords\nConnectionSpeed = 1000\nInitiallyConnected = "
         "yes\n";
  }
  std::vector<KeywordEntry> out;
  std::string error;
  EXPECT_FALSE(ReadKeywordFile(path, &out, &error));
  // The reader puts the path in front of the parser's message, and the bad value is on the third
  // line written above.
  EXPECT_NE(error.find(path + ": line 3:"), std::string::npos) << error;
  EXPECT_FALSE(ReadKeywordFile(path + ".missing", &out, &error));
  EXPECT_NE(error.find("cannot open"), std::string::npos);
  std::remove(path.c_str());
}

TEST(KeywordFileTest, CommandLineAssignment) {
  KeywordEntry e;
  std::string error;
  ASSERT_TRUE(ParseKeywordAssignment("EnableDriverRARPServer=1", &e, &error));
  EXPECT_EQ(e.kind, Kind::Integer);
  EXPECT_EQ(e.integer, 1u);
  EXPECT_EQ(e.line, 0);
  // Without an equals sign the text is refused; it is not taken as a switch that is turned on.
  EXPECT_FALSE(ParseKeywordAssignment("EnableDriverRARPServer", &e, &error));
}

}  // namespace
}  // namespace tavhost
