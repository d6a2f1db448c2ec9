/*
 * Writes frames through the capture class and reads the file back with libpcap, so the format is
 * judged by an independent reader, and checks that a failed open leaves the object harmless to
 * use.
 */
#include <gtest/gtest.h>
#include <pcap/pcap.h>

#include <cstdio>

#include "host/pcap_capture.h"
#include "platform/model.h"

namespace tavhost {
namespace {

TEST(PcapCaptureTest, WritesFramesReadableByLibpcapWithModelTime) {
  const std::string path = ::testing::TempDir() + "/tav_capture.pcap";
  const std::vector<Bytes> frames = {Bytes(60, 0x11), Bytes(1514, 0x22),
                                     Bytes(98, 0x33)};
  {
    // The capture is destroyed at the end of this scope, before libpcap opens the file, so nothing
    // is still buffered by then.
    PcapCapture cap;
    ASSERT_TRUE(cap.Open(path)) << cap.error();
    for (const Bytes& f : frames) {
      cap.Write(f);
      tavmodel::AdvanceMs(250);
    }
    EXPECT_EQ(cap.FramesWritten(), 3u);
  }
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  ASSERT_NE(p, nullptr) << err;
  EXPECT_EQ(pcap_datalink(p), DLT_EN10MB);
  pcap_pkthdr* h;
  const u_char* data;
  std::vector<double> times;
  size_t i = 0;
  while (pcap_next_ex(p, &h, &data) == 1) {
    ASSERT_LT(i, frames.size());
    EXPECT_EQ(Bytes(data, data + h->caplen), frames[i]);
    EXPECT_EQ(h->len, frames[i].size());
    times.push_back(h->ts.tv_sec + h->ts.tv_usec / 1e6);
    ++i;
  }
  pcap_close(p);
  EXPECT_EQ(i, frames.size());
  ASSERT_EQ(times.size(), 3u);
  // Matches the 250 ms the model's clock advanced after the first frame, within the microsecond a
  // pcap timestamp resolves.
  EXPECT_NEAR(times[1] - times[0], 0.25, 1e-6);
  // Unix time (the model's clock starts in 2026), not the kernel's 1601 base.
  EXPECT_GT(times[0], 1.7e9);
  EXPECT_LT(times[0], 2.0e9);
  std::remove(path.c_str());
}

// After a failed Open, Write does nothing and the count stays 0, so callers need not guard each
// write.
TEST(PcapCaptureTest, OpenFailsCleanlyForAnUnwritablePath) {
  PcapCapture cap;
  EXPECT_FALSE(cap.Open("/nonexistent-dir/x.pcap"));
  EXPECT_FALSE(cap.error().empty());
  cap.Write(Bytes(60, 0));  // ignored
  EXPECT_EQ(cap.FramesWritten(), 0u);
}

}  // namespace
}  // namespace tavhost
