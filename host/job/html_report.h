// The main job's report as one self-contained HTML page (--html): the page
// (host/job/report_page.html) with Chart.js, from Debian's libjs-chart.js,
// and the report's JSON inlined, so it opens offline and fetches nothing.
#pragma once

#include <string>

#include "host/job/report.h"

namespace tavhost {

// Where Chart.js is read from: TAVONDIS_CHARTJS when set, else Debian's
// /usr/share/javascript/chart.js/chart.min.js.
std::string ChartJsPath();
// The page for `r`; false with `error` when Chart.js cannot be read.
bool ReportHtml(const JobReport& r, std::string* page, std::string* error);
bool WriteReportHtml(const JobReport& r, const std::string& path,
                     std::string* error);

}  // namespace tavhost
