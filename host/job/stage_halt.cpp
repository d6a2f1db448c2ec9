#include "host/job/job_run.h"
#include "host/job/stages.h"

namespace tavhost {

namespace {

// What crossed the driver from the OS side's start to now.
TrafficRecord TrafficFigures(JobRun& run) {
  const UpperTap::Counters c = run.upper->counters();
  TrafficRecord t;
  for (const IntervalSample& s : run.report.intervals) t.ms += s.ms;
  t.stoppedEarly = StopAsked();
  t.framesOsToWire = c.framesFromOs;
  t.bytesOsToWire = c.bytesFromOs;
  t.framesWireToOs = c.framesToOs;
  t.bytesWireToOs = c.bytesToOs;
  t.tapWriteErrors = c.writeErrors;
  t.sendsFailed = c.sendsFailed;
  t.deepestSendQueue = c.deepestSendQueue;
  t.longestSendUs = c.longestSendUs;
  t.intervalRanges.emplace_back(0, run.report.intervals.size());
  t.TakeIntervals(run.report.intervals);
  return t;
}

Counts TakeCounts(JobRun& run) {
  NdisEdge& edge = *run.edge;
  Counts c;
  Sender::Stats ss = edge.sender().stats();
  c.nblsSubmitted = ss.nblsSubmitted;
  c.netBuffersSubmitted = ss.netBuffersSubmitted;
  c.bytesSubmitted = ss.bytesSubmitted;
  c.nblsCompleted = ss.nblsCompleted;
  c.completedByStatus.assign(ss.byStatus.begin(), ss.byStatus.end());
  c.indications = edge.receiver().IndicationCount();
  c.framesReceived = edge.receiver().FrameCount();
  c.bytesReceived = edge.receiver().ByteCount();
  c.framesFromDevice = edge.wire().FramesFromDevice();
  c.framesToDevice = edge.wire().FramesToDevice();
  c.wireMatched = ss.wireFrames;
  run.far->Count(&c);
  if (run.stack) c.hostEchoAnswered = run.stack->echoAnswered();
  if (run.upper) {
    UpperTap::Counters u = run.upper->counters();
    c.framesFromOs = u.framesFromOs;
    c.framesToOs = u.framesToOs;
    c.upperWriteErrors = u.writeErrors;
  }
  c.oidRequests = edge.oids().RequestCount();
  if (run.pcap) {
    run.pcap->Close();
    c.pcapFrames = run.pcap->FramesWritten();
  }
  if (run.usbPcap) {
    run.usbPcap->Close();
    const UsbCapture::Counts u = run.usbPcap->counts();
    const velkcr::Device::PipeCounts p = edge.device().Pipes();
    c.usbPcap = {u.records,      u.bulkOut,     u.bulkIn,  u.notifications,
                 p.outDatagrams, p.inDatagrams, p.outNtbs, p.inNtbs};
  }
  return c;
}

}  // namespace

// How long the OS side's clients get, once told the link is going, before
// the interface goes.
constexpr uint64_t kClientsGoingMs = 2000;

void StageHalt(JobRun& run) {
  if (run.upper) {
    // Carrier off first: the OS side's clients learn the link is going
    // while their frames still get through, then the interface goes.
    run.upper->CloseGracefully(kClientsGoingMs);
    run.report.upper->carrier = run.upper->carrier();
  }
  if (run.watch) {
    run.watch->Stop();
    run.report.intervals = run.watch->Samples();
    run.report.traffic = TrafficFigures(run);
  }
  run.far->Close();
  run.edge->Halt();
  run.report.haltAtMs = tavmodel::NowMs();
  run.report.counts = TakeCounts(run);
}

}  // namespace tavhost
