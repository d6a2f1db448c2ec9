#include <algorithm>

#include "host/job/job_constants.h"
#include "host/job/job_run.h"
#include "host/job/stages.h"
#include "host/job/text_format.h"
#include "host/netns_scope.h"

namespace tavhost {

namespace {

std::string KeywordText(const KeywordEntry& e) {
  switch (e.kind) {
    case KeywordEntry::Kind::Integer:
      return std::to_string(e.integer);
    case KeywordEntry::Kind::Hex:
      return Hex32(e.integer);
    case KeywordEntry::Kind::String:
      return '"' + e.text + '"';
    case KeywordEntry::Kind::NetworkAddress: {
      Mac m{};
      // Stops at the shorter of six bytes and what was given. Two bytes leave the last four zero,
      // and bytes past the sixth are ignored.
      for (size_t i = 0; i < 6 && i < e.address.size(); ++i) {
        m[i] = e.address[i];
      }
      return MacText(m);
    }
  }
  return "";
}

// The address the RARP server hands out: the far end's, which asks.
Ipv4 RarpIp(const MainJobOptions& opt) {
  return opt.tap && opt.tap->address ? *opt.tap->address : kJobStationIp;
}

// The registry as the adapter will read it, and the list the job shows:
// the debug level in force first, then the keywords given, then the RARP
// server's.
void SetKeywords(JobRun& run) {
  const MainJobOptions& opt = run.opt;
  tavmodel::KeywordStore& kw = run.edge->ndis().keywords;
  // The default goes in before the given keywords and opt.debugLevel after them, so a keyword may
  // override the default and the option overrides both.
  kw.SetInteger("TAVOUSB_DebugLevel", kJobDefaultDebugLevel);
  ApplyKeywords(opt.keywords, &kw);
  if (opt.debugLevel) kw.SetInteger("TAVOUSB_DebugLevel", *opt.debugLevel);
  if (opt.rarp) {
    kw.SetInteger("EnableDriverRARPServer", 1);
    kw.SetHex("DriverRARPIpAddress", IpToU32(RarpIp(opt)));
  }
  tavmodel::ConfigValue level;
  // Read back from the store, not from the options, so the report shows whichever of the three
  // writes is in force.
  kw.Get("TAVOUSB_DebugLevel", &level);
  std::vector<KeywordShown>& shown = run.report.keywords;
  shown.push_back({"TAVOUSB_DebugLevel", Hex32(level.integer)});
  for (const KeywordEntry& e : opt.keywords) {
    // Already listed first, in hex; without this test it would appear twice.
    if (e.name != "TAVOUSB_DebugLevel")
      shown.push_back({e.name, KeywordText(e)});
  }
  if (opt.rarp) {
    shown.push_back({"EnableDriverRARPServer", "1"});
    shown.push_back({"DriverRARPIpAddress", Hex32(IpToU32(RarpIp(opt)))});
  }
}

// The OS side's interface, made where --upper-netns says.
void OpenUpperTap(JobRun& run) {
  const TapConfig& cfg = *run.opt.upperTap;
  UpperReport u;
  u.name = cfg.name;
  u.netns = run.opt.upperNetns;
  u.ip = cfg.address;
  u.prefix = cfg.address ? cfg.prefix : 0;
  run.upper = std::make_unique<UpperTap>();
  // Must precede Open and live past it, so that the interface is made in the namespace entered. On
  // failure run.upper stays set but unopened, and openError is what tells the difference.
  NetnsScope scope;
  std::string why;
  if (!scope.Enter(u.netns, &why)) {
    u.openError = "upper TAP " + cfg.name + ": " + why;
  } else if (!run.upper->Open(cfg)) {
    u.openError = "upper TAP " + cfg.name + ": " + run.upper->error();
  } else {
    u.name = run.upper->name();
  }
  run.report.upper = u;
}

}  // namespace

void StagePlug(JobRun& run) {
  EdgeConfig cfg;
  cfg.name = "tavondis0";
  cfg.device.pipeBitsPerSecond = run.opt.usbMbps * 1000000;
  cfg.device.pipeTransferUs = run.opt.usbTransferUs;
  cfg.device.info.bRequeueTxOnWriteComplete = run.opt.requeueTx ? 1 : 0;
  run.edge = std::make_unique<NdisEdge>(cfg);
  // A run keeps only what is in flight: lists are freed and reused as they
  // come back, and received frames go to the OS side, not into a record.
  run.edge->sender().SetRecycle(true);
  run.edge->receiver().SetKeepFrames(false);
  const MainJobOptions& opt = run.opt;
  run.report.sendLateMs = opt.sendLateMs != 0 ? opt.sendLateMs
                          : opt.realTime      ? kRealClockSendLateMs
                                              : kSendLateMs;
  run.report.rssGrowthMb = opt.rssGrowthMb;
  run.report.sendQueueLimit = opt.sendQueueLimit;
  run.edge->sender().SetLateLimitMs(run.report.sendLateMs);
  if (opt.onPlugged) opt.onPlugged(*run.edge);
  SetKeywords(run);
  JobReport& r = run.report;
  if (!run.opt.pcapPath.empty()) {
    run.pcap = std::make_unique<PcapCapture>();
    if (!run.pcap->Open(run.opt.pcapPath)) {
      r.pcapError = run.pcap->error();
      run.stopped = true;
      return;
    }
    run.pcap->Attach(run.edge->wire());
  }
  if (!run.opt.usbPcapPath.empty()) {
    run.usbPcap = StartUsbCapture(run.edge->device(), run.opt.usbPcapPath,
                                  &r.usbPcapError);
    if (!run.usbPcap) {
      run.stopped = true;
      return;
    }
  }
  run.far = run.opt.tap ? MakeTapEnd(*run.opt.tap, run.opt.tapNetns)
                        : MakeStationEnd();
  std::string error;
  if (run.far->Open(&error)) {
    run.far->Attach(run.edge->wire());
  } else {
    r.farEnd.openError = error;
  }
  // The driver's own RARP replies reach the wire without a send.
  run.edge->sender().foreignFrame = [](const Bytes& f) {
    auto eth = ParseEth(f);
    return eth && eth->type == kEtherTypeRarp;
  };
  const WDM_DEVICE_INFO& info = run.edge->device().Config().info;
  std::copy(info.PermanentAddress, info.PermanentAddress + 6,
            r.deviceMac.begin());
  r.maxFrameSize = info.MaxFrameSize;
  r.multicastFilters = info.NumberMCFilters & 0x7FFF;
  run.far->Describe(&r.farEnd);
  r.hostIp = run.far->HostIp();
  if (run.opt.upperTap) OpenUpperTap(run);
}

}  // namespace tavhost
