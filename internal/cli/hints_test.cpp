#include "internal/cli/hints.h"

#include <gtest/gtest.h>

namespace ferrovane::cli {
namespace {

problem withCode(std::string code, json::Object params = {}) {
  problem p;
  p.Code = std::move(code);
  p.Params = std::move(params);
  return p;
}

TEST(RefusalHint, ByProblemCode) {
  const std::pair<std::string, std::string> cases[] = {
      {"approval.required",
       "an approval is required before this test can start: ask an approver (Administration > Approvals), then run "
       "the command again"},
      {"run.preflight_override_forbidden",
       "the run policy of your organization does not accept a reason instead of a passed preflight: run the "
       "preflight (--preflight-if-required)"},
      {"run.preflight_not_found", "the preflight given with --preflight-run-id is not a preflight of this project"},
      {"quota.exceeded", "a quota of your plan is used up for now (params above): do not retry in a loop"},
      {"quota.tests_exhausted", "the tests of your plan are used up: do not retry in a loop"},
      {"plan.feature_unavailable", "your plan does not include this feature (params above)"},
      {"run.target_not_allowed",
       "a host of the scenario is not an allowed, verified target of your organization (Administration > Domains)"},
      {"run.secret_missing", "a secret the scenario reads is not set in the project or its environment"},
      {"run.dataset_unavailable", "a dataset the scenario reads has no rows: upload its file to the project"},
      {"run.emergency_stop", "the platform has stopped every test for now: try again later"},
      {"confirmation.required", ""},
      {"resource.not_found", ""},
      {"", ""},
  };
  for (const auto& [code, hint] : cases) EXPECT_EQ(refusalHint(withCode(code)), hint) << code;
}

TEST(RefusalHint, PreflightRequiredNamesTheReason) {
  const std::string prefix =
      "the run policy of your organization requires a passed preflight of this scenario before this test (";
  const std::string suffix =
      "): with run start, add --preflight-if-required to run it first; or run 'ferrovane run preflight', wait for it "
      "with 'ferrovane run wait', then pass its run id with --preflight-run-id";
  const std::pair<json::Object, std::string> cases[] = {
      {{{"reason", "missing"}}, "no passed preflight was given"},
      {{{"reason", "failed"}}, "the preflight given did not pass"},
      {{{"reason", "stale"}}, "the preflight given is too old"},
      {{{"reason", "mismatch"}},
       "the preflight given checked another scenario version, test configuration or environment"},
      {{}, "the preflight does not cover this test"},
      {{{"reason", "expired"}}, "the preflight does not cover this test"},
      {{{"reason", json::Value(3.0)}}, "the preflight does not cover this test"},
      {{{"Reason", "missing"}}, "the preflight does not cover this test"},
  };
  for (const auto& [params, reason] : cases) {
    EXPECT_EQ(refusalHint(withCode("run.preflight_required", params)), prefix + reason + suffix) << reason;
  }
}

}  // namespace
}  // namespace ferrovane::cli
