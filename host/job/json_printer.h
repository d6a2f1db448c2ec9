// The main job's report as JSON, for CI systems that want the figures and
// the verdict without reading the text. The layout is kept in
// host/job/report.schema.json.
#pragma once

#include <iosfwd>
#include <string>

#include "host/job/report.h"

namespace tavhost {

std::string ReportJson(const JobReport& r);
void WriteReportJson(const JobReport& r, std::ostream& out);

}  // namespace tavhost
