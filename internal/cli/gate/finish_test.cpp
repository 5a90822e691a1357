#include "internal/cli/gate/finish.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "internal/cli/client.h"
#include "internal/cli/safe.h"
#include "internal/cli/gate/gate_fixture_test.h"
#include "internal/platform/core/scratch_dir_test.h"

namespace ferrovane::cli {
namespace {

using namespace gatetest;
using ::testing::HasSubstr;
namespace fs = std::filesystem;


std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}


TEST(TableSummary, LinesUpThresholdsReasonsAndLinks) {
  Summary s;
  s.Number = 42;
  s.Status = "finished";
  s.Verdict = "fail";
  s.ExitCode = 20;
  s.FailedThresholds = {{"http_req_duration", "http_req_duration{name:login}", "p(95)<500", 812.3, "server"},
                        {"checks", "", "rate>0.99 && more", std::nullopt, "engine"},
                        {"cpu\u00e9", "", "x", 0.5, ""}};
  s.VerdictReasons = {{"threshold_failed", json::Object{{"metric", "http_req_duration"}, {"expression", "p(95)<500"}}},
                      {"verdict_revised", {}}};
  s.Links = {"https://x/run", "https://x/report"};
  EXPECT_EQ(tableSummary(endState::ended, s),
            "Run #42 finished: fail\n"
            "Failed thresholds:\n"
            "  http_req_duration{name:login}  p(95)<500     812 ms  (judged by the server)\n"
            "  checks                         rate>0.99 && more  no value  (judged by the test engine)\n"
            "  cpu\u00e9                           x             0.5  (judged by the server)\n"
            "Why:    A threshold failed: http_req_duration p(95)<500\n"
            "        The verdict was updated after late measurements\n"
            "Run:    https://x/run\n"
            "Report: https://x/report\n");

  Summary p;
  p.Number = 3;
  p.Status = "finished";
  p.ExitCode = 26;
  p.Preflight = preflightSummary{"failed", {{"error", "preflight.step_failed", "checkout", "s1", "Login", 1, 2}}};
  EXPECT_EQ(tableSummary(endState::ended, p),
            "Run #3 finished: preflight failed\n"
            "Found:  A step failed for every virtual user (flow checkout, step Login)\n"
            "The preflight did not pass: fix the scenario (findings above, details on the page of the run), then run "
            "it again.\n");
  p.ExitCode = 0;
  p.Preflight->Status = "passed";
  EXPECT_EQ(tableSummary(endState::ended, p),
            "Run #3 finished: preflight passed\n"
            "Found:  A step failed for every virtual user (flow checkout, step Login)\n");
}

TEST(Finish, ATimeOutWritesTheSummariesButNoJUnitNorReport) {
  testsupport::ScratchDir tmp{"ferrovane-gate"};
  harness h;
  h.vars["GITHUB_STEP_SUMMARY"] = tmp / "step.md";
  h.server->on("GET " + kRunPath, {{200, runJSON("running")}});
  EXPECT_EQ(h.wait({"--timeout", "5s", "--junit", tmp / "j.xml", "--report", "--summary-json", tmp / "s.json"}), 25);
  EXPECT_FALSE(fs::exists(tmp / "j.xml"));
  EXPECT_EQ(h.server->count("GET " + kRunPath + "/export"), 0);
  // No report and no stop: the only requests sent are the series the job summary asks for.
  EXPECT_EQ(h.server->count("POST"), h.server->count("POST " + kRunPath + "/metrics/query"));
  EXPECT_THAT(slurp(tmp / "s.json"), HasSubstr("\"exitCode\": 25"));
  struct stat info {};
  ASSERT_EQ(::stat((tmp / "s.json").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0600, 0600u);
  EXPECT_EQ(slurp(tmp / "step.md"),
            "### Ferrovane run #7: wait timeout\n\nStatus: running, exit code 25\n\n"
            "[Open the run](http://gate.test/app/projects/" +
                std::string(kProject) + "/runs/" + std::string(kRun) + ")\n\n");
  EXPECT_THAT(h.out.str(), HasSubstr("Run #7 running: wait timeout\n"));

  // A second gate in the same job appends its block.
  harness again;
  again.vars["GITHUB_STEP_SUMMARY"] = tmp / "step.md";
  again.server->on("GET " + kRunPath, {{200, runJSON("finished", R"(,"verdict":"pass")")}});
  EXPECT_EQ(again.wait({"--no-ci-summary"}), 0);
  harness third;
  third.vars["GITHUB_STEP_SUMMARY"] = tmp / "step.md";
  third.server->on("GET " + kRunPath, {{200, runJSON("finished", R"(,"verdict":"pass")")}});
  EXPECT_EQ(third.wait(), 0);
  std::string md = slurp(tmp / "step.md");
  EXPECT_THAT(md, HasSubstr("wait timeout"));
  EXPECT_THAT(md, testing::EndsWith("\n\n"));
  EXPECT_EQ(md.find("### Ferrovane run #7: pass"), md.rfind("### Ferrovane run #7"));  // one block each
}

TEST(Finish, JUnitAndReportOfAnEndedRun) {
  testsupport::ScratchDir tmp{"ferrovane-gate"};
  harness h;
  const std::string reportId = "6f1c1c1e-5555-4555-8555-555555555555";
  h.server->on("GET " + kRunPath, {{200, runJSON("finished", R"(,"verdict":"fail")")}});
  h.server->on("GET " + kRunPath + "/export", {{200, "<testsuites/>"}});
  h.server->on("POST /api/v1/projects/" + std::string(kProject) + "/reports", {{200, R"({"id":")" + reportId + "\"}"}});
  h.server->on("GET /api/v1/projects/" + std::string(kProject) + "/reports/" + reportId + "/download",
               {{415, R"({"code":"report.format_unsupported","status":415})"}});
  EXPECT_EQ(h.wait({"--junit", tmp / "j.xml", "--report-file", tmp / "r.zip", "--report-format", "zip", "-o", "json"}),
            20);
  EXPECT_EQ(slurp(tmp / "j.xml"), "<testsuites/>");
  EXPECT_EQ(h.server->requests.at(1), "GET " + kRunPath + "/export?format=junit");
  EXPECT_THAT(h.err.str(), HasSubstr("Could not save the report to " + (tmp / "r.zip") +
                                     ": report.format_unsupported (HTTP 415)\n"));
  EXPECT_THAT(h.out.str(), HasSubstr("\"report\": \"http://gate.test/app/projects/" + std::string(kProject) + "/runs/" +
                                     std::string(kRun) + "/report\""));

  // Refusals are reported; the exit code stays the verdict's.
  harness refused;
  refused.server->on("GET " + kRunPath, {{200, runJSON("failed")}});
  refused.server->on("GET " + kRunPath + "/export", {{403, R"({"code":"auth.forbidden","status":403})"}});
  EXPECT_EQ(refused.wait({"--junit", tmp / "k.xml", "--report", "--summary-json", tmp / "missing/s.json"}), 24);
  EXPECT_THAT(refused.err.str(),
              HasSubstr("Could not write the JUnit file " + (tmp / "k.xml") + ": auth.forbidden (HTTP 403)\n"));
  EXPECT_THAT(refused.err.str(), HasSubstr("Could not write " + (tmp / "missing/s.json") + ": "));
  EXPECT_EQ(refused.server->count("POST"), 0);  // no report of a failed run
}

TEST(Finish, FilesForTheUserGetTheModeOfANewFile) {
  // Other users (a CI artefact step) read them as any file of the user's.
  testsupport::ScratchDir tmp{"ferrovane-gate"};
  const std::string reportId = "6f1c1c1e-5555-4555-8555-555555555555";
  for (mode_t mask : {mode_t{022}, mode_t{027}, mode_t{077}}) {
    harness h;
    h.vars["GITHUB_STEP_SUMMARY"] = tmp / "step.md";
    h.server->on("GET " + kRunPath, {{200, runJSON("finished", R"(,"verdict":"pass")")}});
    h.server->on("GET " + kRunPath + "/export", {{200, "<testsuites/>"}});
    h.server->on("POST /api/v1/projects/" + std::string(kProject) + "/reports",
                 {{200, R"({"id":")" + reportId + "\"}"}});
    h.server->on("GET /api/v1/projects/" + std::string(kProject) + "/reports/" + reportId + "/download",
                 {{200, "%PDF"}});
    mode_t previous = ::umask(mask);
    EXPECT_EQ(h.wait({"--junit", tmp / "j.xml", "--summary-json", tmp / "s.json", "--report-file", tmp / "r.pdf"}), 0)
        << h.err.str();
    ::umask(previous);
    for (std::string name : {"j.xml", "s.json", "r.pdf", "step.md"}) {
      struct stat info {};
      ASSERT_EQ(::stat((tmp / name).c_str(), &info), 0) << name;
      EXPECT_EQ(info.st_mode & 0777, 0666u & ~mask) << name << " under umask " << mask;
      fs::remove(tmp / name);
    }
  }
}

// The job summary draws the run's series when the server gives them; a
// refusal or an answer that does not fit leaves the summary without charts.
TEST(Finish, TheJobSummaryChartsTheSeries) {
  testsupport::ScratchDir tmp{"ferrovane-gate"};
  const std::string series =
      R"({"series":[{"labels":{},"points":[{"at":"2027-01-15T08:00:00Z","value":40},{"at":"2027-01-15T08:00:10Z","value":90}]}]})";
  int n = 0;
  for (auto [answer, charted] : {std::pair{fakes::reply{200, series}, true},
                                 std::pair{fakes::reply{503, ""}, false},
                                 std::pair{fakes::reply{200, R"({"series":[{"points":"\u001b[2J"}]})"}, false}}) {
    harness h;
    const fs::path step = tmp / ("step" + std::to_string(++n) + ".md");
    h.vars["GITHUB_STEP_SUMMARY"] = step;
    h.server->on("GET " + kRunPath, {{200, runJSON("finished", R"(,"verdict":"pass")")}});
    h.server->on("POST " + kRunPath + "/metrics/query", {answer});
    EXPECT_EQ(h.wait(), 0);
    std::string md = slurp(step);
    EXPECT_EQ(md.find("```mermaid\nxychart-beta\n") != std::string::npos, charted) << md;
    EXPECT_EQ(md.find('\x1b'), std::string::npos);
    EXPECT_THAT(md, testing::StartsWith("### Ferrovane run #7: pass\n\nStatus: finished, exit code 0\n\n"));
    EXPECT_THAT(md, testing::EndsWith(")\n\n"));
  }
}

}  // namespace
}  // namespace ferrovane::cli
