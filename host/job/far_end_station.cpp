/*
 * Puts the simulated remote station on the wire under the job's fixed addresses. Opening it cannot
 * fail and closing it does nothing, so the work lies in attaching it and copying its counters.
 */
#include "host/job/far_end.h"
#include "host/job/job_constants.h"
#include "host/remote_station.h"

namespace tavhost {

namespace {

class StationEnd : public FarEnd {
 public:
  StationEnd() : station_(kJobStationMac, kJobStationIp) {}
  bool Open(std::string*) override { return true; }
  void Attach(Wire& wire) override { station_.Attach(wire); }
  void Describe(FarEndReport* r) const override {
    r->kind = FarEndReport::Kind::Station;
    r->mac = kJobStationMac;
    r->ip = kJobStationIp;
  }
  Ipv4 PeerIp() const override { return kJobStationIp; }
  Ipv4 HostIp() const override { return kJobHostIp; }
  void Close() override {}
  void Count(Counts* c) const override {
    RemoteStation::Counters s = station_.counters();
    c->stationArpAnswered = s.arpAnswered;
    c->stationEchoAnswered = s.echoAnswered;
    c->stationBadChecksums = s.badChecksums;
  }
  // The base class returns null here, so a stage can tell whether it has a station to act with.
  RemoteStation* station() override { return &station_; }

 private:
  RemoteStation station_;
};

}  // namespace

std::unique_ptr<FarEnd> MakeStationEnd() {
  return std::make_unique<StationEnd>();
}

}  // namespace tavhost
