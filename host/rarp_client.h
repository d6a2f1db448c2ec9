// A RARP client (RFC 903) on a Linux network interface, as a diskless
// machine on the adapter's wire would be: from a raw packet socket bound to
// the interface it broadcasts a request for its own hardware address (the
// interface's MAC) and waits for the reply. Needs CAP_NET_RAW.
#pragma once

#include <optional>
#include <string>

#include "host/packets.h"

namespace tavhost {

struct RarpReply {
  Mac from{};      // the Ethernet source of the reply
  ArpPacket body;  // as received
  Ipv4 assigned() const { return body.tpa; }
};

// Sends one request on `ifname` and waits up to timeoutMs (real time) for a
// reply to it. Nothing with `error` empty when no reply came; `error` names
// the step that failed otherwise.
std::optional<RarpReply> AskRarp(const std::string& ifname, int timeoutMs,
                                 std::string* error);

}  // namespace tavhost
