// Keyword store and configuration access as NDIS converts values.
#include <gtest/gtest.h>

#include "model_helpers.h"

namespace {

using tavmodel::ExpectBreach;
using tavplat::Counted;

// Drives the model's keyword store and the NDIS configuration calls that read it. A test stores
// keywords in the adapter, opens a configuration handle, reads values through it and closes it;
// values that cannot be given in the requested type come back as a failure status. Misuse, such as
// a wrong header, a second close or a read above passive level, is caught by an ExpectBreach that
// names the rule and counts the reports. The adapter's count of open handles ties opens to closes,
// so a failed open must leave it at zero.
TEST(KeywordStore, NamesAreCaseInsensitive) {
  tavmodel::KeywordStore ks;
  ks.SetInteger("TAVOUSB_DebugLevel", 0x18);
  tavmodel::ConfigValue v;
  ASSERT_TRUE(ks.Get("tavousb_debuglevel", &v));
  EXPECT_EQ(v.integer, 0x18u);
  // A set under another casing replaces the entry, type included, so the integer is gone and the
  // single Remove below leaves nothing behind.
  ks.SetString("TAVOUSB_DEBUGLEVEL", u"5");
  ASSERT_TRUE(ks.Get("TavoUsb_DebugLevel", &v));
  EXPECT_EQ(v.type, NdisParameterString);
  ks.Remove("tavousb_debuglevel");
  EXPECT_FALSE(ks.Get("TAVOUSB_DebugLevel", nullptr));
}

class Config : public tavplat::AdapterTest {
 protected:
  // The base constructor has already set Running; this body runs after it, so every Config test
  // starts in Initializing.
  Config() { adapter.state = tavmodel::Adapter::State::Initializing; }

  // Opens with a well-formed header. EXPECT does not stop the test, so a failed open is recorded
  // and the handle is still returned; the caller closes it.
  NDIS_HANDLE Open() {
    NDIS_CONFIGURATION_OBJECT obj{};
    obj.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
    obj.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
    obj.Header.Size = NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1;
    obj.NdisHandle = H();
    NDIS_HANDLE h = nullptr;
    EXPECT_EQ(NdisOpenConfigurationEx(&obj, &h), NDIS_STATUS_SUCCESS);
    return h;
  }

  // The counted name points into `name` without copying it, so the string has to live through the
  // call; a temporary made from a literal does. The status starts as PENDING, which no test here
  // expects, so a read that left it unwritten would show up as a mismatch.
  NDIS_STATUS Read(NDIS_HANDLE h, const std::u16string& name,
                   NDIS_PARAMETER_TYPE type,
                   PNDIS_CONFIGURATION_PARAMETER* out) {
    NDIS_STRING kw = Counted(name);
    NDIS_STATUS st = NDIS_STATUS_PENDING;
    NdisReadConfiguration(&st, out, h, &kw, type);
    return st;
  }
};

TEST_F(Config, ConversionsAsNdisMakesThem) {
  adapter.keywords.SetInteger("Int", 1500);
  adapter.keywords.SetHex("Hex", 0x1F);
  adapter.keywords.SetString("DecText", u"1514");
  adapter.keywords.SetString("HexText", u"ff");
  adapter.keywords.SetString("Word", u"auto");
  adapter.keywords.SetString("Empty", u"");
  adapter.keywords.SetString("Huge", u"99999999999");
  struct Case {
    const char16_t* name;
    NDIS_PARAMETER_TYPE type;
    NDIS_STATUS status;
    ULONG value;
  };
  // Text is parsed in the base the requested type names: "1514" gives 1514 as an integer but
  // 0x1514 (5396) as hex, and "ff" is a number only in hex. A stored number ignores that
  // distinction, so 0x1F reads as 31 either way, but it is not turned into a string. "99999999999"
  // fails because it exceeds the 32-bit maximum, 4294967295.
  const Case cases[] = {
      {u"Int", NdisParameterInteger, NDIS_STATUS_SUCCESS, 1500},
      {u"INT", NdisParameterHexInteger, NDIS_STATUS_SUCCESS, 1500},
      {u"Hex", NdisParameterInteger, NDIS_STATUS_SUCCESS, 0x1F},
      {u"DecText", NdisParameterInteger, NDIS_STATUS_SUCCESS, 1514},
      {u"DecText", NdisParameterHexInteger, NDIS_STATUS_SUCCESS, 0x1514},
      {u"HexText", NdisParameterHexInteger, NDIS_STATUS_SUCCESS, 0xFF},
      {u"HexText", NdisParameterInteger, NDIS_STATUS_FAILURE, 0},
      {u"Word", NdisParameterInteger, NDIS_STATUS_FAILURE, 0},
      {u"Empty", NdisParameterInteger, NDIS_STATUS_FAILURE, 0},
      {u"Huge", NdisParameterInteger, NDIS_STATUS_FAILURE, 0},
      {u"Int", NdisParameterString, NDIS_STATUS_FAILURE, 0},
      {u"Missing", NdisParameterInteger, NDIS_STATUS_FAILURE, 0},
  };
  NDIS_HANDLE h = Open();
  for (const Case& c : cases) {
    PNDIS_CONFIGURATION_PARAMETER p = nullptr;
    std::u16string name = c.name;
    EXPECT_EQ(Read(h, name, c.type, &p), c.status)
        << std::string(name.begin(), name.end());
    if (c.status == NDIS_STATUS_SUCCESS) {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->ParameterData.IntegerData, c.value);
    } else {
      // `p` was null before the read, so this shows that a failed read hands out no parameter.
      EXPECT_EQ(p, nullptr);
    }
  }
  NdisCloseConfiguration(h);
}

TEST_F(Config, StringValueStaysValidUntilClose) {
  adapter.keywords.SetString("Name", u"tavondis0");
  NDIS_HANDLE h = Open();
  PNDIS_CONFIGURATION_PARAMETER p = nullptr;
  ASSERT_EQ(Read(h, u"name", NdisParameterString, &p), NDIS_STATUS_SUCCESS);
  adapter.keywords.SetString("Name", u"changed");  // a later edit
  PNDIS_CONFIGURATION_PARAMETER q = nullptr;
  // Both results are now live under one handle. The second read has to see the edit without
  // reusing the storage behind `p`, whose text is checked next.
  ASSERT_EQ(Read(h, u"Name", NdisParameterString, &q), NDIS_STATUS_SUCCESS);
  const NDIS_STRING& s = p->ParameterData.StringData;
  // Nine characters of two bytes each; the terminator is not counted.
  EXPECT_EQ(s.Length, 18);
  EXPECT_EQ(std::u16string(s.Buffer, s.Length / 2), u"tavondis0");
  EXPECT_EQ(s.Buffer[s.Length / 2], u'\0');
  EXPECT_EQ(std::u16string(q->ParameterData.StringData.Buffer), u"changed");
  NdisCloseConfiguration(h);
}

// An NDIS_STRING counts bytes in 16 bits: a value that fills it has no room
// for a terminator, and a longer one cannot be read at all.
TEST_F(Config, StringFormsAnNdisStringCanHold) {
  // `unterminated` stores the value without its closing null. `maximumLength` is the expected size
  // in bytes, with the terminator where there is room for one.
  struct Case {
    const char* name;
    size_t chars;
    bool unterminated;
    NDIS_STATUS status;
    USHORT maximumLength;
  };
  // Five characters take 10 bytes, 12 with a terminator. 32766 characters take 65532, and the
  // terminator brings that to 0xFFFE. 32767 characters take 0xFFFE by themselves, and two more
  // bytes would pass 0xFFFF, so the value is returned without a terminator. 32768 characters need
  // 65536 bytes, which a USHORT cannot express.
  const Case cases[] = {
      {"Short", 5, false, NDIS_STATUS_SUCCESS, 12},
      {"ShortUnterminated", 5, true, NDIS_STATUS_SUCCESS, 10},
      {"EmptyUnterminated", 0, true, NDIS_STATUS_SUCCESS, 0},
      {"LongestTerminated", 32766, false, NDIS_STATUS_SUCCESS, 0xFFFE},
      {"FillsIt", 32767, false, NDIS_STATUS_SUCCESS, 0xFFFE},
      {"TooLong", 32768, false, NDIS_STATUS_FAILURE, 0},
  };
  for (const Case& c : cases) {
    adapter.keywords.SetString(c.name, std::u16string(c.chars, u'x'),
                               c.unterminated);
  }
  NDIS_HANDLE h = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PNDIS_CONFIGURATION_PARAMETER p = nullptr;
    const std::string name = c.name;
    ASSERT_EQ(Read(h, std::u16string(name.begin(), name.end()),
                   NdisParameterString, &p),
              c.status);
    if (c.status != NDIS_STATUS_SUCCESS) continue;
    const NDIS_STRING& s = p->ParameterData.StringData;
    EXPECT_EQ(s.Length, c.chars * 2);
    EXPECT_EQ(s.MaximumLength, c.maximumLength);
    // Only a MaximumLength above Length promises a character after the text; without this test the
    // unterminated cases would read past their value.
    if (s.MaximumLength > s.Length) {
      EXPECT_EQ(s.Buffer[s.Length / 2], u'\0');
    }
  }
  NdisCloseConfiguration(h);
}

TEST_F(Config, NetworkAddressAnyLengthOrFailure) {
  NDIS_HANDLE h = Open();
  NDIS_STATUS st;
  PVOID addr = nullptr;
  UINT len = 99;
  NdisReadNetworkAddress(&st, &addr, &len, h);
  EXPECT_EQ(st, NDIS_STATUS_FAILURE);
  // Set while the handle is already open, and the next read sees it. Three bytes are returned as
  // they are, so the length is for the caller to check.
  adapter.keywords.SetNetworkAddress({0x02, 0x11, 0x22});
  NdisReadNetworkAddress(&st, &addr, &len, h);
  ASSERT_EQ(st, NDIS_STATUS_SUCCESS);
  ASSERT_EQ(len, 3u);
  EXPECT_EQ(static_cast<UCHAR*>(addr)[2], 0x22);
  NdisCloseConfiguration(h);
}

TEST_F(Config, WrongHeaderIsRejected) {
  NDIS_CONFIGURATION_OBJECT obj{};
  obj.Header.Type = NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT;
  obj.Header.Revision = NDIS_CONFIGURATION_OBJECT_REVISION_1;
  // Short of the 24 bytes the record occupies; the other header fields are right, so the size
  // alone causes the rejection.
  obj.Header.Size = 16;
  obj.NdisHandle = H();
  // Starts non-null so that the null check below proves the failed open cleared it.
  NDIS_HANDLE h = &obj;
  ExpectBreach expect("config.header");
  EXPECT_EQ(NdisOpenConfigurationEx(&obj, &h), NDIS_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(h, nullptr);
  EXPECT_EQ(expect.count(), 1);
  EXPECT_EQ(adapter.configHandlesOpen.load(), 0);
}

TEST_F(Config, UnknownAdapterHandleIsAHeaderFault) {
  // A valid address that belongs to no adapter. The header is correct here, yet the bad handle is
  // reported under the same rule.
  int stranger;
  NDIS_CONFIGURATION_OBJECT obj{};
  obj.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT,
                NDIS_CONFIGURATION_OBJECT_REVISION_1,
                NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1};
  obj.NdisHandle = &stranger;
  NDIS_HANDLE h;
  ExpectBreach expect("config.header");
  EXPECT_EQ(NdisOpenConfigurationEx(&obj, &h), NDIS_STATUS_INVALID_PARAMETER);
  EXPECT_EQ(expect.count(), 1);
}

TEST_F(Config, FaultSwitchFailsTheOpen) {
  // The request itself is well formed, so the status can only come from this switch. The failed
  // open must not be counted as an open handle.
  adapter.failOpenConfiguration = NDIS_STATUS_RESOURCES;
  NDIS_CONFIGURATION_OBJECT obj{};
  obj.Header = {NDIS_OBJECT_TYPE_CONFIGURATION_OBJECT,
                NDIS_CONFIGURATION_OBJECT_REVISION_1,
                NDIS_SIZEOF_CONFIGURATION_OBJECT_REVISION_1};
  obj.NdisHandle = H();
  NDIS_HANDLE h;
  EXPECT_EQ(NdisOpenConfigurationEx(&obj, &h), NDIS_STATUS_RESOURCES);
  EXPECT_EQ(adapter.configHandlesOpen.load(), 0);
}

TEST_F(Config, CloseTwiceAndNotClosedAreBreaches) {
  NDIS_HANDLE h = Open();
  {
    // The check reports the open handle but does not close it, so the ordinary close below still
    // succeeds and a second check passes.
    ExpectBreach expect("config.not_closed");
    EXPECT_FALSE(adapter.CheckClean("at halt"));
    EXPECT_EQ(expect.count(), 1);
  }
  NdisCloseConfiguration(h);
  EXPECT_TRUE(adapter.CheckClean("at halt"));
  ExpectBreach expect("config.double_close");
  // Same handle value again, now stale.
  NdisCloseConfiguration(h);
  EXPECT_EQ(expect.count(), 1);
}

TEST_F(Config, PassiveLevelOnly) {
  NDIS_HANDLE h = Open();
  {
    // Only the read runs at the raised level; the open came before it and the close follows once
    // the scope has restored the level, so the single breach belongs to the read.
    tavmodel::ScopedIrql at(DISPATCH_LEVEL);
    ExpectBreach expect("irql.passive_only");
    PNDIS_CONFIGURATION_PARAMETER p;
    Read(h, u"x", NdisParameterInteger, &p);
    EXPECT_EQ(expect.count(), 1);
  }
  NdisCloseConfiguration(h);
}

}  // namespace
