/*
 * Judges a report's figures in two steps, the send queue first and resident memory second, and
 * appends a sentence to the failure list for a bound that was passed.
 */
#include "host/job/growth_check.h"

#include <algorithm>

namespace tavhost {

void CheckGrowth(const JobReport& r, std::vector<std::string>* f) {
  // Without a traffic record the depth starts at 0, and the interval samples can still raise it.
  uint64_t deepest = r.traffic ? r.traffic->deepestSendQueue : 0;
  for (const IntervalSample& s : r.intervals) {
    deepest = std::max(deepest, s.sendQueue);
  }
  if (r.sendQueueLimit != 0 && deepest > r.sendQueueLimit) {
    f->push_back("the send queue reached " + std::to_string(deepest) +
                 " lists (the limit is " + std::to_string(r.sendQueueLimit) +
                 ")");
  }
  if (r.intervals.empty()) return;
  const IntervalSample& last = r.intervals.back();
  const uint64_t end = last.startMs + last.ms;
  if (end < 20000 || r.rssGrowthMb == 0) return;
  // A run ending at 40 s counts as warm at 20 s, one ending at 120 s or later at 60 s.
  const uint64_t warm = std::min<uint64_t>(60000, end / 2);
  const IntervalSample* base = nullptr;
  const IntervalSample* peak = nullptr;
  for (const IntervalSample& s : r.intervals) {
    if (s.rssKb == 0) continue;  // not read
    if (base == nullptr) {
      if (s.startMs + s.ms >= warm) base = &s;
      continue;
    }
    if (peak == nullptr || s.rssKb > peak->rssKb) peak = &s;
  }
  // Judged by the highest interval: memory that grew and was later given
  // back was still held.
  if (peak == nullptr || peak->rssKb <= base->rssKb) return;
  const uint64_t growthKb = peak->rssKb - base->rssKb;
  // Compared in KB but printed in whole MB, rounded down: growth of 33000 KB passes a 32 MB limit
  // (32768 KB) and reads as 32 MB.
  if (growthKb > r.rssGrowthMb * 1024) {
    f->push_back("resident memory grew by " + std::to_string(growthKb / 1024) +
                 " MB after " +
                 std::to_string((base->startMs + base->ms) / 1000) + " s, to " +
                 std::to_string(peak->rssKb / 1024) + " MB at " +
                 std::to_string((peak->startMs + peak->ms) / 1000) +
                 " s (the limit is " + std::to_string(r.rssGrowthMb) + " MB)");
  }
}

}  // namespace tavhost
