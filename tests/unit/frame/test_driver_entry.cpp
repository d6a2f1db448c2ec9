// Driver entry: the log prefix, the registered handler set, a refused
// registration, unload and the adapter-less handlers.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "driver/frame/frame.h"
#include "driver/lifecycle/lifecycle.h"
#include "driver/notify/notify.h"
#include "driver/oid/oid.h"
#include "driver/rx/rx.h"
#include "driver/tx/tx.h"
#include "platform/model.h"

namespace {

// Reads up to the first zero byte, so an exact comparison also shows that nothing of a longer,
// older prefix trails behind.
std::string Prefix() {
  return std::string(reinterpret_cast<const char*>(TAVOMP_LogPrefix));
}

std::string PrefixFor(const std::u16string& name) {
  UNICODE_STRING s;
  s.Length = static_cast<USHORT>(name.size() * sizeof(char16_t));
  s.MaximumLength = s.Length;
  s.Buffer = const_cast<PWCH>(name.data());
  TAVOMP_DeriveLogPrefix(&s);
  return Prefix();
}

struct PrefixCase {
  const char* what;
  std::u16string name;
  std::string prefix;
};

TEST(LogPrefix, DerivedFromLastComponentOfDriverName) {
  const std::u16string long200(200, u'a');
  // The row with braces expects 0x20 to be taken off from 'a' upwards, not just off letters: '{'
  // (0x7B) becomes '[' (0x5B) and '~' (0x7E) becomes '^' (0x5E), while '_' (0x5F) and '9' stay as
  // they are.
  const PrefixCase cases[] = {
      {"service name upper-cased", u"\\Driver\\usbnet", "USBNET"},
      {"first period of the last component ends it", u"\\Driver\\Net.Sys.x",
       "NET"},
      {"trailing backslash keeps the default", u"\\Driver\\", "TAVONDIS"},
      {"leading period keeps the default", u"\\Driver\\.hidden", "TAVONDIS"},
      {"200 characters are cut to 127", u"\\Driver\\" + long200,
       std::string(127, 'A')},
      {"digits, underscore, upper case kept; braces reduced",
       u"\\Driver\\Ab_9{|}~", "AB_9[\\]^"},
      {"periods only in earlier components do not count",
       u"\\Dri.ver\\tavondis", "TAVONDIS"},
      {"name without backslash is taken whole", u"solo", "SOLO"},
      {"a single character", u"\\Driver\\x", "X"},
  };
  // The rows share one global prefix, so their order matters: the trailing backslash row comes
  // right after "NET" and would show that value if the default were not put back.
  for (const PrefixCase& c : cases) {
    EXPECT_EQ(PrefixFor(c.name), c.prefix) << c.what;
  }
}

TEST(LogPrefix, EmptyOrMissingNameKeepsDefaultAndRemovesOlderPrefix) {
  // Leaves a 28-character prefix behind on purpose. The 8-character default must then replace it
  // whole, terminator included.
  PrefixFor(u"\\Driver\\averyveryverylongservicename");
  UNICODE_STRING empty{0, 0, nullptr};
  TAVOMP_DeriveLogPrefix(&empty);
  EXPECT_EQ(Prefix(), "TAVONDIS");

  // The buffer is valid here and only the length is too short, so this case covers the length
  // check apart from the null buffer above.
  char16_t one = u'\\';
  UNICODE_STRING odd{1, 2, &one};  // below one character
  TAVOMP_DeriveLogPrefix(&odd);
  EXPECT_EQ(Prefix(), "TAVONDIS");
}

// Unloads whatever a test left loaded, also after a failed ASSERT, since gtest still runs TearDown
// then. The check comes first because a test may have unloaded the driver itself.
class DriverEntryTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (tavmodel::DriverLoaded()) tavmodel::UnloadDriver();
  }
};

TEST_F(DriverEntryTest, RegistersTheFullHandlerSet) {
  ASSERT_EQ(tavmodel::LoadDriver(DriverEntry, u"\\Driver\\usbnet"),
            NDIS_STATUS_SUCCESS);
  // What the model recorded at registration, so the checks below see what NDIS would be given and
  // not the driver's own tables.
  const tavmodel::RegisteredDriver& d = tavmodel::Driver();
  ASSERT_TRUE(d.registered);
  const NDIS_MINIPORT_DRIVER_CHARACTERISTICS& c = d.chars;
  EXPECT_EQ(c.Header.Type, 0x8A);
  EXPECT_EQ(c.Header.Revision, 2);
  // Holds for 8-byte pointers: 12 bytes of header, versions and Flags, 4 of padding, then 17
  // handlers of 8 bytes make 152.
  EXPECT_EQ(c.Header.Size, 152);
  EXPECT_EQ(c.MajorNdisVersion, 6);
  EXPECT_EQ(c.MinorNdisVersion, 20);
  EXPECT_EQ(c.MajorDriverVersion, 5);
  EXPECT_EQ(c.MinorDriverVersion, 22);
  EXPECT_EQ(c.Flags, 0x2u);

  EXPECT_EQ(c.SetOptionsHandler, nullptr);
  // The two comparisons pin both links: the registered handler is the one in the config record,
  // and that one is TAVOMP_InitializeHandler.
  EXPECT_EQ(c.InitializeHandlerEx, TAVOMP_DriverConfig.pfnInitialize);
  EXPECT_EQ(c.InitializeHandlerEx, &TAVOMP_InitializeHandler);
  EXPECT_EQ(c.HaltHandlerEx, &TAVOMP_HaltEx);
  EXPECT_EQ(c.UnloadHandler, &TAVOMP_Unload);
  EXPECT_EQ(c.PauseHandler, &TAVOMP_Pause);
  EXPECT_EQ(c.RestartHandler, &TAVOMP_Restart);
  EXPECT_EQ(c.OidRequestHandler, &TAVOMP_NdisOidRequest);
  EXPECT_EQ(c.SendNetBufferListsHandler, &TAVOMP_SendBufferListsHandler);
  EXPECT_EQ(c.ReturnNetBufferListsHandler, &TAVOMP_ReturnNetBufferLists);
  EXPECT_EQ(c.CancelSendHandler, &TAVOMP_CancelSend);
  EXPECT_EQ(c.CheckForHangHandlerEx, &TAVOMP_CheckForHangEx);
  EXPECT_EQ(c.ResetHandlerEx, &TAVOMP_ResetEx);
  EXPECT_EQ(c.DevicePnPEventNotifyHandler, &TAVOMP_DevicePnPEventNotify);
  EXPECT_EQ(c.ShutdownHandlerEx, &TAVOMP_ShutdownEx);
  EXPECT_EQ(c.CancelOidRequestHandler, &TAVOMP_CancelOidRequest);
  EXPECT_EQ(c.DirectOidRequestHandler, nullptr);
  EXPECT_EQ(c.CancelDirectOidRequestHandler, nullptr);

  // The driver block is the context, and it is filled in.
  EXPECT_EQ(d.driverContext, &TAVOMP_DriverBlock);
  EXPECT_EQ(TAVOMP_DriverBlock.NdisMiniportDriverHandle, d.driverHandle);
  EXPECT_EQ(TAVOMP_DriverBlock.pConfig, &TAVOMP_DriverConfig);
  EXPECT_EQ(TAVOMP_DriverBlock.pMyGuid, &TAVONDIS_ClientGuid);
  EXPECT_EQ(TAVOMP_DriverBlock.MediaType, 0u);
  EXPECT_EQ(TAVOMP_DriverBlock.PhysicalMediumType, 14u);  // 802.3
  EXPECT_EQ(TAVOMP_DriverBlock.IfType, 6);
  EXPECT_EQ(TAVOMP_DriverBlock.InitLock.Busy, 0u);
  EXPECT_EQ(Prefix(), "USBNET");
}

// Nothing is loaded in this test, so the records must hold their values without DriverEntry having
// run first.
TEST_F(DriverEntryTest, ProductRecordsMatchWhatTheLowerDriverExpects) {
  const DRIVER_CONFIG& cfg = TAVOMP_DriverConfig;
  EXPECT_STREQ(reinterpret_cast<const char*>(cfg.DriverName), "TAVONDIS");
  // Stored little-endian, the low byte comes first: 0x56 'V', 0x45 'E', 0x4C 'L', 0x4B 'K'.
  EXPECT_EQ(TAVOMP_CONFIG_TAG(&cfg), 0x4B4C4556u);  // "VELK" in a pool dump
  const MPORT_CALLBACKS* cb = cfg.pCallbacks;
  EXPECT_EQ(cb->Signature, 0x71120346u);
  EXPECT_EQ(cb->Size, 64u);
  EXPECT_EQ(cb->WriteComplete, &TAVOMP_MportWriteComplete);
  EXPECT_EQ(cb->ReadComplete, &TAVOMP_MportReadComplete);
  EXPECT_EQ(cb->Notify, &TAVOMP_MportNotify);
  EXPECT_EQ(cb->Reserved[0], nullptr);
  EXPECT_EQ(cb->Reserved[1], nullptr);
  EXPECT_EQ(cb->Reserved[2], nullptr);
  EXPECT_EQ(cb->TailSignature, 0x54302117u);
  const GUID& g = *cfg.pMyGuid;
  EXPECT_EQ(g.Data1, 0x6B1C3F0Au);
  EXPECT_EQ(g.Data2, 0x52D4);
  EXPECT_EQ(g.Data3, 0x4E8E);
  const UCHAR d4[8] = {0x9A, 0x1F, 0x3C, 0x77, 0x20, 0xB5, 0x4D, 0x19};
  EXPECT_EQ(std::memcmp(g.Data4, d4, 8), 0);
}

TEST_F(DriverEntryTest, PrintsEntryTraceVersionsAndGuid) {
  ASSERT_EQ(tavmodel::LoadDriver(DriverEntry, u"\\Driver\\tavondis"),
            NDIS_STATUS_SUCCESS);
  const auto lines = tavmodel::DebugLines();
  // Looks for a substring in any line, so neither the order of the lines nor the text after the
  // match is checked. That is why the first pattern can stop at "0x", before an address that
  // differs between runs.
  auto has = [&](const std::string& s) {
    for (const auto& l : lines)
      if (l.find(s) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(
      has("TAVONDIS: +TAVOMP_DriverEntry on Windows Vista or newer OS: "
          "DriverObject(0x"));
  EXPECT_TRUE(has("TAVONDIS:  TAVOMP_DriverEntry: NDIS 6.2: pMyGuid (0x"));
  // The case of the hex digits is left open; only the first GUID field is looked for.
  EXPECT_TRUE(has("6B1C3F0A") || has("6b1c3f0a"));
  EXPECT_TRUE(
      has("TAVONDIS:  TAVOMP_DriverEntry: NDIS Major Version : 6, "
          "Minor Version : 20."));
  EXPECT_TRUE(has("TAVONDIS: -DriverEntry($0)"));
}

// Whatever status the registration is refused with, DriverEntry must return 0xC0000001. The real
// reason is visible only in the trace line.
TEST_F(DriverEntryTest, RefusedRegistrationAlwaysReportsFailure) {
  const NDIS_STATUS refusals[] = {
      NDIS_STATUS_RESOURCES, NDIS_STATUS_NOT_SUPPORTED, NDIS_STATUS_FAILURE};
  for (NDIS_STATUS refusal : refusals) {
    // The listener resets the model once per test, not per round. Without this, the exit line of
    // an earlier refusal could satisfy the search in a later one.
    tavmodel::ResetModel();
    tavmodel::SetRegisterFailure(refusal);
    EXPECT_EQ(tavmodel::LoadDriver(DriverEntry, u"\\Driver\\tavondis"),
              static_cast<NTSTATUS>(0xC0000001))
        << std::hex << refusal;
    char expect[96];
    // The trace prints the status as bare lower-case hex after a dollar sign, so
    // NDIS_STATUS_RESOURCES is expected as $c000009a.
    std::snprintf(expect, sizeof(expect),
                  "TAVONDIS: DriverEntry: NdisMRegisterMiniportDriver "
                  "returned ($%x)",
                  static_cast<unsigned>(refusal));
    bool found = false, exit = false;
    for (const auto& l : tavmodel::DebugLines()) {
      found |= l.find(expect) != std::string::npos;
      exit |= l.find("TAVONDIS: -DriverEntry($c0000001)") != std::string::npos;
    }
    EXPECT_TRUE(found) << expect;
    EXPECT_TRUE(exit);
    // Takes the refusal back, so that a later registration is not refused as well.
    tavmodel::SetRegisterFailure(0);
  }
}

TEST_F(DriverEntryTest, UnloadDeregistersWithTheStoredHandle) {
  ASSERT_EQ(tavmodel::LoadDriver(DriverEntry, u"\\Driver\\tavondis"),
            NDIS_STATUS_SUCCESS);
  // Drops the lines written while loading; otherwise the first line below would come from
  // DriverEntry.
  tavmodel::ClearDebugLog();
  tavmodel::UnloadDriver();
  EXPECT_FALSE(tavmodel::DriverLoaded());
  const auto lines = tavmodel::DebugLines();
  // Must stop the test when it fails: front() and back() on an empty list are undefined, and with
  // a single line both would be the same one.
  ASSERT_GE(lines.size(), 2u);
  // Compared whole: unlike the DriverEntry lines, these carry no log prefix.
  EXPECT_EQ(lines.front(), "+TAVOMP_Unload");
  EXPECT_EQ(lines.back(), "-TAVOMP_Unload");
}

TEST(AdapterlessHandlers, ShutdownOnlyTracesAndHangCheckIsAlwaysFalse) {
  // The null context shows that the handler works without an adapter, and the exact count below
  // that it logs nothing between entry and exit.
  TAVOMP_ShutdownEx(nullptr, NdisShutdownPowerOff);
  const auto lines = tavmodel::DebugLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "+TAVOMP_ShutdownEx");
  EXPECT_EQ(lines[1], "-TAVOMP_ShutdownEx");

  // The flags add up: the last call sees inReset and isHalting both set. The answer must stay
  // FALSE throughout, because TRUE asks NDIS to reset the adapter.
  ADAPTER a{};
  EXPECT_FALSE(TAVOMP_CheckForHangEx(nullptr));
  a.inReset = 1;
  EXPECT_FALSE(TAVOMP_CheckForHangEx(&a));
  a.isHalting = 1;
  EXPECT_FALSE(TAVOMP_CheckForHangEx(&a));
}

}  // namespace
