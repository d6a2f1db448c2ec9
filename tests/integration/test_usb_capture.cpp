// The usbmon capture of the device's USB pipes. Read back by tshark: the
// enumeration in the file tells it the function is CDC NCM, so it decodes
// every bulk transfer as NTH16 + NDP16 and the Ethernet frames inside, and
// an NTB the device got wrong shows as malformed (skipped where tshark is
// not installed; scripts/setup.sh installs it). Read back by libpcap: each
// record's usbmon header as the kernel would write it.
#include <gtest/gtest.h>
#include <pcap/pcap.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "host/main_job.h"
#include "host/usb_capture.h"
#include "tests/integration/e2e_rig.h"

namespace tavhost {
namespace {

using e2e::TestFrame;

// tshark's output for the capture, or nothing when tshark cannot be run.
std::optional<std::string> Tshark(const std::string& path,
                                  const std::string& args) {
  const std::string cmd =
      "tshark -n -r '" + path + "' " + args + " 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return std::nullopt;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  const int status = ::pclose(p);
  if (status != 0) return std::nullopt;
  return out;
}

bool HaveTshark() {
  return std::system("command -v tshark >/dev/null 2>&1") == 0;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty()) lines.push_back(l);
  }
  return lines;
}

std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// What tshark found in the NTBs of one endpoint's completed transfers.
struct NtbTally {
  uint64_t ntbs = 0;
  uint64_t datagrams = 0;
  uint64_t ethernetFrames = 0;
  uint64_t mostInOne = 0;
};

// Per endpoint ("0x02", "0x82"): NTBs decoded in transfers that carry data
// (bulk OUT submissions, bulk IN completions).
std::map<std::string, NtbTally> TallyNtbs(const std::string& path) {
  std::map<std::string, NtbTally> t;
  auto out = Tshark(path,
                    "-Y mbim.bulk.nth.signature -T fields -E separator=\\; "
                    "-E occurrence=a -E aggregator=, "
                    "-e usb.endpoint_address -e mbim.bulk.ndp.nb_datagrams "
                    "-e eth.type");
  if (!out) return t;
  for (const std::string& line : Lines(*out)) {
    auto f = Split(line, ';');
    if (f.size() != 3) continue;
    NtbTally& e = t[f[0]];
    ++e.ntbs;
    uint64_t dg = 0;
    for (const std::string& n : Split(f[1], ',')) {
      if (!n.empty()) dg += std::stoull(n);
    }
    e.datagrams += dg;
    e.mostInOne = std::max(e.mostInOne, dg);
    if (!f[2].empty()) e.ethernetFrames += Split(f[2], ',').size();
  }
  return t;
}

uint64_t CountMatching(const std::string& path, const std::string& filter) {
  std::string quoted = "'";
  for (char c : filter)
    quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  auto out = Tshark(path, "-Y " + quoted + "'");
  return out ? Lines(*out).size() : 0;
}

class UsbCaptureTest : public e2e::E2eTest {
 protected:
  void SetUp() override {
    if (!HaveTshark()) {
      GTEST_SKIP() << "tshark is not installed (scripts/setup.sh installs "
                      "it), so the capture cannot be decoded here";
    }
    E2eTest::SetUp();
    char dir[] = "/tmp/tavondis_usbmon_XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/run.pcap";
  }
  void TearDown() override {
    if (IsSkipped()) return;
    capture_.reset();
    E2eTest::TearDown();
    ::unlink(path_.c_str());
    ::rmdir(dir_.c_str());
  }
  // The adapter with the capture running from before its initialization.
  void StartCaptured(EdgeConfig cfg = {}) {
    Make(cfg);
    std::string why;
    capture_ = StartUsbCapture(edge().device(), path_, &why);
    ASSERT_TRUE(capture_) << why;
    Start();
    ASSERT_EQ(edge().oids().SetPacketFilter(NDIS_PACKET_TYPE_DIRECTED |
                                            NDIS_PACKET_TYPE_BROADCAST),
              NDIS_STATUS_SUCCESS);
  }
  void HaltAndClose() {
    edge().Halt();
    capture_->Close();
  }
  std::shared_ptr<UsbCapture> capture_;
  std::string dir_, path_;
};

// Sends and receives in the shapes the pipes carry: single and several
// frames per send, and a backlog the device packs several to an NTB once
// the driver's reads come back. Every NTB decodes, every datagram in it is
// an Ethernet frame, and the counts are the frames that crossed.
TEST_F(UsbCaptureTest, EveryNtbAndFrameOfARunDecodes) {
  ASSERT_NO_FATAL_FAILURE(StartCaptured());
  uint8_t tag = 0;
  for (size_t len : {60u, 64u, 333u, 1514u}) {
    edge().sender().SendFrames({TestFrame(e2e::kStationMac, len, ++tag)});
  }
  edge().sender().SendFrames({TestFrame(e2e::kStationMac, 100, ++tag),
                              TestFrame(e2e::kStationMac, 200, ++tag),
                              TestFrame(e2e::kStationMac, 1500, ++tag)});
  edge().Run(20);

  // While the reads are held the device queues what arrives; given back,
  // they are posted again and filled with several frames each.
  edge().device().read.mode = velkcr::Completion::Held;
  const size_t kBacklog = 150;
  for (size_t i = 0; i < kBacklog; ++i) {
    edge().wire().SendToDevice(TestFrame(ours(), 60 + i * 9, ++tag));
  }
  edge().device().read.mode = velkcr::Completion::Later;
  edge().device().ReleaseHeld();
  edge().Run(50);
  HaltAndClose();

  const uint64_t sent = edge().wire().FramesFromDevice();
  const uint64_t received = edge().receiver().FrameCount();
  EXPECT_EQ(sent, 7u);
  EXPECT_EQ(received, kBacklog);
  const UsbCapture::Counts c = capture_->counts();

  EXPECT_EQ(CountMatching(path_, "_ws.malformed"), 0u);
  EXPECT_EQ(CountMatching(path_, "_ws.expert.severity == \"Error\""), 0u);
  auto t = TallyNtbs(path_);
  const NtbTally out = t["0x02"], in = t["0x82"];
  EXPECT_EQ(out.ntbs, c.bulkOut);
  EXPECT_EQ(out.datagrams, sent);
  EXPECT_EQ(out.ethernetFrames, sent);
  EXPECT_EQ(in.datagrams, received);
  EXPECT_EQ(in.ethernetFrames, received);
  EXPECT_LT(in.ntbs, received);  // the backlog went several to an NTB
  EXPECT_GT(in.mostInOne, 1u);
  // The two link notifications of the link coming up, as CDC decodes them.
  EXPECT_EQ(CountMatching(path_, "usbcom.interrupt.notification_code == 0x00"),
            1u);
  EXPECT_EQ(CountMatching(path_, "usbcom.interrupt.notification_code == 0x2a"),
            1u);
  EXPECT_EQ(c.notifications, 2u);
}

// An NTB the device is told to get wrong is malformed in the capture, as
// the lower driver found it: its frames never reach the driver, and the
// good NTBs around it decode.
// With a bus time on the pipes, frames that arrive while an NTB crosses a
// pipe wait and share the next one, each way: one frame at a time keeps an
// NTB to itself, a burst shares. The decoder sees the frames of each.
TEST_F(UsbCaptureTest, ABurstSharesNtbsEachWayAndSingleFramesDoNot) {
  EdgeConfig cfg;
  cfg.device.pipeBitsPerSecond = 480000000;  // a high-speed bus
  ASSERT_NO_FATAL_FAILURE(StartCaptured(cfg));
  const velkcr::Device::PipeCounts before = edge().device().Pipes();
  uint8_t tag = 0;
  for (int i = 0; i < 3; ++i) {
    edge().sender().SendFrames({TestFrame(e2e::kStationMac, 1000, ++tag)});
    edge().Run(5);
    edge().wire().SendToDevice(TestFrame(ours(), 1000, ++tag));
    edge().Run(5);
  }
  const velkcr::Device::PipeCounts light = edge().device().Pipes();
  EXPECT_EQ(light.outNtbs - before.outNtbs, 3u);
  EXPECT_EQ(light.outDatagrams - before.outDatagrams, 3u);
  EXPECT_EQ(light.inNtbs - before.inNtbs, 3u);
  EXPECT_EQ(light.inDatagrams - before.inDatagrams, 3u);

  const size_t kBurst = 40;
  std::vector<Bytes> out, in;
  for (size_t i = 0; i < kBurst; ++i) {
    out.push_back(TestFrame(e2e::kStationMac, 200 + i * 30, ++tag));
    in.push_back(TestFrame(ours(), 200 + i * 30, ++tag));
  }
  edge().sender().SendFrames(out);
  for (const Bytes& f : in) edge().wire().SendToDevice(f);
  edge().Run(50);
  const velkcr::Device::PipeCounts load = edge().device().Pipes();
  EXPECT_EQ(load.outDatagrams - light.outDatagrams, kBurst);
  EXPECT_EQ(load.inDatagrams - light.inDatagrams, kBurst);
  EXPECT_LT(2 * (load.outNtbs - light.outNtbs), kBurst);
  EXPECT_LT(2 * (load.inNtbs - light.inNtbs), kBurst);
  HaltAndClose();

  EXPECT_EQ(edge().receiver().FrameCount(), kBurst + 3);
  EXPECT_EQ(CountMatching(path_,
                          "_ws.malformed || _ws.expert.severity == "
                          "\"Error\""),
            0u);
  auto t = TallyNtbs(path_);
  const NtbTally o = t["0x02"], i = t["0x82"];
  EXPECT_EQ(o.ntbs, load.outNtbs);
  EXPECT_EQ(o.datagrams, load.outDatagrams);
  EXPECT_EQ(o.ethernetFrames, load.outDatagrams);
  EXPECT_EQ(i.datagrams, load.inDatagrams);
  EXPECT_EQ(i.ethernetFrames, load.inDatagrams);
  EXPECT_GT(o.mostInOne, 1u);
  EXPECT_GT(i.mostInOne, 1u);
}

TEST_F(UsbCaptureTest, AMalformedNtbOfTheDeviceShowsMalformed) {
  ASSERT_NO_FATAL_FAILURE(StartCaptured());
  edge().wire().SendToDevice(TestFrame(ours(), 80, 1));
  edge().Run(5);
  edge().device().malformedReceiveNtbs = true;
  const int kBad = 3;
  for (int i = 0; i < kBad; ++i) {
    edge().wire().SendToDevice(TestFrame(ours(), 90, 2 + i));
    edge().Run(5);
  }
  edge().device().malformedReceiveNtbs = false;
  edge().wire().SendToDevice(TestFrame(ours(), 100, 9));
  edge().Run(5);
  const WDM_STATISTICS st = edge().device().Counters();
  HaltAndClose();

  EXPECT_EQ(edge().receiver().FrameCount(), 2u);
  EXPECT_EQ(st.Counter[velkcr::kStatRxErrors], static_cast<ULONG>(kBad));
  EXPECT_EQ(CountMatching(path_, "_ws.malformed"), static_cast<uint64_t>(kBad));
  EXPECT_EQ(CountMatching(path_,
                          "_ws.malformed && usb.endpoint_address == "
                          "0x82 && usb.urb_type == 'C'"),
            static_cast<uint64_t>(kBad));
  auto t = TallyNtbs(path_);
  EXPECT_EQ(t["0x82"].ethernetFrames, 2u);
}

// The main job's --usb-pcap: the capture of a whole run (pings, pause,
// reset, cable pull, halt) decodes cleanly and holds the frames the job
// reports on the wire, one NTB per frame sent.
TEST_F(UsbCaptureTest, TheMainJobsCaptureHoldsTheFramesOnTheWire) {
  UnloadDriverIfLoaded();  // the job loads and unloads it itself
  std::ostringstream out, err;
  ASSERT_EQ(MainJobCommand({"--pings", "3", "--usb-pcap", path_}, out, err), 0)
      << out.str() << err.str();
  const std::string o = out.str();
  std::smatch wire, usb;
  ASSERT_TRUE(
      std::regex_search(o, wire,
                        std::regex("wire: +([0-9]+) frames out of the device, "
                                   "([0-9]+) into it")))
      << o;
  ASSERT_TRUE(std::regex_search(
      o, usb,
      std::regex("usb pcap: ([0-9]+) usbmon records \\(([0-9]+) bulk "
                 "OUT NTBs, ([0-9]+) bulk IN, ([0-9]+) notifications")))
      << o;
  const uint64_t fromDevice = std::stoull(wire[1]);
  const uint64_t toDevice = std::stoull(wire[2]);
  EXPECT_GT(fromDevice, 3u);
  EXPECT_EQ(std::stoull(usb[2]), fromDevice);
  EXPECT_EQ(std::stoull(usb[4]), 5u);  // up; down and up again with speed

  EXPECT_EQ(CountMatching(path_,
                          "_ws.malformed || _ws.expert.severity == "
                          "\"Error\""),
            0u);
  auto t = TallyNtbs(path_);
  EXPECT_EQ(t["0x02"].ntbs, fromDevice);
  EXPECT_EQ(t["0x02"].ethernetFrames, fromDevice);
  EXPECT_EQ(t["0x82"].ethernetFrames, toDevice);
  EXPECT_EQ(CountMatching(path_, "icmp.type == 0"), 5u);  // 3 + 2 lifecycle
  EXPECT_EQ(CountMatching(path_, "usb.urb_type == 'S'") +
                CountMatching(path_, "usb.urb_type == 'C'"),
            std::stoull(usb[1]));
}

// One usbmon record as the file holds it.
struct UsbRecord {
  uint64_t urb = 0;
  char type = 0;
  uint8_t xfer = 0, endpoint = 0, device = 0;
  uint16_t bus = 0;
  char flagSetup = 0, flagData = 0;
  int64_t sec = 0;
  int32_t usec = 0, status = 0;
  uint32_t length = 0, lenCap = 0;
  uint8_t setup[8] = {};
  Bytes data;
};

std::vector<UsbRecord> ReadRecords(const std::string& path, int* linkType) {
  char err[PCAP_ERRBUF_SIZE];
  pcap_t* p = pcap_open_offline(path.c_str(), err);
  std::vector<UsbRecord> out;
  if (p == nullptr) return out;
  *linkType = pcap_datalink(p);
  pcap_pkthdr* h;
  const u_char* d;
  while (pcap_next_ex(p, &h, &d) == 1) {
    if (h->caplen < 64) continue;
    UsbRecord r;
    std::memcpy(&r.urb, d, 8);
    r.type = static_cast<char>(d[8]);
    r.xfer = d[9];
    r.endpoint = d[10];
    r.device = d[11];
    std::memcpy(&r.bus, d + 12, 2);
    r.flagSetup = static_cast<char>(d[14]);
    r.flagData = static_cast<char>(d[15]);
    std::memcpy(&r.sec, d + 16, 8);
    std::memcpy(&r.usec, d + 24, 4);
    std::memcpy(&r.status, d + 28, 4);
    std::memcpy(&r.length, d + 32, 4);
    std::memcpy(&r.lenCap, d + 36, 4);
    std::memcpy(r.setup, d + 40, 8);
    r.data.assign(d + 64, d + h->caplen);
    out.push_back(r);
  }
  pcap_close(p);
  return out;
}

bool IsNtb(const Bytes& b) {
  return b.size() >= 12 && std::memcmp(b.data(), "NCMH", 4) == 0;
}

class UsbRecordsTest : public e2e::E2eTest {
 protected:
  void TearDown() override {
    E2eTest::TearDown();
    ::unlink(path_.c_str());
  }
  std::string path_ =
      "/tmp/tavondis_usbmon_records_" + std::to_string(::getpid()) + ".pcap";
};

// The records themselves, with no decoder: every submission has its one
// completion on the same endpoint, and lengths, flags and statuses are as
// usbmon gives them for a write that went, a write that failed, a filled
// read and the reads still posted when the adapter halted.
TEST_F(UsbRecordsTest, EachTransferIsASubmissionAndItsCompletion) {
  Make();
  std::string why;
  auto capture = StartUsbCapture(edge().device(), path_, &why);
  ASSERT_TRUE(capture) << why;
  ASSERT_NO_FATAL_FAILURE(Start());
  edge().sender().SendFrames({TestFrame(e2e::kStationMac, 100, 1)});
  edge().Run(5);
  edge().device().write.status = STATUS_UNSUCCESSFUL;
  edge().sender().SendFrames({TestFrame(e2e::kStationMac, 100, 2)});
  edge().Run(5);
  edge().device().write.status = STATUS_SUCCESS;
  edge().wire().SendToDevice(TestFrame(ours(), 100, 3));
  edge().Run(5);
  edge().Halt();
  capture->Close();

  int linkType = 0;
  const std::vector<UsbRecord> recs = ReadRecords(path_, &linkType);
  ASSERT_EQ(linkType, DLT_USB_LINUX_MMAPPED);
  ASSERT_GE(recs.size(), 2u);
  // The enumeration comes first: GET_DESCRIPTOR(DEVICE) on endpoint 0.
  EXPECT_EQ(recs[0].type, 'S');
  EXPECT_EQ(recs[0].xfer, 2);
  EXPECT_EQ(recs[0].endpoint, 0x80);
  EXPECT_EQ(recs[0].flagSetup, 0);
  const uint8_t getDevice[8] = {0x80, 0x06, 0x00, 0x01, 0, 0, 18, 0};
  EXPECT_EQ(std::memcmp(recs[0].setup, getDevice, 8), 0);
  EXPECT_EQ(recs[1].data.size(), 18u);

  struct Seen {
    int outOk = 0, outFailed = 0, inFilled = 0, inCancelled = 0;
  } seen;
  std::map<uint64_t, UsbRecord> open;
  int64_t lastUs = 0;
  for (const UsbRecord& r : recs) {
    EXPECT_EQ(r.bus, kUsbBus);
    EXPECT_EQ(r.device, kUsbDevice);
    EXPECT_EQ(r.lenCap, r.data.size());
    const int64_t us = r.sec * 1000000 + r.usec;
    EXPECT_GE(us, lastUs);
    lastUs = us;
    if (r.type == 'S') {
      EXPECT_EQ(r.status, -EINPROGRESS);
      EXPECT_TRUE(open.emplace(r.urb, r).second) << "URB reused while open";
      continue;
    }
    ASSERT_EQ(r.type, 'C');
    auto it = open.find(r.urb);
    ASSERT_NE(it, open.end()) << "completion without a submission";
    const UsbRecord s = it->second;
    open.erase(it);
    EXPECT_EQ(r.endpoint, s.endpoint);
    EXPECT_EQ(r.xfer, s.xfer);
    if (r.endpoint == kUsbBulkOutEndpoint) {
      EXPECT_EQ(r.flagData, '>');
      if (r.status == 0) {
        ++seen.outOk;
        EXPECT_TRUE(IsNtb(s.data));
        EXPECT_EQ(s.length, s.data.size());
        EXPECT_EQ(r.length, s.length);
      } else {
        ++seen.outFailed;
        EXPECT_EQ(r.status, -EPROTO);
        EXPECT_EQ(r.length, 0u);
      }
    } else if (r.endpoint == kUsbBulkInEndpoint) {
      EXPECT_EQ(s.flagData, '<');
      EXPECT_EQ(s.length, edge().device().Config().info.RxBufferDataSize);
      if (r.status == 0) {
        ++seen.inFilled;
        EXPECT_TRUE(IsNtb(r.data));
        EXPECT_EQ(r.length, r.data.size());
      } else {
        ++seen.inCancelled;
        EXPECT_EQ(r.status, -ENOENT);
        EXPECT_EQ(r.length, 0u);
      }
    }
  }
  EXPECT_TRUE(open.empty()) << open.size() << " transfer(s) never completed";
  EXPECT_EQ(seen.outOk, 1);
  EXPECT_EQ(seen.outFailed, 1);
  EXPECT_EQ(seen.inFilled, 1);
  EXPECT_GT(seen.inCancelled, 0);
}

}  // namespace
}  // namespace tavhost
