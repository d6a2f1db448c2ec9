// The main job's report: every figure the stages find, in one record. The
// stages fill it as they run; the text and JSON printers only read it, and
// tests check its figures directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "host/packets.h"
#include "host/upper_tap.h"
#include "platform/model.h"

namespace tavhost {

struct KeywordShown {
  std::string name;
  std::string value;  // as the job prints it: decimal, 0x hex, "text", MAC
};

// The far end of the device's wire.
struct FarEndReport {
  enum class Kind { Station, Tap };
  Kind kind = Kind::Station;
  std::string name;        // the TAP interface
  std::string netns;       // where it was made, when not the job's own
  std::optional<Mac> mac;  // the station's, or the TAP's own
  std::optional<Ipv4> ip;  // the station's, or the TAP's given address
  int prefix = 0;          // with a TAP address
  std::string openError;   // the far end could not be opened
};

struct PingRecord {
  uint16_t seq = 0;
  bool answered = false;
  size_t frameBytes = 0;
  uint64_t rttUs = 0;
  bool checksumsOk = false;
};

struct PingSeries {
  Ipv4 from{};
  Ipv4 to{};
  int asked = 0;
  std::vector<PingRecord> pings;
  int Answered() const;
  // Over the answered pings; zero when none was.
  uint64_t MinUs() const;
  uint64_t AvgUs() const;
  uint64_t MaxUs() const;
};

struct OidAnswers {
  std::optional<Mac> permanentAddress;
  std::optional<Mac> currentAddress;
  std::optional<ULONG> linkSpeed;  // units of 100 bit/s
  std::optional<ULONG> mediaConnectStatus;
  std::optional<ULONG> maximumTotalSize;
  std::optional<ULONG> maximumListSize;
  std::optional<std::string> vendorDescription;
  std::optional<ULONG> vendorDriverVersion;
  std::optional<std::vector<ULONG>> supportedList;
  Mac attributesAddress{};  // the general attributes' current address
  ULONG packetFilter = 0;
  NDIS_STATUS packetFilterStatus = NDIS_STATUS_PENDING;
};

struct RarpRecord {
  Mac stationMac{};  // the one that asked: the station, or the TAP
  std::optional<Ipv4> assigned;
  Ipv4 expected{};
  std::string error;  // why a client on the TAP could not ask
};

// What the usbmon capture holds (UsbCapture::Counts).
struct UsbPcapCounts {
  uint64_t records = 0;
  uint64_t bulkOut = 0;
  uint64_t bulkIn = 0;
  uint64_t notifications = 0;
  // The frames the NTBs of each bulk pipe held.
  uint64_t outDatagrams = 0;
  uint64_t inDatagrams = 0;
};

struct PauseRecord {
  NDIS_STATUS pause = NDIS_STATUS_PENDING;
  uint64_t pauseMs = 0;
  NDIS_STATUS sendWhilePaused = NDIS_STATUS_PENDING;
  NDIS_STATUS restart = NDIS_STATUS_PENDING;
  PingRecord pingAfter;
};

struct ResetRecord {
  NDIS_STATUS returned = NDIS_STATUS_PENDING;
  bool completed = false;
  NDIS_STATUS completion = NDIS_STATUS_PENDING;
  uint64_t ms = 0;
  bool addressingReset = false;
  bool filterSetAgain = false;
  PingRecord pingAfter;
};

// One entry of the link history: what the device told the driver, or a
// link state indication the driver made to NDIS.
struct LinkHistoryEntry {
  enum class Source { Device, Ndis };
  Source source = Source::Device;
  uint64_t atMs = 0;
  ULONG connect = MediaConnectStateUnknown;
  ULONG duplex = MediaDuplexStateUnknown;
  uint64_t xmitBps = 0;
  uint64_t rcvBps = 0;
};

struct LinkAttributes {
  uint64_t atMs = 0;
  ULONG connect = MediaConnectStateUnknown;
  uint64_t xmitBps = 0;
  uint64_t rcvBps = 0;
  ULONG mtu = 0;
};

struct HoldRecord {
  int seconds = 0;
  uint64_t echoesAnswered = 0;  // by the host stack meanwhile
};

// The OS side on a TAP interface.
struct UpperReport {
  std::string name;
  std::string netns;
  std::optional<Ipv4> ip;
  int prefix = 0;
  std::string openError;   // the interface could not be made
  std::string startError;  // or not given the adapter's address and brought up
  std::vector<CarrierChange> carrier;  // each change, as the kernel saw it
};

// What crossed the driver while the traffic stage ran.
struct TrafficRecord {
  uint64_t ms = 0;              // how long it ran, real time
  bool stoppedEarly = false;    // by a signal or StopMainJobTraffic
  uint64_t framesOsToWire = 0;  // sent from the OS side, through the driver
  uint64_t bytesOsToWire = 0;
  uint64_t framesWireToOs = 0;  // indicated by the driver to the OS side
  uint64_t bytesWireToOs = 0;
  uint64_t tapWriteErrors = 0;  // indicated frames the OS side's TAP refused
  uint64_t sendsFailed = 0;     // sends completed with a failure status
  uint64_t deepestSendQueue = 0;
  uint64_t longestSendUs = 0;  // send to completion
  double FramesPerSecond(uint64_t frames) const {
    return ms == 0 ? 0.0 : static_cast<double>(frames) * 1000.0 / ms;
  }
  double BitsPerSecond(uint64_t bytes) const {
    return ms == 0 ? 0.0 : static_cast<double>(bytes) * 8000.0 / ms;
  }
};

struct Counts {
  uint64_t nblsSubmitted = 0;
  uint64_t netBuffersSubmitted = 0;
  uint64_t bytesSubmitted = 0;
  uint64_t nblsCompleted = 0;
  std::vector<std::pair<NDIS_STATUS, uint64_t>> completedByStatus;
  uint64_t indications = 0;
  uint64_t framesReceived = 0;
  uint64_t bytesReceived = 0;
  uint64_t framesFromDevice = 0;
  uint64_t framesToDevice = 0;
  uint64_t wireMatched = 0;
  // The station's side.
  uint64_t stationArpAnswered = 0;
  uint64_t stationEchoAnswered = 0;
  uint64_t stationBadChecksums = 0;
  // The TAP's side.
  uint64_t framesToTap = 0;
  uint64_t framesFromTap = 0;
  uint64_t tapWriteErrors = 0;
  uint64_t hostEchoAnswered = 0;
  // The OS side's TAP, with --upper-tap.
  uint64_t framesFromOs = 0;
  uint64_t framesToOs = 0;
  uint64_t upperWriteErrors = 0;
  uint64_t oidRequests = 0;
  std::optional<uint64_t> pcapFrames;
  std::optional<UsbPcapCounts> usbPcap;
};

// When a stage ran, on the model's clock.
struct StageTime {
  std::string name;
  uint64_t startMs = 0;
  uint64_t endMs = 0;
};

struct BreachRecord {
  std::string rule;
  std::string message;
};

struct JobReport {
  // What the run was asked to do.
  bool realTime = false;
  int pings = 0;
  bool rarp = false;
  std::string pcapPath;
  std::string usbPcapPath;
  std::string wireTap;   // the TAP asked for the wire, if any
  uint64_t startMs = 0;  // the clock at the start; times print relative

  bool driverLoaded = false;
  int ndisMajor = 0, ndisMinor = 0, driverMajor = 0, driverMinor = 0;

  std::vector<KeywordShown> keywords;
  std::string pcapError;
  std::string usbPcapError;
  Mac deviceMac{};
  ULONG maxFrameSize = 0;
  ULONG multicastFilters = 0;
  FarEndReport farEnd;
  Ipv4 hostIp{};

  std::optional<NDIS_STATUS> initStatus;
  uint64_t initStartMs = 0;
  uint64_t initMs = 0;
  int tapSeconds = 0;  // for the notice after a TAP run initializes
  int trafficSeconds = 0;

  std::optional<OidAnswers> oids;
  std::optional<PingSeries> pingSeries;
  std::optional<RarpRecord> rarpRecord;
  std::optional<PauseRecord> pause;
  std::optional<ResetRecord> reset;
  std::optional<HoldRecord> hold;
  std::optional<UpperReport> upper;
  std::optional<TrafficRecord> traffic;

  std::vector<LinkHistoryEntry> deviceLinkEvents;
  std::optional<LinkAttributes> attributes;
  std::vector<LinkHistoryEntry> linkIndications;
  bool statisticsAsked = false;
  std::optional<NDIS_STATISTICS_INFO> statistics;

  std::optional<uint64_t> haltAtMs;
  std::optional<Counts> counts;

  std::vector<std::string> debugLog;
  std::vector<StageTime> stageTimes;  // in the order they ran
  std::vector<BreachRecord> breaches;
  bool verdictGiven = false;
  bool passed = false;
  std::vector<std::string> failures;  // why the run fails, besides breaches

  // Device events and indications merged in time order (device first).
  std::vector<LinkHistoryEntry> LinkHistory() const;
  bool AdapterUp() const {
    return initStatus && *initStatus == NDIS_STATUS_SUCCESS;
  }
};

}  // namespace tavhost
