// The debug log gate on the data path: with a DebugLevel mask, exactly the
// messages of its bits are printed, each as the log prefix and the message,
// and nothing at all with the mask clear.
#include <regex>
#include <string>
#include <vector>

#include "tests/integration/e2e_rig.h"

namespace tavhost {
namespace e2e {
namespace {

constexpr ULONG kAllBits = 0x1 | 0x8 | 0x10 | 0x40 | 0x800;

class LoggingTest : public E2eTest {
 protected:
  // One frame sent and one received, with their deferred-work passes, under
  // `mask`; the lines printed meanwhile, addresses masked out (they differ
  // from one adapter to the next).
  std::vector<std::string> Traffic(ULONG mask) {
    Make().ndis().keywords.SetInteger("TAVOUSB_DebugLevel", mask);
    Start();
    tavmodel::ClearDebugLog();
    edge().sender().SendFrames({TestFrame(kStationMac, 60, 1, ours())},
                               DISPATCH_LEVEL);
    edge().Run(2);
    edge().wire().SendToDevice(TestFrame(ours(), 60, 2));
    edge().Run(2);
    std::vector<std::string> lines = tavmodel::DebugLines();
    edge_.reset();
    // Pointers print as 16 digits, or cut to 32 bits as 0x%x (so as few as
    // the value has).
    const std::regex address("[0-9A-Fa-f]{8,16}");
    const std::regex cut("pPacketList\\(0x[0-9A-Fa-f]+\\)");
    for (std::string& l : lines) {
      l = std::regex_replace(l, address, "#");
      l = std::regex_replace(l, cut, "pPacketList(0x#)");
    }
    return lines;
  }
};

bool IsSubsequence(const std::vector<std::string>& part,
                   const std::vector<std::string>& whole) {
  size_t at = 0;
  for (const std::string& l : whole) {
    if (at < part.size() && part[at] == l) ++at;
  }
  return at == part.size();
}

// The log cut into messages, each starting with the prefix print. A message
// without a line end shares its line with the next one, so lines alone do
// not tell messages apart.
std::vector<std::string> Messages(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  const std::string prefix = "TAVONDIS: ";
  std::vector<std::string> out;
  for (size_t at = text.find(prefix); at != std::string::npos;) {
    const size_t next = text.find(prefix, at + prefix.size());
    out.push_back(
        text.substr(at, next == std::string::npos ? next : next - at));
    at = next;
  }
  return out;
}

TEST_F(LoggingTest, EachBitPrintsExactlyItsOwnMessages) {
  EXPECT_TRUE(Traffic(0).empty());

  const std::vector<std::string> lines = Traffic(kAllBits);
  ASSERT_FALSE(lines.empty());
  for (const std::string& l : lines) {
    EXPECT_EQ(l.rfind("TAVONDIS: ", 0), 0u) << l;
  }
  // Each message has one bit here (nothing fails), so the single-bit logs
  // split the full log's messages between them, each in the full order.
  const std::vector<std::string> all = Messages(lines);
  size_t sum = 0;
  for (ULONG bit : {0x1u, 0x8u, 0x10u, 0x40u, 0x800u}) {
    const std::vector<std::string> one = Messages(Traffic(bit));
    EXPECT_TRUE(IsSubsequence(one, all)) << "bit 0x" << std::hex << bit;
    sum += one.size();
  }
  EXPECT_EQ(sum, all.size());
}

TEST_F(LoggingTest, MessagesKeepTheirText) {
  const std::vector<std::string> entry = Traffic(0x1);
  EXPECT_NE(std::find(entry.begin(), entry.end(),
                      "TAVONDIS: +TAVOMP_SendBufferListsHandler: "
                      "pAdapter(0x#), pNetBufferLists (#) (1 NBLs)."),
            entry.end());

  // The received frame's payload after its 14-byte header, 16 bytes a line.
  const std::vector<std::string> dump = Traffic(0x40);
  const Bytes frame = TestFrame(ours(), 60, 2);
  std::vector<std::string> expected = {
      "TAVONDIS:  TAVOMP_ProcessRxPacket: Packet @ # of size 2e."};
  for (size_t offset = 0; offset < 46; offset += 16) {
    char head[64];
    std::snprintf(head, sizeof head,
                  "TAVONDIS: +TAVOMP_PacketDump Adapter 0x# : %04zx:", offset);
    std::string line = head;
    for (size_t i = offset; i < offset + 16 && i < 46; ++i) {
      char b[4];
      std::snprintf(b, sizeof b, " %02x", frame[14 + i]);
      line += b;
    }
    expected.push_back(line);
  }
  EXPECT_EQ(dump, expected);
}

}  // namespace
}  // namespace e2e
}  // namespace tavhost
