/*
 * Derives figures from the records the stages filled in: round-trip statistics over a ping series,
 * and one link history out of two separate lists. Nothing is cached, so each call reflects the
 * records as they stand.
 */
#include "host/job/report.h"

#include <algorithm>

namespace tavhost {

int PingSeries::Answered() const {
  return static_cast<int>(
      std::count_if(pings.begin(), pings.end(),
                    [](const PingRecord& p) { return p.answered; }));
}

uint64_t PingSeries::MinUs() const {
  uint64_t m = UINT64_MAX;
  for (const PingRecord& p : pings) {
    if (p.answered) m = std::min(m, p.rttUs);
  }
  // The start value surviving means no ping was answered.
  return m == UINT64_MAX ? 0 : m;
}

uint64_t PingSeries::AvgUs() const {
  uint64_t sum = 0;
  for (const PingRecord& p : pings) {
    if (p.answered) sum += p.rttUs;
  }
  const int n = Answered();
  // Integer division drops the fraction: 100 and 201 us average to 150.
  return n == 0 ? 0 : sum / static_cast<uint64_t>(n);
}

uint64_t PingSeries::MaxUs() const {
  uint64_t m = 0;
  for (const PingRecord& p : pings) {
    if (p.answered) m = std::max(m, p.rttUs);
  }
  return m;
}

std::vector<LinkHistoryEntry> JobReport::LinkHistory() const {
  std::vector<LinkHistoryEntry> h = deviceLinkEvents;
  h.insert(h.end(), linkIndications.begin(), linkIndications.end());
  // Stability keeps the device's event ahead of an indication with the same millisecond, since
  // device events were put in first.
  std::stable_sort(h.begin(), h.end(),
                   [](const LinkHistoryEntry& a, const LinkHistoryEntry& b) {
                     return a.atMs < b.atMs;
                   });
  return h;
}

}  // namespace tavhost
