#include "internal/cli/gate/gate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/cli/client.h"
#include "internal/cli/catalog/catalog.h"
#include "internal/platform/json/json.h"
#include "internal/cli/gate/gate_fixture_test.h"
#include "internal/cli/gate/preflight.h"
#include "internal/devserver/server.h"

namespace ferrovane::cli {
namespace {

using namespace gatetest;
using ::testing::HasSubstr;

TEST(WaitOptions, RefusedBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // "" : accepted
  };
  const Case cases[] = {
      {{"--junit", "out.xml"}, "--junit needs --wait"},
      {{"--timeout", "6h"}, "--timeout needs --wait"},
      {{"--no-ci-summary", "--poll", "1s"}, "--poll needs --wait"},
      {{"--no-stop-on-interrupt"}, "--no-stop-on-interrupt needs --wait"},
      {{"--preflight-if-required"}, ""},
      {{"--wait", "--poll", "1s"}, "--poll must be at least 2s"},
      {{"--wait", "--poll", "2s"}, ""},
      {{"--wait", "--timeout", "0s"}, "--timeout must be positive"},
      {{"--wait", "--report-format", "PDF"},
       "--report-format must be one of: pdf, html, json, csv, junit, markdown, zip"},
      {{"--wait", "--report-format", "zip"}, ""},
      {{"--wait", "--report-file", "-"}, "--report-file: give a file name (standard output carries the summary)"},
  };
  for (const auto& c : cases) {
    harness h;
    h.server->on("POST " + std::string(kBase), {{201, runJSON("finished", R"(,"verdict":"pass")")}});
    h.server->on("GET " + kRunPath, {{200, runJSON("finished", R"(,"verdict":"pass")")}});
    int code = h.start(c.args);
    if (c.message.empty()) {
      EXPECT_EQ(code, 0) << c.args[0] << h.err.str();
    } else {
      EXPECT_EQ(code, 2) << c.message;
      EXPECT_EQ(h.err.str(), "Error: " + c.message + "\n");
      EXPECT_TRUE(h.server->requests.empty());
    }
  }

  // The same checks on run wait, after the two ids.
  harness w;
  EXPECT_EQ(w.run({"run", "wait", "--project-id", std::string(kProject), "--poll", "1s"}), 2);
  EXPECT_EQ(w.err.str(), "Error: missing required input: --project-id, --run-id\n");
  harness poll;
  EXPECT_EQ(poll.wait({"--poll", "1s"}), 2);
  EXPECT_EQ(poll.err.str(), "Error: --poll must be at least 2s\n");
  harness file;
  EXPECT_EQ(file.wait({"--report-file", "./-", "--report-format", "csv"}), 5);  // accepted: the 404 of run.get
}

TEST(RunWait, HasOnlyTheGateFlagsOfAFollowerAndNoArguments) {
  for (std::string flag : {"--wait", "--no-stop-on-interrupt", "--preflight-if-required"}) {
    harness h;
    EXPECT_EQ(h.wait({flag}), 2) << flag;
    EXPECT_THAT(h.err.str(), HasSubstr("unknown flag: " + flag));
  }
  harness extra;
  EXPECT_EQ(extra.wait({"now"}), 2);
  EXPECT_TRUE(extra.server->requests.empty());
}

TEST(RunWait, AFinishedRunIsReadOnceAndSummarised) {
  harness h;
  h.server->on("GET " + kRunPath, {{200, runJSON("finished", R"(,"verdict":"pass")")}});
  EXPECT_EQ(h.wait(), 0) << h.err.str();
  EXPECT_EQ(h.err.str(), "Run #7 finished\n");
  EXPECT_EQ(h.server->count("GET"), 1);
  EXPECT_TRUE(h.sleeps.empty());
  EXPECT_EQ(h.out.str(), "Run #7 finished: pass\nRun:    http://gate.test/app/projects/" + std::string(kProject) +
                             "/runs/" + std::string(kRun) + "\n");
}

TEST(RunStartWait, FollowsTheRunOfTheAnswer) {
  harness h;
  // The answer names another project than the input: the answer wins.
  std::string other = "6f1c1c1e-9999-4999-8999-999999999999";
  std::string answer =
      R"({"id":")" + std::string(kRun) + R"(","projectId":")" + other + R"(","number":3,"status":"queued"})";
  h.server->on("POST " + std::string(kBase), {{201, answer}});
  h.server->on("GET /api/v1/projects/" + other + "/runs/" + std::string(kRun),
               {{200, R"({"id":"x","number":3,"status":"finished","verdict":"fail"})"}});
  EXPECT_EQ(h.start({"--wait"}), 20);
  EXPECT_EQ(h.err.str(), "Run #3 started\nRun #3 finished\n");
  EXPECT_THAT(h.out.str(), HasSubstr("Run #3 finished: fail\n"));

  harness noProject;
  noProject.server->on("POST " + std::string(kBase), {{201, R"({"id":"r","number":3,"status":"queued"})"}});
  EXPECT_EQ(noProject.start({"--wait"}), 1);
  EXPECT_EQ(noProject.err.str(), "Error: run.start: unexpected answer\n");

  harness plain;
  plain.server->on("POST " + std::string(kBase), {{201, runJSON("queued")}});
  EXPECT_EQ(plain.start({"-o", "json"}), 0);
  EXPECT_THAT(plain.out.str(), HasSubstr("\"status\": \"queued\""));
  EXPECT_EQ(plain.server->count("GET"), 0);
}

TEST(RunStartWait, AnInterruptDuringTheStartStopsTheRunItCreated) {
  const std::string start = "POST " + std::string(kBase);
  const std::string stop = "POST " + kRunPath + "/stop";
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int stops;
  };
  const Case cases[] = {
      {{"--wait"}, "Run #7 started\nInterrupted\nStop requested for run #7\n", 1},
      {{}, "Run #7 started\nInterrupted\nStop requested for run #7\n", 1},
      {{"--wait", "--no-stop-on-interrupt"}, "Run #7 started\nInterrupted\n", 0},
  };
  for (const auto& c : cases) {
    harness h;
    h.server->on(start, {{201, runJSON("queued")}});
    h.server->on(stop, {{200, "{}"}});
    h.server->on("GET " + kRunPath, {{200, runJSON("aborted", R"(,"stopReason":"user")")}});
    h.interruptOn(start);  // the answer is still on its way
    EXPECT_EQ(h.start(c.args), 130) << h.err.str();
    EXPECT_EQ(h.err.str(), c.err);
    EXPECT_EQ(h.server->count(stop), c.stops);
  }

  // No answer in time: nothing to stop, but the run may exist.
  harness lost;
  lost.server->on(start, {{0, "", "", true}});
  lost.interruptOn(start);
  EXPECT_EQ(lost.start({"--wait"}), 130);
  EXPECT_EQ(lost.err.str(),
            "Error: interrupted before the server answered run.start: see run list for a run it may have started\n");
}

TEST(CallStart, AnAnswerThatDoesNotComeIsGivenUpSoonAfterTheInterrupt) {
  // A server that never answers: only the end of the request's context ends the wait.
  Context interrupt = Context::background().withCancel();
  auto transport = std::make_shared<scripted>(reply{.silent = true});
  transport->onRequest = [interrupt](const std::string&) { interrupt.cancel(); };
  auto http = fakes::clientOf(transport);
  auto cat = parseCatalog(embedded::catalog());
  ASSERT_TRUE(cat.has_value());
  client apiClient = newClient("http://gate.test", "fv_pat_test", http, "v5.1.1");
  auto answer = callStart(interrupt, apiClient, json::Object{{"projectId", json::Value(kProject)}},
                          *cat->find("run.start"), std::chrono::milliseconds(50));
  EXPECT_FALSE(answer.has_value());
}

// Against the development server, sped up so that a run lasts milliseconds.
struct DevServer {
  std::unique_ptr<devserver::Server> server;
  DevServer() {
    devserver::ServerOptions options;
    options.port = 0;
    options.service.speed = 1000;
    options.service.tokens = {{"fv_pat_e2e"}};
    server = std::move(*devserver::Server::Start(options));
  }
  void admin(const std::string& path, const std::string& body) {
    harness h;
    auto http = std::make_shared<HttpClient>();
    HttpRequest req;
    req.method = "PUT";
    req.url = server->url() + path;
    req.headers = {{"Authorization", "Bearer fv_pat_e2e"}, {"Content-Type", "application/json"}};
    StringReader reader(body);
    req.body = &reader;
    req.bodyLength = static_cast<std::int64_t>(body.size());
    auto res = http->send(Context::background(), req);
    ASSERT_TRUE(res.has_value());
    ASSERT_EQ(res->status, 200);
  }
  int run(std::vector<std::string> args, std::string& out, std::string& err,
          const Context& ctx = Context::background()) {
    StringReader in;
    StringWriter o, e;
    Env env;
    env.Stdin = &in;
    env.Stdout = &o;
    env.Stderr = &e;
    env.Catalog = embedded::catalog();
    std::map<std::string, std::string> vars{{"FERROVANE_URL", server->url()},
                                            {"FERROVANE_TOKEN", "fv_pat_e2e"},
                                            {"FERROVANE_ALLOW_HTTP", "1"},
                                            {"FERROVANE_NO_VERSION_CHECK", "1"},
                                            {"FERROVANE_CONFIG", "/nonexistent/config.json"}};
    env.Getenv = [vars](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    };
    // Real requests, but no real waiting between the reads.
    env.Sleep = [](const Context& c, std::chrono::nanoseconds) -> Error {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      return c.err();
    };
    int code = Run(ctx, args, env);
    out = o.str();
    err = e.str();
    return code;
  }
};

TEST(GateEndToEnd, StartWaitAndRunWaitAgainstTheDevServer) {
  DevServer dev;
  std::string project = dev.server->service().demoProjectId();
  std::string out, err;
  dev.admin("/_devserver/outcome", R"({"outcome":"fail"})");
  int code = dev.run({"run", "start", "--project-id", project, "--scenario-id", "6f1c1c1e-4444-4444-8444-444444444444",
                      "-y", "--wait", "-o", "json"},
                     out, err);
  EXPECT_EQ(code, 20) << err;
  EXPECT_THAT(err, HasSubstr("Run #1 started\n"));
  EXPECT_THAT(out, HasSubstr("\"schema\": \"ferrovane.run-wait.v1\""));
  EXPECT_THAT(out, HasSubstr("\"exitCode\": 20"));

  // The run exists now: run wait judges it the same way.
  auto at = out.find("\"runId\": \"") + 10;
  std::string runId = out.substr(at, out.find('"', at) - at);
  std::string out2, err2;
  EXPECT_EQ(dev.run({"run", "wait", "--project-id", project, "--run-id", runId}, out2, err2), 20) << err2;
  EXPECT_THAT(out2, HasSubstr("Run #1 finished: fail\n"));

  // A run policy that needs a preflight: the gate runs it and then the test.
  dev.admin("/_devserver/outcome", R"({"outcome":"pass"})");
  dev.admin("/_devserver/run-policy", R"({"requirePreflight":true,"allowOverride":false})");
  std::string out3, err3;
  EXPECT_EQ(dev.run({"run", "start", "--project-id", project, "--scenario-id", "6f1c1c1e-4444-4444-8444-444444444444",
                     "-y", "--wait", "--preflight-if-required"},
                    out3, err3),
            0)
      << err3;
  EXPECT_THAT(err3, HasSubstr("The run policy requires a passed preflight: preflight #2 started\n"));
  EXPECT_THAT(err3, HasSubstr("Preflight #2 passed: starting the test\nRun #3 started\n"));
  EXPECT_THAT(out3, HasSubstr("Run #3 finished: pass\n"));
}

TEST(GateEndToEnd, AnInterruptWhileTheStartIsUnderWayStopsTheRun) {
  DevServer dev;
  std::string project = dev.server->service().demoProjectId();
  // The start's answer takes two seconds to arrive; the interrupt comes as
  // soon as the server has the request.
  auto fault =
      json::parse(R"({"kind":"slow","delayMs":2000,"count":1,"path":"/api/v1/projects/)" + project + R"(/runs"})");
  ASSERT_TRUE(dev.server->service().faults().add(*fault).has_value());
  Context ctx = Context::background().withCancel();
  std::thread interrupt([&] {
    while (!dev.server->service().faults().list().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx.cancel();
  });
  std::string out, err;
  int code = dev.run({"run", "start", "--project-id", project, "--scenario-id", dev.server->service().demoScenarioId(),
                      "-y", "--wait", "-o", "json"},
                     out, err, ctx);
  interrupt.join();
  EXPECT_EQ(code, 130) << err;
  EXPECT_THAT(err, HasSubstr("Run #1 started\nInterrupted\nStop requested for run #1\n"));
  EXPECT_THAT(out, HasSubstr("\"exitCode\": 130"));
}

}  // namespace
}  // namespace ferrovane::cli
