#include "internal/cli/gate/preflight.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cli/gate/gate_fixture_test.h"

namespace ferrovane::cli {
namespace {

using namespace gatetest;
using ::testing::HasSubstr;

const std::string kStart = "POST " + std::string(kBase);
const std::string kPreflight = "POST " + std::string(kBase) + "/preflight";
const std::string kRequired = R"({"code":"run.preflight_required","status":409,"params":{"reason":"missing"}})";
// The preflight is run kRun; the test started afterwards is another run.
const std::string kPreflightDoc = runJSON("queued", R"(,"preflight":{"vus":2})");
const std::string kTestRun = R"({"id":"6f1c1c1e-6666-4666-8666-666666666666","projectId":")" + std::string(kProject) +
                             R"(","number":8,"status":"queued"})";

TEST(PreflightRequired, OnlyTheRunPolicyRefusal) {
  EXPECT_TRUE(preflightRequired(409, kRequired, "", ""));
  EXPECT_FALSE(preflightRequired(409, R"({"code":"quota.exceeded","status":409})", "", ""));
  EXPECT_FALSE(preflightRequired(403, kRequired, "", ""));
  EXPECT_FALSE(preflightRequired(409, "not json", "", ""));
}

TEST(PreflightGate, RunsThePreflightThenStartsTheTestWithIt) {
  harness h;
  h.server->on(kStart, {{409, kRequired}, {201, kTestRun}});
  h.server->on(kPreflight, {{201, kPreflightDoc}});
  h.server->on("GET " + kRunPath, {{200, runJSON("finished", R"(,"preflight":{"vus":2})")}});
  h.server->on("GET " + kRunPath + "/preflight", {{200, R"({"status":"passed","complete":true})"}});
  EXPECT_EQ(h.start({"--preflight-if-required", "--version", "3", "--virtual-users", "50", "--input-json",
                     R"({"preflightOverride":{"reason":"hotfix"}})", "-o", "json"}),
            0)
      << h.err.str();
  EXPECT_EQ(h.err.str(),
            "The run policy requires a passed preflight: preflight #7 started\n"
            "Preflight #7 finished\n"
            "Preflight #7 passed: starting the test\n");
  // The test's start answer is printed as usual without --wait.
  EXPECT_THAT(h.out.str(), HasSubstr("\"number\": 8"));
  const auto& r = h.server->requests;
  ASSERT_EQ(r.size(), 5u);
  // The project goes into the path; nothing of the test's load settings.
  EXPECT_EQ(r[1], kPreflight + R"( {"scenarioId":"6f1c1c1e-4444-4444-8444-444444444444","version":3})");
  EXPECT_THAT(r[4], HasSubstr(R"("preflightRunId":")" + std::string(kRun) + "\""));
  EXPECT_THAT(r[4], HasSubstr(R"("virtualUsers":50)"));
  EXPECT_THAT(r[4], testing::Not(HasSubstr("preflightOverride")));
}

TEST(PreflightGate, APreflightThatDoesNotPassEndsWithItsSummary) {
  harness h;
  h.server->on(kStart, {{409, kRequired}});
  h.server->on(kPreflight, {{201, kPreflightDoc}});
  h.server->on("GET " + kRunPath, {{200, runJSON("finished", R"(,"preflight":{"vus":2})")}});
  h.server->on("GET " + kRunPath + "/preflight",
               {{200, R"({"status":"failed","complete":true,"findings":[{"severity":"error",
                 "code":"preflight.second_vu_failed","flow":"main","step":"s2"}]})"}});
  EXPECT_EQ(h.start({"--preflight-if-required", "--wait"}), 26);
  EXPECT_EQ(h.server->count(kStart + " "), 1);  // the test is not started again
  EXPECT_THAT(h.out.str(), HasSubstr("Run #7 finished: preflight failed\nFound:  A step failed for the second virtual "
                                     "user only: two virtual users share what they cannot share (flow main, step s2)\n"
                                     "The preflight did not pass"));

  // Interrupted while following the preflight: it is stopped, no test started.
  harness stopped;
  stopped.server->on(kStart, {{409, kRequired}});
  stopped.server->on(kPreflight, {{201, kPreflightDoc}});
  stopped.server->on("GET " + kRunPath, {{200, runJSON("running", R"(,"preflight":{"vus":2})")}});
  stopped.server->on("POST " + kRunPath + "/stop", {{200, "{}"}});
  stopped.cancelAtSleep = 1;
  EXPECT_EQ(stopped.start({"--preflight-if-required"}), 130);
  EXPECT_THAT(stopped.err.str(), HasSubstr("Interrupted\nStop requested for run #7\n"));
  EXPECT_EQ(stopped.server->count(kStart + " "), 1);
}

TEST(PreflightGate, OtherRefusalsAndNoFlagAreReturnedUnchanged) {
  harness quota;
  quota.server->on(kStart, {{409, R"({"code":"quota.exceeded","status":409})"}});
  EXPECT_EQ(quota.start({"--preflight-if-required"}), 6);
  EXPECT_EQ(quota.server->count(kPreflight), 0);

  harness noFlag;
  noFlag.server->on(kStart, {{409, kRequired}});
  EXPECT_EQ(noFlag.start({"--wait"}), 6);
  EXPECT_THAT(noFlag.err.str(), HasSubstr("Error: run.preflight_required (HTTP 409)"));
  EXPECT_EQ(noFlag.server->count(kPreflight), 0);

  // Without --yes and without a terminal the costly preflight is refused.
  harness unconfirmed;
  unconfirmed.server->on(kStart, {{409, kRequired}});
  EXPECT_EQ(unconfirmed.run({"run", "start", "--project-id", std::string(kProject), "--preflight-if-required",
                             "--input-json", "{}"}),
            10);
  EXPECT_EQ(unconfirmed.server->count(kStart), 0);
}

}  // namespace
}  // namespace ferrovane::cli
