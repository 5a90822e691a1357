#include "internal/devserver/mcp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "internal/cli/cli.h"
#include "internal/cli/bridge/bridge.h"
#include "internal/platform/core/pipe_test.h"
#include "internal/platform/mcp/client.h"
#include "internal/devserver/server.h"

namespace ferrovane::devserver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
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
        "fv_pat_owner", "http", "127.0.0.1:" + std::to_string(server->port()), http::defaultTransport());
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
  EXPECT_EQ(result->get("structuredContent").value().find("items")->asArray()[0].stringAt("id"),
            server->service().demoProjectId());

  auto refused =
      session->callTool(Context::background(), {.name = "project_get", .arguments = R"({"projectId": "nope"})"});
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->get("isError").value().asBool());
  EXPECT_THAT(refused->get("content").value().asArray()[0].stringAt("text"), HasSubstr("request.invalid"));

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
  ASSERT_TRUE(asked->contains("inputRequests")) << asked->text();
  std::string state = asked->get("requestState").value().asString();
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
  EXPECT_FALSE(done->contains("isError")) << done->text();
  EXPECT_FALSE(exists());

  // Without the capability to ask, the call is refused with a problem document.
  auto blind = session->callTool(
      Context::background(), {.name = "project_delete",
                              .arguments = args,
                              .meta = json::Object{{"io.modelcontextprotocol/clientCapabilities", json::Object{}}}});
  ASSERT_TRUE(blind);
  EXPECT_EQ(
      blind->get("content").value().asArray()[0].stringAt("text"),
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
              StartsWith("Error: connect to " + server->url() + "/mcp: server/discover: HTTP 401 Unauthorized"));

  Streams ok;
  EXPECT_EQ(runMcp(ok, server->url(), "fv_pat_owner"), 0) << ok.err.str();
}

TEST_F(DevServerMcp, RefusesPagesOfOtherOriginsAndHosts) {
  McpEndpoint endpoint(server->service(), "");
  struct Case {
    std::string origin, host;
    bool refused;
  };
  const Case cases[] = {
      {"http://evil.example.com", "127.0.0.1:8787", true},
      {"null", "127.0.0.1:8787", true},
      {"", "evil.example.com", true},
      {"", "evil.example.com:8787", true},
      // Names that only begin like a local address.
      {"", "127.0.0.1.evil.example", true},
      {"", "127.0.0.1.evil.example:8787", true},
      {"http://127.0.0.1.evil.example:8787", "127.0.0.1:8787", true},
      {"http://127.evil.example", "127.0.0.1:8787", true},
      {"http://LOCALHOST:3000", "LocalHost:8787", false},
      {"http://localhost:3000", "localhost:8787", false},
      {"https://127.0.0.1", "127.0.0.1", false},
      {"http://[::1]:8080", "[::1]:8787", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    McpHttpRequest r{.method = "POST", .authorization = "Bearer fv_pat_owner", .origin = c.origin, .host = c.host};
    r.body =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{}}})";
    EXPECT_EQ(endpoint.handle(r).status == 403, c.refused) << c.origin << " " << c.host;
  }
}

TEST_F(DevServerMcp, StatelessRequestsAreCheckedAsTheirRevisionSays) {
  McpEndpoint endpoint(server->service(), "");
  const std::string meta =
      R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
  struct Case {
    std::string name, version, method, mcpName, body;
    int status;
    int code;  // 0: a result
  };
  const Case cases[] = {
      {"discover", "2026-07-28", "server/discover", "",
       R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{)" + meta + "}}", 200, 0},
      {"no metadata", "2026-07-28", "tools/list", "", R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})",
       400, -32602},
      {"header and body disagree", "2025-11-25x", "tools/list", "",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" + meta + "}}", 400, -32020},
      {"no method header", "2026-07-28", "", "",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{)" + meta + "}}", 400, -32020},
      {"unknown revision", "1900-01-01", "tools/list", "",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"1900-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})",
       400, -32022},
      {"a removed method", "2026-07-28", "initialize", "",
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{)" + meta + "}}", 404, -32601},
      {"the tool name differs", "2026-07-28", "tools/call", "project_delete",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"project_list",)" + meta + "}}", 400, -32020},
      {"the tool name encoded", "2026-07-28", "tools/call", "=?base64?cHJvamVjdF9saXN0?=",
       R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"project_list",)" + meta + "}}", 200, 0},
  };
  for (const auto& c : cases) {
    McpHttpRequest r{.method = "POST",
                     .authorization = "Bearer fv_pat_owner",
                     .protocolVersion = c.version,
                     .mcpMethod = c.method,
                     .mcpName = c.mcpName,
                     .body = c.body};
    HttpResponse answer = endpoint.handle(r);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    auto doc = json::parse(answer.body);
    ASSERT_TRUE(doc) << c.name;
    EXPECT_EQ(doc->find("id")->toDouble(), 1) << c.name;
    if (c.code) {
      EXPECT_EQ(doc->find("error")->find("code")->toDouble(), c.code) << c.name << ": " << answer.body;
    } else {
      EXPECT_EQ(doc->find("result")->stringAt("resultType"), "complete") << c.name << ": " << answer.body;
    }
  }
}

TEST_F(DevServerMcp, ACallsStreamNamesItsEventsSoItCanBePickedUpAgain) {
  McpEndpoint endpoint(server->service(), "");
  for (std::string version : {"2025-11-25", "2025-06-18"}) {
    McpHttpRequest init{.method = "POST", .authorization = "Bearer fv_pat_owner"};
    init.body = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + version +
                R"(","capabilities":{}}})";
    HttpResponse opened = endpoint.handle(init);
    std::string sessionId;
    for (const auto& [name, value] : opened.headers) {
      if (name == "Mcp-Session-Id") sessionId = value;
    }
    ASSERT_FALSE(sessionId.empty()) << version;

    McpHttpRequest call{.method = "POST",
                        .authorization = "Bearer fv_pat_owner",
                        .sessionId = sessionId,
                        .protocolVersion = version,
                        .accept = "application/json, text/event-stream"};
    call.body = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"project_list","arguments":{}}})";
    HttpResponse streamed = endpoint.handle(call);
    ASSERT_EQ(streamed.contentType, "text/event-stream") << version;
    auto events = [](const std::string& body, mcp::EventStreamPosition& position) {
      StringReader reader(body);
      std::vector<std::string> data;
      EXPECT_FALSE(mcp::readServerSentEvents(
          reader,
          [&](std::string_view, std::string_view d) {
            data.emplace_back(d);
            return true;
          },
          &position));
      return data;
    };
    mcp::EventStreamPosition position;
    auto data = events(streamed.body, position);
    // Since 2025-11-25 the stream opens with an event that only names its id and the wait.
    bool primed = version == "2025-11-25";
    ASSERT_EQ(data.size(), primed ? 2u : 1u) << streamed.body;
    if (primed) {
      EXPECT_EQ(data[0], "");
      EXPECT_EQ(position.retry, std::chrono::milliseconds(1000));
    }
    EXPECT_THAT(data.back(), HasSubstr(R"("id":2)"));
    std::string answerId = position.lastEventId;
    ASSERT_TRUE(answerId.ends_with("-1")) << answerId;
    std::string openingId = answerId.substr(0, answerId.size() - 1) + "0";

    struct Case {
      std::string sessionId, lastEventId;
      int status;
      std::size_t events;
    };
    const Case cases[] = {
        {sessionId, openingId, 200, 1},   // the answer again
        {sessionId, answerId, 200, 0},    // nothing after the answer
        {sessionId, "999999-0", 400, 0},  // no such stream
        {sessionId, "garbage", 400, 0},  {"other-session", openingId, 404, 0},
    };
    for (const auto& c : cases) {
      McpHttpRequest get{.method = "GET",
                         .authorization = "Bearer fv_pat_owner",
                         .sessionId = c.sessionId,
                         .protocolVersion = version,
                         .accept = "text/event-stream",
                         .lastEventId = c.lastEventId};
      HttpResponse resumed = endpoint.handle(get);
      EXPECT_EQ(resumed.status, c.status) << version << " " << c.lastEventId << ": " << resumed.body;
      if (c.status != 200) continue;
      mcp::EventStreamPosition after;
      auto again = events(resumed.body, after);
      ASSERT_EQ(again.size(), c.events) << resumed.body;
      if (c.events) {
        EXPECT_EQ(again[0], data.back());
      }
    }
  }
}

// A session of `endpoint` whose calls answer as event streams.
struct StreamingSession {
  explicit StreamingSession(McpEndpoint& to) : endpoint(to) {
    McpHttpRequest init{.method = "POST", .authorization = "Bearer fv_pat_owner"};
    init.body =
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{}}})";
    for (const auto& [name, value] : endpoint.handle(init).headers) {
      if (name == "Mcp-Session-Id") id = value;
    }
    EXPECT_FALSE(id.empty());
  }
  // Creates a project with a long description; the id of the stream's opening event.
  std::string call() {
    McpHttpRequest call{.method = "POST",
                        .authorization = "Bearer fv_pat_owner",
                        .sessionId = id,
                        .protocolVersion = "2025-11-25",
                        .accept = "application/json, text/event-stream"};
    call.body =
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"project_create","arguments":{"name":"Big","description":")" +
        std::string(2000, 'x') + R"("}}})";
    HttpResponse streamed = endpoint.handle(call);
    EXPECT_EQ(streamed.contentType, "text/event-stream") << streamed.body;
    EXPECT_THAT(streamed.body, Not(HasSubstr(R"("isError")"))) << "the call failed";
    // "id: N-0\n...": the answer follows as N-1.
    std::string opening = streamed.body.substr(4, streamed.body.find('\n') - 4);
    answerBytes = streamed.body.size() - streamed.body.find("\n\n") - 2;
    return opening;
  }
  // The status of a resumption after `eventId`.
  int resume(const std::string& eventId) {
    McpHttpRequest get{.method = "GET",
                       .authorization = "Bearer fv_pat_owner",
                       .sessionId = id,
                       .protocolVersion = "2025-11-25",
                       .accept = "text/event-stream",
                       .lastEventId = eventId};
    HttpResponse resumed = endpoint.handle(get);
    if (resumed.status == 200) {
      EXPECT_THAT(resumed.body, HasSubstr(R"("name":"Big")"));
    }
    return resumed.status;
  }

  McpEndpoint& endpoint;
  std::string id;
  std::size_t answerBytes = 0;
};

TEST_F(DevServerMcp, KeptStreamsAreBoundedInBytesDroppingTheOldestFirst) {
  // The size of one answer's event, to set bounds of two and a half of them.
  std::size_t answer = 0;
  {
    McpEndpoint sizing(server->service(), "");
    StreamingSession probe(sizing);
    probe.call();
    answer = probe.answerBytes;
    ASSERT_GT(answer, 2000u);
  }
  const std::size_t room = 2 * answer + answer / 2, plenty = 1000 * answer;

  // Per session: a third answer pushes out the session's first, not another session's.
  McpEndpoint perSession(server->service(), "", {}, true, {.sessionBytes = room, .totalBytes = plenty});
  StreamingSession a(perSession), b(perSession);
  std::string b1 = b.call();
  std::string a1 = a.call(), a2 = a.call(), a3 = a.call();
  EXPECT_EQ(a.resume(a1), 400) << "the oldest event of the session is no longer held";
  EXPECT_EQ(a.resume(a2), 200);
  EXPECT_EQ(a.resume(a3), 200);
  EXPECT_EQ(b.resume(b1), 200);

  // In all: the oldest stream of any session goes first.
  McpEndpoint overall(server->service(), "", {}, true, {.sessionBytes = plenty, .totalBytes = room});
  StreamingSession c(overall), d(overall), e(overall);
  std::string c1 = c.call(), d1 = d.call(), c2 = c.call();
  EXPECT_EQ(c.resume(c1), 400);
  EXPECT_EQ(d.resume(d1), 200);
  EXPECT_EQ(c.resume(c2), 200);
  std::string e1 = e.call();
  EXPECT_EQ(d.resume(d1), 400);
  EXPECT_EQ(c.resume(c2), 200);
  EXPECT_EQ(e.resume(e1), 200);

  // An answer larger than a session may keep is answered, and not kept.
  McpEndpoint tight(server->service(), "", {}, true, {.sessionBytes = answer / 2, .totalBytes = plenty});
  StreamingSession f(tight);
  EXPECT_EQ(f.resume(f.call()), 400);
}

using fakes::Pipe;

// A writer other threads read while the bridge writes.
class SharedWriter final : public Writer {
 public:
  Error write(std::string_view text) override {
    std::lock_guard lock(mu_);
    data_ += text;
    return {};
  }
  // The message with this id, waiting for it.
  json::Value answer(int id) {
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lock(mu_);
        std::size_t start = 0;
        while (start < data_.size()) {
          auto end = data_.find('\n', start);
          if (end == std::string::npos) break;
          auto m = json::parse(data_.substr(start, end - start));
          if (m && m->find("id") && m->find("id")->isNumber() && m->find("id")->toDouble() == id && !m->find("method"))
            return *m;
          start = end + 1;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "no answer " << id << " in " << data_;
    return {};
  }

 private:
  std::mutex mu_;
  std::string data_;
};

TEST(McpBridge, WorksAgainstAServerOfEachRevision) {
  for (std::string revision : {"2026-07-28", "2025-11-25", "2025-06-18"}) {
    ServerOptions options;
    options.port = 0;
    options.service.tokens = {{"fv_pat_owner", "owner"}};
    options.service.seed = 11;
    options.mcpVersions = {revision};
    auto started = Server::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    auto& devserver = *started;
    std::string project = devserver->service().demoProjectId();

    Pipe in;
    SharedWriter out;
    auto bridge = std::async(std::launch::async, [&] {
      return cli::proxyMCP(Context::background(), in, out, devserver->url() + "/mcp", "fv_pat_owner", "v1",
                           http::defaultTransport());
    });
    // A local client of the stateless revision that can show a form.
    const std::string meta =
        R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{"elicitation":{}}})";
    in.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"project_list","arguments":{},)" + meta +
             "}}\n");
    json::Value listed = out.answer(1);
    ASSERT_TRUE(listed.find("result")) << revision << ": " << json::write(listed).value();
    EXPECT_EQ(listed.find("result")->find("structuredContent")->find("items")->asArray()[0].stringAt("id"), project);

    std::string args = R"({"projectId":")" + project + R"("})";
    in.write(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"project_delete","arguments":)" + args +
             "," + meta + "}}\n");
    json::Value asked = out.answer(2);
    const json::Value* question = asked.find("result");
    ASSERT_TRUE(question) << revision;
    EXPECT_EQ(question->stringAt("resultType"), "input_required") << revision;
    std::string state(question->stringAt("requestState"));
    ASSERT_FALSE(state.empty()) << revision;
    in.write(R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"project_delete","arguments":)" + args +
             R"(,"inputResponses":{"confirm":{"action":"accept","content":{"confirm":true}}},"requestState":")" +
             state + "\"," + meta + "}}\n");
    json::Value deleted = out.answer(3);
    ASSERT_TRUE(deleted.find("result")) << revision;
    EXPECT_FALSE(deleted.find("result")->find("isError")) << revision << ": " << json::write(deleted).value();
    in.close();
    EXPECT_FALSE(bridge.get()) << revision;
  }
}

}  // namespace
}  // namespace ferrovane::devserver
