// The main job: the whole adapter on the model, end to end, as a sequence of
// stages (host/job/stages.h): the driver is loaded, a simulated NCM device
// whose wire leads to a remote station is plugged in, the adapter is
// initialized from registry keywords, its OIDs are asked, the host stack
// pings the station through it, it is paused, reset and its cable pulled,
// and after halt and unload the model gives its verdict. The stages fill one
// report (host/job/report.h), printed as text as they go and as JSON at the
// end. With --tap the wire leads to a Linux TAP interface instead, and the
// kernel answers.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "host/keyword_file.h"
#include "host/tap_bridge.h"

namespace tavhost {

struct JobReport;

struct MainJobOptions {
  std::vector<KeywordEntry> keywords;  // in order; later ones win
  std::optional<ULONG> debugLevel;     // --debug-level
  int pings = 4;
  bool realTime = false;
  std::string pcapPath;
  std::string usbPcapPath;     // --usb-pcap: usbmon capture of the USB pipes
  uint64_t usbMbps = 0;        // --usb-rate: the bulk pipes' bus rate, 0 none
  uint32_t usbTransferUs = 0;  // --usb-rate MBITS,US: the time per transfer
  bool requeueTx =
      false;  // --requeue-tx: the device's bRequeueTxOnWriteComplete
  bool rarp = false;
  // --tap: a Linux TAP interface in place of the simulated remote station
  // (implies realTime); the host stack pings the kernel's address on it.
  std::optional<TapConfig> tap;
  int tapSeconds = 0;    // real seconds the adapter stays up after the pings
  std::string tapNetns;  // --tap-netns: the wire's TAP in this namespace
  // --upper-tap: the OS side of the adapter on a TAP interface in place of
  // the host stack (implies realTime), in --upper-netns when given.
  std::optional<TapConfig> upperTap;
  std::string upperNetns;
  // --traffic-seconds: how long the traffic stage lets the upper TAP's
  // frames through; 0: until SIGINT or SIGTERM (or StopMainJobTraffic).
  int trafficSeconds = 0;
  // --stages: the stages between initialize and halt; empty: the default.
  std::vector<std::string> stages;
  std::string jsonPath;  // --json; "-" for the output stream
  // --trace: the run's timeline in the Chrome trace event format;
  // --trace-window: keep only its last N seconds (0: all of it).
  std::string tracePath;
  int traceWindowSeconds = 0;
  std::string htmlPath;  // --html: the report as a page of charts
  // --send-late-ms: a send out longer is a "send.late"; 0: 30 s on the
  // virtual clock, kRealClockSendLateMs on the real one.
  uint64_t sendLateMs = 0;
  // --interval-ms: the length of one interval of the traffic figures.
  uint64_t intervalMs = 1000;
  // --rss-growth-mb: the most the job's resident memory may stand, in any
  // interval after its first minute (or first half, in a shorter run), above
  // where it was at that minute's end.
  uint64_t rssGrowthMb = 32;
  // --send-queue-limit: the most lists the OS side may have out at once.
  uint64_t sendQueueLimit = 16384;
  // --schedule: events run in turn during each traffic stage, one every
  // --schedule-every seconds.
  std::vector<std::string> schedule;
  int scheduleEverySeconds = 5;
  // --schedule-rounds: the traffic stage ends once every scheduled event has
  // run this many times (and settled); 0: the events go round until the
  // time is up.
  int scheduleRounds = 0;
  // --progress: a line an interval on standard error even with no terminal
  // there (a log, a script).
  bool progress = false;
  bool help = false;
  // For tests: called once the adapter's edge exists, before initialize
  // (to set the device's or the cable's faults).
  std::function<void(class NdisEdge&)> onPlugged;
};

// The late limit of a send on the real clock, where the OS side waits for
// its sends: well above a loaded machine's scheduling delays, far below
// NDIS's 30 s.
constexpr uint64_t kRealClockSendLateMs = 2000;

// Parses the command line (without the program name). False with `error`
// on a bad flag, a bad keyword file or a keyword of the wrong type.
bool ParseMainJobArgs(const std::vector<std::string>& args,
                      MainJobOptions* options, std::string* error);
void PrintMainJobUsage(std::ostream& out);
// Runs the job, printing its text to `out` (or, with --json -, only the
// JSON); returns the exit code: 0 only with a clean verdict and every ping
// answered. `report`, when given, receives the report record.
int RunMainJob(const MainJobOptions& options, std::ostream& out,
               JobReport* report = nullptr);
// Ends the running stage early and skips the rest up to halt, which runs
// with the counts and the verdict; safe from a signal handler or another
// thread. SIGINT and SIGTERM do the same while a job runs (a second one
// ends the process).
void StopMainJobTraffic();
// Parses and runs; errors go to err with exit code 2.
int MainJobCommand(const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err);

}  // namespace tavhost
