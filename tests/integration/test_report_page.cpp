// The main job's HTML report (--html) in headless Chromium: the page draws
// a chart for each series the report has, with the report's data, and the
// screenshot shows them. Skips where Chromium is missing (TAVONDIS_CHROMIUM
// names one that is not on PATH).
#include <gtest/gtest.h>
#include <png.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <sstream>

#include "host/job/html_report.h"
#include "host/job/report.h"
#include "host/main_job.h"
#include "lowerdrv/velkcr.h"

namespace tavhost {
namespace {

bool Executable(const std::string& p) { return access(p.c_str(), X_OK) == 0; }

std::string FindChromium() {
  const char* env = std::getenv("TAVONDIS_CHROMIUM");
  if (env != nullptr && *env != '\0') return Executable(env) ? env : "";
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::string p = dir + "/" + name;
      if (Executable(p)) return p;
    }
  }
  return "";
}

// Runs Chromium headless on the page with a profile of its own; its
// standard output, or an empty string on failure.
std::string RunChromium(const std::string& chromium, const std::string& page,
                        const std::string& extra) {
  char profile[] = "/tmp/tav_chromium_XXXXXX";
  if (mkdtemp(profile) == nullptr) return "";
  std::string cmd = "timeout 120 '" + chromium +
                    "' --headless --disable-gpu --disable-quic "
                    "--no-first-run --disable-background-networking "
                    "--disable-component-update --disable-sync "
                    "--user-data-dir=" +
                    profile + (geteuid() == 0 ? " --no-sandbox" : "") +
                    " --virtual-time-budget=10000 " + extra + " 'file://" +
                    page + "' 2>/dev/null";
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
    if (pclose(p) != 0) out.clear();
  }
  (void)std::system(("rm -rf '" + std::string(profile) + "'").c_str());
  return out;
}

// The opening tag of the chart box `name` in the rendered DOM.
std::string ChartBox(const std::string& dom, const std::string& name) {
  std::smatch m;
  const std::regex box("<div[^>]*data-chart=\"" + name + "\"[^>]*>");
  return std::regex_search(dom, m, box) ? m.str() : "";
}

long Points(const std::string& tag) {
  std::smatch m;
  return std::regex_search(tag, m, std::regex("data-points=\"([0-9]+)\""))
             ? std::stol(m[1])
             : -1;
}

// Pixels of one colour (within a small tolerance) in a PNG.
long PixelsOf(const std::string& png, uint8_t r, uint8_t g, uint8_t b) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, png.c_str())) return -1;
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, px.data(), 0, nullptr)) {
    return -1;
  }
  long n = 0;
  for (size_t i = 0; i + 2 < px.size(); i += 3) {
    n += std::abs(px[i] - r) < 8 && std::abs(px[i + 1] - g) < 8 &&
                 std::abs(px[i + 2] - b) < 8
             ? 1
             : 0;
  }
  return n;
}

class ReportPageTest : public ::testing::Test {
 protected:
  void SetUp() override { velkcr::ResetAll(); }
  void TearDown() override {
    velkcr::ResetAll();
    std::remove(page_.c_str());
    std::remove(shot_.c_str());
  }
  const std::string base_ = "/tmp/tav_report_page_" + std::to_string(getpid());
  const std::string page_ = base_ + ".html";
  const std::string shot_ = base_ + ".png";
};

TEST_F(ReportPageTest, ChromiumDrawsEveryChartWithTheReportsData) {
  const std::string chromium = FindChromium();
  if (chromium.empty()) GTEST_SKIP() << "no Chromium on PATH";
  if (access(ChartJsPath().c_str(), R_OK) != 0) {
    GTEST_SKIP() << "no Chart.js at " << ChartJsPath();
  }
  MainJobOptions opt;
  opt.htmlPath = page_;
  std::ostringstream out;
  JobReport r;
  ASSERT_EQ(RunMainJob(opt, out, &r), 0) << out.str();

  // Self-contained: nothing to load from anywhere.
  std::ifstream f(page_);
  const std::string html((std::istreambuf_iterator<char>(f)),
                         std::istreambuf_iterator<char>());
  EXPECT_EQ(html.find("<script src"), std::string::npos);
  EXPECT_EQ(html.find("<link"), std::string::npos);

  const std::string dom = RunChromium(chromium, page_, "--dump-dom");
  ASSERT_NE(dom.find("data-rendered=\"yes\""), std::string::npos)
      << "the page's script did not run to its end";
  ASSERT_TRUE(r.pingSeries && r.pause && r.reset);
  struct Chart {
    const char* name;
    long points;  // what the report has for it
  };
  const Chart charts[] = {
      {"stages", static_cast<long>(r.stageTimes.size())},
      {"link", -1},  // steps of both views: at least one each
      {"frames", 4},
      {"bytes", 2},
      {"rtt", r.pingSeries->Answered() + 2},  // and after restart and reset
  };
  for (const Chart& c : charts) {
    const std::string box = ChartBox(dom, c.name);
    ASSERT_FALSE(box.empty()) << c.name;
    EXPECT_NE(box.find("data-drawn=\"yes\""), std::string::npos) << box;
    if (c.points >= 0) {
      EXPECT_EQ(Points(box), c.points) << box;
    } else {
      EXPECT_GE(Points(box), 2) << box;
    }
  }
  // A run without the OS side's traffic has no series per interval: said,
  // not drawn empty.
  for (const char* name : {"queue", "rss", "latency"}) {
    EXPECT_EQ(Points(ChartBox(dom, name)), 0) << name;
  }

  (void)RunChromium(chromium, page_,
                    "--window-size=1200,2600 --screenshot=" + shot_);
  struct stat st {};
  ASSERT_EQ(stat(shot_.c_str(), &st), 0) << "no screenshot";
  // The stage bars' blue and the round trips' teal are on the screen.
  EXPECT_GT(PixelsOf(shot_, 0x15, 0x65, 0xc0), 2000);
  EXPECT_GT(PixelsOf(shot_, 0x00, 0x83, 0x8f), 2000);
}

bool HaveChartJs() { return access(ChartJsPath().c_str(), R_OK) == 0; }

TEST(ReportHtml, MissingChartJsIsAnErrorNamingThePackage) {
  setenv("TAVONDIS_CHARTJS", "/nonexistent/chart.min.js", 1);
  std::string page, error;
  EXPECT_FALSE(ReportHtml(JobReport{}, &page, &error));
  unsetenv("TAVONDIS_CHARTJS");
  EXPECT_NE(error.find("libjs-chart.js"), std::string::npos) << error;
}

TEST(ReportHtml, TheReportCannotEndItsScript) {
  if (!HaveChartJs()) GTEST_SKIP() << "no Chart.js at " << ChartJsPath();
  JobReport r;
  r.debugLog.push_back("</script><script>alert(1)</script>");
  std::string page, error;
  ASSERT_TRUE(ReportHtml(r, &page, &error)) << error;
  const size_t json = page.find("id=\"report\"");
  ASSERT_NE(json, std::string::npos);
  // The element ends at the first "</script>" after it: the log line is
  // inside, as data.
  const size_t close = page.find("</script>", json);
  ASSERT_NE(close, std::string::npos);
  EXPECT_NE(page.substr(json, close - json).find("alert(1)"),
            std::string::npos);
}

}  // namespace
}  // namespace tavhost
