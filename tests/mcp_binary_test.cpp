// The built ferrovane executable as an MCP server for a local client, against
// the development server.
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/platform/json/json.h"
#include "internal/devserver/server.h"
#include "tests/process.h"

namespace ferrovane::testing {
namespace {

using ::testing::HasSubstr;

// A development server, and how to run the built binary against it.
struct BridgeFixture {
  std::unique_ptr<devserver::Server> server;
  ProcessOptions run;

  BridgeFixture() {
    devserver::ServerOptions options;
    options.port = 0;
    options.service.tokens = {{"fv_pat_e2e", "owner"}};
    auto started = devserver::Server::Start(std::move(options));
    if (!started) throw std::runtime_error(started.error().text());
    server = std::move(*started);
    run.env = {{"FERROVANE_CONFIG", "/nonexistent/ferrovane/config.json"},
               {"FERROVANE_URL", server->url()},
               {"FERROVANE_TOKEN", "fv_pat_e2e"}};
  }
};

TEST(McpBinary, ServesTheServersToolsOverStandardStreams) {
  BridgeFixture f;
  ProcessOptions& run = f.run;
  run.input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"project_list","arguments":{}}})"
      "\n";
  auto result = runProcess(FERROVANE_BINARY, {"mcp", "--stdio"}, run);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");

  std::map<int, json::Value> answers;
  std::size_t start = 0;
  while (start < result.out.size()) {
    auto end = result.out.find('\n', start);
    auto message = json::parse(result.out.substr(start, end - start));
    ASSERT_TRUE(message) << result.out;
    answers[static_cast<int>(message->find("id")->toDouble())] = *message;
    start = end + 1;
  }
  ASSERT_EQ(answers.size(), 3u) << result.out;
  const json::Value* init = answers[1].find("result");
  EXPECT_EQ(init->find("serverInfo")->stringAt("name"), "ferrovane");
  EXPECT_EQ(init->find("serverInfo")->stringAt("title"), "Ferrovane (development server)");
  EXPECT_THAT(std::string(init->stringAt("instructions")), HasSubstr("tool_search"));
  EXPECT_GT(answers[2].find("result")->find("tools")->asArray().size(), 50u);  // more than one remote page
  const json::Value* call = answers[3].find("result");
  ASSERT_TRUE(call) << result.out;
  EXPECT_EQ(call->find("structuredContent")->find("items")->asArray()[0].stringAt("id"),
            f.server->service().demoProjectId());
}

TEST(McpBinary, AnInterruptEndsTheServingWhileTheClientKeepsItsInputOpen) {
  BridgeFixture f;
  ProcessOptions& run = f.run;
  run.input =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})"
      "\n";
  run.keepInputOpen = true;
  run.signalAfterOutput = R"("id":1)";
  run.timeoutSeconds = 20;
  auto started = std::chrono::steady_clock::now();
  auto result = runProcess(FERROVANE_BINARY, {"mcp", "--stdio"}, run);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err, "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
}

// A remote MCP server of the revision 2025-11-25 with one tool whose call
// never answers: its stream either stays silent or ends after every event,
// naming a new one each time and asking to come back at once.
class EndlessCallServer {
 public:
  explicit EndlessCallServer(bool silent) : silent_(silent) {
    server_.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { post(req, res); });
    server_.Get("/mcp", [this](const httplib::Request&, httplib::Response& res) {
      int n = ++gets_;
      res.set_content("id: g" + std::to_string(n) + "\ndata: \n\n", "text/event-stream");
    });
    server_.Delete("/mcp", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~EndlessCallServer() {
    stopping_ = true;
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int gets() const { return gets_; }
  std::vector<std::string> methods() {
    std::lock_guard lock(mutex_);
    return methods_;
  }

 private:
  void post(const httplib::Request& req, httplib::Response& res) {
    auto message = json::parse(req.body);
    std::string method = message ? std::string(message->stringAt("method")) : "";
    std::string id = message && message->find("id") ? *json::write(*message->find("id"), {.indent = false}) : "";
    {
      std::lock_guard lock(mutex_);
      methods_.push_back(method);
    }
    auto answer = [&](const std::string& result) {
      res.set_content(R"({"jsonrpc":"2.0","id":)" + id + R"(,"result":)" + result + "}", "application/json");
    };
    if (method == "server/discover") {
      res.status = 400;
      res.set_content(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"no session"}})",
                      "application/json");
    } else if (method == "initialize") {
      res.set_header("Mcp-Session-Id", "s1");
      answer(R"({"protocolVersion":"2025-11-25","capabilities":{"tools":{}},"serverInfo":{"name":"x","version":"1"}})");
    } else if (id.empty()) {
      res.status = 202;
    } else if (method == "tools/list") {
      answer(R"({"tools":[{"name":"endless","inputSchema":{"type":"object"}}]})");
    } else if (!silent_) {
      res.set_content("id: p\nretry: 0\ndata: \n\n", "text/event-stream");
    } else {
      res.set_chunked_content_provider("text/event-stream", [this](std::size_t, httplib::DataSink&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return !stopping_.load();
      });
    }
  }

  bool silent_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopping_ = false;
  std::atomic<int> gets_ = 0;
  std::mutex mutex_;
  std::vector<std::string> methods_;
};

TEST(McpBinary, ClosingTheInputEndsTheBridgeWhileACallHasNoAnswer) {
  for (bool silent : {false, true}) {
    EndlessCallServer remote(silent);
    ProcessOptions run;
    run.env = {{"FERROVANE_CONFIG", "/nonexistent/ferrovane/config.json"},
               {"FERROVANE_URL", remote.url()},
               {"FERROVANE_TOKEN", "fv_pat_e2e"},
               {"FERROVANE_ALLOW_HTTP", "1"},
               {"FERROVANE_NO_VERSION_CHECK", "1"}};
    run.input =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"e2e","version":"1"}}})"
        "\n"
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"endless","arguments":{}}})"
        "\n";
    run.timeoutSeconds = 30;  // ends a bridge that never does
    auto result = runProcess(FERROVANE_BINARY, {"mcp", "--stdio"}, run);
    EXPECT_EQ(result.exitCode, 0) << (silent ? "silent: " : "endless events: ") << result.err;
    EXPECT_LE(remote.gets(), 100) << silent;
    if (silent) {
      // The server hears that the call was given up.
      EXPECT_THAT(remote.methods(), ::testing::Contains("notifications/cancelled"));
    }
  }
}

}  // namespace
}  // namespace ferrovane::testing
