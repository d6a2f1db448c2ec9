// What the stages of one main-job run share: the options, the report they
// fill, and the adapter with what surrounds it (the far end of its wire, the
// host stack above it, the pcap capture).
#pragma once

#include <cstddef>
#include <iosfwd>
#include <memory>

#include "host/job/far_end.h"
#include "host/job/report.h"
#include "host/job/traffic_watch.h"
#include "host/main_job.h"
#include "host/ndis_edge.h"
#include "host/pcap_capture.h"
#include "host/remote_station.h"
#include "host/usb_capture.h"
#include "host/upper_tap.h"

namespace tavhost {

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
  // With --upper-tap, once the OS side runs; before the edge goes.
  std::unique_ptr<TrafficWatch> watch;
};

}  // namespace tavhost
