// The built ferrovane executable as an MCP server for a local client, against
// the development server.
#include <chrono>
#include <memory>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ferrovane::testing
