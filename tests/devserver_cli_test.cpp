// The built ferrovane command line against the development server: requests,
// answers, confirmations and exit codes end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/platform/json/json.h"
#include "internal/devserver/server.h"
#include "tests/process.h"

namespace ferrovane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class CommandLineAgainstDevServer : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::ServerOptions options;
    options.port = 0;
    options.service.tokens = {{"fv_pat_e2e", "owner"}};
    options.service.version = "v5.1.1";
    auto started = devserver::Server::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    server = std::move(*started);
  }

  ProcessResult ferrovane(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.env = {{"FERROVANE_URL", server->url()},
                   {"FERROVANE_TOKEN", "fv_pat_e2e"},
                   {"FERROVANE_ALLOW_HTTP", "1"},
                   {"FERROVANE_CONFIG", "/nonexistent/ferrovane/config.json"}};
    options.timeoutSeconds = 30;
    return runProcess(FERROVANE_BINARY, args, options);  // standard input is not a console
  }

  std::unique_ptr<devserver::Server> server;
};

TEST_F(CommandLineAgainstDevServer, ProjectsAndARun) {
  auto created = ferrovane({"project", "create", "--name", "e2e shop", "-o", "json"});
  ASSERT_EQ(created.exitCode, 0) << created.err;
  auto doc = json::parse(created.out);
  ASSERT_TRUE(doc) << created.out;
  std::string id(doc->stringAt("id"));
  EXPECT_EQ(doc->stringAt("name"), "e2e shop");
  EXPECT_EQ(doc->stringAt("slug"), "e2e-shop");

  auto list = ferrovane({"project", "list"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  EXPECT_THAT(list.out, StartsWith("ID "));
  EXPECT_THAT(list.out, HasSubstr(id));
  EXPECT_THAT(list.out, HasSubstr("Demo"));
  EXPECT_EQ(list.err, "");

  std::string project = server->service().demoProjectId();
  auto run = ferrovane({"run", "start", "--project-id", project, "--scenario-id", server->service().demoScenarioId(),
                        "--virtual-users", "30", "-y", "-o", "json"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  auto runDoc = json::parse(run.out);
  ASSERT_TRUE(runDoc) << run.out;
  EXPECT_EQ(runDoc->stringAt("status"), "queued");
  EXPECT_EQ(runDoc->find("number")->toDouble(), 1);
  EXPECT_EQ(runDoc->find("virtualUsers")->toDouble(), 30);

  auto got = ferrovane({"run", "get", "--project-id", project, "--run-id", std::string(runDoc->stringAt("id"))});
  EXPECT_EQ(got.exitCode, 0) << got.err;
  EXPECT_THAT(got.out, HasSubstr("virtualUsers"));
}

TEST_F(CommandLineAgainstDevServer, RefusalsGiveTheirExitCodes) {
  std::string project = server->service().demoProjectId();
  auto unconfirmed = ferrovane({"project", "delete", "--project-id", project});
  EXPECT_EQ(unconfirmed.exitCode, 10) << unconfirmed.err;
  EXPECT_EQ(unconfirmed.out, "");

  auto missing = ferrovane({"project", "get", "--project-id", "5a6e8f3c-0000-4000-8000-000000000000"});
  EXPECT_EQ(missing.exitCode, 5);
  EXPECT_THAT(missing.err, HasSubstr("resource.not_found"));
  EXPECT_EQ(missing.out, "");

  auto invalid = ferrovane({"project", "create", "--name", ""});
  EXPECT_EQ(invalid.exitCode, 7);
  EXPECT_THAT(invalid.err, HasSubstr("request.invalid"));
  EXPECT_THAT(invalid.err, HasSubstr("body.name"));

  auto policy = ferrovane({"run", "policy-update", "--require-preflight=true"});
  ASSERT_EQ(policy.exitCode, 0) << policy.err;
  auto refused =
      ferrovane({"run", "start", "--project-id", project, "--scenario-id", server->service().demoScenarioId(), "-y"});
  EXPECT_EQ(refused.exitCode, 6);
  EXPECT_THAT(refused.err, HasSubstr("run.preflight_required"));

  auto deleted = ferrovane({"project", "delete", "--project-id", project, "-y"});
  EXPECT_EQ(deleted.exitCode, 0) << deleted.err;
  EXPECT_EQ(ferrovane({"project", "get", "--project-id", project}).exitCode, 5);
}

}  // namespace
}  // namespace ferrovane::testing
