/*
 * Makes a Linux TAP interface the far end of the wire. Open and Describe each enter the configured
 * namespace first, because the interface is created and queried there. Without a configured
 * address, both ends fall back to the job's fixed ones.
 */
#include "host/job/far_end.h"
#include "host/job/job_constants.h"
#include "host/netns_scope.h"

namespace tavhost {

namespace {

// The adapter's address in the TAP's subnet: the first host address, or the
// second when the TAP has the first.
Ipv4 HostIpBeside(const Ipv4& tapIp, int prefix) {
  const uint32_t mask = ~uint32_t{0} << (32 - prefix);
  const uint32_t a = IpToU32(tapIp);
  uint32_t h = (a & mask) + 1;
  if (h == a) ++h;
  return U32ToIp(h);
}

class TapEnd : public FarEnd {
 public:
  TapEnd(const TapConfig& cfg, const std::string& netns)
      : cfg_(cfg), netns_(netns) {}
  bool Open(std::string* error) override {
    NetnsScope scope;
    if (!scope.Enter(netns_, error)) return false;
    if (tap_.Open(cfg_)) return true;
    *error = "TAP " + cfg_.name + ": " + tap_.error();
    return false;
  }
  void Attach(Wire& wire) override { tap_.Attach(wire); }
  void Describe(FarEndReport* r) const override {
    r->kind = FarEndReport::Kind::Tap;
    // Until the TAP is open only the configured name is known.
    r->name = tap_.IsOpen() ? tap_.name() : cfg_.name;
    r->netns = netns_;
    NetnsScope scope;  // the interface's address is asked where it lives
    std::string ignored;
    // Failing to enter the namespace just leaves the MAC unset; the rest is still described.
    if (tap_.IsOpen() && scope.Enter(netns_, &ignored)) r->mac = tap_.mac();
    r->ip = cfg_.address;
    r->prefix = cfg_.address ? cfg_.prefix : 0;
  }
  Ipv4 PeerIp() const override {
    return cfg_.address ? *cfg_.address : kJobStationIp;
  }
  Ipv4 HostIp() const override {
    return cfg_.address ? HostIpBeside(*cfg_.address, cfg_.prefix) : kJobHostIp;
  }
  void Close() override { tap_.Close(); }
  void Count(Counts* c) const override {
    TapBridge::Counters t = tap_.counters();
    c->framesToTap = t.framesToTap;
    c->framesFromTap = t.framesFromTap;
    c->tapWriteErrors = t.writeErrors;
  }

 private:
  TapConfig cfg_;
  std::string netns_;
  TapBridge tap_;
};

}  // namespace

std::unique_ptr<FarEnd> MakeTapEnd(const TapConfig& cfg,
                                   const std::string& netns) {
  return std::make_unique<TapEnd>(cfg, netns);
}

}  // namespace tavhost
