/*
 * Turns a report into one JSON object by building a tree of values and then dumping it as text.
 * Build sets the top-level keys and hands the larger sections to small converters, which lean on
 * Status, Maybe and Ping for shapes that recur. The tree type keeps keys in insertion order, so
 * the order of statements in Build is the order in the output. An absent optional becomes null and
 * not a missing key, and the atMs moments are printed relative to r.startMs.
 */
#include "host/job/json_printer.h"

#include <nlohmann/json.hpp>
#include <ostream>

#include "host/job/text_format.h"
#include "host/oid_requester.h"
#include "host/sender.h"

namespace tavhost {

namespace {

using Json = nlohmann::ordered_json;

// The code is cast to unsigned so that an error status such as 0xC0000001 prints as 3221225473 and
// not as a negative number.
Json Status(NDIS_STATUS s) {
  return {{"name", NdisStatusName(s)}, {"code", static_cast<uint32_t>(s)}};
}

// The two arms of the conditional need a common type, so f has to yield a Json; it is not called
// for an empty optional.
template <typename T, typename F>
Json Maybe(const std::optional<T>& v, F f) {
  return v ? f(*v) : Json(nullptr);
}

Json MaybeMac(const std::optional<Mac>& m) {
  return Maybe(m, [](const Mac& v) { return Json(MacText(v)); });
}

Json MaybeIp(const std::optional<Ipv4>& ip) {
  return Maybe(ip, [](const Ipv4& v) { return Json(IpText(v)); });
}

// The figures are printed even when the ping went unanswered, so a reader has to look at answered
// before using rtt_us.
Json Ping(const PingRecord& p) {
  return {{"seq", p.seq},
          {"answered", p.answered},
          {"frame_bytes", p.frameBytes},
          {"rtt_us", p.rttUs},
          {"checksums_ok", p.checksumsOk}};
}

Json Oids(const OidAnswers& a) {
  auto ul = [](ULONG v) { return Json(v); };
  // An unset list stays null, while a list that is there but empty prints as [], so the two can be
  // told apart.
  Json supported = nullptr;
  if (a.supportedList) {
    supported = Json::array();
    for (ULONG oid : *a.supportedList) {
      supported.push_back({{"oid", oid}, {"name", OidName(oid)}});
    }
  }
  // The attributes' address, the filter and the two statuses are plain fields, so they carry a
  // value even where the optional answers around them print null.
  return {{"permanent_address", MaybeMac(a.permanentAddress)},
          {"current_address", MaybeMac(a.currentAddress)},
          {"link_speed_100bps", Maybe(a.linkSpeed, ul)},
          {"media_connect_status", Maybe(a.mediaConnectStatus, ul)},
          {"maximum_total_size", Maybe(a.maximumTotalSize, ul)},
          {"maximum_list_size", Maybe(a.maximumListSize, ul)},
          {"vendor_description",
           Maybe(a.vendorDescription,
                 [](const std::string& s) { return Json(s); })},
          {"vendor_driver_version", Maybe(a.vendorDriverVersion, ul)},
          {"supported_list", supported},
          {"attributes_address", MacText(a.attributesAddress)},
          {"packet_filter", a.packetFilter},
          {"packet_filter_status", Status(a.packetFilterStatus)},
          {"multicast_list_status", Status(a.multicastListStatus)}};
}

Json Pings(const PingSeries& s) {
  Json list = Json::array();
  for (const PingRecord& p : s.pings) list.push_back(Ping(p));
  // The totals are taken from the series and not from the array's length, so a consumer should not
  // count the array's entries to get them.
  return {{"from", IpText(s.from)}, {"to", IpText(s.to)},
          {"asked", s.asked},       {"answered", s.Answered()},
          {"min_us", s.MinUs()},    {"avg_us", s.AvgUs()},
          {"max_us", s.MaxUs()},    {"pings", list},
          {"unlisted", s.unlisted}};
}

Json Lifecycle(const JobReport& r) {
  // Both start as null, and an absent record leaves its key in the object with that null.
  Json pause = nullptr, reset = nullptr;
  if (r.pause) {
    const PauseRecord& p = *r.pause;
    pause = {{"pause", Status(p.pause)},
             {"pause_ms", p.pauseMs},
             {"send_while_paused", Status(p.sendWhilePaused)},
             {"restart", Status(p.restart)},
             {"under_traffic", p.underTraffic},
             {"ping_after", Ping(p.pingAfter)}};
  }
  if (r.reset) {
    const ResetRecord& x = *r.reset;
    reset = {{"returned", Status(x.returned)},
             {"completed", x.completed},
             {"completion", Status(x.completion)},
             {"ms", x.ms},
             {"addressing_reset", x.addressingReset},
             {"filter_set_again", x.filterSetAgain},
             {"under_traffic", x.underTraffic},
             {"ping_after", Ping(x.pingAfter)}};
  }
  return {{"pause", pause}, {"reset", reset}};
}

Json Links(const JobReport& r) {
  // Made an array up front: a default Json is null, so an empty history would otherwise print as
  // null and not as [].
  Json h = Json::array();
  for (const LinkHistoryEntry& e : r.LinkHistory()) {
    const bool dev = e.source == LinkHistoryEntry::Source::Device;
    h.push_back({{"at_ms", e.atMs - r.startMs},
                 {"source", dev ? "device" : "ndis"},
                 {"connect", ConnectText(e.connect)},
                 {"xmit_bps", e.xmitBps},
                 {"rcv_bps", e.rcvBps},
                 {"duplex", DuplexText(e.duplex)}});
  }
  Json attributes = nullptr;
  if (r.attributes) {
    const LinkAttributes& a = *r.attributes;
    attributes = {{"at_ms", a.atMs - r.startMs},
                  {"connect", ConnectText(a.connect)},
                  {"xmit_bps", a.xmitBps},
                  {"rcv_bps", a.rcvBps},
                  {"mtu", a.mtu}};
  }
  // The number of indications comes from r.linkIndications, while the history comes from
  // LinkHistory() and also holds entries from the device, so the two sizes need not agree.
  return {{"attributes", attributes},
          {"history", h},
          {"indications", r.linkIndications.size()}};
}

// SupportedStatistics is NDIS's bit mask of the counters that are filled in. The counters are
// printed whatever the mask says, so a 0 has to be read together with it.
Json Statistics(const NDIS_STATISTICS_INFO& s) {
  return {{"supported", s.SupportedStatistics},
          {"in",
           {{"unicast", s.ifHCInUcastPkts},
            {"multicast", s.ifHCInMulticastPkts},
            {"broadcast", s.ifHCInBroadcastPkts},
            {"octets", s.ifHCInOctets},
            {"discards", s.ifInDiscards},
            {"errors", s.ifInErrors}}},
          {"out",
           {{"unicast", s.ifHCOutUcastPkts},
            {"multicast", s.ifHCOutMulticastPkts},
            {"broadcast", s.ifHCOutBroadcastPkts},
            {"octets", s.ifHCOutOctets},
            {"errors", s.ifOutErrors},
            {"discards", s.ifOutDiscards}}}};
}

Json CountsJson(const JobReport& r, const Counts& c) {
  // The statuses become array entries and not object keys, since a status is itself an object with
  // a name and a code.
  Json byStatus = Json::array();
  for (const auto& [code, n] : c.completedByStatus) {
    byStatus.push_back({{"status", Status(code)}, {"nbls", n}});
  }
  // The keys in this object depend on the kind of far end, so a consumer has to read kind in the
  // top-level far_end object before looking for them.
  Json far;
  if (r.farEnd.kind == FarEndReport::Kind::Tap) {
    far = {{"frames_to_tap", c.framesToTap},
           {"frames_from_tap", c.framesFromTap},
           {"write_errors", c.tapWriteErrors},
           {"host_echo_answered", c.hostEchoAnswered}};
  } else {
    far = {{"arp_answered", c.stationArpAnswered},
           {"echo_answered", c.stationEchoAnswered},
           {"bad_checksums", c.stationBadChecksums}};
  }
  return {
      {"sent",
       {{"nbls", c.nblsSubmitted},
        {"net_buffers", c.netBuffersSubmitted},
        {"bytes", c.bytesSubmitted},
        {"completed", c.nblsCompleted},
        {"by_status", byStatus}}},
      {"received",
       {{"indications", c.indications},
        {"frames", c.framesReceived},
        {"bytes", c.bytesReceived}}},
      {"wire",
       {{"from_device", c.framesFromDevice},
        {"to_device", c.framesToDevice},
        {"matched", c.wireMatched}}},
      {"far_end", far},
      {"upper",
       {{"frames_from_os", c.framesFromOs},
        {"frames_to_os", c.framesToOs},
        {"write_errors", c.upperWriteErrors}}},
      {"oid_requests", c.oidRequests},
      {"pcap_frames", Maybe(c.pcapFrames, [](uint64_t v) { return Json(v); })},
      {"usb_pcap", Maybe(c.usbPcap, [](const UsbPcapCounts& u) {
         // The type is spelled out because a lambda cannot deduce its return type from a bare
         // braced list.
         return Json{{"records", u.records},
                     {"bulk_out", u.bulkOut},
                     {"bulk_in", u.bulkIn},
                     {"notifications", u.notifications}};
       })}};
}

Json FarEnd(const JobReport& r) {
  const FarEndReport& f = r.farEnd;
  // The same test as in CountsJson, so the kind shown here and the keys of the far-end counters
  // stay in step.
  return {{"kind", f.kind == FarEndReport::Kind::Tap ? "tap" : "station"},
          {"name", f.name},
          {"netns", f.netns},
          {"mac", MaybeMac(f.mac)},
          {"ip", MaybeIp(f.ip)},
          {"prefix", f.prefix},
          {"open_error", f.openError}};
}

// Takes the whole report beside the record because the carrier times need r.startMs; Build
// therefore wraps this converter in a lambda and does not hand it to Maybe directly.
Json Upper(const UpperReport& u, const JobReport& r) {
  Json carrier = Json::array();
  for (const CarrierChange& c : u.carrier) {
    carrier.push_back(
        {{"at_ms", c.atMs - r.startMs}, {"on", c.on}, {"applied", c.applied}});
  }
  return {{"name", u.name},
          {"netns", u.netns},
          {"ip", MaybeIp(u.ip)},
          {"prefix", u.prefix},
          {"open_error", u.openError},
          {"start_error", u.startError},
          {"carrier", carrier}};
}

Json Traffic(const TrafficRecord& t) {
  // Both directions share this shape. The rates come from the record's own methods, so the printer
  // does no division and has no case for a zero duration.
  auto way = [&t](uint64_t frames, uint64_t bytes) {
    return Json{{"frames", frames},
                {"bytes", bytes},
                {"frames_per_second", t.FramesPerSecond(frames)},
                {"bits_per_second", t.BitsPerSecond(bytes)}};
  };
  // Null and not 0 stands for an absent index, since 0 is itself a valid one.
  auto index = [](const std::optional<size_t>& i) {
    return i ? Json(*i) : Json(nullptr);
  };
  return {{"ms", t.ms},
          {"active_ms", t.activeMs},
          {"first_interval", index(t.firstInterval)},
          {"last_interval", index(t.lastInterval)},
          {"stopped_early", t.stoppedEarly},
          {"os_to_wire", way(t.framesOsToWire, t.bytesOsToWire)},
          {"wire_to_os", way(t.framesWireToOs, t.bytesWireToOs)},
          {"deepest_send_queue", t.deepestSendQueue},
          {"longest_send_us", t.longestSendUs},
          {"sends_failed", t.sendsFailed},
          {"tap_write_errors", t.tapWriteErrors}};
}

// The count is keyed lists here but nbls in the by_status array of CountsJson, so one reader
// cannot take both arrays unchanged.
Json StatusCounts(const std::vector<std::pair<NDIS_STATUS, uint64_t>>& c) {
  Json list = Json::array();
  for (const auto& [s, n] : c) {
    list.push_back({{"status", Status(s)}, {"lists", n}});
  }
  return list;
}

Json Intervals(const JobReport& r) {
  Json list = Json::array();
  for (const IntervalSample& s : r.intervals) {
    // The start goes out as stored, without r.startMs taken off as in the link, event and stage
    // records; CheckGrowth likewise compares this field directly with its warm-up length.
    list.push_back({{"start_ms", s.startMs},
                    {"ms", s.ms},
                    {"frames_os_to_wire", s.framesOsToWire},
                    {"bytes_os_to_wire", s.bytesOsToWire},
                    {"frames_wire_to_os", s.framesWireToOs},
                    {"bytes_wire_to_os", s.bytesWireToOs},
                    {"send_queue", s.sendQueue},
                    {"rss_kb", s.rssKb},
                    {"heap_kb", s.heapKb},
                    {"round_trip_us", s.roundTripUs},
                    {"event", s.event}});
  }
  return list;
}

Json Events(const JobReport& r) {
  Json list = Json::array();
  for (const EventRecord& e : r.events) {
    // The moment of the event is made relative to the run's start, but ms, span_ms and the two
    // gaps are lengths and go out unchanged.
    list.push_back(
        {{"name", e.name},
         {"at_ms", e.atMs - r.startMs},
         {"ms", e.ms},
         {"span_ms", e.spanMs},
         {"ok", e.ok},
         {"outcome", e.outcome},
         {"gap_os_to_wire_ms", e.gapOsToWireMs},
         {"gap_wire_to_os_ms", e.gapWireToOsMs},
         {"frames_os_to_wire", e.framesOsToWire},
         {"frames_wire_to_os", e.framesWireToOs},
         {"refused_os_to_wire", e.refusedOsToWire},
         {"lost_os_to_wire", e.lostOsToWire},
         {"not_indicated", e.notIndicated},
         {"tap_write_errors", e.tapWriteErrors},
         {"completed_by_status", StatusCounts(e.completedByStatus)}});
  }
  return list;
}

Json Verdict(const JobReport& r) {
  Json breaches = Json::array();
  for (const BreachRecord& b : r.breaches) {
    breaches.push_back({{"rule", b.rule}, {"message", b.message}});
  }
  // The clean key looks at the breach list alone, while result prints r.passed, so a consumer that
  // wants the verdict has to read result.
  return {{"clean", r.breaches.empty()},
          {"stopped_early", r.stopped},
          {"stop_signal", r.stopSignal},
          {"send_late_ms", r.sendLateMs},
          {"rss_growth_mb", r.rssGrowthMb},
          {"send_queue_limit", r.sendQueueLimit},
          {"breaches", breaches},
          {"failures", r.failures},
          {"result", r.passed ? "PASS" : "FAIL"}};
}

Json Build(const JobReport& r) {
  Json j;
  // The pings value in this object is the report's plain number; the top-level pings key further
  // down holds the series with its records.
  j["run"] = {{"clock", r.realTime ? "real" : "virtual"},
              {"pings", r.pings},
              {"rarp", r.rarp},
              {"pcap", r.pcapPath},
              {"usb_pcap", r.usbPcapPath}};
  j["driver"] = {
      {"loaded", r.driverLoaded},
      {"ndis", std::to_string(r.ndisMajor) + "." + std::to_string(r.ndisMinor)},
      {"version",
       std::to_string(r.driverMajor) + "." + std::to_string(r.driverMinor)}};
  // Starting from an object makes an empty keyword list print as {}. Assigning by name means that
  // a name listed twice keeps its first position and its last value.
  Json kw = Json::object();
  for (const KeywordShown& k : r.keywords) kw[k.name] = k.value;
  j["keywords"] = kw;
  j["device"] = {{"mac", MacText(r.deviceMac)},
                 {"max_frame_size", r.maxFrameSize},
                 {"multicast_filters", r.multicastFilters}};
  j["far_end"] = FarEnd(r);
  j["host_ip"] = IpText(r.hostIp);
  // Set to null first so that the key exists, in this position, even when no initialize status was
  // recorded.
  j["initialize"] = nullptr;
  if (r.initStatus) {
    j["initialize"] = {{"status", Status(*r.initStatus)}, {"ms", r.initMs}};
  }
  j["oids"] = Maybe(r.oids, Oids);
  j["pings"] = Maybe(r.pingSeries, Pings);
  j["rarp"] = Maybe(r.rarpRecord, [](const RarpRecord& q) {
    return Json{{"station", MacText(q.stationMac)},
                {"assigned", MaybeIp(q.assigned)}};
  });
  j["lifecycle"] = Lifecycle(r);
  j["hold"] = Maybe(r.hold, [](const HoldRecord& h) {
    return Json{{"seconds", h.seconds}, {"echoes_answered", h.echoesAnswered}};
  });
  j["upper"] =
      Maybe(r.upper, [&](const UpperReport& u) { return Upper(u, r); });
  j["traffic"] = Maybe(r.traffic, Traffic);
  j["intervals"] = Intervals(r);
  j["events"] = Events(r);
  j["link"] = Links(r);
  j["statistics"] = Maybe(r.statistics, Statistics);
  // The subtraction sits inside the lambda, so a report without a halt time prints null and
  // nothing is computed for it.
  j["halt_at_ms"] =
      Maybe(r.haltAtMs, [&](uint64_t v) { return Json(v - r.startMs); });
  j["counts"] =
      Maybe(r.counts, [&](const Counts& c) { return CountsJson(r, c); });
  // The lines go into the tree with their bytes as they are; bad UTF-8 is dealt with when
  // ReportJson dumps the tree.
  j["debug_log"] = r.debugLog;
  Json stages = Json::array();
  for (const StageTime& s : r.stageTimes) {
    stages.push_back({{"name", s.name},
                      {"start_ms", s.startMs - r.startMs},
                      {"end_ms", s.endMs - r.startMs}});
  }
  j["stages"] = stages;
  j["verdict"] = Verdict(r);
  return j;
}

}  // namespace

std::string ReportJson(const JobReport& r) {
  // The debug log is the driver's bytes; anything not UTF-8 is replaced.
  return Build(r).dump(2, ' ', false, Json::error_handler_t::replace);
}

void WriteReportJson(const JobReport& r, std::ostream& out) {
  // The dump ends without a newline, so one is added for a file or terminal; ReportHtml calls
  // ReportJson itself and inlines the text without it.
  out << ReportJson(r) << "\n";
}

}  // namespace tavhost
