#include "internal/cli/gate/job_summary.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace ferrovane::cli {
namespace {

using ::testing::HasSubstr;

TEST(Markdown, TextFunctions) {
  EXPECT_EQ(mdEscape("stopped (by a user) é"), "stopped \\(by a user\\) é");
  const std::pair<std::string_view, std::string_view> codes[] = {{"", "-"},
                                                                 {"p(95)<500", "`p(95)<500`"},
                                                                 {"a`b", "``a`b``"},
                                                                 {"`x``", "``` `x`` ```"},
                                                                 {"\x1b[1m", "`\uFFFD[1m`"}};
  for (auto [in, want] : codes) EXPECT_EQ(mdCode(in), want) << in;
  EXPECT_EQ(mdCell("a|b"), "`a\\|b`");
  EXPECT_EQ(mdURL("https://x/a b(c)<[`\\\"]>"), "https://x/a%20b%28c%29%3C%5B%60%5C%22%5D%3E");
}

TEST(Markdown, JobSummary) {
  Summary s;
  s.Number = 42;
  s.Status = "finished";
  s.Verdict = "fail";
  s.ExitCode = 20;
  s.FailedThresholds = {{"http_req_duration", "", "p(95)<500|x", 812.0, "engine"}};
  s.VerdictReasons = {{"threshold_failed", json::Object{{"metric", "http`req"}, {"expression", "p(95)<500"}}}};
  s.Links = {"https://x/r un", "https://x/rep"};
  EXPECT_EQ(markdownSummary(endState::ended, s),
            "### Ferrovane run #42: fail\n\n"
            "Status: finished, exit code 20\n\n"
            "| Failed threshold | Condition | Observed | Judged by |\n| --- | --- | --- | --- |\n"
            "| `http_req_duration` | `p(95)<500\\|x` | 812 ms | the test engine |\n\n"
            "- A threshold failed: ``http`req`` `p(95)<500`\n\n"
            "[Open the run](https://x/r%20un) \u00B7 [Open the report](https://x/rep)\n\n");
  Summary stopped;
  stopped.Status = "aborted";
  stopped.ExitCode = 23;
  stopped.StopReason = "user";
  EXPECT_EQ(markdownSummary(endState::ended, stopped),
            "### Ferrovane run #0: stopped \\(by a user\\)\n\nStatus: aborted, exit code 23\n\n");
  // Findings without reasons: the list still ends before the link line.
  Summary preflight;
  preflight.Number = 3;
  preflight.Status = "finished";
  preflight.ExitCode = 26;
  preflight.Preflight = preflightSummary{"failed", {{"error", "http.status_5xx", "main", "step-1", "GET /", 1, 0}}};
  preflight.Links = {"https://x/r", ""};
  EXPECT_EQ(markdownSummary(endState::ended, preflight),
            "### Ferrovane run #3: preflight failed\n\nStatus: finished, exit code 26\n\n"
            "- `http.status_5xx` (flow `main`, step `GET /`)\n\n"
            "[Open the run](https://x/r)\n\n");
}

std::vector<seriesPoint> points(std::initializer_list<double> values) {
  std::vector<seriesPoint> out;
  timePoint t{std::chrono::seconds(1'800'000'000)};
  for (double v : values) {
    out.push_back({t, v});
    t += std::chrono::seconds(10);
  }
  return out;
}

TEST(Markdown, ChartsOfTheSeries) {
  Summary s;
  s.Number = 42;
  s.Status = "finished";
  s.Verdict = "pass";
  s.ExitCode = 0;
  s.Links = {"https://x/r", ""};
  const std::string plain = markdownSummary(endState::ended, s);
  // Without series (an older server, a failed read) the summary is the same.
  EXPECT_EQ(markdownSummary(endState::ended, s, runSeries{}, nullptr), plain);

  auto doc = parseRunDoc(R"({"id":"r","status":"finished","thresholds":[
      {"metric":"http_req_duration","expression":"p(95)<500","status":"fail"}]})");
  ASSERT_TRUE(doc.has_value());
  runSeries series;
  series.p95 = points({120, 300, 612});
  series.vus = points({10, 30, 50});
  EXPECT_EQ(markdownSummary(endState::ended, s, series, &*doc),
            "### Ferrovane run #42: pass\n\nStatus: finished, exit code 0\n\n"
            "```mermaid\nxychart-beta\n"
            "    title \"p95 response time (ms) and its threshold\"\n"
            "    x-axis \"seconds\" 0 --> 20\n"
            "    y-axis \"ms\" 0 --> 700\n"
            "    line [120, 300, 612]\n"
            "    line [500, 500, 500]\n```\n\n"
            "```mermaid\nxychart-beta\n"
            "    title \"Virtual users\"\n"
            "    x-axis \"seconds\" 0 --> 20\n"
            "    y-axis \"virtual users\" 0 --> 60\n"
            "    bar [10, 30, 50]\n```\n\n"
            "p95 \u2582\u2584\u2588 (peak 612 ms, threshold `p(95)<500`) \u00B7 virtual users \u2582\u2585\u2588 (peak 50)\n\n"
            "[Open the run](https://x/r)\n\n");

  // A long run: at most sixty points, each the peak of its stretch, and the
  // time in minutes; a threshold written some other way is named, not drawn.
  runSeries longRun;
  for (int i = 0; i < 120; ++i) longRun.p95.push_back({timePoint{std::chrono::seconds(1'800'000'000 + 10 * i)}, i == 77 ? 900.0 : 100.0});
  auto odd = parseRunDoc(R"({"id":"r","status":"finished","thresholds":[
      {"metric":"http_req_duration","expression":"p(95) < avg*2 ```","status":"pass"}]})");
  ASSERT_TRUE(odd.has_value());
  std::string charts = markdownCharts(longRun, &*odd);
  EXPECT_THAT(charts, HasSubstr("    title \"p95 response time (ms)\"\n    x-axis \"minutes\" 0 --> 19.9\n"));
  auto line = charts.substr(charts.find("    line [") + 10);
  line = line.substr(0, line.find(']'));
  EXPECT_EQ(std::count(line.begin(), line.end(), ',') + 1, 60);
  EXPECT_THAT(line, HasSubstr("900"));
  EXPECT_THAT(charts, HasSubstr("threshold ```` p(95) < avg*2 ``` ````)"));
  EXPECT_EQ(charts.find("line [100"), charts.rfind("line [100"));  // no line for the threshold
}

}  // namespace
}  // namespace ferrovane::cli
