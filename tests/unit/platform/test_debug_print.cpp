// The kernel-style formatter and the per-thread joining of debug prints.
#include <gtest/gtest.h>

#include <cstdarg>
#include <thread>

#include "model_helpers.h"

namespace {

// Calls through DbgPrint's own variadic path so the argument sizes are what
// a driver passes (an ULONG for %lx, not a host long).
std::vector<std::string> Printed(void (*print)()) {
  // Clears finished lines and any half line of this thread, so the result holds only what `print`
  // completed. Text it leaves without a newline is not returned and waits for the next print.
  tavmodel::ClearDebugLog();
  print();
  return tavmodel::DebugLines();
}

// Each case is a function rather than stored arguments, because the arguments differ in number and
// type from one format to the next.
struct FormatCase {
  const char* name;
  std::string (*format)();
  const char* expected;
};

// At namespace scope because the captureless lambdas below can use it there. The last character,
// U+00E9, comes out as the two UTF-8 bytes C3 A9.
const char16_t kWide[] = u"usb\u00e9";
// Length 6 covers three characters of two bytes, so the "x" lies beyond the counted text and must
// not be printed.
UNICODE_STRING kCounted = {6, 8, const_cast<char16_t*>(u"NETx")};

// Some rows pin down less obvious rules. %hx keeps the low 16 bits, so 0x12345 prints 2345. In
// %#06X the prefix counts toward the width, giving 0X00AB. A star takes its width from the
// arguments before the value, so 4, 7 prints 7 in four columns. An unknown conversion such as %q
// is copied as text and uses up no argument, which is why the %d after it still prints 3.
const FormatCase kCases[] = {
    {"decimal",
     [] { return tavmodel::FormatKernelV("%d %i %u", -5, 7, 4000000000u); },
     "-5 7 4000000000"},
    {"hex", [] { return tavmodel::FormatKernelV("%x %X", 0xbeefu, 0xbeefu); },
     "beef BEEF"},
    {"zero padded",
     [] {
       return tavmodel::FormatKernelV("%02x:%04x:%08X", 5u, 0xabu, 0x1234u);
     },
     "05:00ab:00001234"},
    {"width", [] { return tavmodel::FormatKernelV("[%5d][%-5d]", 42, 42); },
     "[   42][42   ]"},
    {"l is 32 bits",
     [] {
       // With 32-bit longs 0xFFFFFFFF is -1; read as a 64-bit long it would print 4294967295.
       return tavmodel::FormatKernelV("%ld %lu %lx", ULONG(0xFFFFFFFF),
                                      ULONG(7), ULONG(0xC0000001));
     },
     "-1 7 c0000001"},
    {"l then the next argument",
     [] { return tavmodel::FormatKernelV("%lx %d", ULONG(1), 2); }, "1 2"},
    {"64 bits",
     [] {
       // The first two values need more than 32 bits, so a truncated argument would change the
       // text.
       return tavmodel::FormatKernelV("%llx %I64u %lld", 0x123456789ull,
                                      10000000000ull, -3ll);
     },
     "123456789 10000000000 -3"},
    {"pointer",
     [] {
       // Sixteen upper-case digits and no prefix; the next case writes its own 0x in the format.
       return tavmodel::FormatKernelV("%p",
                                      reinterpret_cast<void*>(0xabcdef12ull));
     },
     "00000000ABCDEF12"},
    {"null pointer",
     [] {
       return tavmodel::FormatKernelV("(0x%p)", static_cast<void*>(nullptr));
     },
     "(0x0000000000000000)"},
    {"string",
     [] {
       return tavmodel::FormatKernelV("%s: %s", "TAVONDIS",
                                      static_cast<const char*>(nullptr));
     },
     "TAVONDIS: (null)"},
    {"wide string",
     [] { return tavmodel::FormatKernelV("%ws|%S", kWide, u"ab"); },
     "usb\xC3\xA9|ab"},
    {"null wide string",
     [] {
       return tavmodel::FormatKernelV("%ws",
                                      static_cast<const char16_t*>(nullptr));
     },
     "(null)"},
    {"counted string", [] { return tavmodel::FormatKernelV("%wZ", &kCounted); },
     "NET"},
    {"char and percent",
     [] { return tavmodel::FormatKernelV("%c%%%c", 'a', 'b'); }, "a%b"},
    {"dollar is text",
     [] { return tavmodel::FormatKernelV("($%x)", 0xc0000001u); },
     "($c0000001)"},
    {"short",
     [] { return tavmodel::FormatKernelV("%hx %hd", 0x12345, 0xFFFF); },
     "2345 -1"},
    {"precision",
     [] { return tavmodel::FormatKernelV("%.3s|%.4d", "abcdef", 7); },
     "abc|0007"},
    {"string width",
     [] { return tavmodel::FormatKernelV("[%5s][%-5s]", "ab", "cd"); },
     "[   ab][cd   ]"},
    {"alternate hex",
     [] { return tavmodel::FormatKernelV("%#x %#06X", 0x1fu, 0xabu); },
     "0x1f 0X00AB"},
    {"I64 hex",
     [] { return tavmodel::FormatKernelV("%I64X", 0xFEDCBA9876543210ull); },
     "FEDCBA9876543210"},
    {"wide char", [] { return tavmodel::FormatKernelV("%wc%C", u'x', u'y'); },
     "xy"},
    {"star width",
     [] { return tavmodel::FormatKernelV("%*d|%-*d|", 4, 7, 3, 8); },
     "   7|8  |"},
    {"unknown conversion kept",
     [] { return tavmodel::FormatKernelV("%q %d", 3); }, "%q 3"},
    {"trailing percent", [] { return tavmodel::FormatKernelV("100%"); },
     "100%"},
};

TEST(FormatKernel, TableOfConversions) {
  for (const FormatCase& c : kCases) {
    EXPECT_EQ(c.format(), c.expected) << c.name;
  }
}

TEST(DbgPrint, LinesEndAtNewlinesAndJoinAcrossPrints) {
  // The first two prints make one line, the third makes two, and the last has no newline and stays
  // held, hence three lines and not four.
  auto lines = Printed([] {
    DbgPrint("%s: ", "TAVONDIS");
    DbgPrint("Link speed %lu\n", ULONG(100000000));
    DbgPrint("a\nb\n");
    DbgPrint("partial");
  });
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "TAVONDIS: Link speed 100000000");
  EXPECT_EQ(lines[1], "a");
  EXPECT_EQ(lines[2], "b");
  // The held half line outlives the read of the log and is finished here.
  DbgPrint(" done\n");
  EXPECT_EQ(tavmodel::DebugLines().back(), "partial done");
}

TEST(DbgPrint, KernelSizesThroughTheVariadicEntry) {
  auto lines = Printed([] {
    DbgPrint("%02x-%04x %ld %p\n", 0xA, 0xB, ULONG(0xFFFFFFFE),
             reinterpret_cast<void*>(0x10ull));
  });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "0a-000b -2 0000000000000010");
}

TEST(DbgPrint, ClearingDropsAHalfLine) {
  DbgPrint("stale ");
  // Had the clear dropped only finished lines, the next print would yield "stale fresh".
  tavmodel::ClearDebugLog();
  DbgPrint("fresh\n");
  ASSERT_EQ(tavmodel::DebugLines().size(), 1u);
  EXPECT_EQ(tavmodel::DebugLines()[0], "fresh");
}

TEST(DbgPrint, AllowedAtDispatchWithALockHeld) {
  KSPIN_LOCK lock;
  KeInitializeSpinLock(&lock);
  // Raises to DISPATCH_LEVEL as it takes the lock, so the one print covers both conditions.
  KIRQL old = KeAcquireSpinLockRaiseToDpc(&lock);
  DbgPrint("under lock %d\n", 1);
  KeReleaseSpinLock(&lock, old);
  EXPECT_EQ(tavmodel::DebugLines().back(), "under lock 1");
}

TEST(DbgPrint, TwoThreadsKeepTheirLinesIntact) {
  constexpr int kLines = 300;
  auto worker = [](char who) {
    // Three prints make up each line, which gives the other thread chances to print between the
    // pieces.
    for (int i = 0; i < kLines; ++i) {
      DbgPrint("%c: ", who);
      DbgPrint("line %d", i);
      DbgPrint(" of %c\n", who);
    }
  };
  std::thread a(worker, 'A');
  std::thread b(worker, 'B');
  a.join();
  b.join();
  auto lines = tavmodel::DebugLines();
  ASSERT_EQ(lines.size(), 2u * kLines);
  // The next line number expected from each thread. The two threads may interleave line by line in
  // any order, but each one's own lines have to arrive complete and in sequence.
  int next[2] = {0, 0};
  for (const std::string& l : lines) {
    char who = l[0];
    // Also guards the index below: only 'A' and 'B' map to 0 and 1.
    ASSERT_TRUE(who == 'A' || who == 'B') << l;
    int& n = next[who - 'A'];
    EXPECT_EQ(
        l, std::string(1, who) + ": line " + std::to_string(n) + " of " + who);
    ++n;
  }
}

TEST(DbgPrint, EchoCopiesFinishedLines) {
  char buf[256] = {};
  FILE* f = fmemopen(buf, sizeof(buf), "w");
  ASSERT_NE(f, nullptr);
  tavmodel::SetDebugEcho(f);
  DbgPrint("one ");
  DbgPrint("two\n");
  // Detached before the stream is closed, so no later print writes to a closed file. The buffer is
  // compared only after fclose, which flushes the text into it.
  tavmodel::SetDebugEcho(nullptr);
  std::fclose(f);
  EXPECT_STREQ(buf, "one two\n");
}

TEST(DbgPrint, AKeeperTakesTheHeldLinesThenEachNewOneInOrder) {
  tavmodel::ClearDebugLog();
  DbgPrint("held\n");
  DbgPrint("half ");
  std::vector<std::string> kept;
  // Installing the keeper hands it "held" at once and empties the log. "half " is not finished, so
  // it stays with the thread and reaches the keeper once "done" completes it.
  tavmodel::SetDebugLineKeeper(
      [&kept](std::string&& l) { kept.push_back(std::move(l)); });
  EXPECT_TRUE(tavmodel::DebugLines().empty());
  DbgPrint("done\nnext\n");
  EXPECT_TRUE(tavmodel::DebugLines().empty());
  // The keeper refers to the local `kept`, so it must be removed before this test returns. From
  // here on lines collect in the log again.
  tavmodel::SetDebugLineKeeper(nullptr);
  DbgPrint("after\n");
  EXPECT_EQ(kept, (std::vector<std::string>{"held", "half done", "next"}));
  EXPECT_EQ(tavmodel::DebugLines(), std::vector<std::string>{"after"});
}

}  // namespace
