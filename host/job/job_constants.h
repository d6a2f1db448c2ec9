// The main job's fixed addresses and link.
#pragma once

#include "host/packets.h"
#include "platform/model.h"

namespace tavhost {

constexpr ULONG kJobDefaultDebugLevel = 0x10;
constexpr ULONG kJobLinkBps = 100000000;  // the device's link, both ways
constexpr Ipv4 kJobHostIp = {192, 168, 7, 1};
constexpr Ipv4 kJobStationIp = {192, 168, 7, 2};
constexpr Mac kJobStationMac = {0x02, 0x00, 0x5E, 0x10, 0x00, 0x02};

}  // namespace tavhost
