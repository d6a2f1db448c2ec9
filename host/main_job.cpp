#include "host/main_job.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <sstream>

#include "host/ndis_edge.h"
#include "host/pcap_capture.h"
#include "host/remote_station.h"
#include "host/tap_bridge.h"

namespace tavhost {

namespace {

constexpr ULONG kDefaultDebugLevel = 0x10;
constexpr ULONG kLinkBps = 100000000;  // the device's link, both ways
const Ipv4 kHostIp = {192, 168, 7, 1};
const Ipv4 kStationIp = {192, 168, 7, 2};
const Mac kStationMac = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x02};

std::string Hex32(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof(b), "0x%08X", v);
  return b;
}

// Microseconds as milliseconds with three decimals.
std::string Ms(uint64_t us) {
  char b[32];
  std::snprintf(b, sizeof(b), "%llu.%03llu",
                static_cast<unsigned long long>(us / 1000),
                static_cast<unsigned long long>(us % 1000));
  return b;
}

std::string StatusText(NDIS_STATUS s) {
  return std::string(NdisStatusName(s)) + " (" +
         Hex32(static_cast<uint32_t>(s)) + ")";
}

std::string Speed(uint64_t bps) {
  char b[32];
  if (bps >= 1000000 && bps % 1000000 == 0) {
    std::snprintf(b, sizeof(b), "%llu Mbit/s",
                  static_cast<unsigned long long>(bps / 1000000));
  } else {
    std::snprintf(b, sizeof(b), "%llu bit/s",
                  static_cast<unsigned long long>(bps));
  }
  return b;
}

const char* ConnectText(ULONG c) {
  switch (c) {
    case MediaConnectStateConnected:
      return "connected";
    case MediaConnectStateDisconnected:
      return "disconnected";
    default:
      return "unknown";
  }
}

const char* DuplexText(ULONG d) {
  switch (d) {
    case MediaDuplexStateHalf:
      return "half duplex";
    case MediaDuplexStateFull:
      return "full duplex";
    default:
      return "duplex unknown";
  }
}

// The adapter's address in the TAP's subnet: the first host address, or the
// second when the TAP has the first.
Ipv4 HostIpBeside(const Ipv4& tapIp, int prefix) {
  const uint32_t mask = ~uint32_t{0} << (32 - prefix);
  const uint32_t a = IpToU32(tapIp);
  uint32_t h = (a & mask) + 1;
  if (h == a) ++h;
  return U32ToIp(h);
}

bool NeedValue(const std::vector<std::string>& args, size_t* i,
               std::string* value, std::string* error) {
  if (*i + 1 >= args.size()) {
    *error = "option " + args[*i] + " needs a value";
    return false;
  }
  *value = args[++*i];
  return true;
}

}  // namespace

void PrintMainJobUsage(std::ostream& out) {
  out << "usage: tavondis_run [options]\n"
         "Runs the tavondis miniport end to end on the platform model: a\n"
         "simulated NCM device, a remote station at "
      << IpText(kStationIp) << " behind it and\nthe host stack at "
      << IpText(kHostIp)
      << " pinging it through the adapter.\n\n"
         "  --keyword Name=value  registry keyword (repeatable; integers "
         "decimal or 0x hex,\n"
         "                        \"quoted\" strings)\n"
         "  --keywords FILE       keyword file of `Name = value` lines, # "
         "comments\n"
         "  --debug-level MASK    TAVOUSB_DebugLevel (default 0x10: errors "
         "and warnings;\n"
         "                        0x1 entry, 0x8 info, 0x40 dumps, 0x800 "
         "exit traces)\n"
         "  --pings N             ICMP echo requests to send (default 4)\n"
         "  --real-time           run on the real clock instead of the "
         "virtual one\n"
         "  --pcap FILE           write the frames on the device's wire to a "
         "pcap file\n"
         "  --rarp                enable the driver's RARP server "
         "(EnableDriverRARPServer=1,\n"
         "                        DriverRARPIpAddress="
      << IpText(kStationIp)
      << ") and let the station ask for its address\n"
         "  --tap NAME[,IP/PREFIX]\n"
         "                        put the device's wire on a Linux TAP "
         "interface instead of\n"
         "                        the simulated station (implies "
         "--real-time); with an address\n"
         "                        the TAP gets it and the host stack pings "
         "it, e.g.\n"
         "                        --tap tav0,192.168.7.2/24 (needs root or "
         "CAP_NET_ADMIN)\n"
         "  --tap-seconds N       keep the adapter up N real seconds after "
         "the pings, for\n"
         "                        ping/tcpdump on the TAP (default 0)\n"
         "  --help                this text\n\n"
         "Exit status: 0 when every ping is answered and the model found no "
         "breach or leak,\n1 otherwise, 2 for bad options.\n";
}

bool ParseMainJobArgs(const std::vector<std::string>& args, MainJobOptions* o,
                      std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    std::string v;
    if (a == "--help" || a == "-h") {
      o->help = true;
    } else if (a == "--keyword") {
      if (!NeedValue(args, &i, &v, error)) return false;
      KeywordEntry e;
      std::string why;
      if (!ParseKeywordAssignment(v, &e, &why)) {
        *error = "--keyword " + v + ": " + why;
        return false;
      }
      o->keywords.push_back(e);
    } else if (a == "--keywords") {
      if (!NeedValue(args, &i, &v, error)) return false;
      if (!ReadKeywordFile(v, &o->keywords, error)) return false;
    } else if (a == "--debug-level") {
      if (!NeedValue(args, &i, &v, error)) return false;
      KeywordEntry e;
      std::string why;
      if (!ParseKeywordAssignment("TAVOUSB_DebugLevel=" + v, &e, &why) ||
          e.kind != KeywordEntry::Kind::Integer) {
        *error = "--debug-level needs an integer mask, got " + v;
        return false;
      }
      o->debugLevel = e.integer;
    } else if (a == "--pings") {
      if (!NeedValue(args, &i, &v, error)) return false;
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 0 || n > 65535) {
        *error = "--pings needs a count from 0 to 65535, got " + v;
        return false;
      }
      o->pings = static_cast<int>(n);
    } else if (a == "--real-time") {
      o->realTime = true;
    } else if (a == "--pcap") {
      if (!NeedValue(args, &i, &v, error)) return false;
      o->pcapPath = v;
    } else if (a == "--rarp") {
      o->rarp = true;
    } else if (a == "--tap") {
      if (!NeedValue(args, &i, &v, error)) return false;
      TapConfig cfg;
      if (!ParseTapOption(v, &cfg, error)) return false;
      o->tap = cfg;
      o->realTime = true;
    } else if (a == "--tap-seconds") {
      if (!NeedValue(args, &i, &v, error)) return false;
      char* end = nullptr;
      long n = std::strtol(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0' || n < 0 || n > 86400) {
        *error =
            "--tap-seconds needs a count of seconds from 0 to 86400, got " + v;
        return false;
      }
      o->tapSeconds = static_cast<int>(n);
    } else {
      *error = "unknown option " + a + " (see --help)";
      return false;
    }
  }
  if (o->tapSeconds > 0 && !o->tap) {
    *error = "--tap-seconds needs --tap";
    return false;
  }
  if (o->rarp && o->tap) {
    *error = "--rarp needs the simulated station to ask, and --tap replaces it";
    return false;
  }
  return true;
}

int RunMainJob(const MainJobOptions& opt, std::ostream& out) {
  const size_t breachesBefore = tavmodel::Breaches().size();
  if (opt.realTime) tavmodel::SetClockMode(tavmodel::ClockMode::Real);
  const uint64_t t0 = tavmodel::NowMs();
  auto rel = [t0](uint64_t ms) {
    char b[24];
    std::snprintf(b, sizeof(b), "%+8lld ms",
                  static_cast<long long>(ms) - static_cast<long long>(t0));
    return std::string(b);
  };
  tavmodel::ClearDebugLog();

  // The far end of the wire: the simulated station, or the kernel on a TAP.
  const Ipv4 peerIp =
      opt.tap && opt.tap->address ? *opt.tap->address : kStationIp;
  const Ipv4 hostIp = opt.tap && opt.tap->address
                          ? HostIpBeside(*opt.tap->address, opt.tap->prefix)
                          : kHostIp;

  out << "tavondis main job: " << (opt.realTime ? "real" : "virtual")
      << " clock, " << opt.pings << " ping(s)"
      << (opt.rarp ? ", RARP server on" : "")
      << (opt.tap ? ", wire on TAP " + opt.tap->name : std::string()) << "\n";

  const bool loadedHere = !tavmodel::DriverLoaded();
  if (!EnsureDriverLoaded()) {
    out << "error: the driver did not load\n";
    return 1;
  }
  out << "driver loaded: \\Driver\\tavondis, NDIS "
      << int{tavmodel::Driver().chars.MajorNdisVersion} << "."
      << int{tavmodel::Driver().chars.MinorNdisVersion} << ", driver version "
      << int{tavmodel::Driver().chars.MajorDriverVersion} << "."
      << int{tavmodel::Driver().chars.MinorDriverVersion} << "\n";

  bool pingsOk = true;
  bool rarpOk = true;
  {
    EdgeConfig cfg;
    cfg.name = "tavondis0";
    NdisEdge edge(cfg);
    tavmodel::KeywordStore& kw = edge.ndis().keywords;
    kw.SetInteger("TAVOUSB_DebugLevel", kDefaultDebugLevel);
    ApplyKeywords(opt.keywords, &kw);
    if (opt.debugLevel) kw.SetInteger("TAVOUSB_DebugLevel", *opt.debugLevel);
    if (opt.rarp) {
      kw.SetInteger("EnableDriverRARPServer", 1);
      kw.SetHex("DriverRARPIpAddress", IpToU32(kStationIp));
    }
    tavmodel::ConfigValue level;
    kw.Get("TAVOUSB_DebugLevel", &level);
    out << "registry keywords: TAVOUSB_DebugLevel=" << Hex32(level.integer);
    for (const KeywordEntry& e : opt.keywords) {
      if (e.name == "TAVOUSB_DebugLevel") continue;
      out << ", " << e.name << "=";
      switch (e.kind) {
        case KeywordEntry::Kind::Integer:
          out << e.integer;
          break;
        case KeywordEntry::Kind::Hex:
          out << Hex32(e.integer);
          break;
        case KeywordEntry::Kind::String:
          out << '"' << e.text << '"';
          break;
        case KeywordEntry::Kind::NetworkAddress: {
          Mac m{};
          for (size_t i = 0; i < 6 && i < e.address.size(); ++i) {
            m[i] = e.address[i];
          }
          out << MacText(m);
          break;
        }
      }
    }
    if (opt.rarp) {
      out << ", EnableDriverRARPServer=1, DriverRARPIpAddress="
          << Hex32(IpToU32(kStationIp));
    }
    out << "\n";

    PcapCapture pcap;
    if (!opt.pcapPath.empty()) {
      if (!pcap.Open(opt.pcapPath)) {
        out << "error: cannot write " << opt.pcapPath << ": " << pcap.error()
            << "\n";
        return 1;
      }
      pcap.Attach(edge.wire());
    }
    RemoteStation station(kStationMac, kStationIp);
    TapBridge tap;
    if (opt.tap) {
      if (!tap.Open(*opt.tap)) {
        out << "error: TAP " << opt.tap->name << ": " << tap.error() << "\n";
        pingsOk = false;
      } else {
        tap.Attach(edge.wire());
      }
    } else {
      station.Attach(edge.wire());
    }
    // The driver's own RARP replies reach the wire without a send.
    edge.sender().foreignFrame = [](const Bytes& f) {
      auto eth = ParseEth(f);
      return eth && eth->type == kEtherTypeRarp;
    };

    const WDM_DEVICE_INFO& info = edge.device().Config().info;
    Mac devMac;
    std::copy(info.PermanentAddress, info.PermanentAddress + 6, devMac.begin());
    out << "device: simulated NCM function " << MacText(devMac)
        << ", MaxFrameSize " << info.MaxFrameSize << ", "
        << (info.NumberMCFilters & 0x7FFF) << " multicast filters\n";
    if (!opt.tap) {
      out << "remote station: " << MacText(kStationMac) << " "
          << IpText(kStationIp) << "\n\n";
    } else if (tap.IsOpen()) {
      auto m = tap.mac();
      out << "TAP interface: " << tap.name() << " "
          << (m ? MacText(*m) : std::string("(no address)")) << " "
          << (opt.tap->address ? IpText(*opt.tap->address) + "/" +
                                     std::to_string(opt.tap->prefix)
                               : std::string("(its own IPv4 configuration)"))
          << "; the adapter's host stack is " << IpText(hostIp) << "\n\n";
    }

    const uint64_t initStart = tavmodel::NowMs();
    NDIS_STATUS s =
        opt.tap && !tap.IsOpen() ? NDIS_STATUS_FAILURE : edge.Initialize();
    out << "initialize: " << StatusText(s) << " after "
        << tavmodel::NowMs() - initStart << " ms\n";
    if (s != NDIS_STATUS_SUCCESS) {
      pingsOk = pingsOk && opt.pings == 0;
    } else {
      const auto& g = edge.ndis().general;
      Mac cur;
      std::copy(g.CurrentMacAddress, g.CurrentMacAddress + 6, cur.begin());
      HostStack stack(edge.sender(), cur, hostIp);
      edge.receiver().onFrame = [&stack](const Bytes& f) { stack.OnFrame(f); };
      std::optional<Mac> oidCurrent;

      // What the device told the driver, for the history.
      std::vector<std::pair<uint64_t, std::string>> deviceEvents;
      deviceEvents.push_back(
          {tavmodel::NowMs(),
           "device: connected, " + Speed(kLinkBps) + " both ways"});
      edge.device().LinkUp(kLinkBps, kLinkBps);
      edge.Run(50);
      if (opt.tap) {
        out << "\nthe adapter is on " << tap.name()
            << ": while the run lasts, try `ping " << IpText(hostIp)
            << "` or `tcpdump -i " << tap.name() << "`"
            << (opt.tapSeconds > 0
                    ? " (it stays up " + std::to_string(opt.tapSeconds) +
                          " s after the pings)"
                    : std::string(" (--tap-seconds N keeps it up longer)"))
            << "\n"
            << std::flush;
      }

      OidRequester& oids = edge.oids();
      out << "\nOID answers:\n";
      if (auto m = oids.PermanentAddress()) {
        out << "  OID_802_3_PERMANENT_ADDRESS   " << MacText(*m) << "\n";
      }
      if (auto m = oids.CurrentAddress()) {
        out << "  OID_802_3_CURRENT_ADDRESS     " << MacText(*m) << "\n";
        oidCurrent = *m;
      }
      if (auto v = oids.LinkSpeed()) {
        out << "  OID_GEN_LINK_SPEED            " << *v << " x 100 bit/s ("
            << Speed(uint64_t{*v} * 100) << ")\n";
      }
      if (auto v = oids.MediaConnectStatus()) {
        out << "  OID_GEN_MEDIA_CONNECT_STATUS  " << *v << " ("
            << ConnectText(*v) << ")\n";
      }
      if (auto v = oids.QueryUlong(OID_GEN_MAXIMUM_TOTAL_SIZE)) {
        out << "  OID_GEN_MAXIMUM_TOTAL_SIZE    " << *v << "\n";
      }
      if (auto v = oids.QueryUlong(OID_802_3_MAXIMUM_LIST_SIZE)) {
        out << "  OID_802_3_MAXIMUM_LIST_SIZE   " << *v << "\n";
      }
      {
        OidResult r = oids.Query(OID_GEN_VENDOR_DESCRIPTION, 256);
        if (r.ok() && !r.data.empty()) {
          std::string d(r.data.begin(), r.data.end());
          if (!d.empty() && d.back() == '\0') d.pop_back();
          out << "  OID_GEN_VENDOR_DESCRIPTION    \"" << d << "\"\n";
        }
      }
      if (auto v = oids.QueryUlong(OID_GEN_VENDOR_DRIVER_VERSION)) {
        out << "  OID_GEN_VENDOR_DRIVER_VERSION " << Hex32(*v) << "\n";
      }
      if (auto list = oids.SupportedList()) {
        out << "  OID_GEN_SUPPORTED_LIST        " << list->size() << " OIDs:\n";
        std::string line = "   ";
        for (ULONG oid : *list) {
          std::string n = OidName(oid);
          if (line.size() + n.size() + 1 > 78) {
            out << line << "\n";
            line = "   ";
          }
          line += " " + n;
        }
        if (line.size() > 3) out << line << "\n";
      }
      if (oidCurrent && *oidCurrent != cur) {
        out << "  note: OID_802_3_CURRENT_ADDRESS differs from the general "
               "attributes' "
            << MacText(cur) << "\n";
      }
      const ULONG filter = NDIS_PACKET_TYPE_DIRECTED |
                           NDIS_PACKET_TYPE_MULTICAST |
                           NDIS_PACKET_TYPE_BROADCAST;
      NDIS_STATUS fs = oids.SetPacketFilter(filter);
      out << "  set OID_GEN_CURRENT_PACKET_FILTER " << Hex32(filter) << ": "
          << StatusText(fs) << "\n";

      out << "\npings " << IpText(hostIp) << " -> " << IpText(peerIp) << ":\n";
      int answered = 0;
      std::vector<uint64_t> rtts;
      for (int i = 1; i <= opt.pings; ++i) {
        // A loaded machine on the real clock gets more time to answer.
        auto r = stack.Ping(peerIp, static_cast<uint16_t>(i), 56,
                            opt.realTime ? 5000 : 1000);
        if (r.answered) {
          ++answered;
          rtts.push_back(r.rttUs);
          out << "  seq " << i << ": " << r.frameBytes << " bytes, reply in "
              << Ms(r.rttUs) << " ms"
              << (r.checksumsOk ? "" : " (BAD CHECKSUM)") << "\n";
          if (!r.checksumsOk) pingsOk = false;
        } else {
          out << "  seq " << i << ": no reply\n";
        }
        if (i < opt.pings) edge.Run(1000);
      }
      if (opt.pings > 0) {
        uint64_t mn = UINT64_MAX, mx = 0, sum = 0;
        for (uint64_t r : rtts) {
          mn = std::min(mn, r);
          mx = std::max(mx, r);
          sum += r;
        }
        out << "  " << answered << "/" << opt.pings << " answered";
        if (!rtts.empty()) {
          out << ", round trip min/avg/max " << Ms(mn) << "/"
              << Ms(sum / rtts.size()) << "/" << Ms(mx) << " ms ("
              << (opt.realTime ? "real" : "virtual") << " time)";
        }
        out << "\n";
      }
      if (answered != opt.pings) pingsOk = false;

      if (opt.rarp) {
        station.SendRarpRequest();
        bool got =
            RunUntil([&] { return station.RarpAssigned().has_value(); }, 1000);
        out << "\nRARP: station " << MacText(kStationMac) << " asked, ";
        if (got) {
          out << "driver answered " << IpText(*station.RarpAssigned()) << "\n";
          rarpOk = *station.RarpAssigned() == kStationIp;
        } else {
          out << "no answer\n";
          rarpOk = false;
        }
      }

      // The other lifecycle roads NDIS takes: pause and restart, a reset,
      // and a ping through the adapter after each.
      out << "\nlifecycle:\n";
      {
        const uint64_t p0 = tavmodel::NowMs();
        NDIS_STATUS ps = edge.Pause();
        out << "  pause:   " << StatusText(ps) << " after "
            << tavmodel::NowMs() - p0 << " ms";
        PNET_BUFFER_LIST refused = edge.sender().SendFrames(
            {BuildEth(kStationMac, cur, kEtherTypeIpv4, Bytes(46, 0))});
        out << "; a send while paused came back "
            << NdisStatusName(edge.sender().StatusOf(refused)) << "\n";
        NDIS_STATUS rs = edge.Restart();
        auto r = stack.Ping(peerIp, static_cast<uint16_t>(opt.pings + 1), 56,
                            opt.realTime ? 5000 : 1000);
        out << "  restart: " << StatusText(rs) << "; ping "
            << (r.answered ? "answered in " + Ms(r.rttUs) + " ms"
                           : std::string("NOT answered"))
            << "\n";
        if (rs != NDIS_STATUS_SUCCESS || !r.answered) pingsOk = false;
      }
      {
        const uint64_t r0 = tavmodel::NowMs();
        NdisEdge::ResetOutcome ro = edge.Reset();
        out << "  reset:   " << StatusText(ro.returned);
        if (ro.returned == NDIS_STATUS_PENDING) {
          out << ", completed "
              << (ro.completed ? StatusText(ro.completion) : "never")
              << " after " << tavmodel::NowMs() - r0 << " ms";
        }
        out << ", AddressingReset " << (ro.addressingReset ? "TRUE" : "FALSE")
            << (ro.addressingReset && oids.lastPacketFilter
                    ? " (packet filter set again)"
                    : "")
            << "\n";
        auto r = stack.Ping(peerIp, static_cast<uint16_t>(opt.pings + 2), 56,
                            opt.realTime ? 5000 : 1000);
        out << "  after the reset: ping "
            << (r.answered ? "answered in " + Ms(r.rttUs) + " ms"
                           : std::string("NOT answered"))
            << "\n";
        if (!r.answered) pingsOk = false;
      }

      // A cable pull and re-plug after the pings.
      deviceEvents.push_back({tavmodel::NowMs(), "device: disconnected"});
      edge.device().LinkDown();
      edge.Run(500);
      deviceEvents.push_back(
          {tavmodel::NowMs(),
           "device: connected, " + Speed(kLinkBps) + " both ways"});
      edge.device().LinkUp(kLinkBps, kLinkBps);
      edge.Run(500);

      if (opt.tap && opt.tapSeconds > 0) {
        const uint64_t echoesBefore = stack.echoAnswered();
        out << "\nholding the adapter up on " << tap.name() << " for "
            << opt.tapSeconds << " s: ping " << IpText(hostIp)
            << " or tcpdump -i " << tap.name() << " now\n"
            << std::flush;
        edge.Run(static_cast<uint64_t>(opt.tapSeconds) * 1000);
        out << "  done; the host stack answered "
            << stack.echoAnswered() - echoesBefore
            << " echo request(s) meanwhile\n";
      }

      out << "\nlink state history:\n";
      out << "  " << rel(initStart)
          << "  attributes: " << ConnectText(g.MediaConnectState) << ", xmit "
          << Speed(g.XmitLinkSpeed) << ", rcv " << Speed(g.RcvLinkSpeed)
          << ", MTU " << g.MtuSize << "\n";
      {
        std::vector<std::pair<uint64_t, std::string>> h = deviceEvents;
        for (const LinkEvent& l : edge.status().links()) {
          h.push_back({l.atMs, "NDIS_STATUS_LINK_STATE: " +
                                   std::string(ConnectText(l.connect)) +
                                   ", xmit " + Speed(l.xmitSpeed) + ", rcv " +
                                   Speed(l.rcvSpeed) + ", " +
                                   DuplexText(l.duplex)});
        }
        std::stable_sort(h.begin(), h.end(), [](const auto& a, const auto& b) {
          return a.first < b.first;
        });
        for (const auto& [ms, text] : h) {
          out << "  " << rel(ms) << "  " << text << "\n";
        }
        out << "  (" << edge.status().links().size()
            << " link indication(s) to NDIS)\n";
      }

      edge.Run(20);
      if (auto st = oids.Statistics()) {
        out << "\nOID_GEN_STATISTICS (supported "
            << Hex32(st->SupportedStatistics) << "):\n"
            << "  in:  " << st->ifHCInUcastPkts << " unicast, "
            << st->ifHCInMulticastPkts << " multicast, "
            << st->ifHCInBroadcastPkts << " broadcast, " << st->ifHCInOctets
            << " octets, " << st->ifInDiscards << " discards, "
            << st->ifInErrors << " errors\n"
            << "  out: " << st->ifHCOutUcastPkts << " unicast, "
            << st->ifHCOutMulticastPkts << " multicast, "
            << st->ifHCOutBroadcastPkts << " broadcast, " << st->ifHCOutOctets
            << " octets, " << st->ifOutErrors << " errors, "
            << st->ifOutDiscards << " discards\n";
      } else {
        out << "\nOID_GEN_STATISTICS: no answer\n";
      }
      // Nothing from the TAP may reach the device once the adapter halts.
      tap.Close();
      edge.Halt();
      out << "\nhalt: done at " << rel(tavmodel::NowMs()) << "\n";

      Sender::Stats ss = edge.sender().stats();
      auto st = station.counters();
      out << "\ncounts:\n"
          << "  sent:     " << ss.nblsSubmitted << " NBLs ("
          << ss.netBuffersSubmitted << " NET_BUFFERs, " << ss.bytesSubmitted
          << " bytes), " << ss.nblsCompleted << " completed:";
      for (const auto& [code, n] : ss.byStatus) {
        out << " " << n << " " << NdisStatusName(code);
      }
      out << "\n"
          << "  received: " << edge.receiver().IndicationCount()
          << " indications, " << edge.receiver().FrameCount() << " frames ("
          << edge.receiver().ByteCount() << " bytes)\n"
          << "  wire:     " << edge.wire().FramesFromDevice()
          << " frames out of the device, " << edge.wire().FramesToDevice()
          << " into it; " << ss.wireFrames << " matched sends byte for byte\n";
      if (opt.tap) {
        TapBridge::Counters tc = tap.counters();
        out << "  tap:      " << tc.framesToTap << " frames written to "
            << tap.name() << ", " << tc.framesFromTap << " read from it, "
            << tc.writeErrors << " write errors; the host stack answered "
            << stack.echoAnswered() << " echo request(s)\n";
      } else {
        out << "  station:  " << st.arpAnswered << " ARP and "
            << st.echoAnswered << " echo requests answered, " << st.badChecksums
            << " bad checksums\n";
      }
      out << "  OIDs:     " << oids.RequestCount() << " requests\n";
      if (!opt.pcapPath.empty()) {
        pcap.Close();
        out << "  pcap:     " << pcap.FramesWritten() << " frames written to "
            << opt.pcapPath << "\n";
      }
    }
  }
  if (loadedHere) UnloadDriverIfLoaded();
  if (opt.realTime) tavmodel::SetClockMode(tavmodel::ClockMode::Virtual);

  std::vector<std::string> lines = tavmodel::DebugLines();
  out << "\ndriver debug log (" << lines.size() << " lines):\n";
  for (const std::string& l : lines) out << "  " << l << "\n";

  std::vector<tavmodel::Breach> all = tavmodel::Breaches();
  std::vector<tavmodel::Breach> mine(
      all.begin() + std::min(breachesBefore, all.size()), all.end());
  out << "\nverdict: ";
  if (mine.empty()) {
    out << "clean: every rule kept, nothing leaked, adapter halted and "
           "driver unloaded\n";
  } else {
    out << mine.size() << " breach(es):\n";
    for (const auto& b : mine)
      out << "  [" << b.rule << "] " << b.message << "\n";
  }
  const bool ok = mine.empty() && pingsOk && rarpOk;
  out << "result: " << (ok ? "PASS" : "FAIL") << "\n";
  return ok ? 0 : 1;
}

int MainJobCommand(const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err) {
  MainJobOptions opt;
  std::string error;
  if (!ParseMainJobArgs(args, &opt, &error)) {
    err << "tavondis_run: " << error << "\n";
    return 2;
  }
  if (opt.help) {
    PrintMainJobUsage(out);
    return 0;
  }
  return RunMainJob(opt, out);
}

}  // namespace tavhost
