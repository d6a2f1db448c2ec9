// The main job: the whole adapter on the model, end to end. The driver is
// loaded, a simulated NCM device whose wire leads to a remote station is
// plugged in, the adapter is initialized from registry keywords, the host
// stack pings the station through the adapter, the adapter's OID answers
// and link history are printed with the counts and the driver's debug log,
// and after halt and unload the model gives its verdict. With --tap the
// wire leads to a Linux TAP interface instead, and the kernel answers.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "host/keyword_file.h"
#include "host/tap_bridge.h"

namespace tavhost {

struct MainJobOptions {
  std::vector<KeywordEntry> keywords;  // in order; later ones win
  std::optional<ULONG> debugLevel;     // --debug-level
  int pings = 4;
  bool realTime = false;
  std::string pcapPath;
  bool rarp = false;
  // --tap: a Linux TAP interface in place of the simulated remote station
  // (implies realTime); the host stack pings the kernel's address on it.
  std::optional<TapConfig> tap;
  int tapSeconds = 0;  // real seconds the adapter stays up after the pings
  bool help = false;
};

// Parses the command line (without the program name). False with `error`
// on a bad flag, a bad keyword file or a keyword of the wrong type.
bool ParseMainJobArgs(const std::vector<std::string>& args,
                      MainJobOptions* options, std::string* error);
void PrintMainJobUsage(std::ostream& out);
// Runs the job; returns the exit code: 0 only with a clean verdict and
// every ping answered.
int RunMainJob(const MainJobOptions& options, std::ostream& out);
// Parses and runs; errors go to err with exit code 2.
int MainJobCommand(const std::vector<std::string>& args, std::ostream& out,
                   std::ostream& err);

}  // namespace tavhost
