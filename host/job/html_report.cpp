/*
 * Builds the report page by filling two marks in a fixed template, one with the report's JSON and
 * one with the text of Chart.js. ReportHtml does this in memory and leaves the page alone until
 * the library has been read and checked; WriteReportHtml then opens the output file, so a missing
 * library leaves an existing report file untouched.
 */
#include "host/job/html_report.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "host/job/json_printer.h"
#include "host/job/report_page.h"

namespace tavhost {

namespace {

constexpr const char kChartJsMark[] = "/*@CHART_JS@*/";
constexpr const char kReportMark[] = "/*@REPORT_JSON@*/";

bool ReadFile(const std::string& path, std::string* text) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::ostringstream s;
  s << f.rdbuf();
  *text = s.str();
  // Reaching the end of the file counts as success; an empty file passes here, and ReportHtml
  // refuses it by its own test.
  return static_cast<bool>(f) || f.eof();
}

// Inside a script element "</script" or "<!--" would end or change it;
// JSON has '<' only in strings, where \u003c reads the same.
std::string ScriptSafeJson(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else {
      out += c;
    }
  }
  return out;
}

void ReplaceOnce(std::string* page, const std::string& mark,
                 const std::string& with) {
  const size_t at = page->find(mark);
  // A template without the mark is left as it is, with no error, so the marks here and in the
  // template must be changed together.
  if (at != std::string::npos) page->replace(at, mark.size(), with);
}

}  // namespace

std::string ChartJsPath() {
  const char* env = std::getenv("TAVONDIS_CHARTJS");
  // A variable that is set but empty counts as not set.
  if (env != nullptr && *env != '\0') return env;
  return "/usr/share/javascript/chart.js/chart.min.js";
}

bool ReportHtml(const JobReport& r, std::string* page, std::string* error) {
  std::string chart;
  const std::string path = ChartJsPath();
  if (!ReadFile(path, &chart) || chart.empty()) {
    *error = "cannot read Chart.js from " + path +
             " (Debian's libjs-chart.js; TAVONDIS_CHARTJS names another copy)";
    return false;
  }
  if (chart.find("</script") != std::string::npos) {
    *error = path + " holds \"</script\" and cannot be inlined";
    return false;
  }
  *page = kReportPageTemplate;
  // The report first: Chart.js's text may hold the other mark's bytes.
  ReplaceOnce(page, kReportMark, ScriptSafeJson(ReportJson(r)));
  ReplaceOnce(page, kChartJsMark, chart);
  return true;
}

bool WriteReportHtml(const JobReport& r, const std::string& path,
                     std::string* error) {
  std::string page;
  if (!ReportHtml(r, &page, error)) return false;
  std::ofstream f(path, std::ios::binary);
  f << page;
  // Closing flushes what is still buffered, so the test after it also sees a write that fails
  // late, as on a full disk.
  f.close();
  if (!f) {
    *error = "cannot write " + path;
    return false;
  }
  return true;
}

}  // namespace tavhost
