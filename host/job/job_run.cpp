/*
 * Pings the far end through the host stack, which must both exist already, and records the answer.
 */
#include "host/job/job_run.h"

namespace tavhost {

PingRecord JobRun::PingPeer(uint16_t seq) {
  HostStack::PingResult r =
      stack->Ping(far->PeerIp(), seq, 56, opt.realTime ? 5000 : 1000);
  PingRecord p;
  p.seq = seq;
  p.answered = r.answered;
  p.frameBytes = r.frameBytes;
  p.rttUs = r.rttUs;
  p.checksumsOk = r.checksumsOk;
  return p;
}

}  // namespace tavhost
