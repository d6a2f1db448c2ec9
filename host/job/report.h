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

// A long series keeps its figures, and lists the first pings and every one
// that failed (up to a bound each), so that 65,535 pings cost no more memory
// than a few thousand.
struct PingSeries {
  static constexpr size_t kListedFirst = 1000;
  static constexpr size_t kListedFailures = 1000;
  Ipv4 from{};
  Ipv4 to{};
  int asked = 0;
  std::vector<PingRecord> pings;  // the ones listed, in order
  uint64_t unlisted = 0;          // pings made but not in the list
  void Add(const PingRecord& p);
  int Answered() const { return answered_; }
  int Failed() const { return failed_; }  // unanswered, or a bad checksum
  // Over the answered pings; zero when none was.
  uint64_t MinUs() const { return answered_ == 0 ? 0 : minUs_; }
  uint64_t AvgUs() const;
  uint64_t MaxUs() const { return maxUs_; }

 private:
  int answered_ = 0;
  int failed_ = 0;
  size_t listedFailures_ = 0;
  uint64_t minUs_ = UINT64_MAX, maxUs_ = 0, sumUs_ = 0;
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
  // With the OS side on a TAP, a multicast list is set too.
  NDIS_STATUS multicastListStatus = NDIS_STATUS_PENDING;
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
  // The NTBs of each bulk pipe that held frames, and the frames they held
  // (the bulk IN count above includes reads given back empty).
  uint64_t outDatagrams = 0;
  uint64_t inDatagrams = 0;
  uint64_t outNtbs = 0;
  uint64_t inNtbs = 0;
};

struct PauseRecord {
  bool underTraffic = false;  // the OS side's traffic, no send or ping here
  NDIS_STATUS pause = NDIS_STATUS_PENDING;
  uint64_t pauseMs = 0;
  NDIS_STATUS sendWhilePaused = NDIS_STATUS_PENDING;
  NDIS_STATUS restart = NDIS_STATUS_PENDING;
  PingRecord pingAfter;
};

struct ResetRecord {
  bool underTraffic = false;  // the OS side's traffic, no ping here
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

// One interval of the OS side's traffic, as a plain series for charts.
struct IntervalSample {
  uint64_t startMs = 0;  // since the OS side started
  uint64_t ms = 0;       // its length
  uint64_t framesOsToWire = 0;
  uint64_t bytesOsToWire = 0;
  uint64_t framesWireToOs = 0;
  uint64_t bytesWireToOs = 0;
  uint64_t sendQueue = 0;    // lists out at its end
  uint64_t rssKb = 0;        // the job's resident memory at its end
  uint64_t heapKb = 0;       // of it, what the allocator has handed out
  uint64_t roundTripUs = 0;  // longest send to completion within it
  std::string event;         // the lifecycle event under way at its end
};

// A lifecycle event while the OS side's traffic runs, from its start until
// a settling time after it (so the gaps include the time traffic took to
// come back).
struct EventRecord {
  std::string name;
  uint64_t atMs = 0;           // the clock at its start
  uint64_t ms = 0;             // the event's own calls
  uint64_t spanMs = 0;         // the event and the settling after it
  bool ok = true;              // the event's calls succeeded
  std::string outcome;         // what they answered
  uint64_t gapOsToWireMs = 0;  // longest time with no frame from the OS side
  uint64_t gapWireToOsMs = 0;  // longest time with no frame to the OS side
  uint64_t framesOsToWire = 0;
  uint64_t framesWireToOs = 0;
  uint64_t refusedOsToWire = 0;  // sends completed with a failure status
  // Frames of successful sends not on the wire (a fault, or dropped with the
  // cable out as a NIC drops them).
  uint64_t lostOsToWire = 0;
  uint64_t notIndicated = 0;    // frames into the device not indicated up
  uint64_t tapWriteErrors = 0;  // indicated frames the OS side's TAP refused
  std::vector<std::pair<NDIS_STATUS, uint64_t>> completedByStatus;
};

// What crossed the driver from the OS side's start to halt.
struct TrafficRecord {
  uint64_t ms = 0;              // how long they ran, real time
  uint64_t activeMs = 0;        // of it, intervals with traffic (a hundredth of
                                // the busiest interval's bytes at least)
  bool stoppedEarly = false;    // by a signal or StopMainJobTraffic
  uint64_t framesOsToWire = 0;  // sent from the OS side, through the driver
  uint64_t bytesOsToWire = 0;
  uint64_t framesWireToOs = 0;  // indicated by the driver to the OS side
  uint64_t bytesWireToOs = 0;
  uint64_t tapWriteErrors = 0;  // indicated frames the OS side's TAP refused
  uint64_t sendsFailed = 0;     // sends completed with a failure status
  uint64_t deepestSendQueue = 0;
  uint64_t longestSendUs = 0;  // send to completion
  // The first and last intervals with frames (indexes into the report's
  // intervals; absent with none).
  std::optional<size_t> firstInterval, lastInterval;
  // The intervals [first, second) each traffic stage ran in.
  std::vector<std::pair<size_t, size_t>> intervalRanges;
  // Active time and the first and last intervals, from the final series.
  void TakeIntervals(const std::vector<IntervalSample>& series);
  // Over the active time: the rates while traffic flowed.
  double FramesPerSecond(uint64_t frames) const {
    const uint64_t t = activeMs != 0 ? activeMs : ms;
    return t == 0 ? 0.0 : static_cast<double>(frames) * 1000.0 / t;
  }
  double BitsPerSecond(uint64_t bytes) const {
    const uint64_t t = activeMs != 0 ? activeMs : ms;
    return t == 0 ? 0.0 : static_cast<double>(bytes) * 8000.0 / t;
  }
};

inline double IntervalBits(const IntervalSample& s, uint64_t bytes) {
  return s.ms == 0 ? 0.0 : static_cast<double>(bytes) * 8000.0 / s.ms;
}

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
  int scheduleRounds = 0;  // for the same notice

  std::optional<OidAnswers> oids;
  std::optional<PingSeries> pingSeries;
  std::optional<RarpRecord> rarpRecord;
  std::optional<PauseRecord> pause;
  std::optional<ResetRecord> reset;
  std::optional<HoldRecord> hold;
  std::optional<UpperReport> upper;
  std::optional<TrafficRecord> traffic;
  std::vector<IntervalSample> intervals;  // with --upper-tap, the whole run
  std::vector<EventRecord> events;        // under traffic, in order
  uint64_t sendLateMs = 0;                // the late limit in force
  uint64_t rssGrowthMb = 0;
  uint64_t sendQueueLimit = 0;
  int stopSignal = 0;    // the signal that ended the run early, if any
  bool stopped = false;  // ended early: by a signal or when asked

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
