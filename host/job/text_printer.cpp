/*
 * Turns the job's report into plain text on one output stream, a piece at a time as stages end.
 * Begin writes the opening line, Before writes a notice ahead of the hold stage, and After first
 * prints the lifecycle events not yet shown and then picks the methods for the stage that ended.
 * The data comes from the JobReport handed to each call, so a stage's record has to be filled in
 * before After is called for it. Between calls the printer keeps two things: how many events it
 * has shown and whether the lifecycle heading still applies.
 */
#include "host/job/text_printer.h"

#include <cstdio>
#include <ostream>

#include "host/job/text_format.h"
#include "host/oid_requester.h"
#include "host/sender.h"

namespace tavhost {

namespace {

// The mean number of frames per NTB with two decimals: 10 frames in 4 NTBs give "2.50". Without
// NTBs there is no mean, and the word "no" stands in for the nan or inf that the division would
// print.
std::string PerNtb(uint64_t frames, uint64_t ntbs) {
  if (ntbs == 0) return "no";
  // Room for the largest 64-bit count: 20 digits, the point and two decimals make 23 characters,
  // plus the terminator.
  char b[32];
  std::snprintf(b, sizeof b, "%.2f", static_cast<double>(frames) / ntbs);
  return b;
}

std::string PingText(const PingRecord& p) {
  return p.answered ? "answered in " + Ms(p.rttUs) + " ms"
                    : std::string("NOT answered");
}

// A device entry shows a single speed, taken from xmitBps, and none when disconnected. An
// indication to NDIS is spelled out with both speeds and the duplex state, whatever its connect
// state.
std::string LinkText(const LinkHistoryEntry& e) {
  if (e.source == LinkHistoryEntry::Source::Device) {
    if (e.connect != MediaConnectStateConnected) return "device: disconnected";
    return "device: connected, " + Speed(e.xmitBps) + " both ways";
  }
  return "NDIS_STATUS_LINK_STATE: " + std::string(ConnectText(e.connect)) +
         ", xmit " + Speed(e.xmitBps) + ", rcv " + Speed(e.rcvBps) + ", " +
         DuplexText(e.duplex);
}

// The OIDs by name, wrapped before column 78.
void SupportedList(std::ostream& out, const std::vector<ULONG>& list) {
  out << "  OID_GEN_SUPPORTED_LIST        " << list.size() << " OIDs:\n";
  // These three spaces and the one put before each name indent the list by four columns.
  std::string line = "   ";
  for (ULONG oid : list) {
    std::string n = OidName(oid);
    // The 1 is the space before the name. With 60 characters in the line, a name of 17 still fits,
    // as 60 + 17 + 1 = 78, and one of 18 starts a new line.
    if (line.size() + n.size() + 1 > 78) {
      out << line << "\n";
      line = "   ";
    }
    line += " " + n;
  }
  // The loop writes a line only when the next name overflows it, so the last line is still pending
  // here. A length of 3 is the bare indent that an empty list leaves, and it is not printed.
  if (line.size() > 3) out << line << "\n";
}

}  // namespace

// Gives a time relative to the start of the run, padded so that times in a column line up.
std::string TextPrinter::Rel(uint64_t ms, const JobReport& r) const {
  char b[24];
  // Both values are made signed before the subtraction, as an unsigned one would wrap for a time
  // before the start. With a start of 1000, 1250 gives "+250" and 990 gives "-10". The longest
  // number has 20 characters, which with " ms" and the terminator fills the 24 bytes exactly.
  std::snprintf(b, sizeof(b), "%+8lld ms",
                static_cast<long long>(ms) - static_cast<long long>(r.startMs));
  return b;
}

// Each optional part brings its own leading comma, so a part that is left out leaves no stray
// separator.
void TextPrinter::Begin(const JobReport& r) {
  out_ << "tavondis main job: " << (r.realTime ? "real" : "virtual")
       << " clock, " << r.pings << " ping(s)"
       << (r.rarp ? ", RARP server on" : "")
       << (r.wireTap.empty() ? std::string() : ", wire on TAP " + r.wireTap)
       << (r.upper ? ", OS side on TAP " + r.upper->name : std::string())
       << "\n";
}

void TextPrinter::Before(StageId id, const JobReport& r) {
  // The traffic stage has no notice here; UpperNotice announces it once the adapter has
  // initialized.
  if (id == StageId::Hold) HoldNotice(r);
}

// Lifecycle events under traffic, as they come (a traffic stage runs
// scheduled ones).
void TextPrinter::NewEvents(const JobReport& r) {
  char line[640];
  // The index is a member and outlives the call, so an event is printed once: with 3 shown and 5
  // in the report, this call prints entries 3 and 4. That relies on events being appended and not
  // removed or reordered.
  for (; eventsShown_ < r.events.size(); ++eventsShown_) {
    const EventRecord& e = r.events[eventsShown_];
    // The first time covers the event's own calls. The gaps and frame counts belong to spanMs,
    // which also takes in the settling wait that MeasureEvent adds after them.
    std::snprintf(line, sizeof(line),
                  "\nevent %s at %s under traffic: %s (%llu ms)%s\n"
                  "  gap with no frame: OS -> wire %llu ms, wire -> OS %llu "
                  "ms (over %llu ms)\n"
                  "  OS -> wire: %llu frames, %llu refused, %llu lost; wire -> "
                  "OS: %llu frames, %llu not indicated, %llu not taken by the "
                  "TAP\n",
                  e.name.c_str(), Rel(e.atMs, r).c_str(), e.outcome.c_str(),
                  static_cast<unsigned long long>(e.ms), e.ok ? "" : " FAILED",
                  static_cast<unsigned long long>(e.gapOsToWireMs),
                  static_cast<unsigned long long>(e.gapWireToOsMs),
                  static_cast<unsigned long long>(e.spanMs),
                  static_cast<unsigned long long>(e.framesOsToWire),
                  static_cast<unsigned long long>(e.refusedOsToWire),
                  static_cast<unsigned long long>(e.lostOsToWire),
                  static_cast<unsigned long long>(e.framesWireToOs),
                  static_cast<unsigned long long>(e.notIndicated),
                  static_cast<unsigned long long>(e.tapWriteErrors));
    out_ << line << "  NBLs completed:";
    // StatusDelta keeps only the statuses whose count grew, so an empty list means that no
    // completion was counted during the event.
    if (e.completedByStatus.empty()) out_ << " none";
    for (const auto& [code, n] : e.completedByStatus) {
      out_ << " " << n << " " << NdisStatusName(code);
    }
    out_ << "\n";
  }
}

void TextPrinter::After(StageId id, const JobReport& r) {
  // Events go out before the stage's own part, since a pause or reset done under traffic has no
  // text but its event.
  NewEvents(r);
  const bool underTraffic =
      (id == StageId::Pause && r.pause && r.pause->underTraffic) ||
      (id == StageId::Reset && r.reset && r.reset->underTraffic);
  // Returning here also leaves inLifecycle_ as it was, so such a pause or reset neither opens the
  // lifecycle section nor ends it.
  if (underTraffic) return;  // its event says it
  const bool lifecycle = id == StageId::Pause || id == StageId::Reset;
  if (lifecycle && !inLifecycle_) out_ << "\nlifecycle:\n";
  // A cable pull leaves the flag alone, so a pause and a reset on either side of it still share
  // one heading. Other stages clear it, and a later pause or reset then prints the heading again.
  if (id != StageId::CablePull) inLifecycle_ = lifecycle;
  switch (id) {
    case StageId::Load:
      return Load(r);
    case StageId::Plug:
      return Plug(r);
    case StageId::Initialize:
      return Initialize(r);
    case StageId::Oids:
      return Oids(r);
    case StageId::Ping:
      return Pings(r);
    case StageId::Rarp:
      return Rarp(r);
    case StageId::Pause:
      return Pause(r);
    case StageId::Reset:
      return Reset(r);
    case StageId::CablePull:
      return;
    case StageId::Hold:
      return Hold(r);
    // The events of this stage were printed by NewEvents above; its totals follow with the halt
    // stage.
    case StageId::Traffic:
      return;
    case StageId::Statistics:
      LinkHistory(r);
      return Statistics(r);
    // The halt stage also carries the totals. Traffic and IntervalLines print nothing when their
    // data is absent, while Halt and CountLines need haltAtMs and counts to be set.
    case StageId::Halt:
      Halt(r);
      Traffic(r);
      IntervalLines(r);
      return CountLines(r);
    case StageId::Unload:
      return;
    case StageId::Verdict:
      return Verdict(r);
  }
}

void TextPrinter::Load(const JobReport& r) {
  if (!r.driverLoaded) {
    out_ << "error: the driver did not load\n";
    return;
  }
  out_ << "driver loaded: \\Driver\\tavondis, NDIS " << r.ndisMajor << "."
       << r.ndisMinor << ", driver version " << r.driverMajor << "."
       << r.driverMinor << "\n";
}

void TextPrinter::Plug(const JobReport& r) {
  out_ << "registry keywords: ";
  for (size_t i = 0; i < r.keywords.size(); ++i) {
    out_ << (i ? ", " : "") << r.keywords[i].name << "=" << r.keywords[i].value;
  }
  out_ << "\n";
  // A capture file that cannot be written ends this part, so the device and far end lines are left
  // out.
  if (!r.pcapError.empty()) {
    out_ << "error: cannot write " << r.pcapPath << ": " << r.pcapError << "\n";
    return;
  }
  if (!r.usbPcapError.empty()) {
    out_ << "error: cannot write " << r.usbPcapPath << ": " << r.usbPcapError
         << "\n";
    return;
  }
  const FarEndReport& f = r.farEnd;
  // A far end that did not open does not end this part: the device line still follows, and the
  // openError tests below leave out the TAP line.
  if (!f.openError.empty()) out_ << "error: " << f.openError << "\n";
  out_ << "device: simulated NCM function " << MacText(r.deviceMac)
       << ", MaxFrameSize " << r.maxFrameSize << ", " << r.multicastFilters
       << " multicast filters\n";
  // With an OS side, the blank line that closes this part comes from UpperLine, so the far end
  // lines here end in a single newline. Without one they close the part themselves.
  if (r.upper) {
    // A station must have both its MAC and its IP set, as they are read directly. A TAP may lack
    // either and gets a phrase in its place.
    if (f.kind == FarEndReport::Kind::Station) {
      out_ << "remote station: " << MacText(*f.mac) << " " << IpText(*f.ip)
           << "\n";
    } else if (f.openError.empty()) {
      out_ << "TAP interface: " << f.name
           << (f.netns.empty() ? std::string()
                               : " in network namespace " + f.netns)
           << " " << (f.mac ? MacText(*f.mac) : std::string("(no address)"))
           << " "
           << (f.ip ? IpText(*f.ip) + "/" + std::to_string(f.prefix)
                    : std::string("(its own IPv4 configuration)"))
           << "\n";
    }
    return UpperLine(r);
  }
  if (f.kind == FarEndReport::Kind::Station) {
    out_ << "remote station: " << MacText(*f.mac) << " " << IpText(*f.ip)
         << "\n\n";
  } else if (f.openError.empty()) {
    out_ << "TAP interface: " << f.name << " "
         << (f.mac ? MacText(*f.mac) : std::string("(no address)")) << " "
         << (f.ip ? IpText(*f.ip) + "/" + std::to_string(f.prefix)
                  : std::string("(its own IPv4 configuration)"))
         << "; the adapter's host stack is " << IpText(r.hostIp) << "\n\n";
  }
}

void TextPrinter::Initialize(const JobReport& r) {
  // No status at all prints nothing, whereas a status that reports a failure is printed and then
  // stops at the AdapterUp tests below.
  if (!r.initStatus) return;
  out_ << "initialize: " << StatusText(*r.initStatus) << " after " << r.initMs
       << " ms\n";
  if (r.upper && r.AdapterUp()) UpperNotice(r);
  // The hint to ping or capture fits one setup only: adapter up, no OS side, and a TAP at the far
  // end. A simulated station has no interface to try it on.
  if (!r.AdapterUp() || r.upper || r.farEnd.kind != FarEndReport::Kind::Tap) {
    return;
  }
  // The flush at the end puts the hint on the terminal while the adapter is still up, which is the
  // only time it is of use.
  out_ << "\nthe adapter is on " << r.farEnd.name
       << ": while the run lasts, try `ping " << IpText(r.hostIp)
       << "` or `tcpdump -i " << r.farEnd.name << "`"
       << (r.tapSeconds > 0
               ? " (it stays up " + std::to_string(r.tapSeconds) +
                     " s after the pings)"
               : std::string(" (--tap-seconds N keeps it up longer)"))
       << "\n"
       << std::flush;
}

void TextPrinter::UpperLine(const JobReport& r) {
  const UpperReport& u = *r.upper;
  if (!u.openError.empty()) {
    out_ << "error: " << u.openError << "\n";
    return;
  }
  out_ << "OS side: TAP interface " << u.name
       << (u.netns.empty() ? std::string() : " in network namespace " + u.netns)
       << " "
       << (u.ip ? IpText(*u.ip) + "/" + std::to_string(u.prefix)
                : std::string("(no IPv4 address given)"))
       << ", with the adapter's MAC once it initializes\n\n";
}

// Zero or less counts as not given. 60 and 3 give "60 s, or until the schedule has gone round 3
// times if that comes first"; 0 and 1 give "until the schedule has gone round 1 time (or SIGINT or
// SIGTERM)". The signals are named only where no time limit ends the stage.
std::string TrafficStageLength(int seconds, int rounds) {
  const std::string time = std::to_string(seconds) + " s";
  const std::string events = "until the schedule has gone round " +
                             std::to_string(rounds) +
                             (rounds == 1 ? " time" : " times");
  if (seconds > 0 && rounds > 0) {
    return time + ", or " + events + " if that comes first";
  }
  if (seconds > 0) return time;
  if (rounds > 0) return events + " (or SIGINT or SIGTERM)";
  return "until SIGINT or SIGTERM";
}

void TextPrinter::UpperNotice(const JobReport& r) {
  const UpperReport& u = *r.upper;
  // The sentence below would be untrue after a failed start, so the error takes its place.
  if (!u.startError.empty()) {
    out_ << "error: " << u.startError << "\n";
    return;
  }
  out_ << "\nLinux's frames on " << u.name
       << " now go through the driver; the traffic stage runs "
       << TrafficStageLength(r.trafficSeconds, r.scheduleRounds) << "\n"
       << std::flush;
}

void TextPrinter::Traffic(const JobReport& r) {
  if (!r.traffic) return;
  const TrafficRecord& t = *r.traffic;
  char line[160];
  // Elsewhere Ms is handed microseconds and its result is labelled ms; here it is handed
  // milliseconds, so the same scaling yields seconds.
  out_ << "\ntraffic through the driver for " << Ms(t.ms) << " s"
       << (t.stoppedEarly ? " (stopped when asked)" : "") << ", "
       << Ms(t.activeMs) << " s of it active; rates over the active time:\n";
  // The lambda writes through the shared line buffer and takes both rates from the record, so the
  // two directions are computed alike. Dividing by 1e6 turns bits into megabits: 12,500,000 bit/s
  // prints as 12.50.
  auto way = [&](const char* name, uint64_t frames, uint64_t bytes) {
    std::snprintf(line, sizeof(line),
                  "  %s %llu frames, %llu bytes, %.0f frames/s, %.2f Mbit/s\n",
                  name, static_cast<unsigned long long>(frames),
                  static_cast<unsigned long long>(bytes),
                  t.FramesPerSecond(frames), t.BitsPerSecond(bytes) / 1e6);
    out_ << line;
  };
  way("OS -> wire:", t.framesOsToWire, t.bytesOsToWire);
  way("wire -> OS:", t.framesWireToOs, t.bytesWireToOs);
  out_ << "  deepest send queue " << t.deepestSendQueue
       << " NBLs, longest send to completion " << Ms(t.longestSendUs) << " ms\n"
       << "  " << t.sendsFailed << " send(s) failed, " << t.tapWriteErrors
       << " indicated frame(s) the OS side's TAP did not take\n";
}

void TextPrinter::Oids(const JobReport& r) {
  // The record itself must be present, but the answers in it are optional, and a query without one
  // simply has no line.
  const OidAnswers& a = *r.oids;
  out_ << "\nOID answers:\n";
  if (a.permanentAddress) {
    out_ << "  OID_802_3_PERMANENT_ADDRESS   " << MacText(*a.permanentAddress)
         << "\n";
  }
  if (a.currentAddress) {
    out_ << "  OID_802_3_CURRENT_ADDRESS     " << MacText(*a.currentAddress)
         << "\n";
  }
  // The OID counts in units of 100 bit/s, so 10,000,000 means 1 Gbit/s. The value is widened to 64
  // bits before multiplying, because 10 Gbit/s, 100,000,000 units, would already overflow 32 bits.
  if (a.linkSpeed) {
    out_ << "  OID_GEN_LINK_SPEED            " << *a.linkSpeed
         << " x 100 bit/s (" << Speed(uint64_t{*a.linkSpeed} * 100) << ")\n";
  }
  if (a.mediaConnectStatus) {
    out_ << "  OID_GEN_MEDIA_CONNECT_STATUS  " << *a.mediaConnectStatus << " ("
         << ConnectText(*a.mediaConnectStatus) << ")\n";
  }
  if (a.maximumTotalSize) {
    out_ << "  OID_GEN_MAXIMUM_TOTAL_SIZE    " << *a.maximumTotalSize << "\n";
  }
  if (a.maximumListSize) {
    out_ << "  OID_802_3_MAXIMUM_LIST_SIZE   " << *a.maximumListSize << "\n";
  }
  if (a.vendorDescription) {
    out_ << "  OID_GEN_VENDOR_DESCRIPTION    \"" << *a.vendorDescription
         << "\"\n";
  }
  if (a.vendorDriverVersion) {
    out_ << "  OID_GEN_VENDOR_DRIVER_VERSION " << Hex32(*a.vendorDriverVersion)
         << "\n";
  }
  if (a.supportedList) SupportedList(out_, *a.supportedList);
  // The comparison needs an answer to the OID; without one there is nothing to set against the
  // address in the general attributes, and no note appears.
  if (a.currentAddress && *a.currentAddress != a.attributesAddress) {
    out_ << "  note: OID_802_3_CURRENT_ADDRESS differs from the general "
            "attributes' "
         << MacText(a.attributesAddress) << "\n";
  }
  // This is a set request and not a query, so the line is printed whether it succeeded or not,
  // with its status.
  out_ << "  set OID_GEN_CURRENT_PACKET_FILTER " << Hex32(a.packetFilter)
       << ": " << StatusText(a.packetFilterStatus) << "\n";
}

void TextPrinter::Pings(const JobReport& r) {
  const PingSeries& s = *r.pingSeries;
  out_ << "\npings " << IpText(s.from) << " -> " << IpText(s.to) << ":\n";
  for (const PingRecord& p : s.pings) {
    if (p.answered) {
      out_ << "  seq " << p.seq << ": " << p.frameBytes << " bytes, reply in "
           << Ms(p.rttUs) << " ms" << (p.checksumsOk ? "" : " (BAD CHECKSUM)")
           << "\n";
    } else {
      out_ << "  seq " << p.seq << ": no reply\n";
    }
  }
  // The list can be shorter than the series. Pings counted here were answered but have no entry
  // above.
  if (s.unlisted > 0) {
    out_ << "  (" << s.unlisted << " more answered, not listed)\n";
  }
  // A series in which nothing was asked would end in a meaningless "0/0 answered".
  if (s.asked == 0) return;
  out_ << "  " << s.Answered() << "/" << s.asked << " answered";
  // Minimum, average and maximum exist only when at least one reply came. The clock is named
  // because a virtual round trip says nothing about real elapsed time.
  if (s.Answered() > 0) {
    out_ << ", round trip min/avg/max " << Ms(s.MinUs()) << "/" << Ms(s.AvgUs())
         << "/" << Ms(s.MaxUs()) << " ms (" << (r.realTime ? "real" : "virtual")
         << " time)";
  }
  out_ << "\n";
}

void TextPrinter::Rarp(const JobReport& r) {
  const RarpRecord& q = *r.rarpRecord;
  out_ << "\nRARP: station " << MacText(q.stationMac) << " asked, ";
  // There are three outcomes: an assigned address, an error text, or neither, which is reported as
  // no answer.
  if (q.assigned) {
    out_ << "driver answered " << IpText(*q.assigned) << "\n";
  } else {
    out_ << (q.error.empty() ? std::string("no answer") : q.error) << "\n";
  }
}

void TextPrinter::Pause(const JobReport& r) {
  const PauseRecord& p = *r.pause;
  // After has already returned for a pause under traffic; the test here keeps the method correct
  // if it is called from elsewhere.
  if (p.underTraffic) return;
  out_ << "  pause:   " << StatusText(p.pause) << " after " << p.pauseMs
       << " ms; a send while paused came back "
       << NdisStatusName(p.sendWhilePaused) << "\n";
  out_ << "  restart: " << StatusText(p.restart) << "; ping "
       << PingText(p.pingAfter) << "\n";
}

void TextPrinter::Reset(const JobReport& r) {
  const ResetRecord& x = *r.reset;
  out_ << "  reset:   " << StatusText(x.returned);
  // In NDIS a pending return means that the result arrives later in a separate completion, so only
  // then is there a second status to show. Any other value is the final result.
  if (x.returned == NDIS_STATUS_PENDING) {
    out_ << ", completed " << (x.completed ? StatusText(x.completion) : "never")
         << " after " << x.ms << " ms";
  }
  // A miniport that sets AddressingReset asks NDIS to restore its addressing settings, the packet
  // filter among them, which is why the two appear on one line.
  out_ << ", AddressingReset " << (x.addressingReset ? "TRUE" : "FALSE")
       << (x.filterSetAgain ? " (packet filter set again)" : "") << "\n";
  out_ << "  after the reset: ping " << PingText(x.pingAfter) << "\n";
}

// Flushed for the same reason as the hint in Initialize: the user has tapSeconds to act on it.
void TextPrinter::HoldNotice(const JobReport& r) {
  out_ << "\nholding the adapter up on " << r.farEnd.name << " for "
       << r.tapSeconds << " s: ping " << IpText(r.hostIp) << " or tcpdump -i "
       << r.farEnd.name << " now\n"
       << std::flush;
}

void TextPrinter::Hold(const JobReport& r) {
  out_ << "  done; the host stack answered " << r.hold->echoesAnswered
       << " echo request(s) meanwhile\n";
}

void TextPrinter::LinkHistory(const JobReport& r) {
  out_ << "\nlink state history:\n";
  // The attributes come first as the starting state, against which the changes below can be read.
  if (r.attributes) {
    const LinkAttributes& a = *r.attributes;
    out_ << "  " << Rel(a.atMs, r) << "  attributes: " << ConnectText(a.connect)
         << ", xmit " << Speed(a.xmitBps) << ", rcv " << Speed(a.rcvBps)
         << ", MTU " << a.mtu << "\n";
  }
  // This calls the report's own LinkHistory, which supplies the entries, and not the printer
  // method of the same name.
  for (const LinkHistoryEntry& e : r.LinkHistory()) {
    out_ << "  " << Rel(e.atMs, r) << "  " << LinkText(e) << "\n";
  }
  // Only indications to NDIS are counted here, while the list above can also hold device entries,
  // so the two numbers need not match.
  out_ << "  (" << r.linkIndications.size() << " link indication(s) to NDIS)\n";
}

void TextPrinter::Statistics(const JobReport& r) {
  // A missing answer gets a line of its own, so it cannot be mistaken for counters that are all
  // zero.
  if (!r.statistics) {
    out_ << "\nOID_GEN_STATISTICS: no answer\n";
    return;
  }
  const NDIS_STATISTICS_INFO& st = *r.statistics;
  // Mind the order when comparing the two lines: the inbound one ends with discards and then
  // errors, the outbound one with errors and then discards.
  out_ << "\nOID_GEN_STATISTICS (supported " << Hex32(st.SupportedStatistics)
       << "):\n"
       << "  in:  " << st.ifHCInUcastPkts << " unicast, "
       << st.ifHCInMulticastPkts << " multicast, " << st.ifHCInBroadcastPkts
       << " broadcast, " << st.ifHCInOctets << " octets, " << st.ifInDiscards
       << " discards, " << st.ifInErrors << " errors\n"
       << "  out: " << st.ifHCOutUcastPkts << " unicast, "
       << st.ifHCOutMulticastPkts << " multicast, " << st.ifHCOutBroadcastPkts
       << " broadcast, " << st.ifHCOutOctets << " octets, " << st.ifOutErrors
       << " errors, " << st.ifOutDiscards << " discards\n";
}

void TextPrinter::Halt(const JobReport& r) {
  out_ << "\nhalt: done at " << Rel(*r.haltAtMs, r) << "\n";
}

// The OS side's traffic over the run: the first and last active intervals
// side by side, so that a slowdown shows, and the memory and queue.
void TextPrinter::IntervalLines(const JobReport& r) {
  if (r.intervals.empty()) return;
  // The peaks are searched over the whole series, since the highest memory or queue may lie
  // between the first and last samples.
  uint64_t deepest = 0, rssMax = 0;
  for (const IntervalSample& s : r.intervals) {
    deepest = std::max(deepest, s.sendQueue);
    rssMax = std::max(rssMax, s.rssKb);
  }
  char line[240];
  // The length shown is that of the first interval; the last can be shorter, because
  // TrafficWatch::Stop takes whatever is left. Kilobytes become whole megabytes by integer
  // division, so 10,239 KB prints as 9 MB.
  std::snprintf(
      line, sizeof(line),
      "\nOS side over the run: %zu intervals of %llu ms; resident "
      "memory %llu MB first, %llu MB last, %llu MB at most; send "
      "queue %llu at most\n",
      r.intervals.size(),
      static_cast<unsigned long long>(r.intervals.front().ms),
      static_cast<unsigned long long>(r.intervals.front().rssKb / 1024),
      static_cast<unsigned long long>(r.intervals.back().rssKb / 1024),
      static_cast<unsigned long long>(rssMax / 1024),
      static_cast<unsigned long long>(deepest));
  out_ << line;
  // Only firstInterval is tested, so lastInterval must be set whenever it is. Both are indexes
  // into r.intervals.
  if (!r.traffic || !r.traffic->firstInterval) return;
  for (auto [name, i] :
       {std::pair<const char*, size_t>{"first", *r.traffic->firstInterval},
        {"last", *r.traffic->lastInterval}}) {
    const IntervalSample& s = r.intervals[i];
    std::snprintf(line, sizeof(line),
                  "  %s active interval (at %.1f s): OS -> wire %.2f Mbit/s, "
                  "wire -> OS %.2f Mbit/s, send queue %llu, longest send %s "
                  "ms\n",
                  name, static_cast<double>(s.startMs) / 1000.0,
                  IntervalBits(s, s.bytesOsToWire) / 1e6,
                  IntervalBits(s, s.bytesWireToOs) / 1e6,
                  static_cast<unsigned long long>(s.sendQueue),
                  Ms(s.roundTripUs).c_str());
    out_ << line;
  }
}

void TextPrinter::CountLines(const JobReport& r) {
  // The totals must be present by now. Only the capture counts inside them are optional.
  const Counts& c = *r.counts;
  out_ << "\ncounts:\n"
       << "  sent:     " << c.nblsSubmitted << " NBLs ("
       << c.netBuffersSubmitted << " NET_BUFFERs, " << c.bytesSubmitted
       << " bytes), " << c.nblsCompleted << " completed:";
  for (const auto& [code, n] : c.completedByStatus) {
    out_ << " " << n << " " << NdisStatusName(code);
  }
  out_ << "\n"
       << "  received: " << c.indications << " indications, "
       << c.framesReceived << " frames (" << c.bytesReceived << " bytes)\n"
       << "  wire:     " << c.framesFromDevice << " frames out of the device, "
       << c.framesToDevice << " into it; " << c.wireMatched
       << " matched sends byte for byte\n";
  // These lines cover the OS side's TAP; the branch after them covers the far end, so a run with a
  // TAP on both sides prints both.
  if (r.upper) {
    out_ << "  upper:    " << c.framesFromOs << " frames from " << r.upper->name
         << " sent, " << c.framesToOs << " indicated frames written to it, "
         << c.upperWriteErrors << " it did not take\n";
    CarrierLine(r);
  }
  if (r.farEnd.kind == FarEndReport::Kind::Tap) {
    out_ << "  tap:      " << c.framesToTap << " frames written to "
         << r.farEnd.name << ", " << c.framesFromTap << " read from it, "
         << c.tapWriteErrors << " write errors; the host stack answered "
         << c.hostEchoAnswered << " echo request(s)\n";
  } else {
    out_ << "  station:  " << c.stationArpAnswered << " ARP and "
         << c.stationEchoAnswered << " echo requests answered, "
         << c.stationBadChecksums << " bad checksums\n";
  }
  out_ << "  OIDs:     " << c.oidRequests << " requests\n";
  // An empty pcapFrames leaves the line out, while a capture that holds no frames still prints its
  // 0.
  if (c.pcapFrames) {
    out_ << "  pcap:     " << *c.pcapFrames << " frames written to "
         << r.pcapPath << "\n";
  }
  if (c.usbPcap) {
    const UsbPcapCounts& u = *c.usbPcap;
    out_ << "  usb pcap: " << u.records << " usbmon records (" << u.bulkOut
         << " bulk OUT NTBs, " << u.bulkIn << " bulk IN, " << u.notifications
         << " notifications) written to " << r.usbPcapPath << "\n";
    // With 30 datagrams in 12 NTBs this prints 2.50. PerNtb also handles a direction that carried
    // none.
    out_ << "  usb ntbs: bulk OUT " << PerNtb(u.outDatagrams, u.outNtbs)
         << " frames an NTB, bulk IN " << PerNtb(u.inDatagrams, u.inNtbs)
         << " (of the NTBs that held frames)\n";
  }
}

void TextPrinter::CarrierLine(const JobReport& r) {
  out_ << "  carrier: ";
  bool agreed = true;
  for (const CarrierChange& c : r.upper->carrier) {
    out_ << " " << (c.on ? "on" : "off") << " at" << Rel(c.atMs, r);
    // One change that was not applied turns the verdict for the whole line; the line does not tell
    // which one it was.
    agreed = agreed && c.applied;
  }
  out_ << (agreed ? " (each taken by the TAP)" : " (NOT taken by the TAP)")
       << "\n";
}

void TextPrinter::Verdict(const JobReport& r) {
  out_ << "\ndriver debug log (" << r.debugLog.size() << " lines):\n";
  for (const std::string& l : r.debugLog) out_ << "  " << l << "\n";
  out_ << "\nverdict: ";
  // The word clean depends on the list of breaches alone. Failures are listed separately below, so
  // a run without breaches can still end in FAIL.
  if (r.breaches.empty()) {
    out_ << "clean: every rule kept, nothing leaked, adapter halted and "
            "driver unloaded\n";
  } else {
    out_ << r.breaches.size() << " breach(es):\n";
    for (const BreachRecord& b : r.breaches) {
      out_ << "  [" << b.rule << "] " << b.message << "\n";
    }
  }
  for (const std::string& f : r.failures) out_ << "  fails: " << f << "\n";
  // A signal number of 0 means that the stop did not come from a signal, so only the early stop is
  // mentioned.
  if (r.stopped) {
    out_ << "  (the run was stopped early"
         << (r.stopSignal != 0 ? " by signal " + std::to_string(r.stopSignal)
                               : std::string())
         << ")\n";
  }
  // The result is taken from the report as it stands and is not worked out from the breaches and
  // failures printed above.
  out_ << "result: " << (r.passed ? "PASS" : "FAIL") << "\n";
}

}  // namespace tavhost
