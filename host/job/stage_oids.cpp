#include "host/job/job_run.h"
#include "host/job/stages.h"
#include "host/job/text_format.h"

namespace tavhost {

namespace {

std::optional<std::string> VendorDescription(OidRequester& oids) {
  OidResult r = oids.Query(OID_GEN_VENDOR_DESCRIPTION, 256);
  if (!r.ok() || r.data.empty()) return std::nullopt;
  std::string d(r.data.begin(), r.data.end());
  if (!d.empty() && d.back() == '\0') d.pop_back();
  return d;
}

// The groups set with OID_802_3_MULTICAST_LIST: the all-hosts groups of
// IPv4 and IPv6, which every host joins anyway.
const std::vector<Mac> kJobMulticastList = {
    {0x01, 0x00, 0x5E, 0x00, 0x00, 0x01}, {0x33, 0x33, 0x00, 0x00, 0x00, 0x01}};

void AskOids(JobRun& run) {
  OidRequester& oids = run.edge->oids();
  OidAnswers a;
  a.permanentAddress = oids.PermanentAddress();
  a.currentAddress = oids.CurrentAddress();
  a.linkSpeed = oids.LinkSpeed();
  a.mediaConnectStatus = oids.MediaConnectStatus();
  a.maximumTotalSize = oids.QueryUlong(OID_GEN_MAXIMUM_TOTAL_SIZE);
  a.maximumListSize = oids.QueryUlong(OID_802_3_MAXIMUM_LIST_SIZE);
  a.vendorDescription = VendorDescription(oids);
  a.vendorDriverVersion = oids.QueryUlong(OID_GEN_VENDOR_DRIVER_VERSION);
  a.supportedList = oids.SupportedList();
  a.attributesAddress = run.adapterMac;
  a.packetFilter = NDIS_PACKET_TYPE_DIRECTED | NDIS_PACKET_TYPE_MULTICAST |
                   NDIS_PACKET_TYPE_BROADCAST;
  // The groups Linux joins on a TAP never reach user space (tun keeps its
  // receive mode to itself), so no multicast list can follow them; without
  // all multicast, IPv6 neighbour solicitations to the OS side's
  // solicited-node groups would stop at the device.
  if (run.upper) a.packetFilter |= NDIS_PACKET_TYPE_ALL_MULTICAST;
  a.packetFilterStatus = oids.SetPacketFilter(a.packetFilter);
  if (run.upper)
    a.multicastListStatus = oids.SetMulticastList(kJobMulticastList);
  run.report.oids = a;
}

}  // namespace

void StageOids(JobRun& run) {
  if (!run.upper) return AskOids(run);
  MeasureEvent(
      run, "oids",
      [&](bool* ok) {
        AskOids(run);
        const OidAnswers& a = *run.report.oids;
        *ok = a.packetFilterStatus == NDIS_STATUS_SUCCESS &&
              a.multicastListStatus == NDIS_STATUS_SUCCESS;
        return "packet filter " + StatusText(a.packetFilterStatus) +
               ", multicast list " + StatusText(a.multicastListStatus);
      },
      0);
}

}  // namespace tavhost
