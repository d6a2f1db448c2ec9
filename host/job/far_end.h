// The far end of the device's wire, one road each: the simulated remote
// station, or a Linux TAP interface where the kernel answers. The plug stage
// opens one; the other stages use it without knowing which it is.
#pragma once

#include <memory>
#include <string>

#include "host/job/report.h"
#include "host/tap_bridge.h"

namespace tavhost {

class RemoteStation;
class Wire;
struct MainJobOptions;

class FarEnd {
 public:
  virtual ~FarEnd() = default;
  // False with `error` when the far end cannot be had.
  virtual bool Open(std::string* error) = 0;
  virtual void Attach(Wire& wire) = 0;
  virtual void Describe(FarEndReport* r) const = 0;
  // The address the host stack pings, and the host stack's own.
  virtual Ipv4 PeerIp() const = 0;
  virtual Ipv4 HostIp() const = 0;
  // Nothing from the far end may reach the device once the adapter halts.
  virtual void Close() = 0;
  virtual void Count(Counts* c) const = 0;
  // The simulated station, for the stages that need it to act (RARP).
  virtual RemoteStation* station() { return nullptr; }
};

std::unique_ptr<FarEnd> MakeStationEnd();
// `netns`: the namespace the TAP is made in (empty: the job's own).
std::unique_ptr<FarEnd> MakeTapEnd(const TapConfig& cfg,
                                   const std::string& netns = "");

}  // namespace tavhost
