/*
 * Derives the report's figures from raw records: running ping totals, a traffic run's active time,
 * and one link history. Ping totals cover even unlisted pings. Traffic figures are rebuilt on each
 * call, so intervalRanges must be filled first.
 */
#include "host/job/report.h"

#include <algorithm>

namespace tavhost {

void PingSeries::Add(const PingRecord& p) {
  // An answered ping with a bad checksum counts as both answered and failed.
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
    // Failures among the first 1000 don't use up the failure bound, so the list can reach 2000.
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
  // Active: at least a hundredth of the busiest interval's bytes went
  // through, so that a ping or a neighbour solicitation in an idle second
  // does not make it count.
  auto bytes = [](const IntervalSample& s) {
    return s.bytesOsToWire + s.bytesWireToOs;
  };
  uint64_t busiest = 0;
  for (const auto& [from, to] : intervalRanges) {
    for (size_t i = from; i < to && i < series.size(); ++i) {
      busiest = std::max(busiest, bytes(series[i]));
    }
  }
  for (const auto& [from, to] : intervalRanges) {
    for (size_t i = from; i < to && i < series.size(); ++i) {
      const IntervalSample& s = series[i];
      // With a busiest interval of 50,000 bytes, 499 is skipped and 500 counts. The zero test is
      // needed when all are idle, as 0 < 0 is false.
      if (bytes(s) == 0 || bytes(s) * 100 < busiest) continue;
      activeMs += s.ms;
      if (!firstInterval) firstInterval = i;
      lastInterval = i;
    }
  }
}

std::vector<LinkHistoryEntry> JobReport::LinkHistory() const {
  std::vector<LinkHistoryEntry> h = deviceLinkEvents;
  h.insert(h.end(), linkIndications.begin(), linkIndications.end());
  // Stability keeps device entries, inserted first, ahead at equal times.
  std::stable_sort(h.begin(), h.end(),
                   [](const LinkHistoryEntry& a, const LinkHistoryEntry& b) {
                     return a.atMs < b.atMs;
                   });
  return h;
}

}  // namespace tavhost
