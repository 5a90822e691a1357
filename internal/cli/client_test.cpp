#include "internal/cli/client.h"

#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "internal/cli/errors.h"

namespace ferrovane::cli {
namespace {

using namespace std::chrono_literals;

struct Seen {
  std::string method;
  std::string target;  // as sent, still escaped
  std::string body;
  httplib::Headers headers;
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// Records every request and answers with `answer`.
class RecordingServer {
 public:
  using Answer = std::function<void(const httplib::Request&, httplib::Response&)>;
  explicit RecordingServer(Answer answer = nullptr) : answer_(std::move(answer)) {
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back(Seen{req.method, req.target, req.body, req.headers});
      }
      if (answer_) {
        answer_(req, res);
      } else {
        res.set_content(R"({"ok":true})", "application/json");
      }
    };
    server_.Get(".*", record);
    server_.Post(".*", record);
    server_.Put(".*", record);
    server_.Patch(".*", record);
    server_.Delete(".*", record);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~RecordingServer() {
    server_.stop();
    thread_.join();
  }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port_); }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  Answer answer_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

catalogOp operation(std::string method, std::string path, json::Object properties = {}) {
  catalogOp op;
  op.Name = "run.test";
  op.HTTP = {std::move(method), std::move(path), 200};
  op.InputSchema =
      std::make_shared<const json::Object>(json::Object{{"properties", json::Value(std::move(properties))}});
  op.PathRules = pathRulesOf(*op.InputSchema, op.HTTP.Path);
  return op;
}

client testClient(std::string base) {
  return newClient(std::move(base), "s3cret", std::make_shared<HttpClient>(HttpClient{.redirects = refuseRedirect}),
                   "v5.1.1");
}

TEST(ClientCall, BuildsTheRequestFromTheInput) {
  struct Case {
    const char* name;
    std::string method, path;
    json::Object input;
    std::string target, body, contentType;
  } cases[] = {
      {"path values escaped and not repeated in the query", "GET", "/api/projects/{projectId}/runs/{runId}",
       json::Object{
           {"projectId", "p 1"}, {"runId", "a/b"}, {"limit", 20}, {"status", json::Array{"queued", "running"}}},
       "/api/projects/p%201/runs/a%2Fb?limit=20&status=queued&status=running", "", ""},
      {"query in form encoding, empty lists dropped", "DELETE", "/api/things",
       json::Object{{"q", "a b&c=d/é"}, {"none", json::Array{}}, {"flag", true}, {"ratio", 0.5}},
       "/api/things?flag=true&q=a+b%26c%3Dd%2F%C3%A9&ratio=0.5", "", ""},
      {"segment keeps its sub-delimiters", "GET", "/api/x/{id}", json::Object{{"id", "$&+:=@~,;?"}},
       "/api/x/$&+:=@~%2C%3B%3F", "", ""},
      {"empty POST sends an empty object", "POST", "/api/runs", json::Object{}, "/api/runs", "{}", "application/json"},
      {"body without path values, HTML escaped", "PATCH", "/api/projects/{projectId}",
       json::Object{{"projectId", "p1"}, {"name", "a<b>&c"}}, "/api/projects/p1", R"({"name":"a\u003cb\u003e\u0026c"})",
       "application/json"},
  };
  for (const auto& c : cases) {
    RecordingServer srv;
    auto result = testClient(srv.base()).call(Context::background(), c.input, operation(c.method, c.path));
    ASSERT_TRUE(result) << c.name << ": " << result.error().text();
    EXPECT_EQ(result->status, 200) << c.name;
    EXPECT_EQ(result->body, R"({"ok":true})") << c.name;
    auto seen = srv.seen();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].method, c.method) << c.name;
    EXPECT_EQ(seen[0].target, c.target) << c.name;
    EXPECT_EQ(seen[0].body, c.body) << c.name;
    EXPECT_EQ(seen[0].header("Content-Type"), c.contentType) << c.name;
    EXPECT_EQ(seen[0].header("Accept"), "application/json, application/problem+json");
    EXPECT_EQ(seen[0].header("Authorization"), "Bearer s3cret");
    EXPECT_EQ(seen[0].header("X-Ferrovane-Client"), "cli");
    EXPECT_EQ(seen[0].header("User-Agent"), "ferrovane-cli/v5.1.1");
  }
}

TEST(ClientCall, RefusesBadPathValuesBeforeSending) {
  json::Object runSchema{{"runId", json::Object{{"type", "string"}, {"format", "uuid"}}}};
  struct Case {
    const char* name;
    json::Object input;
    std::string message;
  } cases[] = {
      {"empty value, named as in the path", json::Object{{"projectId", ""}, {"runId", "x"}},
       "missing required input: projectId"},
      {"both missing, in path order", json::Object{{"runId", nullptr}}, "missing required input: projectId, runId"},
      {"dot-dot", json::Object{{"projectId", "p"}, {"runId", ".."}}, R"(--run-id: ".." is not a valid value)"},
      {"not a UUID", json::Object{{"projectId", "p"}, {"runId", "12"}},
       R"(--run-id: "12" is not a valid id (a UUID is expected))"},
  };
  for (const auto& c : cases) {
    RecordingServer srv;
    auto op = operation("GET", "/api/projects/{projectId}/runs/{runId}", runSchema);
    auto result = testClient(srv.base()).call(Context::background(), c.input, op);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().text(), c.message) << c.name;
    EXPECT_EQ(exitCode(result.error()), 2) << c.name;
    EXPECT_TRUE(srv.seen().empty()) << c.name;
  }
}

TEST(ClientCall, ErrorStatusesAreResults) {
  RecordingServer srv([](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_header("Retry-After", "30");
    res.set_content(R"({"code":"service.unavailable"})", "application/problem+json");
  });
  auto c = testClient(srv.base());
  auto result = c.call(Context::background(), {}, operation("GET", "/api/system"));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->status, 503);
  EXPECT_EQ(result->retryAfter, "30");
  EXPECT_EQ(result->server, srv.base());
  EXPECT_EQ(result->body, R"({"code":"service.unavailable"})");
}

TEST(ClientCall, RefusesRedirectsWithoutFollowingThem) {
  RecordingServer srv([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/system") res.set_redirect("/login", 302);
  });
  auto result = testClient(srv.base()).call(Context::background(), {}, operation("GET", "/api/system"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(),
            fmt::format("the server redirected to {}/login (HTTP 302): use that address with --url; the API token "
                        "is never sent to a redirect",
                        srv.base()));
  EXPECT_EQ(exitCode(result.error()), 11);
  EXPECT_EQ(srv.seen().size(), 1u);
}

TEST(ClientCall, TransportFailuresExitWith11) {
  RecordingServer srv([](const httplib::Request&, httplib::Response& res) { res.set_content("x", "text/plain"); });
  auto c = testClient(srv.base());
  auto cancelled = Context::background().withCancel();
  cancelled.cancel();
  auto result = c.call(cancelled, {}, operation("GET", "/api/system"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), fmt::format("cannot reach {}: context canceled", srv.base()));
  EXPECT_EQ(exitCode(result.error()), 11);

  // An unusable URL is not a transport failure.
  c.baseURL = "ftp://example.com";
  result = c.call(Context::background(), {}, operation("GET", "/api/system"));
  ASSERT_FALSE(result);
  EXPECT_EQ(exitCode(result.error()), 2) << result.error().text();
}

TEST(ClientCall, CutsLongAnswers) {
  const std::string big(maxAnswerBytes + 64 * 1024, 'z');
  RecordingServer srv(
      [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "application/octet-stream"); });
  auto result = testClient(srv.base()).call(Context::background(), {}, operation("GET", "/api/big"));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->body.size(), maxAnswerBytes);
  EXPECT_TRUE(result->truncated);

  RecordingServer exact([&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big.substr(0, maxAnswerBytes), "application/octet-stream");
  });
  result = testClient(exact.base()).call(Context::background(), {}, operation("GET", "/api/big"));
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(result->body.size(), maxAnswerBytes);
  EXPECT_FALSE(result->truncated);
}

// A request body that cannot be read is a local failure (exit 1) with the
// reader's own text, not a server that cannot be reached.
TEST(ClientOpen, UnreadableBodyIsALocalFailure) {
  struct Broken final : Reader {
    Result<std::size_t> read(std::span<char>) override { return fail(newError("read data.csv: Input/output error")); }
  };
  RecordingServer srv;
  Broken body;
  auto result =
      testClient(srv.base()).open(Context::background(), "POST", srv.base() + "/api/uploads", &body, "text/csv", 10);
  ASSERT_FALSE(result);
  EXPECT_EQ(exitCode(result.error()), 1);
  EXPECT_EQ(result.error().text(), "read data.csv: Input/output error");
}

TEST(ClientOpen, StreamsTheUploadAndReportsFailures) {
  RecordingServer srv([](const httplib::Request& req, httplib::Response& res) {
    if (req.path == "/api/uploads") {
      res.set_content(R"({"id":"u1"})", "application/json");
    } else {
      res.status = 404;
      res.set_content(R"({"code":"resource.not_found","detail":"no such report"})", "application/problem+json");
    }
  });
  auto c = testClient(srv.base());
  StringReader file("file contents");
  auto up = c.open(Context::background(), "POST", srv.base() + "/api/uploads", &file, "text/csv", 13);
  ASSERT_TRUE(up) << up.error().text();
  EXPECT_EQ(up->status, 200);
  EXPECT_EQ(*readAll(*up->body), R"({"id":"u1"})");
  auto seen = srv.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, "file contents");
  EXPECT_EQ(seen[0].header("Content-Type"), "text/csv");
  EXPECT_EQ(seen[0].header("Content-Length"), "13");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer s3cret");

  auto down = c.open(Context::background(), "GET", srv.base() + "/api/reports/r1", nullptr, "", -1);
  ASSERT_TRUE(down) << down.error().text();
  EXPECT_EQ(down->status, 404);
  Error err = failed(*down, c.baseURL);
  EXPECT_EQ(exitCode(err), 5);
  auto* exit = err.as<exitError>();
  ASSERT_NE(exit, nullptr);
  ASSERT_NE(exit->prob, nullptr);
  EXPECT_EQ(exit->prob->Code, "resource.not_found");
  EXPECT_EQ(exit->server, c.baseURL);
}

TEST(RedirectMessage, NamesTheTargetOrSaysThereIsNone) {
  struct Case {
    std::string location, want;
  } cases[] = {
      {"/login", "https://api.example.com/login"},
      {"https://other.example.com/x?y=1", "https://other.example.com/x?y=1"},
      {"https://user:SECRET@other.example.com/x", "https://other.example.com/x"},
      {"", "an address it did not give"},
      {"http://[::1", "an address it did not give"},
      {"https://evil.example.com/\x1b[2Jx", "an address it did not give"},
  };
  for (const auto& c : cases) {
    HttpResponse resp;
    resp.status = 301;
    resp.url = "https://api.example.com/api/v1/system";
    if (!c.location.empty()) resp.headers = {{"Location", c.location}};
    EXPECT_EQ(redirectMessage(resp), fmt::format("the server redirected to {} (HTTP 301): use that address with "
                                                 "--url; the API token is never sent to a redirect",
                                                 c.want));
  }
}

TEST(CheckPathValue, Rules) {
  json::Object properties{
      {"runId", json::Object{{"format", "uuid"}}},
      {"count", json::Object{{"type", json::Array{"null", "integer"}}}},
      {"code", json::Object{{"pattern", "[0-9]"}}},
      {"exact", json::Object{{"pattern", "^[0-9]$"}}},
      {"broken", json::Object{{"pattern", "(unclosed"}}},
      {"level", json::Object{{"enum", json::Array{1, 2}}}},
      {"color", json::Object{{"enum", json::Array{"red", "blue"}}}},
  };
  auto op = operation("GET", "/x/{other}/{runId}/{count}/{code}/{exact}/{broken}/{level}/{color}", properties);
  struct Case {
    std::string name, value, error;  // error "": accepted
  } cases[] = {
      {"other", "anything", ""},
      {"other", ".", R"(--other: "." is not a valid value)"},
      {"other", "", R"(--other: "" is not a valid value)"},
      {"runId", "0f8fad5b-d9cb-469f-a165-70867728950e", ""},
      {"runId", "{0F8FAD5B-D9CB-469F-A165-70867728950E}", ""},
      {"runId", "URN:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", ""},
      {"runId", "0f8fad5bd9cb469fa16570867728950e", ""},
      {"runId", "0f8fad5b-d9cb-469f-a165-70867728950g",
       R"(--run-id: "0f8fad5b-d9cb-469f-a165-70867728950g" is not a valid id (a UUID is expected))"},
      {"runId", "a\"b\n", R"(--run-id: "a\"b\n" is not a valid id (a UUID is expected))"},
      // Invisible and direction-changing characters are escaped, printable ones kept.
      {"runId", "a\u00a0b\u200b\u202e\u2066\u00ad",
       R"(--run-id: "a\u00a0b\u200b\u202e\u2066\u00ad" is not a valid id (a UUID is expected))"},
      {"runId", "\u3000\ue000\U0010fffd\xff",
       R"(--run-id: "\u3000\ue000\U0010fffd\xff" is not a valid id (a UUID is expected))"},
      {"runId", "é€😀ж", R"(--run-id: "é€😀ж" is not a valid id (a UUID is expected))"},
      {"count", "+42", ""},
      {"count", "-9223372036854775808", ""},
      {"count", "9223372036854775808", R"(--count: "9223372036854775808" is not a whole number)"},
      {"count", "1.5", R"(--count: "1.5" is not a whole number)"},
      {"code", "12", ""},
      {"code", "ab", R"(--code: "ab" does not have the expected format ([0-9]))"},
      {"exact", "12", R"(--exact: "12" does not have the expected format (^[0-9]$))"},
      {"broken", "x", ""},
      {"level", "1", ""},
      {"level", "3", R"(--level: "3" is not one of: 1, 2)"},
      {"color", "green", R"(--color: "green" is not one of: red, blue)"},
  };
  for (const auto& c : cases) {
    Error err = checkPathValue(c.name, c.value, op);
    EXPECT_EQ(err.text(), c.error) << c.name << "=" << c.value;
    if (err) {
      EXPECT_EQ(exitCode(err), 2);
    }
  }
}

TEST(CheckPath, ReportsRefusalsBeforeMissingValues) {
  auto op = operation("GET", "/api/projects/{projectId}/runs/{runId}/{reportId}");
  EXPECT_EQ(checkPath(json::Object{{"runId", ".."}}, op).text(), R"(--run-id: ".." is not a valid value)");
  EXPECT_EQ(checkPath(json::Object{{"runId", "r"}}, op).text(), "missing required input: --project-id, --report-id");
  EXPECT_FALSE(checkPath(json::Object{{"projectId", "p"}, {"runId", 7}, {"reportId", "x"}}, op));
}

}  // namespace
}  // namespace ferrovane::cli
