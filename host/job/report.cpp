#include "host/job/report.h"

#include <algorithm>

namespace tavhost {

void PingSeries::Add(const PingRecord& p) {
  const bool failed = !p.answered || !p.checksumsOk;
  if (p.answered) {
    ++answered_;
    sumUs_ += p.rttUs;
    minUs_ = std::min(minUs_, p.rttUs);
    maxUs_ = std::max(maxUs_, p.rttUs);
  }
  if (failed) ++failed_;
  if (pings.size() < kListedFirst ||
      (failed && listedFailures_ < kListedFailures)) {
    if (failed && pings.size() >= kListedFirst) ++listedFailures_;
    pings.push_back(p);
  } else {
    ++unlisted;
  }
}

uint64_t PingSeries::AvgUs() const {
  return answered_ == 0 ? 0 : sumUs_ / static_cast<uint64_t>(answered_);
}

void TrafficRecord::TakeIntervals(const std::vector<IntervalSample>& series) {
  activeMs = 0;
  firstInterval.reset();
  lastInterval.reset();
  for (const auto& [from, to] : intervalRanges) {
    for (size_t i = from; i < to && i < series.size(); ++i) {
      const IntervalSample& s = series[i];
      if (s.framesOsToWire == 0 && s.framesWireToOs == 0) continue;
      activeMs += s.ms;
      if (!firstInterval) firstInterval = i;
      lastInterval = i;
    }
  }
}

std::vector<LinkHistoryEntry> JobReport::LinkHistory() const {
  std::vector<LinkHistoryEntry> h = deviceLinkEvents;
  h.insert(h.end(), linkIndications.begin(), linkIndications.end());
  std::stable_sort(h.begin(), h.end(),
                   [](const LinkHistoryEntry& a, const LinkHistoryEntry& b) {
                     return a.atMs < b.atMs;
                   });
  return h;
}

}  // namespace tavhost
