// The job summary as its readers meet it: cmark-gfm (the Markdown GitHub
// renders) turns it into HTML with its charts as Mermaid blocks, and the
// Mermaid renderer (mermaid-cli with Debian's chromium, installed under the
// build by scripts/mermaid/install) turns each chart into an SVG picture.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/cli/gate/job_summary.h"
#include "internal/cli/gate/run_document.h"
#include "tests/process.h"

namespace ferrovane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

std::string sampleSummary() {
  cli::Summary s;
  s.Number = 42;
  s.Status = "finished";
  s.Verdict = "fail";
  s.ExitCode = 20;
  s.FailedThresholds = {{"http_req_duration", "", "p(95)<500", 812.0, "server"}};
  s.VerdictReasons = {{"threshold_failed", json::Object{{"metric", "http_req_duration"}, {"expression", "p(95)<500"}}}};
  s.Links = {"https://app.example/runs/42", ""};
  auto doc = cli::parseRunDoc(R"({"id":"r","status":"finished","thresholds":[
      {"metric":"http_req_duration","expression":"p(95)<500","status":"fail","value":812}]})");
  cli::runSeries series;
  const cli::timePoint start{std::chrono::seconds(1'800'000'000)};
  for (int i = 0; i < 90; ++i) {
    auto at = start + std::chrono::seconds(10 * i);
    double vus = i < 20 ? 2.5 * i : i < 70 ? 50 : 50 - 2.5 * (i - 70);
    series.vus.push_back({at, vus});
    series.p95.push_back({at, 180 + vus * 9 + (i % 7) * 11});
  }
  return cli::markdownSummary(cli::endState::ended, s, series, &*doc);
}

std::vector<std::string> mermaidBlocks(const std::string& markdown) {
  std::vector<std::string> out;
  const std::string open = "```mermaid\n", close = "```\n";
  for (auto at = markdown.find(open); at != std::string::npos; at = markdown.find(open, at)) {
    auto from = at + open.size();
    auto to = markdown.find(close, from);
    if (to == std::string::npos) break;
    out.push_back(markdown.substr(from, to - from));
    at = to + close.size();
  }
  return out;
}

fs::path workDir() {
  auto dir = fs::temp_directory_path() / ("ferrovane-summary-render-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

TEST(JobSummaryRendering, CmarkGfmShowsTheChartsAsMermaidBlocks) {
  const std::string markdown = sampleSummary();
  ProcessOptions options;
  options.input = markdown;
  auto html = runProcess("/usr/bin/cmark-gfm", {"--extension", "table"}, options);
  ASSERT_EQ(html.exitCode, 0) << html.err;
  EXPECT_THAT(html.out, HasSubstr("<h3>Ferrovane run #42: fail</h3>"));
  EXPECT_THAT(html.out, HasSubstr("<table>"));
  EXPECT_THAT(html.out, HasSubstr("<pre><code class=\"language-mermaid\">xychart-beta\n"));
  EXPECT_EQ(mermaidBlocks(markdown).size(), 2u);
  // The text line of sparklines is a paragraph of its own, before the link.
  EXPECT_THAT(html.out, ::testing::ContainsRegex("<p>p95 [^<]+ \\(peak [0-9]+ ms, threshold <code>p\\(95\\)&lt;500</code>\\)"));
  EXPECT_THAT(html.out, HasSubstr("<p><a href=\"https://app.example/runs/42\">Open the run</a></p>"));
}

TEST(JobSummaryRendering, MermaidDrawsEachChart) {
  const fs::path build = fs::path(FERROVANE_BINARY).parent_path();
  const fs::path mmdc = build / "mermaid/node_modules/.bin/mmdc";
  if (!fs::exists(mmdc)) GTEST_SKIP() << "no Mermaid renderer: run scripts/mermaid/install " << build;
  const fs::path dir = workDir();
  {
    // Debian's chromium; its sandbox needs a user other than root.
    std::ofstream(dir / "puppeteer.json") << R"({"executablePath":"/usr/bin/chromium","args":[)"
                                          << (::geteuid() == 0 ? R"("--no-sandbox")" : "") << "]}";
  }
  auto render = [&](const std::string& name, const std::string& chart) {
    std::ofstream(dir / (name + ".mmd")) << chart;
    ProcessOptions options;
    options.timeoutSeconds = 90;
    options.env = {{"HOME", dir.string()}};
    return runProcess(mmdc.string(),
                      {"-q", "-p", (dir / "puppeteer.json").string(), "-i", (dir / (name + ".mmd")).string(), "-o",
                       (dir / (name + ".svg")).string()},
                      options);
  };
  auto blocks = mermaidBlocks(sampleSummary());
  ASSERT_EQ(blocks.size(), 2u);
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const std::string name = "chart" + std::to_string(i);
    auto drawn = render(name, blocks[i]);
    ASSERT_EQ(drawn.exitCode, 0) << drawn.err << drawn.out;
    std::stringstream svg;
    svg << std::ifstream(dir / (name + ".svg")).rdbuf();
    EXPECT_THAT(svg.str(), HasSubstr("aria-roledescription=\"xychart\"")) << name;
  }
  // The check has teeth: a chart Mermaid cannot read fails.
  EXPECT_NE(render("broken", "xychart-beta\n    line [1, 2\n").exitCode, 0);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace ferrovane::testing
