// What the stages of one main-job run share: the options, the report they
// fill, and the adapter with what surrounds it (the far end of its wire, the
// host stack above it, the pcap capture).
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/job/far_end.h"
#include "host/job/report.h"
#include "host/job/traffic_watch.h"
#include "host/main_job.h"
#include "host/ndis_edge.h"
#include "host/pcap_capture.h"
#include "host/remote_station.h"
#include "host/upper_tap.h"
#include "host/usb_capture.h"

namespace tavhost {

// The driver's debug log of a run, bounded: its first and last lines, and
// how many between them were not kept. The lines come to it as they are
// printed, so a driver that logs thousands a second costs no more memory
// than a quiet one.
class DebugLogKeeper {
 public:
  static constexpr size_t kFirst = 2000;
  static constexpr size_t kLast = 2000;
  DebugLogKeeper() = default;
  ~DebugLogKeeper();  // Stop()
  DebugLogKeeper(const DebugLogKeeper&) = delete;
  DebugLogKeeper& operator=(const DebugLogKeeper&) = delete;
  // Takes what the model's log holds now, then each line as it is printed.
  // One keeper at a time.
  void Start();
  // The model's log holds its lines again.
  void Stop();
  std::vector<std::string> Lines() const;

 private:
  void Keep(std::string&& line);

  bool started_ = false;
  mutable std::mutex mu_;
  std::vector<std::string> first_;
  std::vector<std::string> last_;  // a ring of kLast
  size_t lastNext_ = 0;
  uint64_t dropped_ = 0;
};

struct JobRun {
  explicit JobRun(const MainJobOptions& o) : opt(o) {}

  // An echo request to the far end, waited for longer on the real clock,
  // where a loaded machine answers late.
  PingRecord PingPeer(uint16_t seq);
  // True while the adapter is initialized and not halted.
  bool AdapterRunning() const { return edge && edge->running(); }

  const MainJobOptions& opt;
  JobReport report;
  size_t breachesBefore = 0;
  bool loadedHere = false;
  bool stopped = false;
  std::ostream* progress =
      nullptr;  // a terminal's, for long stages  // a stage failed so that only
                // the closing ones run

  std::unique_ptr<UpperTap> upper;  // outlives the edge, which calls it
  std::unique_ptr<NdisEdge> edge;
  std::unique_ptr<PcapCapture> pcap;
  std::shared_ptr<UsbCapture> usbPcap;  // the device observes it too
  std::unique_ptr<FarEnd> far;
  std::unique_ptr<HostStack> stack;
  Mac adapterMac{};  // the general attributes' current address
  DebugLogKeeper debugLog;
  // With --upper-tap, once the OS side runs; before the edge goes.
  std::unique_ptr<TrafficWatch> watch;
};

}  // namespace tavhost
