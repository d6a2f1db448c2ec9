/*
 * Reads the main job's command line into a MainJobOptions and prints its help. ParseMainJobArgs
 * walks the arguments once: TakeFlag handles those without a value, and the others are looked up
 * in kValueOptions, whose entry parses and stores the value. A refused value ends the parse with
 * false and an error text, and the options may by then be partly filled. Rules that involve more
 * than one option wait for CheckTogether after the last argument, so options may come in any
 * order. The help text is separate from the table, so a new option has to be added to both.
 */
#include <cstdlib>
#include <ostream>

#include "host/job/job_constants.h"
#include "host/job/stages.h"
#include "host/main_job.h"

namespace tavhost {

namespace {

// The index comes by pointer because taking the value also steps onto it, and the caller's loop
// then goes on behind it. The next argument is taken whatever it looks like, which is what lets
// "--json -" work.
bool NeedValue(const std::vector<std::string>& args, size_t* i,
               std::string* value, std::string* error) {
  if (*i + 1 >= args.size()) {
    *error = "option " + args[*i] + " needs a value";
    return false;
  }
  *value = args[++*i];
  return true;
}

bool SplitStages(const std::string& text, std::vector<std::string>* stages,
                 std::string* error) {
  // Clearing first makes a repeated option replace the earlier list and not extend it.
  stages->clear();
  size_t from = 0;
  for (;;) {
    const size_t comma = text.find(',', from);
    // For the last name comma is npos, and npos - from is a huge count that substr cuts to what is
    // left. With "a,b" the first turn takes "a" and moves from to 2, and the second takes "b".
    std::string name = text.substr(from, comma - from);
    // Empty text, a leading or trailing comma and two commas in a row all arrive here as an empty
    // name; "a," fails on its second turn.
    if (name.empty()) {
      *error = "--stages needs stage names separated by commas, got \"" + text +
               "\"";
      return false;
    }
    // Names are neither looked up nor checked for repeats here, since TakeSchedule passes event
    // names through the same function.
    stages->push_back(name);
    if (comma == std::string::npos) return true;
    from = comma + 1;
  }
}

std::string DefaultStagesText() {
  // Default-constructed options stand for a command line without options, so the help shows what
  // DefaultMiddleStages really picks and needs no second list.
  MainJobOptions plain;
  std::string t;
  for (const std::string& n : DefaultMiddleStages(plain)) {
    t += (t.empty() ? "" : ",") + n;
  }
  return t;
}

void PrintStageList(std::ostream& out) {
  out << "\nStages:\n";
  for (const StageSpec& st : AllStages()) {
    std::string name = st.name;
    // Pads the name to 12 columns: a name of 5 letters gets 7 spaces, and one of 12 or more still
    // gets one.
    out << "  " << name
        << std::string(name.size() < 12 ? 12 - name.size() : 1, ' ') << st.what
        << "\n";
  }
}

void PrintRoadOptions(std::ostream& out) {
  // The default stages and the real clock's send limit are taken from the code, but the other
  // defaults are typed into the text and must be changed here by hand when they change.
  out << "  --tap NAME[,IP/PREFIX]\n"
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
         "  --tap-netns NS        make the --tap interface in network "
         "namespace NS (a name\n"
         "                        from `ip netns add`, or a path to a "
         "namespace file)\n"
         "  --upper-tap NAME[,IP/PREFIX]\n"
         "                        put the OS side of the adapter on a second "
         "TAP interface:\n"
         "                        Linux's frames there go through the driver, "
         "its receives\n"
         "                        come out there, its carrier follows the "
         "link, its MAC is\n"
         "                        the adapter's (implies --real-time; see "
         "scripts/two_stacks.sh)\n"
         "  --upper-netns NS      make the --upper-tap interface in namespace "
         "NS\n"
         "  --traffic-seconds N   with --upper-tap, let traffic through for N "
         "s (default 0:\n"
         "                        until SIGINT or SIGTERM)\n"
         "  --stages LIST         the stages between initialize and halt, "
         "comma-separated,\n"
         "                        in order (default: "
      << DefaultStagesText()
      << ")\n"
         "  --schedule LIST       with --upper-tap, events run in turn during "
         "each traffic stage\n"
         "                        (pause, reset, cable-pull, oids, "
         "statistics), comma-separated\n"
         "  --schedule-every S    seconds between scheduled events (default "
         "5)\n"
         "  --schedule-rounds N   end the traffic stage once the schedule has "
         "run N times\n"
         "                        through (default 0: until the time is up)\n"
         "  --interval-ms N       length of one interval of the traffic "
         "figures (default 1000)\n"
         "  --send-late-ms N      a send out longer fails the run (default: "
         "30000 on the\n"
         "                        virtual clock, "
      << kRealClockSendLateMs
      << " on the real one)\n"
         "  --rss-growth-mb N     the most resident memory may grow, at its "
         "highest, after\n"
         "                        the first minute of traffic (default 32)\n"
         "  --send-queue-limit N  the most sends the OS side may have out at "
         "once (default 16384)\n"
         "  --progress            a progress line each interval (each second "
         "without --upper-tap)\n"
         "                        on standard error, also when it is no "
         "terminal\n"
         "  --json FILE           write the report as JSON to FILE "
         "(- for standard output,\n"
         "                        which then carries only the JSON)\n"
         "  --trace FILE          write the run's timeline to FILE in the "
         "Chrome trace event\n"
         "                        format (Perfetto UI, Chromium's Performance "
         "panel): miniport entries,\n"
         "                        indications, lower-driver calls, timers, "
         "NBL and OID spans\n"
         "  --trace-window N      keep only the trace's last N seconds of "
         "model time\n"
         "  --html FILE           write the report as a self-contained page "
         "of charts\n"
         "  --help                this text\n\n"
         "Exit status: 0 when every ping is answered and the model found no "
         "breach or leak,\n1 otherwise, 2 for bad options.\n";
  PrintStageList(out);
}

}  // namespace

void PrintMainJobUsage(std::ostream& out) {
  // The addresses come from the job's constants, so the help follows a change made there.
  out << "usage: tavondis_run [options]\n"
         "Runs the tavondis miniport end to end on the platform model: a\n"
         "simulated NCM device, a remote station at "
      << IpText(kJobStationIp) << " behind it and\nthe host stack at "
      << IpText(kJobHostIp)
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
         "  --usb-pcap FILE       write the transfers on the device's USB "
         "pipes (NTBs, notifications)\n"
         "                        to a usbmon pcap file for "
         "Wireshark/tshark\n"
         "  --usb-rate MBITS[,US] the USB bus rate of the device's bulk pipes "
         "and a time\n"
         "                        per transfer: an NTB keeps its pipe busy "
         "that long, and what\n"
         "                        arrives meanwhile shares the next NTB "
         "(default 0: no bus time)\n"
         "  --requeue-tx 0|1      the device's bRequeueTxOnWriteComplete: 1 "
         "gives a transmit\n"
         "                        buffer back to the driver at its write "
         "completion, 0 (the\n"
         "                        default) in the deferred-work pass\n"
         "  --rarp                enable the driver's RARP server "
         "(EnableDriverRARPServer=1,\n"
         "                        DriverRARPIpAddress="
      << IpText(kJobStationIp)
      << ") and let the station ask for its address;\n"
         "                        with --tap the TAP's address is given, "
         "and a RARP client on\n"
         "                        the TAP asks (needs CAP_NET_RAW)\n";
  PrintRoadOptions(out);
}

namespace {

// Base 10 makes "0x10" stop at the x and fail, so hex is no use for a count. On overflow strtol
// returns LONG_MAX, which lies above the limits the callers pass.
bool ParseCount(const std::string& v, long hi, long* n) {
  char* end = nullptr;
  *n = std::strtol(v.c_str(), &end, 10);
  // strtol reads an empty string as 0 with end on the terminator, so the first test is what
  // refuses it. The number is written even when the result is false, which is why the callers
  // parse into a local.
  return !v.empty() && *end == '\0' && *n >= 0 && *n <= hi;
}

bool TakeKeyword(const std::string& v, MainJobOptions* o, std::string* error) {
  KeywordEntry e;
  std::string why;
  if (!ParseKeywordAssignment(v, &e, &why)) {
    *error = "--keyword " + v + ": " + why;
    return false;
  }
  // Appended, so the option can be repeated and the entries keep the order of the command line.
  o->keywords.push_back(e);
  return true;
}

bool TakeDebugLevel(const std::string& v, MainJobOptions* o,
                    std::string* error) {
  KeywordEntry e;
  std::string why;
  // Borrowing the keyword parser gives the mask the number forms of a registry keyword. The kind
  // test then turns away a value that parses as something else, such as a quoted string.
  if (!ParseKeywordAssignment("TAVOUSB_DebugLevel=" + v, &e, &why) ||
      e.kind != KeywordEntry::Kind::Integer) {
    *error = "--debug-level needs an integer mask, got " + v;
    return false;
  }
  o->debugLevel = e.integer;
  return true;
}

bool TakePings(const std::string& v, MainJobOptions* o, std::string* error) {
  long n = 0;
  if (!ParseCount(v, 65535, &n)) {
    *error = "--pings needs a count from 0 to 65535, got " + v;
    return false;
  }
  o->pings = static_cast<int>(n);
  return true;
}

bool TakeTap(const std::string& v, MainJobOptions* o, std::string* error) {
  TapConfig cfg;
  if (!ParseTapOption(v, &cfg, error)) return false;
  o->tap = cfg;
  // The kernel behind a TAP runs on real time, so the virtual clock is ruled out; no option sets
  // this back to false, wherever it stands on the command line.
  o->realTime = true;
  return true;
}

bool TakeTapSeconds(const std::string& v, MainJobOptions* o,
                    std::string* error) {
  long n = 0;
  if (!ParseCount(v, 86400, &n)) {
    *error = "--tap-seconds needs a count of seconds from 0 to 86400, got " + v;
    return false;
  }
  o->tapSeconds = static_cast<int>(n);
  return true;
}

bool TakeUsbRate(const std::string& v, MainJobOptions* o, std::string* error) {
  const size_t comma = v.find(',');
  long n = 0, us = 0;
  // Without a comma substr takes the whole text and the time stays 0. "480,125" gives a rate of
  // 480 and 125 us, while "480," is refused because the part after the comma is empty.
  if (!ParseCount(v.substr(0, comma), 100000, &n) ||
      (comma != std::string::npos &&
       !ParseCount(v.substr(comma + 1), 100000, &us))) {
    *error =
        "--usb-rate needs a rate in Mbit/s from 0 to 100000 and optionally "
        ",US, a time per transfer in microseconds up to 100000; got " +
        v;
    return false;
  }
  o->usbMbps = static_cast<uint64_t>(n);
  o->usbTransferUs = static_cast<uint32_t>(us);
  return true;
}

bool TakeUpperTap(const std::string& v, MainJobOptions* o, std::string* error) {
  // Parsed into a local, so a refused value leaves the option as it was.
  TapConfig cfg;
  if (!ParseTapOption(v, &cfg, error)) {
    // The wire's parser names its own flag.
    const size_t at = error->find("--tap");
    // Five is the length of "--tap"; a message that does not name the flag is passed on unchanged.
    if (at != std::string::npos) error->replace(at, 5, "--upper-tap");
    return false;
  }
  o->upperTap = cfg;
  o->realTime = true;
  return true;
}

bool TakeTrafficSeconds(const std::string& v, MainJobOptions* o,
                        std::string* error) {
  long n = 0;
  if (!ParseCount(v, 86400, &n)) {
    *error =
        "--traffic-seconds needs a count of seconds from 0 to 86400, got " + v;
    return false;
  }
  o->trafficSeconds = static_cast<int>(n);
  return true;
}

bool TakeTraceWindow(const std::string& v, MainJobOptions* o,
                     std::string* error) {
  long n = 0;
  // ParseCount lets 0 through, but CheckTogether reads 0 as no window given, so it is refused
  // here.
  if (!ParseCount(v, 86400, &n) || n == 0) {
    *error =
        "--trace-window needs a count of seconds from 1 to 86400, got " + v;
    return false;
  }
  o->traceWindowSeconds = static_cast<int>(n);
  return true;
}

// A number from lo to hi into *n, or false with the flag named.
bool TakeNumber(const char* flag, const std::string& v, long lo, long hi,
                uint64_t* n, std::string* error) {
  // A local, so that *n keeps its earlier value when the text is refused. The lower bound is
  // tested below because ParseCount itself starts at 0.
  long x = 0;
  if (!ParseCount(v, hi, &x) || x < lo) {
    *error = std::string(flag) + " needs a number from " + std::to_string(lo) +
             " to " + std::to_string(hi) + ", got " + v;
    return false;
  }
  *n = static_cast<uint64_t>(x);
  return true;
}

bool TakeSchedule(const std::string& v, MainJobOptions* o, std::string* error) {
  // SplitStages names --stages in its message, so the text is replaced here and not passed on.
  if (!SplitStages(v, &o->schedule, error)) {
    *error =
        "--schedule needs event names separated by commas, got \"" + v + "\"";
    return false;
  }
  for (const std::string& e : o->schedule) {
    // Checked while parsing, so the message can name the first event that is unknown.
    if (!IsScheduledEvent(e)) {
      *error = "--schedule: " + e +
               " is not an event (pause, reset, cable-pull, oids, statistics)";
      return false;
    }
  }
  return true;
}

// Options that take a value, and what each does with it.
struct ValueOption {
  const char* flag;
  // A plain function pointer is enough, since the lambdas in the table capture nothing and convert
  // to it.
  bool (*take)(const std::string& v, MainJobOptions* o, std::string* error);
};

// Flags are compared as whole strings, so --tap and --tap-seconds do not clash and the order of
// the entries carries no meaning.
const ValueOption kValueOptions[] = {
    {"--keyword", TakeKeyword},
    {"--keywords",
     [](const std::string& v, MainJobOptions* o, std::string* error) {
       return ReadKeywordFile(v, &o->keywords, error);
     }},
    {"--debug-level", TakeDebugLevel},
    {"--pings", TakePings},
    {"--pcap",
     [](const std::string& v, MainJobOptions* o, std::string*) {
       o->pcapPath = v;
       return true;
     }},
    {"--usb-pcap",
     [](const std::string& v, MainJobOptions* o, std::string*) {
       o->usbPcapPath = v;
       return true;
     }},
    {"--usb-rate", TakeUsbRate},
    {"--requeue-tx",
     [](const std::string& v, MainJobOptions* o, std::string* error) {
       // Compared as text, so "01" or "true" is refused as well.
       if (v != "0" && v != "1") {
         *error = "--requeue-tx needs 0 or 1, got " + v;
         return false;
       }
       o->requeueTx = v == "1";
       return true;
     }},
    {"--tap", TakeTap},
    {"--tap-seconds", TakeTapSeconds},
    {"--tap-netns",
     [](const std::string& v, MainJobOptions* o, std::string*) {
       o->tapNetns = v;
       return true;
     }},
    {"--upper-tap", TakeUpperTap},
    {"--upper-netns",
     [](const std::string& v, MainJobOptions* o, std::string*) {
       o->upperNetns = v;
       return true;
     }},
    {"--traffic-seconds", TakeTrafficSeconds},
    {"--json",
     [](const std::string& v, MainJobOptions* o, std::string*) {
       o->jsonPath = v;
       return true;
     }},
    {"--trace",
     [](const std::string& v, MainJobOptions* o, std::string*) {
       o->tracePath = v;
       return true;
     }},
    {"--trace-window", TakeTraceWindow},
    {"--html",
     [](const std::string& v, MainJobOptions* o, std::string*) {
       o->htmlPath = v;
       return true;
     }},
    {"--stages",
     [](const std::string& v, MainJobOptions* o, std::string* error) {
       return SplitStages(v, &o->stages, error);
     }},
    {"--schedule", TakeSchedule},
    {"--schedule-every",
     [](const std::string& v, MainJobOptions* o, std::string* error) {
       // TakeNumber writes a uint64_t and this field is set from an int, so the value passes
       // through a local; the upper bound of 3600 makes the cast lossless.
       uint64_t n = 0;
       if (!TakeNumber("--schedule-every", v, 1, 3600, &n, error)) {
         return false;
       }
       o->scheduleEverySeconds = static_cast<int>(n);
       return true;
     }},
    {"--schedule-rounds",
     [](const std::string& v, MainJobOptions* o, std::string* error) {
       uint64_t n = 0;
       if (!TakeNumber("--schedule-rounds", v, 1, 1000000, &n, error)) {
         return false;
       }
       o->scheduleRounds = static_cast<int>(n);
       return true;
     }},
    {"--interval-ms",
     [](const std::string& v, MainJobOptions* o, std::string* error) {
       // This field has the type TakeNumber writes, so it is filled in place and keeps its default
       // when the value is refused.
       return TakeNumber("--interval-ms", v, 100, 600000, &o->intervalMs,
                         error);
     }},
    {"--send-late-ms",
     [](const std::string& v, MainJobOptions* o, std::string* error) {
       return TakeNumber("--send-late-ms", v, 1, 3600000, &o->sendLateMs,
                         error);
     }},
    {"--rss-growth-mb",
     [](const std::string& v, MainJobOptions* o, std::string* error) {
       // The range starts at 1 because CheckGrowth skips the memory check when the report's bound
       // is 0.
       return TakeNumber("--rss-growth-mb", v, 1, 1 << 20, &o->rssGrowthMb,
                         error);
     }},
    {"--send-queue-limit",
     [](const std::string& v, MainJobOptions* o, std::string* error) {
       // As with memory, 0 is refused: a report limit of 0 turns the queue check off in
       // CheckGrowth.
       return TakeNumber("--send-queue-limit", v, 1, 1 << 30,
                         &o->sendQueueLimit, error);
     }},
};

// Options without a value.
bool TakeFlag(const std::string& a, MainJobOptions* o) {
  if (a == "--help" || a == "-h") {
    // Asking for help does not end the parse; later arguments are still read, and a bad one still
    // makes it fail.
    o->help = true;
  } else if (a == "--real-time") {
    o->realTime = true;
  } else if (a == "--rarp") {
    o->rarp = true;
  } else if (a == "--progress") {
    o->progress = true;
  } else {
    // Tells the caller to try the options that take a value.
    return false;
  }
  return true;
}

// What the options ask must fit together.
bool CheckTogether(const MainJobOptions& o, std::string* error) {
  if (o.tapSeconds > 0 && !o.tap && !o.upperTap) {
    *error = "--tap-seconds needs --tap or --upper-tap";
    return false;
  }
  if (!o.tapNetns.empty() && !o.tap) {
    *error = "--tap-netns needs --tap";
    return false;
  }
  // An explicit --traffic-seconds 0 is the same as leaving the option out, so it passes without
  // --upper-tap.
  if ((!o.upperNetns.empty() || o.trafficSeconds > 0) && !o.upperTap) {
    *error = "--upper-netns and --traffic-seconds need --upper-tap";
    return false;
  }
  if (o.traceWindowSeconds > 0 && o.tracePath.empty()) {
    *error = "--trace-window needs --trace";
    return false;
  }
  if (!o.schedule.empty() && !o.upperTap) {
    *error = "--schedule needs --upper-tap";
    return false;
  }
  if (o.scheduleRounds > 0 && o.schedule.empty()) {
    *error = "--schedule-rounds needs --schedule";
    return false;
  }
  // The same name is accepted in two different namespaces, since Linux keeps interface names apart
  // per namespace. Two options left empty compare equal, as both mean the job's own namespace.
  if (o.upperTap && o.tap && o.upperTap->name == o.tap->name &&
      o.upperNetns == o.tapNetns) {
    *error = "--upper-tap and --tap need two interfaces";
    return false;
  }
  // The plan itself is dropped; PlanStages is called for its verdict and its error text, so a
  // stage list it refuses already fails as a bad option.
  std::vector<const StageSpec*> plan;
  return PlanStages(o, &plan, error);
}

}  // namespace

bool ParseMainJobArgs(const std::vector<std::string>& args, MainJobOptions* o,
                      std::string* error) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (TakeFlag(a, o)) continue;
    const ValueOption* opt = nullptr;
    for (const ValueOption& v : kValueOptions) {
      // The flags in the table are distinct, so at most one entry matches and the loop needs no
      // break.
      if (a == v.flag) opt = &v;
    }
    if (opt == nullptr) {
      *error = "unknown option " + a + " (see --help)";
      return false;
    }
    std::string v;
    // The order matters: NeedValue fills v and moves i onto the value before take reads it, and
    // the || keeps take from running when there is no value.
    if (!NeedValue(args, &i, &v, error) || !opt->take(v, o, error)) {
      return false;
    }
  }
  return CheckTogether(*o, error);
}

}  // namespace tavhost
