// Runs and preflights on the compiled-in catalog: lifecycle, every outcome, stops and the run policy.
#include "internal/devserver/runs.h"

#include <chrono>

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/devserver/catalog.h"
#include "internal/devserver/clock.h"
#include "internal/devserver/schema.h"
#include "internal/devserver/server.h"

namespace ferrovane::devserver {
namespace {

struct Answer {
  int status = 0;
  json::Value body;
  std::string raw;
};

class Runs : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.port = 0;
    options.service.tokens = {{"fv_pat_owner", "owner"}, {"fv_pat_member", "member"}};
    options.service.speed = 2000;
    options.service.clock = clock;
    options.service.seed = 5;
    auto started = Server::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    server = std::move(*started);
    project = server->service().demoProjectId();
    scenario = server->service().demoScenarioId();
    client = std::make_unique<httplib::Client>("127.0.0.1", server->port());
    client->set_tcp_nodelay(true);
    auto catalog = embeddedCatalog();
    ASSERT_TRUE(catalog);
    runSchema = (*catalog)->find("run.get")->outputSchema;
    resultSchema = (*catalog)->find("run.preflight_result")->outputSchema;
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = "fv_pat_owner") {
    httplib::Headers headers{{"Authorization", "Bearer " + token}};
    auto res = method == "GET"   ? client->Get(path, headers)
               : method == "PUT" ? client->Put(path, headers, body, "application/json")
                                 : client->Post(path, headers, body, "application/json");
    Answer a;
    if (!res) {
      ADD_FAILURE() << "no answer to " << method << " " << path;
      return a;
    }
    a.status = res->status;
    a.raw = res->body;
    if (auto parsed = json::parse(res->body)) a.body = *parsed;
    return a;
  }

  std::string runs() { return "/api/v1/projects/" + project + "/runs"; }

  // A started run's document; every run document must fit the catalog's answer schema.
  json::Value start(const std::string& extra = "", const std::string& path = "") {
    auto a = call("POST", path.empty() ? runs() : path, R"({"scenarioId":")" + scenario + "\"" + extra + "}");
    EXPECT_EQ(a.status, 201) << a.raw;
    checkRun(a.body);
    return a.body;
  }

  void checkRun(const json::Value& doc) {
    auto fields = validate(runSchema, doc);
    EXPECT_TRUE(fields.empty()) << fields[0].pointer << ": " << fields[0].message << " in "
                                << json::write(doc).value_or("");
  }

  json::Value get(const std::string& id) {
    auto a = call("GET", runs() + "/" + id);
    EXPECT_EQ(a.status, 200) << a.raw;
    checkRun(a.body);
    return a.body;
  }

  // Reads the run until `done` holds, the clock 5 ms on (10 simulated seconds) between reads.
  json::Value until(const std::string& id, const std::function<bool(const json::Value&)>& done) {
    for (int i = 0; i < 300; ++i) {
      auto doc = get(id);
      if (done(doc)) return doc;
      clock->advance(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "run " << id << " never got there";
    return {};
  }

  json::Value ended(const std::string& id) {
    return until(id, [](const json::Value& d) {
      auto s = d.stringAt("status");
      return s == "finished" || s == "failed" || s == "aborted";
    });
  }

  void outcome(const std::string& body, const std::string& which = "outcome") {
    auto a = call("PUT", "/_devserver/" + which, body);
    ASSERT_EQ(a.status, 200) << a.raw;
  }

  static std::string codes(const json::Value& doc) {
    std::string out;
    for (const auto& r : doc.find("verdictReasons")->asArray())
      out += (out.empty() ? "" : ",") + std::string(r.stringAt("code"));
    return out;
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<Server> server;
  std::unique_ptr<httplib::Client> client;
  std::string project, scenario;
  json::Value runSchema, resultSchema;
};

TEST_F(Runs, DefaultRunPassesThroughEveryStatus) {
  // Five simulated minutes of load: long enough to be seen running on a slow machine.
  auto first = start(R"(,"virtualUsers":25,"durationOverride":"5m")");
  EXPECT_EQ(first.find("number")->toDouble(), 1);
  EXPECT_EQ(first.stringAt("status"), "queued");
  EXPECT_EQ(first.stringAt("projectId"), project);
  EXPECT_EQ(first.stringAt("scenarioId"), scenario);
  std::string id(first.stringAt("id"));
  std::set<std::string> seen;
  auto done = until(id, [&](const json::Value& d) {
    seen.insert(std::string(d.stringAt("status")));
    return d.stringAt("status") == "finished";
  });
  EXPECT_TRUE(seen.contains("running"));
  EXPECT_EQ(done.stringAt("verdict"), "pass");
  EXPECT_EQ(codes(done), "");
  EXPECT_EQ(done.find("maxVUs")->toDouble(), 25);
  EXPECT_EQ(done.stringAt("origin"), "builtin");
  EXPECT_LE(done.stringAt("startedAt"), done.stringAt("runningAt"));
  EXPECT_LT(done.stringAt("runningAt"), done.stringAt("finishedAt"));
  const auto& thresholds = done.find("thresholds")->asArray();
  ASSERT_EQ(thresholds.size(), 2u);
  EXPECT_EQ(thresholds[0].stringAt("key"), "http_req_duration");
  EXPECT_EQ(thresholds[0].stringAt("status"), "pass");
  EXPECT_LT(thresholds[0].find("value")->toDouble(), 500);
  EXPECT_EQ(thresholds[0].stringAt("judgedBy"), "server");
  EXPECT_EQ(start().find("number")->toDouble(), 2);
}

TEST_F(Runs, EveryOutcomeCanBeChosen) {
  struct Case {
    std::string outcome, status, verdict, stopReason, errorCode, reasons;
  } cases[] = {
      {R"({"outcome":"fail"})", "finished", "fail", "", "", "threshold_failed"},
      {R"({"outcome":"inconclusive"})", "finished", "inconclusive", "", "", "data_incomplete"},
      {R"({"outcome":"none"})", "finished", "", "", "", "no_thresholds"},
      {R"({"outcome":"aborted"})", "aborted", "fail", "threshold", "", "stopped_by_threshold"},
      {R"({"outcome":"aborted","stopReason":"user"})", "aborted", "", "user", "", ""},
      {R"({"outcome":"failed","errorCode":"run.image_missing"})", "failed", "", "", "run.image_missing",
       "technical_failure"},
  };
  for (const auto& c : cases) {
    outcome(c.outcome);
    auto run = ended(std::string(start().stringAt("id")));
    EXPECT_EQ(run.stringAt("status"), c.status) << c.outcome;
    EXPECT_EQ(run.stringAt("verdict"), c.verdict) << c.outcome;
    EXPECT_EQ(run.stringAt("stopReason"), c.stopReason) << c.outcome;
    EXPECT_EQ(run.stringAt("errorCode"), c.errorCode) << c.outcome;
    EXPECT_EQ(codes(run), c.reasons) << c.outcome;
    if (c.verdict == "fail") {
      const auto& failed = run.find("thresholds")->asArray()[0];
      EXPECT_EQ(failed.stringAt("status"), "fail");
      EXPECT_GT(failed.find("value")->toDouble(), 500);
      auto reason = run.find("verdictReasons")->asArray()[0].find("params");
      EXPECT_EQ(reason->stringAt("metric"), "http_req_duration");
      EXPECT_EQ(reason->stringAt("expression"), "p(95)<500");
      auto junit = call("GET", runs() + "/" + std::string(run.stringAt("id")) + "/export?format=junit");
      EXPECT_EQ(junit.status, 200);
      EXPECT_NE(junit.raw.find("<failure"), std::string::npos) << junit.raw;
    }
  }
  EXPECT_EQ(call("PUT", "/_devserver/outcome", R"({"outcome":"maybe"})").status, 422);
}

TEST_F(Runs, InconclusiveVerdictSettlesLate) {
  outcome(R"({"outcome":"inconclusive","settlesTo":"fail"})");
  std::string id(start().stringAt("id"));
  auto first = ended(id);
  EXPECT_EQ(first.stringAt("verdict"), "inconclusive");
  EXPECT_EQ(codes(first), "data_incomplete");
  auto settled = until(id, [](const json::Value& d) { return d.stringAt("verdict") != "inconclusive"; });
  EXPECT_EQ(settled.stringAt("verdict"), "fail");
  EXPECT_EQ(codes(settled), "verdict_revised,threshold_failed");
  EXPECT_EQ(settled.stringAt("finishedAt"), first.stringAt("finishedAt"));
}

TEST_F(Runs, TestConfigurationGivesThresholdsLocationsAndLength) {
  auto config = call(
      "POST", "/api/v1/projects/" + project + "/test-configs",
      R"({"name":"eu","scenarioId":")" + scenario +
          R"(","duration":"30s","virtualUsers":40,"locations":[{"country":"DE","percent":60},{"country":"FR","percent":40}],)"
          R"("thresholds":[{"metric":"http_req_failed","expression":"rate<0.05"},{"metric":"checks{flow:buy}","expression":"rate>0.99"}]})");
  ASSERT_EQ(config.status, 201) << config.raw;
  auto run = start(R"(,"testConfigId":")" + std::string(config.body.stringAt("id")) + "\"");
  EXPECT_EQ(run.stringAt("origin"), "locations");
  EXPECT_EQ(run.find("virtualUsers")->toDouble(), 40);
  EXPECT_EQ(run.find("durationSeconds")->toDouble(), 30);
  EXPECT_EQ(run.find("locations")->asArray()[1].stringAt("country"), "FR");
  auto done = ended(std::string(run.stringAt("id")));
  const auto& t = done.find("thresholds")->asArray();
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1].stringAt("metric"), "checks");
  EXPECT_EQ(t[1].stringAt("key"), "checks{flow:buy}");
  EXPECT_GT(t[1].find("value")->toDouble(), 0.99);
  EXPECT_LE(t[1].find("value")->toDouble(), 1);

  // Without thresholds there is no verdict; ids the server does not hold get the usual plan.
  auto bare = call("POST", "/api/v1/projects/" + project + "/test-configs",
                   R"({"name":"bare","scenarioId":")" + scenario + "\"}");
  auto none =
      ended(std::string(start(R"(,"testConfigId":")" + std::string(bare.body.stringAt("id")) + "\"").stringAt("id")));
  EXPECT_EQ(codes(none), "no_thresholds");
  scenario = "5a6e8f3c-0000-4000-8000-000000000000";
  auto elsewhere = start(R"(,"testConfigId":"5a6e8f3c-0000-4000-8000-000000000001")");
  EXPECT_EQ(elsewhere.stringAt("scenarioId"), scenario);
  EXPECT_EQ(elsewhere.find("thresholds")->asArray().size(), 2u);
}

TEST_F(Runs, HoldingStartLoadAndStops) {
  // A run that would end by itself could end before a slow test stops it.
  outcome(R"({"outcome":"never"})");
  auto held = start(R"(,"holdBeforeLoad":true,"locations":[{"country":"DE","percent":100}])");
  std::string id(held.stringAt("id"));
  auto holding = until(id, [](const json::Value& d) { return d.find("holding")->asBool(); });
  EXPECT_EQ(holding.stringAt("status"), "preparing");
  clock->advance(std::chrono::milliseconds(30));
  EXPECT_EQ(get(id).stringAt("status"), "preparing");  // still waiting
  auto released = call("POST", runs() + "/" + id + "/start-load", "{}");
  EXPECT_EQ(released.status, 200) << released.raw;
  EXPECT_EQ(call("POST", runs() + "/" + id + "/start-load", "{}").status, 409);
  until(id, [](const json::Value& d) { return d.stringAt("status") == "running"; });

  // A graceful stop goes through stopping; an ended run refuses another stop with 409.
  auto stop = call("POST", runs() + "/" + id + "/stop", R"({"mode":"graceful"})");
  EXPECT_EQ(stop.status, 200) << stop.raw;
  EXPECT_EQ(stop.body.stringAt("status"), "stopping");
  EXPECT_EQ(stop.body.stringAt("stopReason"), "user");
  auto aborted = ended(id);
  EXPECT_EQ(aborted.stringAt("status"), "aborted");
  EXPECT_EQ(aborted.stringAt("stopReason"), "user");
  EXPECT_EQ(aborted.find("verdict"), nullptr);
  auto again = call("POST", runs() + "/" + id + "/stop", "{}");
  EXPECT_EQ(again.status, 409);

  outcome(R"({"outcome":"never"})");
  std::string forever(start().stringAt("id"));
  until(forever, [](const json::Value& d) { return d.stringAt("status") == "running"; });
  clock->advance(std::chrono::milliseconds(50));  // 100 simulated seconds, far past the usual length
  EXPECT_EQ(get(forever).stringAt("status"), "running");
  auto now = call("POST", runs() + "/" + forever + "/stop", R"({"mode":"immediate"})");
  EXPECT_EQ(now.body.stringAt("status"), "aborted");
  EXPECT_EQ(call("POST", runs() + "/5a6e8f3c-0000-4000-8000-000000000000/stop", "{}").status, 404);
}

TEST_F(Runs, PolicyRequiresAPassedMatchingFreshPreflight) {
  auto policy = call("PUT", "/api/v1/run-policy", R"({"requirePreflight":true,"preflightMaxAgeHours":1})");
  ASSERT_EQ(policy.status, 200) << policy.raw;
  EXPECT_TRUE(call("GET", "/api/v1/run-policy").body.find("requirePreflight")->asBool());
  auto reasonOf = [&](const std::string& extra, const std::string& token = "fv_pat_owner") {
    auto a = call("POST", runs(), R"({"scenarioId":")" + scenario + "\"" + extra + "}", token);
    if (a.status != 409) return std::to_string(a.status);
    if (a.body.stringAt("code") != "run.preflight_required") return std::string(a.body.stringAt("code"));
    return std::string(a.body.find("params")->stringAt("reason"));
  };
  EXPECT_EQ(reasonOf(""), "missing");
  EXPECT_EQ(reasonOf(R"(,"preflightRunId":"5a6e8f3c-0000-4000-8000-000000000000")"), "missing");

  // A preflight that has not ended yet has not passed.
  outcome(R"({"outcome":"never"})", "preflight-outcome");
  std::string unfinished(start(R"(,"version":2)", runs() + "/preflight").stringAt("id"));
  auto running = call("GET", runs() + "/" + unfinished + "/preflight");
  EXPECT_TRUE(validate(resultSchema, running.body).empty()) << running.raw;
  EXPECT_EQ(reasonOf(R"(,"version":2,"preflightRunId":")" + unfinished + "\""), "failed");
  call("POST", runs() + "/" + unfinished + "/stop", R"({"mode":"immediate"})");
  outcome(R"({"outcome":"pass"})", "preflight-outcome");

  auto preflight = start(R"(,"version":2)", runs() + "/preflight");
  EXPECT_TRUE(preflight.find("preflight")->isObject());
  EXPECT_EQ(preflight.find("preflight")->find("vus")->toDouble(), 5);
  std::string pid(preflight.stringAt("id"));
  EXPECT_EQ(ended(pid).stringAt("status"), "finished");
  auto result = call("GET", runs() + "/" + pid + "/preflight");
  EXPECT_TRUE(validate(resultSchema, result.body).empty()) << result.raw;
  EXPECT_EQ(result.body.stringAt("status"), "passed");
  EXPECT_TRUE(result.body.find("complete")->asBool());
  EXPECT_EQ(reasonOf(R"(,"version":3,"preflightRunId":")" + pid + "\""), "mismatch");
  EXPECT_EQ(reasonOf(R"(,"version":2,"preflightRunId":")" + pid + "\""), "201");
  // Members may not override the policy; owners may.
  EXPECT_EQ(reasonOf(R"(,"preflightOverride":"hotfix")", "fv_pat_member"), "403");
  EXPECT_EQ(reasonOf(R"(,"preflightOverride":"hotfix")"), "201");
  ASSERT_EQ(call("PUT", "/_devserver/run-policy", R"({"allowOverride":false})").status, 200);
  EXPECT_EQ(reasonOf(R"(,"preflightOverride":"hotfix")"), "run.preflight_override_forbidden");
  ASSERT_EQ(call("PUT", "/_devserver/run-policy", R"({"allowOverride":true})").status, 200);
  // An hour later the preflight is stale (2000 simulated seconds per real second).
  clock->advance(std::chrono::milliseconds(1900));
  EXPECT_EQ(reasonOf(R"(,"version":2,"preflightRunId":")" + pid + "\""), "stale");

  outcome(R"({"outcome":"fail"})", "preflight-outcome");
  std::string bad(start("", runs() + "/preflight").stringAt("id"));
  ended(bad);
  auto badResult = call("GET", runs() + "/" + bad + "/preflight");
  EXPECT_EQ(badResult.body.stringAt("status"), "failed");
  EXPECT_TRUE(validate(resultSchema, badResult.body).empty()) << badResult.raw;
  EXPECT_EQ(badResult.body.find("findings")->asArray()[0].stringAt("severity"), "error");
  EXPECT_EQ(reasonOf(R"(,"preflightRunId":")" + bad + "\""), "failed");

  // A preflight whose logs never all arrive stays incomplete.
  outcome(R"({"outcome":"inconclusive"})", "preflight-outcome");
  std::string stuck(start("", runs() + "/preflight").stringAt("id"));
  ended(stuck);
  auto stuckResult = call("GET", runs() + "/" + stuck + "/preflight");
  EXPECT_EQ(stuckResult.body.stringAt("status"), "incomplete");
  EXPECT_FALSE(stuckResult.body.find("complete")->asBool());
  std::string plain(start(R"(,"preflightOverride":"not a preflight")").stringAt("id"));
  EXPECT_EQ(call("GET", runs() + "/" + plain + "/preflight").status, 409);
}

TEST(RunDurations, Parse) {
  EXPECT_EQ(parseDuration("1h30m"), 5400);
  EXPECT_EQ(parseDuration("45s"), 45);
  EXPECT_EQ(parseDuration("10"), 0);
  EXPECT_EQ(parseDuration("m"), 0);
}

}  // namespace
}  // namespace ferrovane::devserver
