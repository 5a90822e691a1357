#include "internal/cli/bridge/bridge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "internal/cli/cli.h"
#include "internal/cli/env_fixture_test.h"
#include "internal/cli/client.h"
#include "internal/cli/errors.h"
#include "internal/cli/fakes_test.h"
#include "internal/platform/mcp/jsonrpc.h"

namespace ferrovane::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

TEST(McpQuery, FormEncodesSortedParameters) {
  struct Case {
    std::string tools;
    bool outputSchemas;
    std::string want;
  };
  const Case cases[] = {
      {"", false, ""},
      {"  \t", false, ""},
      {" runs,scenarios ", true, "?outputSchemas=true&tools=runs%2Cscenarios"},
      {"all", false, "?tools=all"},
      {"", true, "?outputSchemas=true"},
      {"a b&c", false, "?tools=a+b%26c"},
  };
  for (const auto& c : cases) EXPECT_EQ(mcpQuery(c.tools, c.outputSchemas), c.want) << c.tools;
}

// An MCP server behind a transport: answers by `answer`, records every request.
struct FakeMcp final : Transport {
  struct Seen {
    std::string url;
    std::string authorization;
    std::string body;
    std::string protocolVersion;  // the headers of the stateless revisions
    std::string method;
    std::string name;
  };
  std::mutex mu;
  std::vector<Seen> seen;
  // What the server speaks: "stateless" (2026-07-28 only), "legacy" (an
  // initialize handshake, up to 2025-11-25), "lax" (the same, answering
  // methods it does not know with an empty result) or "newer" (a stateless
  // revision after ours only, naming it when refusing ours).
  std::string era = "stateless";
  std::function<HttpResponse(const jsonrpc::Message&)> answer;

  static HttpResponse json(int status, std::string body) {
    HttpResponse r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::make_unique<StringReader>(std::move(body));
    return r;
  }
  static HttpResponse result(const jsonrpc::Message& m, const json::Value& result) {
    return json(200, jsonrpc::encodeResult(m.id, result));
  }

  Result<HttpResponse> roundTrip(const Context&, HttpRequest& request, const HttpClient&) override {
    std::string body = request.body ? *readAll(*request.body) : "";
    {
      std::lock_guard lock(mu);
      seen.push_back({request.url, std::string(headerValue(request.headers, "Authorization")), body,
                      std::string(headerValue(request.headers, "MCP-Protocol-Version")),
                      std::string(headerValue(request.headers, "Mcp-Method")),
                      std::string(headerValue(request.headers, "Mcp-Name"))});
    }
    auto m = jsonrpc::decode(body);
    if (!m) return json(400, "{}");
    if (!m->isRequest()) return json(202, "");
    if (era == "legacy" && m->method == "server/discover") {
      return json(
          400,
          R"({"jsonrpc":"2.0","id":"server-error","error":{"code":-32600,"message":"Bad Request: No valid session ID provided"}})");
    }
    if (era == "lax" && m->method == "server/discover") return result(*m, json::Object{});
    if ((era == "legacy" || era == "lax") && m->method == "initialize") {
      std::string_view asked = m->params.stringAt("protocolVersion");
      return result(*m,
                    json::Object{{"protocolVersion", asked},
                                 {"capabilities", json::Object{{"tools", json::Object{}}}},
                                 {"serverInfo", json::Object{{"name", "old"}, {"title", "Old"}, {"version", "1"}}}});
    }
    if (era == "newer") {
      return json(400, jsonrpc::encodeError(m->id, {-32022, "Unsupported protocol version",
                                                    json::Object{{"supported", json::Array{"2027-01-01"}},
                                                                 {"requested", "2026-07-28"}}}));
    }
    // A server of the stateless revision.
    if (m->method == "server/discover") {
      return result(*m, json::Object{{"resultType", "complete"},
                                     {"supportedVersions", json::Array{"2026-07-28"}},
                                     {"capabilities", json::Object{{"tools", json::Object{}}}},
                                     {"_meta", json::Object{{"io.modelcontextprotocol/serverInfo",
                                                             json::Object{{"name", "remote"}, {"version", "1"}}}}}});
    }
    HttpResponse r = answer(*m);
    r.url = request.url;
    return r;
  }

  std::vector<Seen> requests() {
    std::lock_guard lock(mu);
    return seen;
  }
};

// Three pages of tools: a, b; c; d.
HttpResponse pagedTools(const jsonrpc::Message& m) {
  std::string_view cursor = m.params.stringAt("cursor");
  auto tool = [](const char* name) {
    return json::Object{{"name", name}, {"inputSchema", json::Object{{"type", "object"}}}};
  };
  if (cursor.empty())
    return FakeMcp::result(m, json::Object{{"tools", json::Array{tool("a"), tool("b")}}, {"nextCursor", "p2"}});
  if (cursor == "p2") return FakeMcp::result(m, json::Object{{"tools", json::Array{tool("c")}}, {"nextCursor", "p3"}});
  return FakeMcp::result(m, json::Object{{"tools", json::Array{tool("d")}}});
}

struct Bridge {
  std::shared_ptr<FakeMcp> remote = std::make_shared<FakeMcp>();
  StringReader in;
  StringWriter out;

  explicit Bridge(std::string input) : in(std::move(input)) {}
  Error run(std::string endpoint = "https://fv.example.com:8443/mcp") {
    return proxyMCP(Context::background(), in, out, endpoint, "tok", "v1", remote);
  }
  json::Value answer(int id) {
    std::string text = out.str();
    std::size_t start = 0;
    while (start < text.size()) {
      auto end = text.find('\n', start);
      auto m = json::parse(text.substr(start, end - start));
      if (m && m->find("id") && m->find("id")->toDouble() == id) return *m;
      start = end + 1;
    }
    ADD_FAILURE() << "no answer " << id << " in " << text;
    return {};
  }
};

// The metadata a local client of the stateless revision sends with every request.
std::string localMeta(const std::string& capabilities) {
  return R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":)" +
         capabilities + "}";
}

TEST(ProxyMCP, ListsEveryPageInOrderAndServesTheTools) {
  Bridge b(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":)" + localMeta("{}") + "}}\n");
  b.remote->answer = pagedTools;
  ASSERT_FALSE(b.run());
  std::vector<std::string> names;
  json::Value listed = b.answer(1);
  for (const auto& t : listed.find("result")->find("tools")->asArray()) names.emplace_back(t.stringAt("name"));
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
  for (const auto& r : b.remote->requests()) EXPECT_EQ(r.authorization, "Bearer tok") << r.body;
}

TEST(ProxyMCP, ToolsWhoseHeaderMarksCannotBeFollowedAreLeftOutWithAWarning) {
  Bridge b(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":)" + localMeta("{}") + "}}\n");
  b.remote->answer = [](const jsonrpc::Message& m) {
    auto marked = [](const char* name, const char* type) {
      json::Object property{{"type", type}, {"x-mcp-header", "Region"}};
      return json::Object{
          {"name", name},
          {"inputSchema", json::Object{{"type", "object"}, {"properties", json::Object{{"region", property}}}}}};
    };
    return FakeMcp::result(
        m, json::Object{{"tools", json::Array{marked("good", "string"), marked("bad\x1b[2J", "number")}}});
  };
  StringWriter warnings;
  ASSERT_FALSE(
      proxyMCP(Context::background(), b.in, b.out, "https://fv.example.com/mcp", "tok", "v1", b.remote, &warnings));
  std::vector<std::string> names;
  json::Value listed = b.answer(1);
  for (const auto& t : listed.find("result")->find("tools")->asArray()) names.emplace_back(t.stringAt("name"));
  EXPECT_EQ(names, std::vector<std::string>{"good"});
  EXPECT_THAT(warnings.str(), StartsWith("Warning: the server's tool bad"));
  EXPECT_THAT(warnings.str(),
              HasSubstr("left out: the x-mcp-header \"Region\" marks a parameter that is not a string"));
  EXPECT_THAT(warnings.str(), Not(HasSubstr("\x1b")));
}

TEST(ProxyMCP, ForwardsArgumentsAsSentAndResultsAsAnswered) {
  Bridge b(
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{"elicitation":{}}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"a","arguments":{"z": 1.50,"a":[]}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"b"}})"
      "\n");
  b.remote->answer = [](const jsonrpc::Message& m) {
    if (m.method == "tools/list") return pagedTools(m);
    if (m.params.stringAt("name") == "b") {
      return FakeMcp::json(200, jsonrpc::encodeError(m.id, {-32000, "server says no", std::nullopt}));
    }
    return FakeMcp::result(
        m, json::Object{{"content", json::Array{}}, {"isError", true}, {"structuredContent", json::Object{{"n", 1}}}});
  };
  ASSERT_FALSE(b.run());
  json::Value second = b.answer(2), third = b.answer(3);
  const json::Value* result = second.find("result");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->find("isError")->asBool());
  EXPECT_EQ(result->find("structuredContent")->find("n")->toDouble(), 1);
  EXPECT_EQ(third.find("error")->stringAt("message"), "server says no");
  EXPECT_EQ(third.find("error")->find("code")->toDouble(), -32000);

  bool sawRaw = false;
  for (const auto& r : b.remote->requests()) {
    if (r.body.find(R"("name":"a")") == std::string::npos) continue;
    EXPECT_THAT(r.body, HasSubstr(R"("arguments":{"z": 1.50,"a":[]})"));
    // This client elicits: its call carries no empty capabilities.
    EXPECT_THAT(r.body, Not(HasSubstr(R"("io.modelcontextprotocol/clientCapabilities":{})")));
    sawRaw = true;
  }
  EXPECT_TRUE(sawRaw);
}

// Hands out a text in pieces of one size, as a stream arrives.
class PieceReader final : public Reader {
 public:
  PieceReader(std::string text, std::size_t piece) : text_(std::move(text)), piece_(piece) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    const std::size_t n = std::min({buffer.size(), piece_, text_.size() - at_});
    std::copy_n(text_.data() + at_, n, buffer.data());
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t piece_;
  std::size_t at_ = 0;
};

// The answer to a call with `result` as its text, as JSON or as an event
// stream handed out `piece` bytes at a time.
HttpResponse answerWith(const jsonrpc::Message& m, const std::string& result, bool events, std::size_t piece) {
  std::string body = R"({"jsonrpc": "2.0", "id": )" + json::write(m.id).value() + R"(, "result": )" + result + "}";
  if (!events) return FakeMcp::json(200, std::move(body));
  HttpResponse r;
  r.status = 200;
  r.headers = {{"Content-Type", "text/event-stream"}};
  r.body = std::make_unique<PieceReader>(": opened\n\nevent: message\ndata: " + body + "\n\n", piece);
  return r;
}

// The line the local client got for `id`, as written.
std::string answerLine(const std::string& out, int id) {
  const std::string start = "{\"id\":" + std::to_string(id) + ",";
  for (std::size_t at = 0; at < out.size();) {
    const std::size_t end = out.find('\n', at);
    if (out.compare(at, start.size(), start) == 0) return out.substr(at, end - at);
    at = end + 1;
  }
  return {};
}

constexpr std::string_view kLegacyCall =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{}}})"
    "\n"
    R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"a"}})"
    "\n"
    R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"b"}})"
    "\n";

// A result reaches the local client exactly as its values would be written
// (keys sorted, a repeated key's last value, strings escaped the writer's
// way, number texts kept, no spacing), whatever its spacing, key order and
// escapes, answered as JSON or as an event stream arriving in any pieces.
TEST(ProxyMCP, RelaysResultsAsTheirValuesWouldBeWritten) {
  std::string longText;
  while (longText.size() < (200 << 10)) longText += R"({\"id\":\"8c1d\",\"p95\":431.7}\n\u00e9 \ud83d\ude00 )";
  const std::string results[] = {
      "{ \"isError\" : false ,\t\"content\": [ {\"type\":\"text\", \"text\": \"q\\\" b\\\\ s\\/ \\u0041 \\u00E9 "
      "\\uD83D\\uDE00 \\uD800x ls\\u2028 raw\xE2\x80\xA8\xE2\x80\xA9 \xC3\xA9\xE4\xB8\xAD ctl\\u001F\\u0000\\b\\f\\t\\n "
      "<>&\"}, {\"text\":\"2\", \"type\":\"text\", \"type\":\"last\"} ], \"structuredContent\": {\"z\": 1.0, \"a\": "
      "[1e5, -0, 1E+2, 12345678901234567890123], \"\\u0062\": {}, \"bad\": \"x\xFFy\"}, \"resultType\": \"complete\", "
      "\"zz\\n\": []  }",
      R"({"content":[]})",
      R"({"content":[{"type":"text","text":")" + longText + R"("}],"isError":false})",
  };
  for (const std::string& result : results) {
    auto value = json::parse(result);
    ASSERT_TRUE(value.has_value()) << result;
    value->asObject().erase("resultType");  // a client of this revision never sees it
    const std::string want = jsonrpc::encodeResult(2, *value);
    for (const auto& [events, piece] : {std::pair{false, 0}, {true, 1}, {true, 7}, {true, 4096}}) {
      Bridge b{std::string(kLegacyCall)};
      b.remote->era = "legacy";
      b.remote->answer = [&, events = events, piece = piece](const jsonrpc::Message& m) {
        if (m.method == "tools/list") return pagedTools(m);
        return answerWith(m, result, events, piece);
      };
      ASSERT_FALSE(b.run());
      EXPECT_EQ(answerLine(b.out.str(), 2), want) << (events ? "events in pieces of " + std::to_string(piece) : "json");
    }
  }

  // At the stateless revision the result says what it is and who answered.
  Bridge b(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"a","_meta":)" + localMeta("{}") + "}}\n");
  b.remote->answer = [](const jsonrpc::Message& m) {
    if (m.method == "tools/list") return pagedTools(m);
    return answerWith(m, R"({"z": 0, "content": [], "_meta": {"k": "\u0076"}})", false, 0);
  };
  ASSERT_FALSE(b.run());
  EXPECT_EQ(answerLine(b.out.str(), 2),
            R"({"id":2,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"ferrovane",)"
            R"("title":"Ferrovane","version":"v1"},"k":"v"},"content":[],"resultType":"complete","z":0}})");
}

// An answer that cannot be relayed fails that call alone.
TEST(ProxyMCP, AnAnswerThatCannotBeRelayedIsTheCallsError) {
  struct Case {
    std::string name;
    std::string result;
    bool events;
    std::string want;
  };
  const Case cases[] = {
      {"too long", R"({"content":[{"type":"text","text":")" + std::string(16 << 20, 'x') + "\"}]}", false,
       "tools/call: the answer is too long"},
      {"cut short", R"({"content":[{"type":"text","text":"ab)", false, "tools/call: the answer is not the response"},
      {"a bad escape", R"({"content":[{"type":"text","text":"a\xb"}]})", false,
       "tools/call: the answer is not the response"},
      {"not an object", R"("text")", false, "tools/call: the answer is not an object"},
      {"cut short in a stream", R"({"content":[)", true, "tools/call: the server ended the stream without an answer"},
  };
  for (const auto& c : cases) {
    Bridge b{std::string(kLegacyCall)};
    b.remote->era = "legacy";
    b.remote->answer = [&](const jsonrpc::Message& m) {
      if (m.method == "tools/list") return pagedTools(m);
      return answerWith(m, m.params.stringAt("name") == "a" ? c.result : R"({"content":[]})", c.events, 4096);
    };
    ASSERT_FALSE(b.run()) << c.name;
    json::Value failed = b.answer(2);
    EXPECT_EQ(failed.find("error")->find("code")->toDouble(), jsonrpc::kInternalError) << c.name;
    EXPECT_EQ(failed.find("error")->stringAt("message"), c.want) << c.name;
    EXPECT_EQ(answerLine(b.out.str(), 3), R"({"id":3,"jsonrpc":"2.0","result":{"content":[]}})") << c.name;
  }
}

// A remote tool that asks for confirmation until it gets the answer with state "st".
HttpResponse confirming(const jsonrpc::Message& m) {
  if (m.method == "tools/list") return pagedTools(m);
  if (m.params.stringAt("requestState") == "st" && m.params.find("inputResponses")) {
    return FakeMcp::result(m,
                           json::Object{{"content", json::Array{json::Object{{"type", "text"}, {"text", "deleted"}}}}});
  }
  return FakeMcp::result(
      m, json::Object{
             {"content", json::Array{json::Object{{"type", "text"}, {"text", "dropped"}}}},
             {"inputRequests", json::Object{{"confirm", json::Object{{"method", "elicitation/create"},
                                                                     {"params", json::Object{{"message", "Sure?"}}}}}}},
             {"requestState", "st"}});
}

TEST(ProxyMCP, AConfirmationThatCannotBeShownIsAProblemDocument) {
  struct Case {
    std::string capabilities;
  };
  const Case cases[] = {{"{}"}, {R"({"sampling":{}})"}, {R"({"elicitation":{"url":{}}})"}};
  for (const auto& c : cases) {
    Bridge b(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"c","arguments":{},"_meta":)" +
             localMeta(c.capabilities) + "}}\n");
    b.remote->answer = confirming;
    ASSERT_FALSE(b.run());
    json::Value answer = b.answer(2);
    const json::Value* result = answer.find("result");
    ASSERT_TRUE(result) << c.capabilities;
    EXPECT_TRUE(result->find("isError")->asBool());
    auto content = result->find("content")->asArray();
    ASSERT_EQ(content.size(), 1u);
    EXPECT_EQ(content[0].stringAt("type"), "text");
    EXPECT_EQ(
        content[0].stringAt("text"),
        R"({"type":"about:blank","title":"Conflict","status":409,"code":"confirmation.unavailable","params":{"tool":"c"}})");
    auto requests = b.remote->requests();
    EXPECT_THAT(requests.back().body, HasSubstr(R"("io.modelcontextprotocol/clientCapabilities":{})"))
        << c.capabilities;
  }
}

TEST(ProxyMCP, AClientThatElicitsGetsTheQuestionAndItsAnswerReachesTheServer) {
  for (std::string capabilities : {R"({"elicitation":{}})", R"({"elicitation":{"form":{},"url":{}}})"}) {
    Bridge b(
        R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"c","arguments":{},"_meta":)" +
        localMeta(capabilities) +
        "}}\n"
        R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"c","arguments":{},"inputResponses":{"confirm":{"action":"accept"}},"requestState":"st","_meta":)" +
        localMeta(capabilities) + "}}\n");
    b.remote->answer = confirming;
    ASSERT_FALSE(b.run());
    json::Value second = b.answer(2), third = b.answer(3);
    const json::Value* asked = second.find("result");
    ASSERT_TRUE(asked);
    EXPECT_EQ(asked->stringAt("resultType"), "input_required");
    EXPECT_EQ(asked->stringAt("requestState"), "st");
    EXPECT_TRUE(asked->find("inputRequests")->find("confirm"));
    EXPECT_FALSE(asked->find("content"));  // only the question travels
    EXPECT_EQ(third.find("result")->find("content")->asArray()[0].stringAt("text"), "deleted");
  }
}

TEST(ProxyMCP, SpeaksEachServerItsNewestRevision) {
  Bridge stateless(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"b","arguments":{},"_meta":)" +
                   localMeta("{}") + "}}\n");
  stateless.remote->answer = [](const jsonrpc::Message& m) {
    if (m.method == "tools/list") return pagedTools(m);
    return FakeMcp::result(m, json::Object{{"resultType", "complete"}, {"content", json::Array{}}});
  };
  ASSERT_FALSE(stateless.run());
  auto sent = stateless.remote->requests();
  ASSERT_EQ(sent.front().method, "server/discover");
  for (const auto& r : sent) {
    // Every request says its revision, method and (for a call) tool, in the
    // body and the headers; no handshake, no session.
    auto body = json::parse(r.body);
    ASSERT_TRUE(body);
    const json::Value* meta = body->find("params")->find("_meta");
    ASSERT_TRUE(meta) << r.body;
    EXPECT_EQ(meta->stringAt("io.modelcontextprotocol/protocolVersion"), "2026-07-28");
    EXPECT_EQ(meta->find("io.modelcontextprotocol/clientInfo")->stringAt("name"), "ferrovane-cli");
    EXPECT_TRUE(meta->find("io.modelcontextprotocol/clientCapabilities"));
    EXPECT_EQ(r.protocolVersion, "2026-07-28");
    EXPECT_EQ(r.method, body->stringAt("method"));
    EXPECT_EQ(r.name, body->find("params")->stringAt("name"));
    EXPECT_NE(r.method, "initialize");
  }
  EXPECT_EQ(stateless.answer(1).find("result")->stringAt("resultType"), "complete");

  for (std::string era : {"legacy", "lax"}) {
    Bridge legacy(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"_meta":)" + localMeta("{}") + "}}\n");
    legacy.remote->era = era;
    legacy.remote->answer = pagedTools;
    ASSERT_FALSE(legacy.run()) << era;
    sent = legacy.remote->requests();
    ASSERT_GE(sent.size(), 3u) << era;
    EXPECT_EQ(sent[0].method, "server/discover");
    EXPECT_THAT(sent[1].body, HasSubstr(R"("method":"initialize")")) << era;
    EXPECT_THAT(sent[1].body, HasSubstr(R"("protocolVersion":"2025-11-25")"));
    EXPECT_THAT(sent.back().body, Not(HasSubstr("io.modelcontextprotocol/protocolVersion")));
    EXPECT_EQ(legacy.answer(1).find("result")->find("tools")->asArray().size(), 4u) << era;
  }

  Bridge newer("");
  newer.remote->era = "newer";
  Error err = newer.run();
  EXPECT_EQ(exitCode(err), 11);
  EXPECT_THAT(err.text(), HasSubstr("none of our protocol versions"));
}

TEST(ProxyMCP, ACallsProgressReachesTheLocalClientUnderItsToken) {
  Bridge b(
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"a","arguments":{},"_meta":{"progressToken":"local-7","io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}}}})"
      "\n");
  b.remote->answer = [](const jsonrpc::Message& m) {
    if (m.method == "tools/list") return pagedTools(m);
    const json::Value* token = m.params.find("_meta")->find("progressToken");
    json::Object progress{{"progressToken", token ? *token : json::Value()}, {"progress", 1}, {"total", 2}};
    HttpResponse r;
    r.status = 200;
    r.headers = {{"Content-Type", "text/event-stream"}};
    r.body = std::make_unique<StringReader>(
        "event: message\ndata: " + jsonrpc::encodeNotification("notifications/progress", progress) +
        "\n\nevent: message\ndata: " + jsonrpc::encodeNotification("notifications/other", json::Object{}) +
        "\n\nevent: message\ndata: " +
        jsonrpc::encodeResult(m.id, json::Object{{"resultType", "complete"}, {"content", json::Array{}}}) + "\n\n");
    return r;
  };
  ASSERT_FALSE(b.run());
  std::string out = b.out.str();
  auto firstLine = json::parse(out.substr(0, out.find('\n')));
  ASSERT_TRUE(firstLine) << out;
  EXPECT_EQ(firstLine->stringAt("method"), "notifications/progress") << out;
  EXPECT_EQ(firstLine->find("params")->stringAt("progressToken"), "local-7");
  EXPECT_THAT(out, Not(HasSubstr("notifications/other")));
  EXPECT_TRUE(b.answer(1).find("result"));
}

TEST(ProxyMCP, ConnectFailuresDecideTheExitCode) {
  struct Case {
    int status;
    int code;
  };
  // A rate limit is no sign of an older server: the connect fails at discovery.
  for (auto c : {Case{401, 3}, Case{403, 11}, Case{429, 11}, Case{500, 11}}) {
    auto remote = std::make_shared<FakeMcp>();
    StringReader in;
    StringWriter out;
    auto refusing = std::make_shared<fakes::scripted>(
        fakes::reply{.status = c.status,
                     .body = R"({"type":"about:blank","title":"x","status":0,"code":"auth.unauthenticated"})",
                     .headers = {{"Content-Type", "application/json"}}});
    Error err = proxyMCP(Context::background(), in, out, "https://fv.example.com/mcp", "tok", "v1", refusing);
    EXPECT_EQ(exitCode(err), c.code) << c.status;
    EXPECT_THAT(err.text(),
                StartsWith("connect to https://fv.example.com/mcp: server/discover: HTTP " + std::to_string(c.status)));
    EXPECT_EQ(out.str(), "");
  }
}

TEST(ProxyMCP, ARedirectEndsWithItsMessageAndTheTokenNeverFollows) {
  auto transport = std::make_shared<fakes::scripted>(
      fakes::reply{.status = 302, .headers = {{"Location", "https://elsewhere.example.net/mcp"}}});
  StringReader in;
  StringWriter out;
  Error err = proxyMCP(Context::background(), in, out, "https://fv.example.com/mcp", "tok", "v1", transport);
  EXPECT_EQ(exitCode(err), 11);
  EXPECT_EQ(
      err.text(),
      "the server redirected to https://elsewhere.example.net/mcp (HTTP 302): use that address with --url; the API "
      "token is never sent to a redirect");
  EXPECT_EQ(transport->authorizations(), (std::vector<std::string>{"Bearer tok"}));
}

TEST(ProxyMCP, AListingFailureServesNothing) {
  Bridge b(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
           "\n");
  b.remote->answer = [](const jsonrpc::Message& m) {
    if (m.params.stringAt("cursor") == "p2") return FakeMcp::json(502, "");
    return pagedTools(m);
  };
  Error err = b.run();
  EXPECT_EQ(exitCode(err), 11);
  EXPECT_EQ(err.text(), "list tools: tools/list: HTTP 502 Bad Gateway");
  EXPECT_EQ(b.out.str(), "");
}

TEST(ProxyMCP, FailingLocalStreamsAreTheCommandLinesOwnFailure) {
  struct BrokenReader final : Reader {
    Result<std::size_t> read(std::span<char>) override { return fail(newError("read: input/output error")); }
  };
  struct BrokenWriter final : Writer {
    Error write(std::string_view) override { return newError("write: broken pipe"); }
  };
  auto remote = std::make_shared<FakeMcp>();
  remote->answer = pagedTools;
  StringReader request(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                       "\n");
  BrokenWriter closed;
  Error unwritable =
      proxyMCP(Context::background(), request, closed, "https://fv.example.com/mcp", "tok", "v1", remote);
  EXPECT_EQ(exitCode(unwritable), 1) << unwritable.text();

  BrokenReader broken;
  StringWriter out;
  Error unreadable = proxyMCP(Context::background(), broken, out, "https://fv.example.com/mcp", "tok", "v1", remote);
  EXPECT_EQ(exitCode(unreadable), 1) << unreadable.text();
  EXPECT_EQ(unreadable.text(), "read: input/output error");
}

TEST(ProxyMCP, AnEndpointThatIsNoURLIsAUsageError) {
  Bridge b("");
  Error err = b.run("::not a url");
  EXPECT_EQ(exitCode(err), 2);
  EXPECT_THAT(err.text(), StartsWith("invalid server URL: "));
}

TEST(Bearer, SendsTheTokenOnlyToTheEndpointsSchemeAndHost) {
  auto base = std::make_shared<fakes::scripted>(fakes::reply{});
  bearer b("tok", "https", "fv.example.com:8443", base);
  HttpClient client;
  const char* urls[] = {"https://fv.example.com:8443/mcp", "https://fv.example.com/mcp",
                        "http://fv.example.com:8443/mcp", "https://other.example.com:8443/mcp",
                        "https://fv.example.com:8443.evil.net/mcp"};
  for (const char* url : urls) {
    HttpRequest request{.method = "GET", .url = url, .headers = {{"authorization", "Bearer stale"}}};
    ASSERT_TRUE(b.roundTrip(Context::background(), request, client));
    EXPECT_EQ(request.headers.size(), 1u);  // the caller's request is left alone
  }
  EXPECT_EQ(base->authorizations(),
            (std::vector<std::string>{"Bearer tok", "Bearer stale", "Bearer stale", "Bearer stale", "Bearer stale"}));
}

TEST(LocalElicits, FormOrNoModeCounts) {
  struct Case {
    const char* capabilities;
    bool want;
  };
  const Case cases[] = {
      {"null", false},
      {"{}", false},
      {R"({"elicitation":{}})", true},
      {R"({"elicitation":{"form":{}}})", true},
      {R"({"elicitation":{"form":{},"url":{}}})", true},
      {R"({"elicitation":{"url":{}}})", false},
      {R"({"elicitation":true})", false},
  };
  for (const auto& c : cases) {
    mcp::ToolRequest r;
    r.capabilities = *json::parse(c.capabilities);
    EXPECT_EQ(localElicits(r), c.want) << c.capabilities;
  }
}

struct CommandHarness : envFixture {
  std::shared_ptr<FakeMcp> remote = std::make_shared<FakeMcp>();

  CommandHarness() : envFixture(R"({"version":1,"operations":[]})") {
    env.ConfigPath = "/nonexistent/ferrovane/config.json";
    auto http = std::make_shared<HttpClient>();
    http->transport = remote;
    env.HTTPClient = http;
    remote->answer = pagedTools;
  }
};

TEST(McpCommand, WithoutStdioItIsAUsageErrorBeforeAnyCredential) {
  CommandHarness h;  // no token anywhere: a credential lookup would fail with 3
  EXPECT_EQ(h.run({"mcp"}), 2);
  EXPECT_EQ(h.err.str(), "Error: only the stdio transport is supported: ferrovane mcp --stdio\n");
  EXPECT_TRUE(h.remote->requests().empty());
}

TEST(McpCommand, ConnectsToTheServersEndpointWithTheFlagsQuery) {
  CommandHarness h;
  h.vars = {{"FERROVANE_URL", "http://127.0.0.1:9/base/"}, {"FERROVANE_TOKEN", "tok"}};
  EXPECT_EQ(h.run({"mcp", "--stdio", "--tools", " runs,scenarios ", "--output-schemas"}), 0) << h.err.str();
  ASSERT_FALSE(h.remote->requests().empty());
  EXPECT_EQ(h.remote->requests()[0].url, "http://127.0.0.1:9/base/mcp?outputSchemas=true&tools=runs%2Cscenarios");

  CommandHarness plain;
  plain.vars = {{"FERROVANE_URL", "http://127.0.0.1:9"}, {"FERROVANE_TOKEN", "tok"}};
  EXPECT_EQ(plain.run({"mcp", "--stdio", "--tools", ""}), 0);
  EXPECT_EQ(plain.remote->requests()[0].url, "http://127.0.0.1:9/mcp");
  EXPECT_EQ(plain.out.str(), "");  // the input ended at once: nothing to answer
}

TEST(McpCommand, AnUnreachableServerEndsWithCode11) {
  CommandHarness h;
  h.env.HTTPClient = nullptr;  // libcurl, to a port nobody listens on
  h.vars = {{"FERROVANE_URL", "http://127.0.0.1:1"}, {"FERROVANE_TOKEN", "tok"}};
  EXPECT_EQ(h.run({"mcp", "--stdio"}), 11);
  EXPECT_THAT(h.err.str(), StartsWith("Error: connect to http://127.0.0.1:1/mcp: server/discover: "));
}

}  // namespace
}  // namespace ferrovane::cli
