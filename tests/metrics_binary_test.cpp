// The built ferrovane reads a finished run's metric series from the built
// development server; the server restarted on its state file answers them again
// byte for byte, and the run's failed threshold is what the series show.
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/platform/core/scratch_dir_test.h"
#include "internal/platform/json/json.h"
#include "tests/process.h"

namespace ferrovane::testing {
namespace {

#ifdef FERROVANE_DEVSERVER_BINARY

using ::testing::HasSubstr;

constexpr const char* kToken = "fv_pat_metrics";

int portOf(const std::string& line) {
  auto colon = line.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
}

class MetricsAcrossARestart : public ::testing::Test {
 protected:
  std::unique_ptr<BackgroundProcess> startServer() {
    auto server = std::make_unique<BackgroundProcess>(
        FERROVANE_DEVSERVER_BINARY, std::vector<std::string>{"--listen", "127.0.0.1:0", "--token", kToken, "--state",
                                                             scratch / "state.db", "--speed", "500", "--quiet"});
    port = portOf(server->waitForLine("listening on"));
    EXPECT_GT(port, 0);
    return server;
  }

  json::Value admin(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client client("127.0.0.1", port);
    httplib::Headers headers{{"Authorization", std::string("Bearer ") + kToken}};
    auto res = method == "GET" ? client.Get(path, headers) : client.Put(path, headers, body, "application/json");
    EXPECT_TRUE(res && res->status == 200) << path << ": " << (res ? res->body : "no answer");
    if (!res) return json::Value();
    auto doc = json::parse(res->body);
    return doc ? *doc : json::Value();
  }

  ProcessResult ferrovane(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.env = {{"FERROVANE_URL", "http://127.0.0.1:" + std::to_string(port)},
                   {"FERROVANE_TOKEN", kToken},
                   {"FERROVANE_ALLOW_HTTP", "1"},
                   {"FERROVANE_CONFIG", scratch / "config.json"}};
    options.timeoutSeconds = 30;
    return runProcess(FERROVANE_BINARY, args, options);
  }

  json::Value ferrovaneJSON(std::vector<std::string> args, std::string* text = nullptr) {
    args.insert(args.end(), {"-o", "json"});
    auto r = ferrovane(args);
    EXPECT_EQ(r.exitCode, 0) << args[0] << " " << args[1] << ": " << r.err;
    if (text) *text = r.out;
    auto doc = json::parse(r.out);
    return doc ? *doc : json::Value();
  }

  testsupport::ScratchDir scratch{"ferrovane-metrics"};
  int port = 0;
};

TEST_F(MetricsAcrossARestart, TheFailedThresholdIsCrossedAndTheSeriesStayTheSame) {
  auto server = startServer();
  json::Value settings = admin("GET", "/_devserver/settings");
  std::string project(settings.stringAt("demoProjectId"));
  admin("PUT", "/_devserver/outcome", R"({"outcome":"fail"})");
  json::Value run = ferrovaneJSON({"run", "start", "--project-id", project, "--scenario-id",
                                   std::string(settings.stringAt("demoScenarioId")), "--virtual-users", "30", "-y"});
  std::string runId(run.stringAt("id"));
  ASSERT_FALSE(runId.empty());
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    run = ferrovaneJSON({"run", "get", "--project-id", project, "--run-id", runId});
  } while (run.stringAt("status") != "finished" && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(run.stringAt("status"), "finished");

  const std::vector<std::string> query{"metrics", "query",    "--project-id",      project,         "--run-id",
                                       runId,     "--metric", "http_req_duration", "--aggregation", "p95"};
  const std::vector<std::string> summary{"metrics", "summary", "--project-id", project, "--run-id", runId};
  std::string queried, summarised;
  json::Value series = ferrovaneJSON(query, &queried);
  json::Value figures = ferrovaneJSON(summary, &summarised);
  EXPECT_EQ(series.stringAt("metric"), "http_req_duration");
  EXPECT_EQ(series.find("resolutionSeconds")->toDouble(), 1);
  const auto& points = series.find("series")->asArray().at(0).find("points")->asArray();
  ASSERT_EQ(points.size(), 22u);
  double most = 0;
  for (const auto& p : points) most = std::max(most, p.find("value")->toDouble());
  EXPECT_GT(most, 500);  // the run failed p(95)<500
  const json::Value& threshold = run.find("thresholds")->asArray().at(0);
  EXPECT_EQ(threshold.stringAt("status"), "fail");
  EXPECT_EQ(threshold.find("value")->toDouble(), figures.find("p95Ms")->toDouble());
  EXPECT_EQ(figures.find("maxVUs")->toDouble(), 30);

  auto refused = ferrovane({"metrics", "query", "--project-id", project, "--run-id", runId, "--metric", "http_reqs",
                            "--aggregation", "p95"});
  EXPECT_EQ(refused.exitCode, 7) << refused.err;
  EXPECT_THAT(refused.err, HasSubstr("aggregation"));
  auto unknown = ferrovane({"metrics", "query", "--project-id", project, "--run-id",
                            "5a6e8f3c-0000-4000-8000-000000000000", "--metric", "vus"});
  EXPECT_EQ(unknown.exitCode, 5) << unknown.err;

  server.reset();
  server = startServer();
  std::string again;
  ferrovaneJSON(query, &again);
  EXPECT_EQ(again, queried);
  ferrovaneJSON(summary, &again);
  EXPECT_EQ(again, summarised);
}

#endif

}  // namespace
}  // namespace ferrovane::testing
