#include "internal/cli/hints.h"

#include <string_view>
#include <utility>

namespace ferrovane::cli {
namespace {

constexpr std::pair<std::string_view, std::string_view> hintByCode[] = {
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
};

constexpr std::pair<std::string_view, std::string_view> preflightReasons[] = {
    {"missing", "no passed preflight was given"},
    {"failed", "the preflight given did not pass"},
    {"stale", "the preflight given is too old"},
    {"mismatch", "the preflight given checked another scenario version, test configuration or environment"},
};

std::string_view preflightReasonText(const problem& p) {
  const auto it = p.Params.find("reason");
  if (it != p.Params.end()) {
    const std::string reason = json::defaultText(it->second);
    for (const auto& [key, text] : preflightReasons) {
      if (reason == key) return text;
    }
  }
  return "the preflight does not cover this test";
}

}  // namespace

std::string refusalHint(const problem& p) {
  if (p.Code == "run.preflight_required") {
    std::string hint =
        "the run policy of your organization requires a passed preflight of this scenario before this test (";
    hint += preflightReasonText(p);
    hint +=
        "): with run start, add --preflight-if-required to run it first; or run 'ferrovane run preflight', wait "
        "for it with 'ferrovane run wait', then pass its run id with --preflight-run-id";
    return hint;
  }
  for (const auto& [code, hint] : hintByCode) {
    if (p.Code == code) return std::string(hint);
  }
  return {};
}

}  // namespace ferrovane::cli
