#include "internal/platform/mcp/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "internal/platform/mcp/jsonrpc.h"

namespace ferrovane::mcp {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST(ServerSentEvents, FollowTheLastEventIdAndTheRetryHint) {
  struct Case {
    std::string stream;
    std::vector<std::string> data;
    std::string lastEventId;
    std::optional<milliseconds> retry;
  };
  const Case cases[] = {
      // An empty event only names its id; the id carries over to the next.
      {"id: a\nretry: 500\ndata: \n\ndata: x\n\n", {"", "x"}, "a", milliseconds(500)},
      {"id: a\ndata: x\n\nid: b\r\n\r\n", {"x"}, "b", std::nullopt},
      // An empty id forgets the last one; an id with NUL is ignored.
      {"id: a\ndata: x\n\nid\ndata: y\n\n", {"x", "y"}, "", std::nullopt},
      {std::string("id: a\ndata: x\n\nid: b\0c\ndata: y\n\n", 32), {"x", "y"}, "a", std::nullopt},
      // A retry that is no number of milliseconds is ignored.
      {"retry: 1.5\nretry: soon\ndata: x\n\n", {"x"}, "", std::nullopt},
      // An event cut off by the end of the stream is not dispatched, nor its id.
      {"id: a\ndata: x\n\nid: b\ndata: y", {"x"}, "a", std::nullopt},
      // An id that cannot go back in a header as it stands is ignored too.
      {"id: a\ndata: x\n\nid: b\x01" "c\ndata: y\n\n", {"x", "y"}, "a", std::nullopt},
      {"id: a\ndata: x\n\nid: b\tc\ndata: y\n\n", {"x", "y"}, "a", std::nullopt},
      {"id: a\ndata: x\n\nid: b\x7f\ndata: y\n\n", {"x", "y"}, "a", std::nullopt},
      {"id: a\ndata: x\n\nid: b\xff\xfe\ndata: y\n\n", {"x", "y"}, "a", std::nullopt},
      {"id: \xc3\ndata: x\n\n", {"x"}, "", std::nullopt},
      {"id: a\ndata: x\n\nid: " + std::string(kMaxEventIdBytes + 1, 'b') + "\ndata: y\n\n",
       {"x", "y"},
       "a",
       std::nullopt},
      {"id: " + std::string(kMaxEventIdBytes, 'b') + "\ndata: x\n\n",
       {"x"},
       std::string(kMaxEventIdBytes, 'b'),
       std::nullopt},
      {"id: r\xc3\xa9sum\xc3\xa9 7\ndata: x\n\n", {"x"}, "r\xc3\xa9sum\xc3\xa9 7", std::nullopt},
  };
  for (const auto& c : cases) {
    StringReader body(c.stream);
    EventStreamPosition position;
    std::vector<std::string> data;
    Error err = readServerSentEvents(
        body,
        [&](std::string_view, std::string_view d) {
          data.emplace_back(d);
          return true;
        },
        &position);
    EXPECT_FALSE(err) << c.stream;
    EXPECT_EQ(data, c.data) << c.stream;
    EXPECT_EQ(position.lastEventId, c.lastEventId) << c.stream;
    EXPECT_EQ(position.retry, c.retry) << c.stream;
  }
}

// Hands out a text in pieces of at most `size` bytes.
class PieceReader final : public Reader {
 public:
  PieceReader(std::string_view text, std::size_t size) : text_(text), size_(size) {}
  Result<std::size_t> read(std::span<char> buffer) override {
    std::size_t n = std::min({buffer.size(), text_.size(), size_});
    std::copy_n(text_.data(), n, buffer.data());
    text_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view text_;
  std::size_t size_;
};

TEST(ServerSentEvents, GatherTheSameEventsHoweverTheBytesArrive) {
  const std::string big(100'000, 'j');  // longer than one read
  struct Case {
    std::string stream;
    std::vector<std::pair<std::string, std::string>> events;  // type, data
  };
  const Case cases[] = {
      {"data: a\r\ndata:b\rdata\n\r\n", {{"message", "a\nb\n"}}},
      {"event: t\ndata:  two blanks\n: comment\ndata: x\n\n", {{"t", " two blanks\nx"}}},
      {"data\n\ndata:\n\n", {{"message", ""}, {"message", ""}}},
      {"data: " + big + "\r\ndata: " + big + "\n\nevent: e\ndata: " + big + "\r\r",
       {{"message", big + "\n" + big}, {"e", big}}},
  };
  for (const auto& c : cases) {
    for (std::size_t piece : {std::size_t(1), std::size_t(3), c.stream.size()}) {
      PieceReader body(c.stream, piece);
      std::vector<std::pair<std::string, std::string>> got;
      Error err = readServerSentEvents(body, [&](std::string_view type, std::string_view data) {
        got.emplace_back(type, data);
        return true;
      });
      EXPECT_FALSE(err) << piece;
      EXPECT_EQ(got, c.events) << c.stream.substr(0, 40) << " in pieces of " << piece;
    }
  }
}

TEST(HeaderSafe, EncodesWhatAHeaderCannotCarryAsIs) {
  struct Case {
    std::string value;
    std::string want;
  };
  const Case cases[] = {
      {"us-west1", "us-west1"},
      {"us west 1", "us west 1"},
      {" z ", "=?base64?IHog?="},
      {"a\tb", "=?base64?YQli?="},
      {"line1\nline2", "=?base64?bGluZTEKbGluZTI=?="},
      {"Hello, 世界", "=?base64?SGVsbG8sIOS4lueVjA==?="},
      {"",
       "=?base64?"
       "?="},
      {"=?base64?x?=", "=?base64?PT9iYXNlNjQ/eD89?="},
  };
  for (const auto& c : cases) EXPECT_EQ(headerSafe(c.value), c.want) << c.value;
}

TEST(ParamHeaders, FollowsValidMarksAndRefusesTheOthers) {
  struct Case {
    std::string schema;
    std::vector<ParamHeader> want;
    std::string error;  // a part of the refusal; empty: accepted
  };
  const Case cases[] = {
      {R"({"type":"object","properties":{"region":{"type":"string","x-mcp-header":"Region"},"q":{"type":"string"}}})",
       {{{"region"}, "Region"}},
       ""},
      {R"({"type":"object","properties":{"cfg":{"type":"object","properties":{"zone":{"type":["string","null"],"x-mcp-header":"Zone"}}},
          "n":{"type":"integer","x-mcp-header":"N"},"b":{"type":"boolean","x-mcp-header":"B"}}})",
       {{{"b"}, "B"}, {{"cfg", "zone"}, "Zone"}, {{"n"}, "N"}},
       ""},
      // Values, not schemas: a mark inside a default is no mark.
      {R"({"type":"object","properties":{"o":{"type":"object","default":{"x-mcp-header":"X"}}}})", {}, ""},
      {R"({"type":"object","properties":{"v":{"type":"string","x-mcp-header":""}}})", {}, "empty"},
      {R"({"type":"object","properties":{"v":{"type":"string","x-mcp-header":7}}})", {}, "empty or not a text"},
      {R"({"type":"object","properties":{"v":{"type":"string","x-mcp-header":"My Region"}}})", {}, "no header name"},
      {R"({"type":"object","properties":{"v":{"type":"string","x-mcp-header":"Region:Primary"}}})",
       {},
       "no header name"},
      {R"({"type":"object","properties":{"v":{"type":"string","x-mcp-header":"Région"}}})", {}, "no header name"},
      {R"({"type":"object","properties":{"v":{"type":"string","x-mcp-header":"Region\t1"}}})", {}, "no header name"},
      {R"({"type":"object","properties":{"v":{"type":"number","x-mcp-header":"Score"}}})", {}, "not a string"},
      {R"({"type":"object","properties":{"v":{"type":"object","x-mcp-header":"Data"}}})", {}, "not a string"},
      {R"({"type":"object","properties":{"v":{"type":"array","items":{"type":"string"},"x-mcp-header":"I"}}})",
       {},
       "not a string"},
      {R"({"type":"object","properties":{"v":{"type":"null","x-mcp-header":"Nil"}}})", {}, "not a string"},
      {R"({"type":"object","properties":{"v":{"x-mcp-header":"Untyped"}}})", {}, "not a string"},
      {R"({"type":"object","properties":{"a":{"type":"string","x-mcp-header":"MyField"},"b":{"type":"string","x-mcp-header":"myfield"}}})",
       {},
       "given twice"},
      {R"({"type":"object","x-mcp-header":"Root"})", {}, "other than a parameter"},
      {R"({"type":"object","properties":{"l":{"type":"array","items":{"type":"object","properties":{"v":{"type":"string","x-mcp-header":"V"}}}}}})",
       {},
       "other than a parameter"},
      {R"({"type":"object","properties":{"v":{"anyOf":[{"type":"string","x-mcp-header":"V"}]}}})",
       {},
       "other than a parameter"},
      {R"({"type":"object","$defs":{"d":{"type":"string","x-mcp-header":"D"}}})", {}, "other than a parameter"},
  };
  for (const auto& c : cases) {
    auto schema = json::parse(c.schema);
    ASSERT_TRUE(schema) << c.schema;
    auto got = paramHeaders(*schema);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.schema << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.schema;
    } else {
      ASSERT_FALSE(got) << c.schema;
      EXPECT_THAT(got.error().text(), HasSubstr(c.error)) << c.schema;
    }
  }
}

// A remote MCP server behind a transport: `answer` decides, every request is kept.
struct FakeServer final : http::Transport {
  struct Seen {
    std::string method;  // HTTP method
    std::string rpcMethod;
    http::Headers headers;
    std::string body;
    std::string header(std::string_view name) const { return std::string(http::headerValue(headers, name)); }
  };
  std::mutex mu;
  std::vector<Seen> seen;
  std::function<http::HttpResponse(const Seen&, const jsonrpc::Message*)> answer;

  Result<http::HttpResponse> roundTrip(const Context&, http::HttpRequest& request, const http::HttpClient&) override {
    Seen s{request.method, "", request.headers, request.body ? *readAll(*request.body) : ""};
    auto message = jsonrpc::decode(s.body);
    if (message) s.rpcMethod = message->method;
    {
      std::lock_guard lock(mu);
      seen.push_back(s);
    }
    return answer(s, message ? &*message : nullptr);
  }
  std::vector<Seen> requests(std::string_view rpcMethod) {
    std::lock_guard lock(mu);
    std::vector<Seen> out;
    for (const auto& s : seen) {
      if (s.rpcMethod == rpcMethod) out.push_back(s);
    }
    return out;
  }
};

http::HttpResponse reply(int status, std::string contentType, std::string body, http::Headers headers = {}) {
  http::HttpResponse r;
  r.status = status;
  r.headers = std::move(headers);
  if (!contentType.empty()) r.headers.emplace_back("Content-Type", contentType);
  r.body = std::make_unique<StringReader>(std::move(body));
  return r;
}

std::string event(const std::string& data, const std::string& id = "") {
  return (id.empty() ? "" : "id: " + id + "\n") + "data: " + data + "\n\n";
}

// Answers discovery and the handshake as a server of `version` does;
// anything else goes to `rest`.
std::function<http::HttpResponse(const FakeServer::Seen&, const jsonrpc::Message*)> speaking(
    std::string version, std::function<http::HttpResponse(const FakeServer::Seen&, const jsonrpc::Message*)> rest) {
  return [version, rest](const FakeServer::Seen& s, const jsonrpc::Message* m) {
    if (m && m->method == "server/discover") {
      if (statelessVersion(version)) {
        return reply(200, "application/json",
                     jsonrpc::encodeResult(m->id, json::Object{{"supportedVersions", json::Array{version}}}));
      }
      return reply(400, "application/json",
                   R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":"no session"}})");
    }
    if (m && m->method == "initialize") {
      return reply(
          200, "application/json",
          jsonrpc::encodeResult(m->id, json::Object{{"protocolVersion", version},
                                                    {"capabilities", json::Object{}},
                                                    {"serverInfo", json::Object{{"name", "fake"}, {"version", "1"}}}}),
          {{"Mcp-Session-Id", "s1"}});
    }
    if (m && !m->isRequest()) return reply(202, "", "");
    return rest(s, m);
  };
}

struct Client {
  std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
  std::vector<milliseconds> waits;
  Clock::time_point clock;  // moves on by every wait only
  std::shared_ptr<ClientSession> session;

  Error connect(std::string version) {
    auto http = std::make_shared<http::HttpClient>();
    http->transport = server;
    ClientOptions options;
    options.endpoint = "https://mcp.example.com/mcp";
    options.http = http;
    options.implementation = {"test", "", "1"};
    options.versions = {version};
    options.sleep = [this](const Context&, Duration d) -> Error {
      waits.push_back(std::chrono::duration_cast<milliseconds>(d));
      clock += d;
      return {};
    };
    options.now = [this] { return clock; };
    auto connected = ClientSession::connect(Context::background(), options);
    if (!connected) return connected.error();
    session = *connected;
    return {};
  }
  Result<json::Object> call(std::string name, std::string arguments = "{}", NotificationHandler onNotification = {}) {
    auto result = session->callTool(
        Context::background(), {.name = name, .arguments = arguments, .onNotification = std::move(onNotification)});
    if (!result) return fail(result.error());
    return result->toObject();
  }
};

std::string result(const json::Value& id, const std::string& text) {
  return jsonrpc::encodeResult(id,
                               json::Object{{"content", json::Array{json::Object{{"type", "text"}, {"text", text}}}}});
}

TEST(ClientSession, PicksUpAStreamTheServerClosedAfterTheWaitItAskedFor) {
  struct Case {
    std::string retryField;
    milliseconds wantWait;
  };
  for (auto c : {Case{"retry: 500\n", milliseconds(500)}, Case{"", milliseconds(1000)}}) {
    Client client;
    json::Value callId;
    client.server->answer = speaking("2025-11-25", [&](const FakeServer::Seen& s, const jsonrpc::Message* m) {
      if (s.method == "POST") {
        callId = m->id;
        // A priming event, a progress notice, then the connection ends.
        return reply(
            200, "text/event-stream",
            "id: e1\n" + c.retryField + "data: \n\n" +
                event(jsonrpc::encodeNotification("notifications/progress", json::Object{{"progress", 1}}), "e2"));
      }
      return reply(200, "text/event-stream",
                   event(jsonrpc::encodeNotification("notifications/progress", json::Object{{"progress", 2}}), "e3") +
                       event(result(callId, "done"), "e4"));
    });
    ASSERT_FALSE(client.connect("2025-11-25"));
    std::vector<double> progress;
    auto answer = client.call("slow", "{}", [&](std::string_view, const json::Value& params) {
      progress.push_back(params.find("progress")->toDouble());
    });
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(json::Value(answer->at("content")).asArray()[0].stringAt("text"), "done");
    EXPECT_THAT(progress, ElementsAre(1, 2));
    EXPECT_THAT(client.waits, ElementsAre(c.wantWait));
    auto gets = client.server->requests("");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].method, "GET");
    EXPECT_EQ(gets[0].header("Last-Event-ID"), "e2");
    EXPECT_EQ(gets[0].header("Mcp-Session-Id"), "s1");
    EXPECT_EQ(gets[0].header("MCP-Protocol-Version"), "2025-11-25");
    EXPECT_EQ(gets[0].header("Accept"), "text/event-stream");
  }
}

TEST(ClientSession, AStreamThatCannotBePickedUpFailsTheCall) {
  struct Case {
    std::string name;
    std::string version;
    std::string stream;  // of the call
    int getStatus;       // answer to every GET: 200 with an empty stream, or a refusal
    std::size_t wantGets;
    std::string wantError;
  };
  const Case cases[] = {
      {"stateless revision", "2026-07-28", "id: e1\ndata: \n\n", 200, 0, "ended the stream without an answer"},
      {"no event id", "2025-11-25", "retry: 10\ndata: \n\n", 200, 0, "ended the stream without an answer"},
      {"only an id no header can carry", "2025-11-25", "id: e\x01\ndata: \n\n", 200, 0,
       "ended the stream without an answer"},
      {"resuming refused", "2025-11-25", "id: e1\ndata: \n\n", 405, 1, "HTTP 405"},
      {"no news on any resumption", "2025-11-25", "id: e1\ndata: \n\n", 200, 4, "kept ending without an answer"},
      {"wait too long", "2025-11-25", "id: e1\nretry: 999999\ndata: \n\n", 200, 0, "longer than this program waits"},
  };
  for (const auto& c : cases) {
    Client client;
    client.server->answer = speaking(c.version, [&](const FakeServer::Seen& s, const jsonrpc::Message*) {
      if (s.method == "POST") return reply(200, "text/event-stream", c.stream);
      if (c.getStatus != 200) return reply(c.getStatus, "", "");
      return reply(200, "text/event-stream", "");
    });
    ASSERT_FALSE(client.connect(c.version)) << c.name;
    auto answer = client.call("slow");
    ASSERT_FALSE(answer) << c.name;
    EXPECT_THAT(answer.error().text(), HasSubstr(c.wantError)) << c.name;
    EXPECT_EQ(client.server->requests("").size(), c.wantGets) << c.name;
  }
}

TEST(ClientSession, AStreamThatKeepsNamingNewEventsWithoutAnAnswerIsPickedUpABoundedNumberOfTimes) {
  // Every stream names a new event and ends; the answer would only come
  // with the thousandth.
  struct Case {
    std::string name;
    std::string retry;
  };
  const Case cases[] = {
      {"no wait", "0"},
      {"a minute's wait", "60000"},
  };
  for (const auto& c : cases) {
    Client client;
    json::Value callId;
    int gets = 0;
    client.server->answer = speaking("2025-11-25", [&](const FakeServer::Seen& s, const jsonrpc::Message* m) {
      if (s.method == "POST") {
        callId = m->id;
        return reply(200, "text/event-stream", "id: p\nretry: " + c.retry + "\ndata: \n\n");
      }
      if (++gets == 1000) return reply(200, "text/event-stream", event(result(callId, "late"), "last"));
      return reply(200, "text/event-stream",
                   event(jsonrpc::encodeNotification("notifications/progress", json::Object{{"progress", gets}}),
                         "g" + std::to_string(gets)));
    });
    ASSERT_FALSE(client.connect("2025-11-25")) << c.name;
    auto answer = client.call("slow");
    ASSERT_FALSE(answer) << c.name;
    EXPECT_THAT(answer.error().text(), HasSubstr("kept ending without an answer")) << c.name;
    EXPECT_LE(gets, 100) << c.name;
    milliseconds waited{0};
    for (auto w : client.waits) waited += w;
    EXPECT_LE(waited, std::chrono::minutes(10)) << c.name;
  }
}

TEST(ClientSession, AnEventIdAHeaderCannotCarryIsNotResumedWith) {
  const std::string bad[] = {"e\x01", "e\x1b[2J", "e\xff", std::string(kMaxEventIdBytes + 1, 'e')};
  for (const auto& id : bad) {
    Client client;
    json::Value callId;
    client.server->answer = speaking("2025-11-25", [&](const FakeServer::Seen& s, const jsonrpc::Message* m) {
      if (s.method == "POST") {
        callId = m->id;
        return reply(200, "text/event-stream", "id: good\nretry: 0\ndata: \n\nid: " + id + "\ndata: \n\n");
      }
      return reply(200, "text/event-stream", event(result(callId, "done"), "e9"));
    });
    ASSERT_FALSE(client.connect("2025-11-25"));
    ASSERT_TRUE(client.call("slow"));
    auto gets = client.server->requests("");
    ASSERT_EQ(gets.size(), 1u);
    EXPECT_EQ(gets[0].header("Last-Event-ID"), "good");
  }
}

// A tool with marked parameters, and one whose mark is unusable.
json::Object markedTools(bool marked) {
  auto property = [&](const char* type, const char* header) {
    json::Object p{{"type", type}};
    if (marked && header) p["x-mcp-header"] = header;
    return p;
  };
  json::Object schema{
      {"type", "object"},
      {"properties",
       json::Object{{"region", property("string", "Region")},
                    {"priority", property("integer", "Priority")},
                    {"verbose", property("boolean", "Verbose")},
                    {"cfg", json::Object{{"type", "object"},
                                         {"properties", json::Object{{"zone", property("string", "Zone")}}}}},
                    {"query", property("string", nullptr)}}}};
  json::Object bad{
      {"type", "object"},
      {"properties", json::Object{{"score", json::Object{{"type", "number"}, {"x-mcp-header", "Score"}}}}}};
  return json::Object{{"tools", json::Array{json::Object{{"name", "t"}, {"inputSchema", schema}},
                                            json::Object{{"name", "bad"}, {"inputSchema", bad}}}}};
}

TEST(ClientSession, MirrorsMarkedParametersIntoHeadersOnTheStatelessRevision) {
  for (std::string version : {"2026-07-28", "2025-11-25"}) {
    bool stateless = version == "2026-07-28";
    Client client;
    client.server->answer = speaking(version, [&](const FakeServer::Seen&, const jsonrpc::Message* m) {
      if (m->method == "tools/list")
        return reply(200, "application/json", jsonrpc::encodeResult(m->id, markedTools(true)));
      return reply(200, "application/json", result(m->id, "ok"));
    });
    ASSERT_FALSE(client.connect(version));
    auto page = client.session->listTools(Context::background(), "");
    ASSERT_TRUE(page) << page.error().text();
    std::vector<std::string> names;
    for (const auto& t : page->tools) names.emplace_back(t.stringAt("name"));
    EXPECT_EQ(names, (stateless ? std::vector<std::string>{"t"} : std::vector<std::string>{"t", "bad"})) << version;
    ASSERT_EQ(page->rejected.size(), stateless ? 1u : 0u) << version;
    if (stateless) {
      EXPECT_EQ(page->rejected[0].name, "bad");
      EXPECT_THAT(page->rejected[0].reason, HasSubstr("Score"));
    }

    ASSERT_TRUE(
        client.call("t", R"({"region":"us-west1","priority":42,"verbose":null,"cfg":{"zone":" z "},"query":"x"})"));
    auto calls = client.server->requests("tools/call");
    ASSERT_EQ(calls.size(), 1u);
    http::Headers params;
    for (const auto& h : calls[0].headers) {
      if (h.first.starts_with("Mcp-Param-")) params.push_back(h);
    }
    if (stateless) {
      EXPECT_THAT(params, ElementsAre(std::pair<std::string, std::string>{"Mcp-Param-Zone", "=?base64?IHog?="},
                                      std::pair<std::string, std::string>{"Mcp-Param-Priority", "42"},
                                      std::pair<std::string, std::string>{"Mcp-Param-Region", "us-west1"}));
    } else {
      EXPECT_TRUE(params.empty()) << version;
    }
  }
}

TEST(ClientSession, AnAnswersAnnouncedLengthSizesNothingButItsBuffer) {
  // The body is read to its end whatever its Content-Length says; only the
  // limit of 16 MiB ends it sooner.
  const std::string text(100'000, 'x');
  const std::string big(16 << 20, 'y');
  struct Case {
    std::string contentLength;  // "-": the exact length
    const std::string* text;
    bool tooLong;
  };
  const Case cases[] = {
      {"-", &text, false},
      {"", &text, false},
      {"12", &text, false},
      {"abc", &text, false},
      {"99999999999999999999999", &text, false},
      {"99999999999", &text, false},
      {"10", &big, true},
      {"-", &big, true},
  };
  for (const auto& c : cases) {
    Client client;
    client.server->answer = speaking("2025-06-18", [&](const FakeServer::Seen&, const jsonrpc::Message* m) {
      std::string body = result(m->id, *c.text);
      http::Headers headers;
      if (!c.contentLength.empty())
        headers.emplace_back("Content-Length", c.contentLength == "-" ? std::to_string(body.size()) : c.contentLength);
      return reply(200, "application/json", std::move(body), std::move(headers));
    });
    ASSERT_FALSE(client.connect("2025-06-18"));
    auto got = client.call("t");
    if (c.tooLong) {
      ASSERT_FALSE(got) << c.contentLength;
      EXPECT_THAT(got.error().text(), HasSubstr("too long")) << c.contentLength;
      continue;
    }
    ASSERT_TRUE(got) << c.contentLength << ": " << got.error().text();
    EXPECT_EQ(got->at("content").asArray().at(0).stringAt("text"), *c.text) << c.contentLength;
  }
}

TEST(ClientSession, AHeaderMismatchListsTheToolsAgainAndCallsOnceMore) {
  // The server's tool gained its marks after the first listing (or never had any).
  for (bool changes : {true, false}) {
    Client client;
    int listings = 0;
    client.server->answer = speaking("2026-07-28", [&](const FakeServer::Seen& s, const jsonrpc::Message* m) {
      if (m->method == "tools/list") {
        ++listings;
        return reply(200, "application/json", jsonrpc::encodeResult(m->id, markedTools(changes && listings > 1)));
      }
      if (s.header("Mcp-Param-Region").empty()) {
        return reply(400, "application/json",
                     jsonrpc::encodeError(m->id, {kHeaderMismatch, "Header mismatch: Mcp-Param-Region", std::nullopt}));
      }
      return reply(200, "application/json", result(m->id, "ok"));
    });
    ASSERT_FALSE(client.connect("2026-07-28"));
    ASSERT_TRUE(client.session->listTools(Context::background(), ""));
    auto answer = client.call("t", R"({"region":"eu"})");
    EXPECT_EQ(listings, 2) << changes;
    auto calls = client.server->requests("tools/call");
    if (changes) {
      ASSERT_TRUE(answer) << answer.error().text();
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[1].header("Mcp-Param-Region"), "eu");
    } else {
      ASSERT_FALSE(answer);
      EXPECT_THAT(answer.error().text(), HasSubstr("HTTP 400"));
      EXPECT_EQ(calls.size(), 1u);
    }
  }
}

}  // namespace
}  // namespace ferrovane::mcp
