// The built ferrovane command line against the development server: requests,
// answers, confirmations and exit codes end to end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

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

TEST_F(CommandLineAgainstDevServer, RunListsFollowTheirSortAndCompletionOffersTheNewestRun) {
  std::string project = server->service().demoProjectId();
  httplib::Client client("127.0.0.1", server->port());
  for (int i = 0; i < 52; ++i)  // more than a page of the default size
    ASSERT_EQ(client
                  .Post("/api/v1/projects/" + project + "/runs", {{"Authorization", "Bearer fv_pat_e2e"}},
                        R"({"scenarioId":")" + server->service().demoScenarioId() + "\"}", "application/json")
                  ->status,
              201);
  auto numbers = [&](const std::string& sort) {
    auto listed = ferrovane({"run", "list", "--project-id", project, "--sort", sort, "--limit", "3", "-o", "json"});
    EXPECT_EQ(listed.exitCode, 0) << listed.err;
    std::vector<int> out;
    if (auto doc = json::parse(listed.out); doc && doc->find("items"))
      for (const auto& run : doc->find("items")->asArray())
        out.push_back(static_cast<int>(run.find("number")->toDouble()));
    return out;
  };
  EXPECT_EQ(numbers("number"), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(numbers("-number"), (std::vector<int>{52, 51, 50}));

  auto offered = ferrovane({"__complete", "run", "get", "--project-id", project, "--run-id", ""});
  EXPECT_EQ(offered.exitCode, 0) << offered.err;
  EXPECT_THAT(offered.out, HasSubstr("\t#52 "));
}

}  // namespace
}  // namespace ferrovane::testing
