#include "internal/cli/hints.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/cli/env_fixture_test.h"
#include "internal/cli/safe.h"

namespace ferrovane::cli {
namespace {

using ::testing::HasSubstr;

problem withCode(std::string code, json::Object params = {}) {
  problem p;
  p.Code = std::move(code);
  p.Params = std::move(params);
  return p;
}

// The codes that refuse an operation for a reason the user can act on.
const std::string_view kRefusals[] = {
    "approval.required",        "run.preflight_required", "run.preflight_override_forbidden",
    "run.preflight_not_found",  "quota.exceeded",         "quota.tests_exhausted",
    "plan.feature_unavailable", "run.target_not_allowed", "run.secret_missing",
    "run.dataset_unavailable",  "run.emergency_stop",
};

std::vector<std::string> allHints() {
  std::vector<std::string> hints;
  for (std::string_view code : kRefusals) hints.push_back(refusalHint(withCode(std::string(code))));
  return hints;
}

// Each hint follows "  hint: " on a line of its own, so it is one clean line
// that starts in lower case and ends without a full stop; and no two say the same.
TEST(RefusalHint, EveryRefusalHasOneDistinctLine) {
  const std::vector<std::string> hints = allHints();
  std::set<std::string> seen;
  for (std::size_t i = 0; i < hints.size(); ++i) {
    const std::string& hint = hints[i];
    SCOPED_TRACE(kRefusals[i]);
    ASSERT_FALSE(hint.empty());
    EXPECT_EQ(safeLine(hint), hint);
    EXPECT_TRUE(std::islower(static_cast<unsigned char>(hint.front()))) << hint;
    EXPECT_NE(hint.back(), '.') << hint;
    EXPECT_TRUE(seen.insert(hint).second) << "said twice: " << hint;
  }
}

// A hint that names a flag or a command names one that exists.
TEST(RefusalHint, NamesOnlyFlagsAndCommandsThatExist) {
  envFixture runStart;
  ASSERT_EQ(runStart.run({"run", "start", "--help"}), 0);
  int flags = 0, commands = 0;
  for (const std::string& hint : allHints()) {
    SCOPED_TRACE(hint);
    re2::StringPiece rest(hint);
    std::string flag;
    while (RE2::FindAndConsume(&rest, R"((--[a-z][a-z-]*))", &flag)) {
      ++flags;
      EXPECT_THAT(runStart.out.str(), HasSubstr("  " + flag + " ")) << flag;
    }
    rest = hint;
    std::string command;
    while (RE2::FindAndConsume(&rest, R"('ferrovane ([a-z ]+)')", &command)) {
      ++commands;
      envFixture help;
      std::vector<std::string> args{"--help"};
      re2::StringPiece words(command);
      std::string word;
      while (RE2::FindAndConsume(&words, R"(([a-z]+))", &word)) args.insert(args.end() - 1, word);
      EXPECT_EQ(help.run(args), 0) << command;
      EXPECT_EQ(help.err.str(), "") << command;
    }
  }
  EXPECT_GE(flags, 3);  // the check saw the names it is about
  EXPECT_GE(commands, 2);
}

TEST(RefusalHint, PinnedTexts) {
  EXPECT_EQ(refusalHint(withCode("approval.required")),
            "an approval is required before this test can start: ask an approver (Administration > Approvals), then "
            "run the command again");
  // A quota does not come back by retrying at once.
  for (const char* code : {"quota.exceeded", "quota.tests_exhausted"}) {
    EXPECT_THAT(refusalHint(withCode(code)), ::testing::EndsWith(": do not retry in a loop")) << code;
  }
  EXPECT_EQ(refusalHint(withCode("run.preflight_not_found")),
            "the preflight given with --preflight-run-id is not a preflight of this project");
}

TEST(RefusalHint, NoneForOtherCodes) {
  for (const char* code : {"confirmation.required", "resource.not_found", "", "APPROVAL.REQUIRED",
                           "approval.required.x", " quota.exceeded", "run.preflight"}) {
    EXPECT_EQ(refusalHint(withCode(code)), "") << code;
  }
}

TEST(RefusalHint, PreflightRequiredNamesTheReason) {
  const std::string prefix =
      "the run policy of your organization requires a passed preflight of this scenario before this test (";
  const std::string suffix =
      "): with run start, add --preflight-if-required to run it first; or run 'ferrovane run preflight', wait for it "
      "with 'ferrovane run wait', then pass its run id with --preflight-run-id";
  auto reasonOf = [&](json::Object params) {
    std::string hint = refusalHint(withCode("run.preflight_required", std::move(params)));
    EXPECT_TRUE(hint.starts_with(prefix) && hint.ends_with(suffix)) << hint;
    return hint.substr(prefix.size(), hint.size() - prefix.size() - suffix.size());
  };
  const std::string fallback = "the preflight does not cover this test";
  EXPECT_EQ(reasonOf({}), fallback);
  EXPECT_EQ(reasonOf({{"reason", "missing"}}), "no passed preflight was given");

  // Each reason the server gives has a text of its own.
  std::set<std::string> texts{fallback};
  for (const char* reason : {"missing", "failed", "stale", "mismatch"}) {
    const std::string text = reasonOf({{"reason", reason}});
    EXPECT_EQ(safeLine(text), text);
    EXPECT_TRUE(texts.insert(text).second) << reason << ": " << text;
  }
  // Anything else gets the general text.
  for (const json::Object& params : std::vector<json::Object>{
           {{"reason", "expired"}}, {{"reason", json::Value(3.0)}}, {{"Reason", "missing"}}, {{"reason", ""}}}) {
    EXPECT_EQ(reasonOf(params), fallback);
  }
}

}  // namespace
}  // namespace ferrovane::cli
