// The built ferrovane against every fault the development server can play
// (rate limits, server errors, redirects, slow, cut and reset answers), for
// each family of commands: the exit code of the fault's class, a clear
// message, no partial or temporary file, and the token never sent to where a
// redirect points. Then kill -9 at random moments of the commands that write
// files: what they leave is complete or absent, never half, and nothing else.
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/devserver/server.h"
#include "internal/platform/json/json.h"
#include "tests/process.h"
#include "internal/platform/core/scratch_dir_test.h"

namespace ferrovane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kToken = "fv_pat_faults";

// A second listener that a redirect may point to: it records what reaches it.
class Listener {
 public:
  Listener() {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { record(req, res); });
    server_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) { record(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Listener() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> authorizations() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  void record(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    seen_.push_back(req.method + " " + req.path + " [" + req.get_header_value("Authorization") + "]");
    res.set_content("{}", "application/json");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> seen_;
};

// A fresh folder per case, removed afterwards; what is in it, by name.
class Folder : public testsupport::ScratchDir {
 public:
  Folder() : ScratchDir("ferrovane-faults") {}
  std::set<std::string> names() const {
    std::set<std::string> out;
    for (const auto& entry : fs::directory_iterator(path())) out.insert(entry.path().filename().string());
    return out;
  }

 private:
  std::string path_;
};

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The development server (at a speed that ends runs at once), a second
// listener, a finished run and a generated report, shared by every case.
class Faults : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    devserver::ServerOptions options;
    options.port = 0;
    options.service.tokens = {{kToken, "owner"}};
    // Runs over in a blink of real time; Retry-After dates stay on the real clock.
    options.service.speed = 100000;
    auto started = devserver::Server::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    server = started->release();
    listener = new Listener();
    project = server->service().demoProjectId();

    auto run = ferrovane({"run", "start", "--project-id", project, "--scenario-id", server->service().demoScenarioId(),
                          "--virtual-users", "5", "-y", "-o", "json"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    runId = std::string(json::parse(run.out)->stringAt("id"));
    // Until the run has finished (in a fraction of a second at this speed).
    for (int i = 0; i < 200; ++i) {
      devserver::HttpRequest get;
      get.method = "GET";
      get.path = "/api/v1/projects/" + project + "/runs/" + runId;
      get.authorization = std::string("Bearer ") + kToken;
      auto doc = json::parse(server->service().handle(get).body);
      if (doc && doc->stringAt("status") == "finished") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    auto report = ferrovane({"report", "generate", "--project-id", project, "--run-id", runId, "-o", "json"});
    ASSERT_EQ(report.exitCode, 0) << report.err;
    reportId = std::string(json::parse(report.out)->stringAt("id"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto download = ferrovane(
        {"report", "download", "--project-id", project, "--report-id", reportId, "--format", "json", "--file", "-"});
    ASSERT_EQ(download.exitCode, 0) << download.err;
    reportBytes = download.out;
  }
  static void TearDownTestSuite() {
    delete listener;
    delete server;
  }
  void SetUp() override { server->service().faults().clear(); }
  void TearDown() override { server->service().faults().clear(); }

  static ProcessResult ferrovane(const std::vector<std::string>& args, ProcessOptions options = {},
                                 const std::string& folder = "") {
    options.env.insert({{"FERROVANE_URL", server->url()},
                        {"FERROVANE_TOKEN", kToken},
                        {"FERROVANE_ALLOW_HTTP", "1"},
                        {"FERROVANE_CONFIG", "/nonexistent/ferrovane/config.json"},
                        {"FERROVANE_NO_VERSION_CHECK", "1"}});
    for (const auto& name : options.unset) options.env.erase(name);
    options.timeoutSeconds = 30;
    if (folder.empty()) return runProcess(FERROVANE_BINARY, args, options);
    // Run inside the folder, so that anything written lands there.
    std::vector<std::string> shell{"-c", "cd \"$0\" && exec \"$@\"", folder, FERROVANE_BINARY};
    shell.insert(shell.end(), args.begin(), args.end());
    return runProcess("/bin/sh", shell, options);
  }

  static void addFault(json::Object fault) {
    auto added = server->service().faults().add(fault);
    ASSERT_TRUE(added) << added.error().text();
  }

  static inline devserver::Server* server = nullptr;
  static inline Listener* listener = nullptr;
  static inline std::string project, runId, reportId, reportBytes;
};

// One family of commands: how to run it in a folder, the paths its requests
// take, and what a complete result leaves in the folder.
struct Family {
  std::string name;
  std::string pathPrefix;  // filled in with the ids of the fixture
  std::vector<std::string> args;
  std::string input;
  std::set<std::string> before;  // files put in the folder first
  std::set<std::string> after;   // files a complete run adds
};

const std::string kMcpInput =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"faults","version":"1"}}})"
    "\n"
    R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
    "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"project_list","arguments":{}}})"
    "\n";

struct FaultCase {
  std::string name;
  std::string fault;  // its admin document, without the path
};

// What a case must end with: the exit code and a text standard error holds
// ("" when the command succeeds and says nothing of the fault).
struct Outcome {
  int exitCode;
  std::string message;
};

std::string fill(std::string text, const std::map<std::string, std::string>& values) {
  for (const auto& [key, value] : values) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
      text.replace(at, key.size(), value);
  }
  return text;
}

TEST_F(Faults, EveryFaultForEveryFamilyOfCommands) {
  const std::vector<Family> families = {
      {"generated command", "/api/v1/projects", {"project", "list"}, "", {}, {}},
      {"run gate",
       "/api/v1/projects/{project}/runs/{run}",
       {"run", "wait", "--project-id", "{project}", "--run-id", "{run}", "--poll", "2s", "--timeout", "3s",
        "--summary-json", "summary.json", "--junit", "junit.xml", "--no-ci-summary"},
       "",
       {},
       {"summary.json", "junit.xml"}},
      {"upload", "/api/v1/uploads", {"upload", "data.csv"}, "", {"data.csv"}, {}},
      {"report download",
       "/api/v1/projects/{project}/reports/{report}/download",
       {"report", "download", "--project-id", "{project}", "--report-id", "{report}", "--format", "json", "--file",
        "report.json"},
       "",
       {},
       {"report.json"}},
      {"MCP bridge", "/mcp", {"mcp", "--stdio"}, kMcpInput, {}, {}},
  };
  const std::vector<FaultCase> faults = {
      {"rate limit, seconds", R"({"kind":"rate_limit","retryAfter":1,"count":1})"},
      {"rate limit, date", R"({"kind":"rate_limit","retryAfter":1,"retryAfterFormat":"date","count":1})"},
      {"5xx short", R"({"kind":"error","status":503,"count":1})"},
      {"5xx long", R"({"kind":"error","status":500})"},
      {"redirect", R"({"kind":"redirect","status":307,"location":"{listener}/captured"})"},
      {"slow", R"({"kind":"slow","delayMs":300,"count":3})"},
      {"truncated", R"({"kind":"truncate"})"},
      {"reset", R"({"kind":"reset"})"},
  };
  // family → fault → outcome. The run gate rides out what passes (one rate
  // limit, one server error) and times out on what lasts; the MCP bridge
  // fails to connect (exit 11) whatever the fault.
  const std::string redirect = "the server redirected to " + listener->url() + "/captured (HTTP 307)";
  const std::map<std::string, Outcome> direct = {
      {"rate limit, seconds", {8, "Error: rate_limit.exceeded (HTTP 429)"}},
      {"rate limit, date", {8, "Error: rate_limit.exceeded (HTTP 429)"}},
      {"5xx short", {9, "Error: service.unavailable (HTTP 503)"}},
      {"5xx long", {9, "Error: service.unavailable (HTTP 500)"}},
      {"redirect", {11, "Error: " + redirect}},
      {"slow", {0, ""}},
      {"truncated", {11, "Error: read response: "}},
      {"reset", {11, "Error: cannot reach " + server->url() + ": "}},
  };
  const std::string timedOut = "Timeout: run " + runId + " not ended after 3s";
  const std::string connect = "Error: connect to " + server->url() + "/mcp: server/discover: ";
  const std::map<std::string, std::map<std::string, Outcome>> expected = {
      {"generated command", direct},
      {"upload", direct},
      {"report download", direct},
      {"run gate",
       {{"rate limit, seconds", {0, "Rate limited by the server: next read in 2s"}},
        {"rate limit, date", {0, "Rate limited by the server: next read in 2s"}},
        {"5xx short", {0, "service.unavailable (HTTP 503): retrying"}},
        {"5xx long", {25, "service.unavailable (HTTP 500): retrying"}},
        {"redirect", {25, redirect}},
        {"slow", {0, ""}},
        {"truncated", {25, "read response: "}},
        {"reset", {25, "cannot reach " + server->url() + ": "}}}},
      {"MCP bridge",
       {{"rate limit, seconds", {11, connect + "HTTP 429 Too Many Requests: rate_limit.exceeded"}},
        {"rate limit, date", {11, connect + "HTTP 429 Too Many Requests: rate_limit.exceeded"}},
        {"5xx short", {11, connect + "HTTP 503 Service Unavailable: service.unavailable"}},
        {"5xx long", {11, connect + "HTTP 500 Internal Server Error: service.unavailable"}},
        {"redirect", {11, "Error: " + redirect}},
        {"slow", {0, ""}},
        {"truncated", {11, connect}},
        {"reset", {11, connect}}}},
  };
  const std::map<std::string, std::string> ids = {
      {"{project}", project}, {"{run}", runId}, {"{report}", reportId}, {"{listener}", listener->url()}};

  for (const auto& family : families) {
    for (const auto& fault : faults) {
      SCOPED_TRACE(family.name + " / " + fault.name);
      const Outcome& want = expected.at(family.name).at(fault.name);
      Folder folder;
      for (const auto& name : family.before) std::ofstream(folder / name) << "id,name\n1,a\n";
      server->service().faults().clear();
      auto doc = json::parse(fill(fault.fault, ids));
      ASSERT_TRUE(doc);
      doc->asObject()["pathPrefix"] = fill(family.pathPrefix, ids);
      addFault(doc->asObject());

      std::vector<std::string> args;
      for (const auto& arg : family.args) args.push_back(fill(arg, ids));
      ProcessOptions options;
      options.input = family.input;
      auto result = ferrovane(args, options, folder.path());

      EXPECT_EQ(result.exitCode, want.exitCode) << result.err;
      EXPECT_THAT(result.err, HasSubstr(want.message));
      if (want.exitCode == 25) {
        EXPECT_THAT(result.err, HasSubstr(timedOut));
      }
      if (want.exitCode == 0) {
        EXPECT_THAT(result.err, ::testing::Not(HasSubstr("Error")));
      }
      EXPECT_THAT(result.err, ::testing::Not(HasSubstr(kToken)));
      // What is left: the files put there, and what a complete run writes,
      // complete; nothing else (no temporary file, no partial download).
      std::set<std::string> allowed = family.before;
      if (want.exitCode == 0 || want.exitCode >= 20) allowed.insert(family.after.begin(), family.after.end());
      auto names = folder.names();
      for (const auto& name : names) {
        EXPECT_TRUE(allowed.contains(name)) << "left behind: " << name;
      }
      if (names.contains("report.json")) {
        EXPECT_EQ(contents(folder / "report.json"), reportBytes);
      }
      if (names.contains("summary.json")) {
        EXPECT_TRUE(json::parse(contents(folder / "summary.json")));
      }
      if (names.contains("junit.xml")) {
        EXPECT_THAT(contents(folder / "junit.xml"), HasSubstr("</testsuite"));
      }
    }
  }
  // Nothing followed a redirect, so nothing reached the second listener.
  EXPECT_THAT(listener->authorizations(), ::testing::IsEmpty());
}

// kill -9 at random moments of the commands that write files: each file is
// then complete or absent, and nothing else is left under any name.
TEST_F(Faults, KilledAtRandomMomentsLeavesNoPartialFile) {
  struct Scenario {
    std::string name;
    std::string slowPath;  // made slow, so that the writing takes a while
    std::vector<std::string> args;
    std::string input;
    int windowMillis;  // the moments are spread over this much time from the start
  };
  const std::map<std::string, std::string> ids = {{"{project}", project}, {"{run}", runId}, {"{report}", reportId}};
  const std::vector<Scenario> scenarios = {
      {"login", "/api/v1/session", {"login", "--token-stdin", "--insecure-storage"}, std::string(kToken) + "\n", 500},
      {"report download",
       "/api/v1/projects/{project}/reports/{report}/download",
       {"report", "download", "--project-id", "{project}", "--report-id", "{report}", "--format", "json", "--file",
        "report.json"},
       "",
       1200},
      {"summary and JUnit",
       "/api/v1/projects/{project}/runs/{run}/export",
       {"run", "wait", "--project-id", "{project}", "--run-id", "{run}", "--summary-json", "summary.json", "--junit",
        "junit.xml", "--no-ci-summary"},
       "",
       1000},
  };
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  for (const auto& scenario : scenarios) {
    for (int round = 0; round < 5; ++round) {
      // One moment in each fifth of the window, so that early and late both come.
      int at =
          scenario.windowMillis * round / 5 + std::uniform_int_distribution<int>(0, scenario.windowMillis / 5)(random);
      SCOPED_TRACE(scenario.name + ", killed after " + std::to_string(at) + " ms");
      server->service().faults().clear();
      addFault(json::Object{{"kind", "slow"}, {"delayMs", 800}, {"path", fill(scenario.slowPath, ids)}});
      Folder folder;
      std::vector<std::string> args;
      for (const auto& arg : scenario.args) args.push_back(fill(arg, ids));
      ProcessOptions options;
      options.input = scenario.input;
      options.env = {{"FERROVANE_CONFIG", folder / "config.json"}};
      // login takes its token from standard input.
      if (scenario.name == "login") options.unset = {"FERROVANE_TOKEN"};
      options.signalNumber = SIGKILL;
      options.signalAfterMillis = at;
      auto result = ferrovane(args, options, folder.path());
      EXPECT_TRUE(result.signal == SIGKILL || result.exitCode == 0) << result.exitCode << " " << result.err;

      for (const auto& name : folder.names()) {
        std::string text = contents(folder / name);
        if (name == "config.json") {
          auto doc = json::parse(text);
          EXPECT_TRUE(doc && doc->stringAt("token") == kToken) << text;
        } else if (name == "report.json") {
          EXPECT_EQ(text, reportBytes);
        } else if (name == "summary.json") {
          EXPECT_TRUE(json::parse(text)) << text;
        } else if (name == "junit.xml") {
          EXPECT_THAT(text, HasSubstr("</testsuite"));
        } else {
          ADD_FAILURE() << "left behind: " << name;
        }
      }
    }
  }
}

}  // namespace
}  // namespace ferrovane::testing
