#include "internal/devserver/mcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/cli/cli.h"
#include "internal/cli/mcp.h"
#include "internal/platform/mcp/client.h"
#include "internal/devserver/server.h"

namespace ferrovane::devserver {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class DevServerMcp : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.port = 0;
    options.service.tokens = {{"fv_pat_owner", "owner"}};
    options.service.seed = 11;
    auto started = Server::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    server = std::move(*started);
  }

  std::shared_ptr<mcp::ClientSession> connect(std::string query = "", bool elicits = true) {
    auto http = std::make_shared<http::HttpClient>();
    http->transport = std::make_shared<cli::bearer>(
        "fv_pat_owner", "http", "127.0.0.1:" + std::to_string(server->port()), http::curlTransport());
    mcp::ClientOptions options;
    options.endpoint = server->url() + "/mcp" + query;
    options.http = http;
    options.implementation = {"test", "", "1"};
    if (elicits) options.elicitation = [](const json::Value&) { return json::Object{{"action", "decline"}}; };
    auto session = mcp::ClientSession::connect(Context::background(), options);
    EXPECT_TRUE(session) << session.error().text();
    return session ? *session : nullptr;
  }

  std::vector<std::string> allToolNames(mcp::ClientSession& session, int* pages = nullptr) {
    std::vector<std::string> names;
    std::string cursor;
    int count = 0;
    do {
      auto page = session.listTools(Context::background(), cursor);
      EXPECT_TRUE(page) << page.error().text();
      if (!page) break;
      ++count;
      for (const auto& t : page->tools) names.emplace_back(t.stringAt("name"));
      cursor = page->nextCursor;
    } while (!cursor.empty());
    if (pages) *pages = count;
    return names;
  }

  std::unique_ptr<Server> server;
};

TEST_F(DevServerMcp, ListsTheCoreSetOrTheChosenGroupsPageByPage) {
  auto core = connect();
  ASSERT_TRUE(core);
  EXPECT_EQ(core->initializeResult().at("serverInfo").stringAt("title"), "Ferrovane (development server)");
  int pages = 0;
  auto names = allToolNames(*core, &pages);
  EXPECT_GT(pages, 1);
  EXPECT_THAT(names, ::testing::Contains("project_list"));
  EXPECT_THAT(names, ::testing::Contains("tool_search"));
  EXPECT_THAT(names, ::testing::Not(::testing::Contains("api_token_list")));

  auto runs = connect("?tools=runs");
  for (const auto& name : allToolNames(*runs)) {
    // The search and the generic call stay, to reach the other groups.
    if (name != "tool_search" && name != "tool_call") {
      EXPECT_THAT(name, StartsWith("run_"));
    }
  }

  auto all = connect("?outputSchemas=true&tools=all");
  EXPECT_EQ(allToolNames(*all).size(), 367u);
  auto first = all->listTools(Context::background(), "");
  ASSERT_TRUE(first);
  bool schemas = false;
  for (const auto& t : first->tools) schemas = schemas || t.find("outputSchema");
  EXPECT_TRUE(schemas);
}

TEST_F(DevServerMcp, CallsAnswerWithTheOperationsResult) {
  auto session = connect();
  ASSERT_TRUE(session);
  auto result = session->callTool(Context::background(), {.name = "project_list", .arguments = R"({"limit": 5})"});
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_FALSE(result->contains("isError"));
  EXPECT_EQ(result->at("structuredContent").find("items")->asArray()[0].stringAt("id"),
            server->service().demoProjectId());

  auto refused =
      session->callTool(Context::background(), {.name = "project_get", .arguments = R"({"projectId": "nope"})"});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->at("isError").asBool());
  EXPECT_THAT(refused->at("content").asArray()[0].stringAt("text"), HasSubstr("request.invalid"));

  auto unknown = session->callTool(Context::background(), {.name = "no_such_tool"});
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().text(), HasSubstr("Unknown tool: no_such_tool"));
}

TEST_F(DevServerMcp, ADestructiveCallRunsOnlyAfterItsOwnConfirmation) {
  auto session = connect();
  ASSERT_TRUE(session);
  std::string project = server->service().demoProjectId();
  std::string args = R"({"projectId":")" + project + R"("})";
  auto exists = [&] {
    auto got = session->callTool(Context::background(), {.name = "project_get", .arguments = args});
    return got && !got->contains("isError");
  };

  auto asked = session->callTool(Context::background(), {.name = "project_delete", .arguments = args});
  ASSERT_TRUE(asked);
  ASSERT_TRUE(asked->contains("inputRequests")) << json::write(*asked).value();
  std::string state = asked->at("requestState").asString();
  json::Object accept{{"confirm", json::Object{{"action", "accept"}, {"content", json::Object{{"confirm", true}}}}}};

  // A state the server never handed out asks again and deletes nothing.
  auto forged = session->callTool(
      Context::background(),
      {.name = "project_delete", .arguments = args, .inputResponses = accept, .requestState = "forged"});
  ASSERT_TRUE(forged);
  EXPECT_TRUE(forged->contains("inputRequests"));
  EXPECT_TRUE(exists());

  auto done =
      session->callTool(Context::background(),
                        {.name = "project_delete", .arguments = args, .inputResponses = accept, .requestState = state});
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->contains("isError")) << json::write(*done).value();
  EXPECT_FALSE(exists());

  // Without the capability to ask, the call is refused with a problem document.
  auto blind = session->callTool(
      Context::background(), {.name = "project_delete",
                              .arguments = args,
                              .meta = json::Object{{"io.modelcontextprotocol/clientCapabilities", json::Object{}}}});
  ASSERT_TRUE(blind);
  EXPECT_EQ(
      blind->at("content").asArray()[0].stringAt("text"),
      R"({"type":"about:blank","title":"Conflict","status":409,"code":"confirmation.unavailable","params":{"tool":"project_delete"}})");
}

struct Streams {
  StringReader in;
  StringWriter out, err;
};

int runMcp(Streams& s, const std::string& url, const std::string& token) {
  cli::Env env;
  env.Stdin = &s.in;
  env.Stdout = &s.out;
  env.Stderr = &s.err;
  env.Version = "v5.1.1";
  env.Catalog = R"({"version":1,"operations":[]})";
  env.ConfigPath = "/nonexistent/ferrovane/config.json";
  env.Getenv = [url, token](std::string_view name) {
    if (name == "FERROVANE_URL") return url;
    if (name == "FERROVANE_TOKEN") return token;
    return std::string();
  };
  return cli::Run(Context::background(), {"mcp", "--stdio"}, env);
}

TEST_F(DevServerMcp, AnUnknownTokenEndsTheCommandWithCode3) {
  Streams s;
  EXPECT_EQ(runMcp(s, server->url(), "fv_pat_wrong"), 3);
  EXPECT_THAT(s.err.str(),
              StartsWith("Error: connect to " + server->url() + "/mcp: initialize: HTTP 401 Unauthorized"));

  Streams ok;
  EXPECT_EQ(runMcp(ok, server->url(), "fv_pat_owner"), 0) << ok.err.str();
}

}  // namespace
}  // namespace ferrovane::devserver
