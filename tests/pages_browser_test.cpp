// The run pages of the built development server as a person meets them: in
// headless Chromium, reached through the sign-in link the server prints.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>

#include "internal/devserver/pages/chart.h"
#include "internal/platform/core/scratch_dir_test.h"
#include "internal/platform/json/json.h"
#include "tests/png_image.h"
#include "tests/process.h"

namespace ferrovane::testing {
namespace {

#ifdef FERROVANE_DEVSERVER_BINARY

const char* const kToken = "fv_pat_browser";
// What the project and the run are called by someone who means harm: markup,
// a script, and characters that turn or hide text.
const char* const kHostileName = "<script>alert(1)</script><b>bold</b> \xE2\x80\xAE" "gnp.exe";
const char* const kHostileMetric = "<img src=x onerror=alert(2)>\xE2\x81\xA6x";

std::string chromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (::access(path, X_OK) == 0) return path;
  return "";
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream out;
  out << in.rdbuf();
  return out.str();
}

// One development server with a project of hostile names and one ended run in it.
class ServedRun {
 public:
  explicit ServedRun(const std::string& outcome)
      : process_(FERROVANE_DEVSERVER_BINARY,
                 {"--listen", "127.0.0.1:0", "--token", kToken, "--speed", "200", "--quiet"}) {
    std::string out = process_.waitForLine("Pages: ");
    if (!RE2::PartialMatch(out, R"(listening on http://127\.0\.0\.1:(\d+))", &port) ||
        !RE2::PartialMatch(out, R"(Pages: (http://\S+))", &signInLink)) {
      ADD_FAILURE() << "no address and sign-in link in: " << out;
      return;
    }
    call("PUT", "/_devserver/outcome", json::Object{{"outcome", outcome}});
    project = call("POST", "/api/v1/projects",
                   json::Object{{"name", kHostileName}, {"description", "<i>described</i>"}})
                  .stringAt("id");
    json::Array thresholds{json::Object{{"metric", "http_req_duration"}, {"expression", "p(95)<500"}},
                           json::Object{{"metric", "http_req_failed"}, {"expression", "rate<0.01"}},
                           json::Object{{"metric", kHostileMetric}, {"expression", "<u>p(99)</u><1"}}};
    run = call("POST", "/api/v1/projects/" + project + "/runs",
               json::Object{{"scenarioId", "6a0e8f3e-3b8e-4a57-9d3c-1f2b3c4d5e6f"}, {"thresholds", thresholds}})
              .stringAt("id");
    for (int i = 0; i < 300 && call("GET", runPath()).stringAt("status") != "finished"; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }

  std::string runPath() const { return "/api/v1/projects/" + project + "/runs/" + run; }
  std::string pagePath() const { return "/app/projects/" + project + "/runs/" + run; }

  json::Value call(const std::string& method, const std::string& path, const json::Value& body = nullptr) {
    httplib::Client client("127.0.0.1", port);
    httplib::Headers auth{{"Authorization", std::string("Bearer ") + kToken}};
    auto res = method == "GET"   ? client.Get(path, auth)
               : method == "PUT" ? client.Put(path, auth, json::compact(body), "application/json")
                                 : client.Post(path, auth, json::compact(body), "application/json");
    if (!res || res->status >= 300) {
      ADD_FAILURE() << method << " " << path << ": " << (res ? res->body : httplib::to_string(res.error()));
      return {};
    }
    return json::parse(res->body).value_or(json::Value());
  }

  int port = 0;
  std::string signInLink, project, run;

 private:
  BackgroundProcess process_;
};

struct Browsed {
  std::string dom;
  std::optional<PngImage> screenshot;
};

// Opens `url` in a fresh headless Chromium: the DOM it ends with and a screenshot.
Browsed browse(const std::string& url, const testsupport::ScratchDir& dir, const std::string& name) {
  std::vector<std::string> args{"--headless",
                                "--disable-gpu",
                                "--disable-quic",
                                "--no-first-run",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--hide-scrollbars",
                                "--force-color-profile=srgb",
                                "--window-size=1000,1800",
                                "--user-data-dir=" + dir / (name + "-profile"),
                                "--screenshot=" + dir / (name + ".png"),
                                "--dump-dom"};
  // Chromium's sandbox refuses to start as root.
  if (::geteuid() == 0) args.insert(args.begin(), "--no-sandbox");
  args.push_back(url);
  ProcessOptions options;
  options.env = {{"HOME", dir.path()}};
  options.timeoutSeconds = 90;
  auto result = runProcess(chromium(), args, options);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  if (const char* keep = std::getenv("FERROVANE_KEEP_SCREENSHOTS"))
    std::filesystem::copy_file(dir / (name + ".png"), std::string(keep) + "/" + name + ".png",
                               std::filesystem::copy_options::overwrite_existing);
  return {result.out, decodePng(readFile(dir / (name + ".png")))};
}

// The chart's box on the screenshot: the panel-coloured area below the page head.
struct Box {
  int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
};

Box chartBox(const PngImage& image) {
  const Rgb panel{0xf6, 0xf8, 0xfa};
  int head = 0;
  while (head < image.height && image.at(2, head) == panel) ++head;
  Box box;
  for (int y = head + 4; y < image.height; ++y)
    for (int x = 0; x < image.width; ++x)
      if (image.at(x, y) == panel) {
        box.left = std::min(box.left, x), box.right = std::max(box.right, x);
        box.top = std::min(box.top, y), box.bottom = std::max(box.bottom, y);
      }
  return box;
}

// Pixels inside `box` that are not its background: what was drawn there.
int drawnPixels(const PngImage& image, const Box& box) {
  const Rgb panel{0xf6, 0xf8, 0xfa};
  int n = 0;
  for (int y = box.top; y <= box.bottom; ++y)
    for (int x = box.left; x <= box.right; ++x) n += !(image.at(x, y) == panel);
  return n;
}

// The points of one series as the devserver's metrics answer them.
std::vector<double> answeredPoints(ServedRun& served, const char* metric, const char* aggregation) {
  json::Value answer = served.call("POST", served.runPath() + "/metrics/query",
                                   json::Object{{"metric", metric}, {"aggregation", aggregation}});
  std::vector<double> values;
  const json::Value* series = answer.find("series");
  if (!series || !series->isArray() || series->asArray().empty()) return values;
  const json::Value* points = series->asArray().front().find("points");
  if (!points || !points->isArray()) return values;
  for (const auto& p : points->asArray())
    if (const json::Value* v = p.find("value"); v && v->isNumber()) values.push_back(v->toDouble());
  return values;
}

class PagesInBrowser : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (chromium().empty()) GTEST_SKIP() << "chromium is not installed (scripts/setup installs it): no browser test";
  }
};

TEST_P(PagesInBrowser, RunPageThroughTheSignInLink) {
  const std::string outcome = GetParam();
  ServedRun served(outcome);
  ASSERT_FALSE(served.run.empty());
  testsupport::ScratchDir dir("ferrovane-browser");
  Browsed page = browse(served.signInLink + "&next=" + served.pagePath(), dir, "run-" + outcome);
  const std::string& dom = page.dom;

  // The verdict, and every threshold with its status.
  EXPECT_NE(dom.find("data-verdict=\"" + outcome + "\""), std::string::npos) << dom;
  EXPECT_NE(dom.find(outcome == "pass" ? ">Passed<" : ">Failed<"), std::string::npos);
  EXPECT_NE(dom.find("<code>p(95)&lt;500</code></td><td><span class=\"" + outcome + "\">" + outcome), std::string::npos);
  EXPECT_NE(dom.find("<code>rate&lt;0.01</code></td><td><span class=\"pass\">pass"), std::string::npos);
  int thresholdRows = 0;
  for (auto at = dom.find("<tr class=\"threshold\">"); at != std::string::npos;
       at = dom.find("<tr class=\"threshold\">", at + 1))
    ++thresholdRows;
  EXPECT_EQ(thresholdRows, 3);

  // Hostile names stand as text: no element of theirs, their hidden characters named.
  EXPECT_NE(dom.find("&lt;script&gt;alert(1)&lt;/script&gt;&lt;b&gt;bold&lt;/b&gt; &lt;U+202E&gt;gnp.exe"),
            std::string::npos);
  EXPECT_NE(dom.find("&lt;img src=x onerror=alert(2)&gt;&lt;U+2066&gt;x"), std::string::npos);
  EXPECT_NE(dom.find("&lt;u&gt;p(99)&lt;/u&gt;&lt;1"), std::string::npos);
  for (const char* element : {"<script", "<b>", "<img", "<u>", "\xE2\x80\xAE", "\xE2\x81\xA6"})
    EXPECT_EQ(dom.find(element), std::string::npos) << element;

  // The chart draws what the metrics answer: each series' points, or the empty state.
  struct Wanted {
    const char* metric;
    const char* aggregation;
  };
  std::size_t answered = 0;
  for (const auto& w : {Wanted{"http_req_duration", "p95"}, Wanted{"http_reqs", "rate"}, Wanted{"vus", "max"}}) {
    std::vector<double> values = answeredPoints(served, w.metric, w.aggregation);
    answered += values.size();
    if (values.empty()) continue;
    EXPECT_NE(dom.find(fmt::format(R"(data-metric="{}" data-points="{}")", w.metric, values.size())),
              std::string::npos)
        << w.metric;
    std::string rows;
    for (auto at = dom.find(fmt::format(R"(<tr data-metric="{}">)", w.metric)); at != std::string::npos;
         at = dom.find(fmt::format(R"(<tr data-metric="{}">)", w.metric), at + 1))
      rows += dom.substr(at, dom.find("</tr>", at) - at);
    for (double v : values)
      EXPECT_NE(rows.find("<td class=\"num\">" + devserver::pages::chartNumber(v) + "</td>"), std::string::npos)
          << w.metric << " " << v;
  }
  EXPECT_NE(dom.find(answered ? R"(data-state="drawn")" : R"(data-state="empty")"), std::string::npos);

  // The screenshot shows the chart's box with something drawn in it.
  ASSERT_TRUE(page.screenshot) << "no readable screenshot";
  Box box = chartBox(*page.screenshot);
  ASSERT_GE(box.right, 0) << "no chart box on the screenshot";
  EXPECT_GT(box.right - box.left, 600);
  EXPECT_GT(box.bottom - box.top, 100);
  int drawn = drawnPixels(*page.screenshot, box);
  EXPECT_GT(drawn, answered ? 3000 : 800) << "the chart's box is blank";
}

INSTANTIATE_TEST_SUITE_P(Verdicts, PagesInBrowser, ::testing::Values("pass", "fail"));

TEST_F(PagesInBrowser, NoSessionShowsTheSignInFormAndAUsedLinkIsRefused) {
  ServedRun served("pass");
  ASSERT_FALSE(served.run.empty());
  testsupport::ScratchDir dir("ferrovane-browser");
  std::string url = "http://127.0.0.1:" + std::to_string(served.port) + served.pagePath();
  std::string dom = browse(url, dir, "no-session").dom;
  EXPECT_NE(dom.find(R"(<form class="signin")"), std::string::npos) << dom;
  for (const char* data : {"thresholds", "data-verdict", "alert(1)", "p(95)", "id=\"chart\""})
    EXPECT_EQ(dom.find(data), std::string::npos) << data;
  std::string link = served.signInLink + "&next=" + served.pagePath();
  EXPECT_NE(browse(link, dir, "first").dom.find("data-verdict=\"pass\""), std::string::npos);
  std::string again = browse(link, dir, "again").dom;
  EXPECT_NE(again.find("used already"), std::string::npos) << again;
  EXPECT_EQ(again.find("data-verdict"), std::string::npos);
}

#endif

}  // namespace
}  // namespace ferrovane::testing
