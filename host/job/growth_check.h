// Whether the OS side's traffic stayed bounded: the send queue under its
// limit, and the job's resident memory not growing once warm.
#pragma once

#include <string>
#include <vector>

#include "host/job/report.h"

namespace tavhost {

// Adds a line to `failures` for the send queue past r.sendQueueLimit and for
// resident memory whose highest interval after warming up (the first
// minute, or the first half of a shorter run of at least 20 s) stands more
// than r.rssGrowthMb above the interval that ended the warm-up.
void CheckGrowth(const JobReport& r, std::vector<std::string>* failures);

}  // namespace tavhost
