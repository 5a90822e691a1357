#include "internal/cli/gate/job_summary.h"

#include <gtest/gtest.h>

namespace ferrovane::cli {
namespace {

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

}  // namespace
}  // namespace ferrovane::cli
