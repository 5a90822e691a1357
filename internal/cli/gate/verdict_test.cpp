#include "internal/cli/gate/verdict.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cli/client.h"
#include "internal/cli/safe.h"
#include "internal/cli/gate/gate_fixture_test.h"

namespace ferrovane::cli {
namespace {

using namespace gatetest;

runDoc doc(std::string_view status, std::string_view extra = "") {
  auto d = parseRunDoc(runJSON(status, extra));
  EXPECT_TRUE(d.has_value()) << extra;
  return d ? *d : runDoc{};
}

const sanitizer kSafe = [](std::string_view t) { return safeLine(t); };

TEST(VerdictExit, CodeAndOutcomeOfEveryEnd) {
  struct Case {
    std::string status, extra;
    int code;
    std::string outcome;
  };
  const Case cases[] = {
      {"finished", R"(,"verdict":"pass")", 0, "pass"},
      {"finished", R"(,"verdict":"fail")", 20, "fail"},
      {"finished", R"(,"verdict":"inconclusive")", 21, "inconclusive"},
      {"finished", "", 22, "no verdict"},
      {"aborted", R"(,"stopReason":"user","verdict":"pass")", 23, "stopped (by a user)"},
      {"aborted", "", 23, "stopped (before its end)"},
      {"aborted", R"(,"stopReason":"new\u0007")", 23, "stopped (new\uFFFD)"},
      {"aborted", R"(,"stopReason":"threshold","verdict":"fail")", 20, "fail"},
      {"aborted", R"(,"stopReason":"threshold")", 20, "no verdict"},
      {"failed", R"(,"errorCode":"run.image_missing")", 24, "technical failure (run.image_missing)"},
      {"failed", "", 24, "technical failure"},
      {"failed", R"(,"preflight":{})", 24, "technical failure"},
      {"finished", R"(,"preflight":{},"verdict":"pass")", 26, "preflight unknown"},
  };
  for (const auto& c : cases) {
    runDoc d = doc(c.status, c.extra);
    EXPECT_EQ(verdictExit(false, d), c.code) << c.status << c.extra;
    Summary s = summary(client{}, c.code, d);
    EXPECT_EQ(outcome(endState::ended, s), c.outcome) << c.status << c.extra;
  }
  EXPECT_EQ(verdictExit(true, doc("finished")), 0);
  runDoc passed = doc("finished", R"(,"preflight":{})");
  passed.result = preflightDoc{"passed", true, {}};
  EXPECT_EQ(verdictExit(false, passed), 0);
  EXPECT_EQ(outcome(endState::ended, summary(client{}, 0, passed)), "preflight passed");
  passed.result->Status = "incomplete";
  EXPECT_EQ(verdictExit(false, passed), 26);

  // A run never read is said to be so: named by the number its start gave,
  // else by its id, never as run #0.
  runDoc started = unreadRun("p", "r-1");
  started.Number = 9;
  const std::pair<runDoc, std::string> unread[] = {
      {unreadRun("p", "r-1"), "Run r-1 never read: interrupted"},
      {unreadRun("p", "r-\x1b[2J"), "Run r-\uFFFD[2J never read: interrupted"},
      {started, "Run #9 never read: interrupted"},
  };
  for (const auto& [d, want] : unread) {
    Summary s = summary(client{}, 130, d);
    EXPECT_EQ(s.Status, "unknown");
    EXPECT_EQ(headline(endState::interrupted, s), want);
  }
  EXPECT_EQ(headline(endState::timedOut, summary(client{}, 25, doc("running"))), "Run #7 running: wait timeout");
}

TEST(Observed, WrittenForm) {
  struct Case {
    std::optional<double> value;
    std::string metric, want;
  };
  const Case cases[] = {
      {std::nullopt, "checks", "no value"},
      {1234.5678, "http_req_duration", "1235 ms"},
      {523.4, "iterations", "523"},
      {-12.7, "x", "-13"},
      {0.95, "http_req_failed", "0.95"},
      {0, "checks", "0"},
      {1.5, "group_duration", "1.5 ms"},
      {0.0123, "x", "0.0123"},
      {0.123456, "x", "0.1235"},
      {0.00001234, "x", "1.234e-05"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(observed(failedThreshold{c.metric, "", "", c.value, ""}), c.want) << c.want;
  }
}

TEST(ReasonText, Sentences) {
  auto params = [](std::string_view json) { return json::parse(json)->asObject(); };
  struct Case {
    std::string code, params, want;
  };
  const Case cases[] = {
      {"threshold_failed", R"({"metric":"http_req_duration","expression":"p(95)<500"})",
       "A threshold failed: http_req_duration p(95)<500"},
      {"threshold_failed", "{}", "A threshold failed: "},
      {"data_incomplete", R"({"locations":["DE","builtin"]})",
       "Not all measurements arrived in time from DE, the built-in generator"},
      {"data_lost", R"({"batches":3.0})", "Some measurements were lost (3 batches): the figures may be wrong"},
      {"clock_skew", R"({"locations":["F\u001bR"]})", "The clock of the load generators drifted in F\uFFFDR"},
      {"k6_disagrees", R"({"expression":"rate<0.01"})",
       "The test engine and the server disagree on rate<0.01 (counted as failed)"},
      {"stopped_by_threshold", "{}", "A threshold that stops the run failed, so the test was stopped"},
      {"stopped_by_threshold", R"({"metric":"checks","expression":null})",
       "A threshold that stops the run failed, so the test was stopped: checks"},
      {"runner_outdated", R"({"locations":"US"})",
       "A load generator cannot confirm that every measurement arrived (US)"},
      {"brand_new\u202E", "{}", "brand_new\uFFFD"},
  };
  for (const auto& c : cases) EXPECT_EQ(reasonText(c.code, params(c.params), kSafe), c.want) << c.code;
  EXPECT_EQ(param(params(R"({"n":2.5,"b":true,"l":[1,"x"]})"), "n", kSafe), "2.5");
  EXPECT_EQ(param(params(R"({"n":2.5,"b":true,"l":[1,"x"]})"), "b", kSafe), "true");
  EXPECT_EQ(param(params(R"({"n":2.5,"b":true,"l":[1,"x"]})"), "l", kSafe), "1, x");
  EXPECT_EQ(param(params("{}"), "absent", kSafe), "");
}

TEST(SummaryJSON, MembersInDocumentOrder) {
  client c;
  c.baseURL = "https://app.ferrovane.io";
  runDoc d = doc("finished", R"(,"verdict":"fail","stopReason":"","errorCode":"e<1>",
      "verdictReasons":[{"code":"threshold_failed","params":{"metric":"checks","expression":"rate>0.9"}},{"code":"x"}],
      "thresholds":[{"metric":"checks","key":"checks{a:b}","expression":"rate>0.9","status":"fail","value":0.5,
                     "judgedBy":"engine"},{"metric":"iterations","expression":"count>1","status":"pass"},
                    {"metric":"http_reqs","expression":"count>1","status":"fail"}],
      "warnings":[{"z":1,"code":"w"}],
      "startedAt":"2026-03-01T09:59:00Z","runningAt":"2026-03-01T10:00:00.900Z","finishedAt":"2026-03-01T10:01:00.100Z")");
  std::string want = R"({
  "schema": "ferrovane.run-wait.v1",
  "runId": "6f1c1c1e-3333-4333-8333-333333333333",
  "projectId": "6f1c1c1e-1111-4111-8111-111111111111",
  "number": 7,
  "status": "finished",
  "verdict": "fail",
  "verdictReasons": [
    {
      "code": "threshold_failed",
      "params": {
        "expression": "rate>0.9",
        "metric": "checks"
      }
    },
    {
      "code": "x"
    }
  ],
  "errorCode": "e<1>",
  "failedThresholds": [
    {
      "metric": "checks",
      "key": "checks{a:b}",
      "expression": "rate>0.9",
      "observed": 0.5,
      "judgedBy": "engine"
    },
    {
      "metric": "http_reqs",
      "expression": "count>1",
      "judgedBy": ""
    }
  ],
  "warnings": [
    {
      "code": "w",
      "z": 1
    }
  ],
  "links": {
    "run": "https://app.ferrovane.io/app/projects/6f1c1c1e-1111-4111-8111-111111111111/runs/6f1c1c1e-3333-4333-8333-333333333333"
  },
  "startedAt": "2026-03-01T10:00:00Z",
  "finishedAt": "2026-03-01T10:01:00Z",
  "durationSeconds": 59,
  "exitCode": 20
}
)";
  EXPECT_EQ(summaryJSON(summary(c, 20, d)), want);

  // Nothing known: null verdict, empty lists, no times; an end before the
  // start gives no duration; a preflight gets its part.
  runDoc bare =
      doc("aborted", R"(,"preflight":{},"startedAt":"2026-03-01T10:00:00Z","finishedAt":"2026-03-01T09:00:00Z")");
  Summary s = summary(c, 23, bare);
  s.Links.Report = "r";
  EXPECT_EQ(summaryJSON(s), R"({
  "schema": "ferrovane.run-wait.v1",
  "runId": "6f1c1c1e-3333-4333-8333-333333333333",
  "projectId": "6f1c1c1e-1111-4111-8111-111111111111",
  "number": 7,
  "status": "aborted",
  "verdict": null,
  "verdictReasons": [],
  "failedThresholds": [],
  "links": {
    "run": "https://app.ferrovane.io/app/projects/6f1c1c1e-1111-4111-8111-111111111111/runs/6f1c1c1e-3333-4333-8333-333333333333",
    "report": "r"
  },
  "startedAt": "2026-03-01T10:00:00Z",
  "finishedAt": "2026-03-01T09:00:00Z",
  "exitCode": 23,
  "preflight": {
    "status": "unknown",
    "findings": []
  }
}
)");
}

TEST(PreflightLines, AtMostElevenLines) {
  preflightSummary p{"failed", {}};
  p.Findings.push_back({"info", "preflight.passed", "", "", "", {}, {}});
  p.Findings.push_back({"error", "preflight.new_check\u001b", "", "", "", {}, {}});
  p.Findings.push_back({"error", "preflight.no_iteration", "", "step-2", "", {}, {}});
  for (int i = 0; i < 10; ++i) p.Findings.push_back({"error", "preflight.intermittent", "f", "", "", {}, {}});
  auto lines = preflightLines(p, kSafe);
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0], "preflight.new_check\uFFFD");
  EXPECT_EQ(lines[1], "No iteration ran (step step-2)");
  EXPECT_EQ(lines[2], "A step failed now and then (flow f)");
  EXPECT_EQ(lines[10], "and 3 more on the page of the run");
  EXPECT_EQ(preflightLines(p, [](std::string_view t) { return "<" + std::string(t) + ">"; })[0], "<preflight.new_check\u001b>");
}

}  // namespace
}  // namespace ferrovane::cli
