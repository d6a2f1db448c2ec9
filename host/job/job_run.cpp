/*
 * Keeps a bounded copy of the debug log and sends the run's pings. Start hands the model a
 * callback into Keep, which fills the head of the log first and then a ring; Lines joins the two
 * again under the same lock.
 */
#include "host/job/job_run.h"

namespace tavhost {

// The callback holds this object's address, so it must be taken back before the object goes.
DebugLogKeeper::~DebugLogKeeper() { Stop(); }

void DebugLogKeeper::Start() {
  if (started_) return;
  started_ = true;
  tavmodel::SetDebugLineKeeper(
      [this](std::string&& line) { Keep(std::move(line)); });
}

void DebugLogKeeper::Stop() {
  if (!started_) return;
  started_ = false;
  tavmodel::SetDebugLineKeeper(nullptr);
}

void DebugLogKeeper::Keep(std::string&& l) {
  std::lock_guard<std::mutex> g(mu_);
  if (first_.size() < kFirst) {
    first_.push_back(std::move(l));
  } else if (last_.size() < kLast) {
    last_.push_back(std::move(l));
  } else {
    last_[lastNext_] = std::move(l);
    lastNext_ = (lastNext_ + 1) % kLast;
    ++dropped_;
  }
}

std::vector<std::string> DebugLogKeeper::Lines() const {
  std::lock_guard<std::mutex> g(mu_);
  std::vector<std::string> out = first_;
  if (dropped_ != 0) {
    out.push_back("(" + std::to_string(dropped_) +
                  " lines of the log not kept)");
  }
  for (size_t i = 0; i < last_.size(); ++i) {
    out.push_back(last_[(lastNext_ + i) % last_.size()]);
  }
  return out;
}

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
