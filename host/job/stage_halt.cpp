#include "host/job/job_run.h"
#include "host/job/stages.h"

namespace tavhost {

namespace {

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
    c.usbPcap = {u.records,       u.bulkOut,      u.bulkIn,
                 u.notifications, p.outDatagrams, p.inDatagrams};
  }
  return c;
}

}  // namespace

void StageHalt(JobRun& run) {
  run.far->Close();
  if (run.upper) {
    run.report.upper->carrier = run.upper->carrier();
    run.upper->Close();
  }
  run.edge->Halt();
  run.report.haltAtMs = tavmodel::NowMs();
  run.report.counts = TakeCounts(run);
}

}  // namespace tavhost
