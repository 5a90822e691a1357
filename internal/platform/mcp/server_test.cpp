#include "internal/platform/mcp/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

#include "internal/platform/core/pipe_test.h"

namespace ferrovane::mcp {
namespace {

using ::testing::HasSubstr;

using fakes::Pipe;

std::vector<json::Value> lines(const std::string& out) {
  std::vector<json::Value> messages;
  std::size_t start = 0;
  while (start < out.size()) {
    auto end = out.find('\n', start);
    auto m = json::parse(out.substr(start, end - start));
    EXPECT_TRUE(m) << out.substr(start, end - start);
    if (m) messages.push_back(*m);
    start = end + 1;
  }
  return messages;
}

// Waits until the output holds `count` messages.
std::vector<json::Value> await(const StringWriter& out, std::size_t count) {
  for (int i = 0; i < 500; ++i) {
    auto messages = lines(out.str());
    if (messages.size() >= count) return messages;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ADD_FAILURE() << "only got: " << out.str();
  return lines(out.str());
}

const json::Value* byId(const std::vector<json::Value>& messages, int id) {
  for (const auto& m : messages) {
    if (const json::Value* v = m.find("id"); v && v->isNumber() && v->toDouble() == id && !m.find("method")) return &m;
  }
  return nullptr;
}

// What a client of the stateless revision puts into every request.
constexpr std::string_view kStatelessMeta =
    R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";

struct Fixture {
  Server server{{"ferrovane", "Ferrovane", "v1"}, "Use the tools."};
  Pipe in;
  StringWriter out;
  std::future<Error> served;
  std::vector<ToolRequest> seen;
  std::mutex seenMu;

  void start() {
    served = std::async(std::launch::async, [this] { return server.serve(Context::background(), in, out); });
  }
  void record(const ToolRequest& r) {
    std::lock_guard lock(seenMu);
    seen.push_back(r);
  }
};

TEST(McpServer, ServesInitializeListAndCallsUntilTheInputEnds) {
  Fixture f;
  f.server.addTool(
      json::Object{{"name", "echo"}, {"inputSchema", json::Object{{"type", "object"}}}},
      [&](const ToolRequest& r) -> Result<json::Object> {
        f.record(r);
        return json::Object{{"content", json::Array{json::Object{{"type", "text"}, {"text", *r.arguments}}}}};
      });
  f.server.addTool(json::Object{{"name", "fails"}},
                   [](const ToolRequest&) -> Result<json::Object> { return fail(newError("remote went away")); });
  StringReader input(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{"elicitation":{}},"clientInfo":{"name":"c","version":"1"}}})"
      "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n\r\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"
      "\r\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{ "z":1.0, "a":2 }}})"
      "\n"
      R"({"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"echo","arguments":{},"_meta":{"io.modelcontextprotocol/clientCapabilities":{}}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"nosuch"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":6,"method":"resources/list"})"
      "\n"
      R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"fails"}})"
      "\n"
      "{broken\n"
      R"({"jsonrpc":"2.0","id":8,"method":"ping"})");  // the last line has no line end
  Error err = f.server.serve(Context::background(), input, f.out);
  EXPECT_FALSE(err) << err.text();

  auto messages = lines(f.out.str());
  ASSERT_EQ(messages.size(), 9u) << f.out.str();  // the notification gets no answer
  const json::Value* init = byId(messages, 1);
  ASSERT_TRUE(init);
  EXPECT_EQ(init->find("result")->stringAt("protocolVersion"), "2025-06-18");
  EXPECT_EQ(init->find("result")->stringAt("instructions"), "Use the tools.");
  EXPECT_EQ(init->find("result")->find("serverInfo")->stringAt("title"), "Ferrovane");
  EXPECT_TRUE(init->find("result")->find("capabilities")->find("tools"));

  const json::Value* list = byId(messages, 2);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->find("result")->find("tools")->asArray().size(), 2u);
  EXPECT_EQ(list->find("result")->find("tools")->asArray()[0].stringAt("name"), "echo");

  EXPECT_EQ(byId(messages, 3)->find("result")->find("content")->asArray()[0].stringAt("text"), R"({ "z":1.0, "a":2 })");
  EXPECT_EQ(byId(messages, 5)->find("error")->find("code")->toDouble(), -32602);
  EXPECT_EQ(byId(messages, 6)->find("error")->find("code")->toDouble(), -32601);
  EXPECT_EQ(byId(messages, 7)->find("error")->stringAt("message"), "remote went away");
  EXPECT_TRUE(byId(messages, 8)->find("result"));
  int parseErrors = 0;
  for (const auto& m : messages) {
    if (const json::Value* e = m.find("error"); e && e->find("code")->toDouble() == -32700) ++parseErrors;
  }
  EXPECT_EQ(parseErrors, 1);

  // Capabilities: those of the request's metadata win over the declared ones.
  ASSERT_EQ(f.seen.size(), 2u);
  for (const auto& r : f.seen) {
    if (r.arguments == "{}") {
      EXPECT_EQ(r.capabilities, json::Value(json::Object{}));
    } else {
      EXPECT_TRUE(r.capabilities.find("elicitation"));
    }
  }
}

TEST(McpServer, ACallThatIsNotUTF8IsAParseErrorAndRunsNoTool) {
  Fixture f;
  f.server.addTool(json::Object{{"name", "echo"}}, [&](const ToolRequest& r) -> Result<json::Object> {
    f.record(r);
    return json::Object{{"content", json::Array{}}};
  });
  StringReader input(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"echo\",\"arguments\":{\"q\":\"\xff\"}}}\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{"q":"ok"},"_meta":)" +
      std::string(kStatelessMeta) + "}}\n");
  Error err = f.server.serve(Context::background(), input, f.out);
  EXPECT_FALSE(err) << err.text();
  auto messages = lines(f.out.str());
  ASSERT_EQ(messages.size(), 2u) << f.out.str();
  const json::Value* refused = nullptr;
  for (const auto& m : messages) {
    if (m.find("error")) refused = &m;
  }
  ASSERT_TRUE(refused) << f.out.str();
  EXPECT_EQ(refused->find("error")->find("code")->toDouble(), -32700);
  EXPECT_TRUE(byId(messages, 2)->find("result"));
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_EQ(f.seen[0].arguments, R"({"q":"ok"})");
}

TEST(McpServer, TheEndOfInputWaitsForRunningCalls) {
  Fixture f;
  std::promise<void> release;
  auto released = release.get_future().share();
  f.server.addTool(json::Object{{"name", "slow"}}, [released](const ToolRequest&) -> Result<json::Object> {
    released.wait();
    return json::Object{{"content", json::Array{}}};
  });
  f.start();
  f.in.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow","_meta":)" +
             std::string(kStatelessMeta) + "}}\n");
  f.in.close();
  EXPECT_EQ(f.served.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  EXPECT_FALSE(f.served.get());
  auto messages = lines(f.out.str());
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_TRUE(byId(messages, 1)->find("result"));
}

TEST(McpServer, CallsStillRunningAfterTheDrainTimeAreCancelledAndServingEnds) {
  // One call never ends on its own; another waits for the client's answer.
  Fixture f;
  f.server.setDrainTimeout(std::chrono::milliseconds(50));
  std::atomic<bool> cancelled = false;
  f.server.addTool(json::Object{{"name", "endless"}}, [&](const ToolRequest& r) -> Result<json::Object> {
    r.ctx.wait();
    cancelled = true;
    return fail(r.ctx.err());
  });
  f.server.addTool(json::Object{{"name", "done"}}, [](const ToolRequest&) -> Result<json::Object> {
    return json::Object{{"content", json::Array{}}};
  });
  f.start();
  f.in.write(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"endless","_meta":)" +
             std::string(kStatelessMeta) + "}}\n" +
             R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"done","_meta":)" +
             std::string(kStatelessMeta) + "}}\n");
  f.in.close();
  EXPECT_FALSE(f.served.get());
  EXPECT_TRUE(cancelled);
  // A cancelled call gets no answer; the one that finished has its own.
  auto messages = lines(f.out.str());
  EXPECT_FALSE(byId(messages, 1));
  ASSERT_TRUE(byId(messages, 2));
  EXPECT_TRUE(byId(messages, 2)->find("result"));
}

const char* kAsk =
    R"({"inputRequests":{"confirm":{"method":"elicitation/create","params":{"message":"Sure?"}}},"requestState":"s1"})";

ToolHandler asksOnce(Fixture& f) {
  return [&f](const ToolRequest& r) -> Result<json::Object> {
    f.record(r);
    if (r.inputResponses.isNull()) return json::parse(kAsk)->asObject();
    return json::Object{{"content", json::Array{}}, {"structuredContent", r.inputResponses}};
  };
}

TEST(McpServer, InputRequestsReachAStatelessClientAsAnInputRequiredResult) {
  Fixture f;
  f.server.addTool(json::Object{{"name", "delete"}}, asksOnce(f));
  // No handshake: the revision and capabilities come with the request.
  StringReader input(
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"delete","arguments":{},"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{"elicitation":{}}}}})"
      "\n");
  ASSERT_FALSE(f.server.serve(Context::background(), input, f.out));
  auto messages = lines(f.out.str());
  ASSERT_EQ(messages.size(), 1u) << f.out.str();  // never a request of the server's own
  const json::Value* result = byId(messages, 2)->find("result");
  EXPECT_EQ(result->stringAt("resultType"), "input_required");
  EXPECT_EQ(result->stringAt("requestState"), "s1");
  EXPECT_TRUE(result->find("inputRequests")->find("confirm"));
  EXPECT_EQ(result->find("_meta")->find("io.modelcontextprotocol/serverInfo")->stringAt("name"), "ferrovane");
  ASSERT_EQ(f.seen.size(), 1u);
  EXPECT_TRUE(f.seen[0].capabilities.find("elicitation"));
  EXPECT_EQ(f.seen[0].protocolVersion, "2026-07-28");
}

TEST(McpServer, EachRevisionGetsItsOwnForms) {
  struct Case {
    std::string name;
    std::vector<std::string> input;
    json::Value want;  // members the answer with id 1 must hold (result or error)
  };
  const std::string meta = std::string(kStatelessMeta);
  const Case cases[] = {
      {"discover",
       {R"({"jsonrpc":"2.0","id":1,"method":"server/discover","params":{"_meta":)" + meta + "}}"},
       *json::parse(
           R"({"result":{"resultType":"complete","supportedVersions":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"],"instructions":"Use the tools.","_meta":{"io.modelcontextprotocol/serverInfo":{"name":"ferrovane","title":"Ferrovane","version":"v1"}}}})")},
      {"stateless listing",
       {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":)" + meta + "}}"},
       *json::parse(R"({"result":{"resultType":"complete","cacheScope":"private","tools":[]}})")},
      {"no metadata and no handshake",
       {R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
       *json::parse(R"({"error":{"code":-32602}})")},
      {"no capabilities",
       {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})"},
       *json::parse(R"({"error":{"code":-32602}})")},
      {"unknown revision",
       {R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"1900-01-01","io.modelcontextprotocol/clientCapabilities":{}}}})"},
       *json::parse(
           R"({"error":{"code":-32022,"data":{"requested":"1900-01-01","supported":["2026-07-28","2025-11-25","2025-06-18","2025-03-26","2024-11-05"]}}})")},
      {"ping is gone from the stateless revision",
       {R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"_meta":)" + meta + "}}"},
       *json::parse(R"({"error":{"code":-32601}})")},
      {"initialize never answers with the stateless revision",
       {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2026-07-28","capabilities":{}}})"},
       *json::parse(R"({"result":{"protocolVersion":"2025-11-25"}})")},
      {"initialize with an unknown revision",
       {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2099-01-01","capabilities":{}}})"},
       *json::parse(R"({"result":{"protocolVersion":"2025-11-25"}})")},
      {"initialize with an older revision",
       {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05","capabilities":{}}})"},
       *json::parse(R"({"result":{"protocolVersion":"2024-11-05"}})")},
      {"a session's results carry no result type",
       {R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{}}})",
        R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"},
       *json::parse(R"({"result":{"tools":[]}})")},
  };
  // Holds every member of `want`, recursively.
  std::function<bool(const json::Value&, const json::Value&)> holds = [&](const json::Value& got,
                                                                          const json::Value& want) {
    if (!want.isObject()) return got == want;
    if (!got.isObject()) return false;
    for (const auto& [k, v] : want.asObject()) {
      const json::Value* member = got.find(k);
      if (!member || !holds(*member, v)) return false;
    }
    return true;
  };
  for (const auto& c : cases) {
    Fixture f;
    std::string text;
    for (const auto& l : c.input) text += l + "\n";
    StringReader input(text);
    ASSERT_FALSE(f.server.serve(Context::background(), input, f.out));
    auto messages = lines(f.out.str());
    const json::Value* answer = byId(messages, 1);
    ASSERT_TRUE(answer) << c.name << ": " << f.out.str();
    EXPECT_TRUE(holds(*answer, c.want)) << c.name << ": " << f.out.str();
    if (c.name == "a session's results carry no result type") {
      EXPECT_FALSE(answer->find("result")->find("resultType"));
    }
  }
}

TEST(McpServer, BatchesAreAnsweredTogetherAtTheirRevisionOnly) {
  const std::string batch =
      R"([{"jsonrpc":"2.0","id":2,"method":"tools/list"},{"jsonrpc":"2.0","method":"notifications/x"},{"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"echo","arguments":{"a":1}}}])";
  for (std::string version : {"2025-03-26", "2025-06-18"}) {
    Fixture f;
    f.server.addTool(json::Object{{"name", "echo"}}, [](const ToolRequest& r) -> Result<json::Object> {
      return json::Object{{"content", json::Array{json::Object{{"type", "text"}, {"text", *r.arguments}}}}};
    });
    StringReader input(R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":")" + version +
                       R"(","capabilities":{}}})"
                       "\n" +
                       batch + "\n[]\n");
    ASSERT_FALSE(f.server.serve(Context::background(), input, f.out));
    std::vector<std::string> answers;
    std::string out = f.out.str();
    for (std::size_t start = out.find('\n') + 1; start < out.size();) {
      auto end = out.find('\n', start);
      answers.push_back(out.substr(start, end - start));
      start = end + 1;
    }
    ASSERT_EQ(answers.size(), 2u) << out;
    // The batch's answer waits for its call, so the empty batch may be answered first.
    auto first = json::parse(answers[0]);
    auto second = json::parse(answers[1]);
    ASSERT_TRUE(first && second) << out;
    if (second->isArray()) std::swap(first, second);
    if (version == "2025-03-26") {
      ASSERT_TRUE(first->isArray()) << out;
      ASSERT_EQ(first->asArray().size(), 2u);
      EXPECT_TRUE(byId(first->asArray(), 2)->find("result")->find("tools"));
      EXPECT_EQ(byId(first->asArray(), 3)->find("result")->find("content")->asArray()[0].stringAt("text"),
                R"({"a":1})");
    } else {
      EXPECT_EQ(first->find("error")->find("code")->toDouble(), -32600) << out;
    }
    EXPECT_EQ(second->find("error")->find("code")->toDouble(), -32600) << out;  // the empty batch
  }
}

TEST(McpServer, ACallsNotificationsReachTheClientBeforeItsAnswer) {
  Fixture f;
  f.server.addTool(json::Object{{"name", "slow"}}, [](const ToolRequest& r) -> Result<json::Object> {
    r.notify("notifications/progress", json::Object{{"progressToken", "p"}, {"progress", 1}});
    return json::Object{{"content", json::Array{}}};
  });
  StringReader input(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"slow","_meta":)" +
                     std::string(kStatelessMeta) + "}}\n");
  ASSERT_FALSE(f.server.serve(Context::background(), input, f.out));
  auto messages = lines(f.out.str());
  ASSERT_EQ(messages.size(), 2u) << f.out.str();
  EXPECT_EQ(messages[0].stringAt("method"), "notifications/progress");
  EXPECT_EQ(messages[0].find("params")->stringAt("progressToken"), "p");
  EXPECT_TRUE(messages[1].find("result"));
}

TEST(McpServer, AnOlderClientIsAskedWithARequestAndTheCallRepeated) {
  Fixture f;
  f.server.addTool(json::Object{{"name", "delete"}}, asksOnce(f));
  f.start();
  f.in.write(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{"elicitation":{}}}})"
      "\n");
  f.in.write(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"delete","arguments":{}}})"
             "\n");
  auto messages = await(f.out, 2);
  const json::Value& ask = messages[1];
  ASSERT_EQ(ask.stringAt("method"), "elicitation/create") << f.out.str();
  EXPECT_EQ(ask.find("params")->stringAt("message"), "Sure?");
  std::string id = *json::write(*ask.find("id"), {.indent = false});
  f.in.write(R"({"jsonrpc":"2.0","id":)" + id +
             R"(,"result":{"action":"accept","content":{"confirm":true}}})"
             "\n");
  messages = await(f.out, 3);
  f.in.close();
  ASSERT_FALSE(f.served.get());
  const json::Value* result = byId(messages, 2)->find("result");
  ASSERT_TRUE(result) << f.out.str();
  EXPECT_EQ(result->find("structuredContent")->find("confirm")->stringAt("action"), "accept");
  ASSERT_EQ(f.seen.size(), 2u);
  EXPECT_EQ(f.seen[1].requestState, json::Value("s1"));
}

TEST(McpServer, AnOverlongLineIsRefusedAndServingGoesOn) {
  Fixture f;
  std::string input = std::string(kMaxMessageBytes + 10, 'x') + "\n" +
                      R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                      "\n";
  StringReader in(input);
  ASSERT_FALSE(f.server.serve(Context::background(), in, f.out));
  auto messages = lines(f.out.str());
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].find("error")->find("code")->toDouble(), -32700);
  EXPECT_TRUE(byId(messages, 1));
}

}  // namespace
}  // namespace ferrovane::mcp
