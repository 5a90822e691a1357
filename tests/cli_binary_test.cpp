// Runs the built ferrovane executable: exit codes and which stream gets what.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/process.h"

namespace ferrovane::testing {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

ProcessResult ferrovane(const std::vector<std::string>& args) {
  ProcessOptions options;
  options.env["FERROVANE_CONFIG"] = "/nonexistent/ferrovane/config.json";
  options.unset = {"FERROVANE_URL", "FERROVANE_TOKEN"};
  return runProcess(FERROVANE_BINARY, args, options);
}

TEST(Binary, VersionAndHelpGoToStdout) {
  auto version = ferrovane({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out, "ferrovane version v5.1.1\n");
  EXPECT_EQ(version.err, "");

  auto help = ferrovane({});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.out, HasSubstr("Usage:\n  ferrovane [command]\n"));
  EXPECT_EQ(help.err, "");
}

TEST(Binary, UsageErrorsExitTwoOnStderr) {
  struct Case {
    std::vector<std::string> args;
    std::string start;
    std::string end;
  };
  const Case cases[] = {
      {{"-o", "JSON", "version"}, "Error: --output must be table or json\n", ""},
      {{"nosuch"}, "Error: unknown command \"nosuch\" for \"ferrovane\"", ""},
      {{"logout", "now"}, "Error: unknown command \"now\" for \"ferrovane logout\"", ""},
      {{"logout", "--version"}, "Error: ", "Run 'ferrovane logout --help' for usage.\n"},
  };
  for (const auto& c : cases) {
    auto r = ferrovane(c.args);
    EXPECT_EQ(r.exitCode, 2) << c.start;
    EXPECT_EQ(r.out, "") << c.start;
    EXPECT_THAT(r.err, StartsWith(c.start));
    EXPECT_THAT(r.err, EndsWith(c.end));
  }
}

}  // namespace
}  // namespace ferrovane::testing
