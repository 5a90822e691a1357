#include "internal/devserver/faults.h"

#include <chrono>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/devserver/clock.h"
#include "internal/devserver/server.h"

namespace ferrovane::devserver {
namespace {

using ::testing::HasSubstr;

// What a raw connection receives for one request, read until the server closes it.
struct RawAnswer {
  std::string bytes;
  bool reset = false;
};

RawAnswer rawGet(int port, const std::string& path) {
  RawAnswer answer;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ADD_FAILURE() << "cannot connect";
    close(fd);
    return answer;
  }
  std::string request = "GET " + path + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  char buffer[4096];
  for (;;) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n > 0) {
      answer.bytes.append(buffer, static_cast<std::size_t>(n));
      continue;
    }
    answer.reset = n < 0 && errno == ECONNRESET;
    break;
  }
  close(fd);
  return answer;
}

class FaultsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.port = 0;
    options.service.tokens = {{"fv_pat_owner", "owner"}, {"fv_pat_admin", "admin"}, {"fv_pat_member", "member"}};
    options.service.clock = clock;
    auto started = Server::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    server = std::move(*started);
  }

  httplib::Result send(const std::string& method, const std::string& path, const std::string& body = "",
                       const std::string& token = "fv_pat_owner") {
    httplib::Client client("127.0.0.1", server->port());
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    if (method == "GET") return client.Get(path, headers);
    if (method == "DELETE") return client.Delete(path, headers);
    if (method == "PUT") return client.Put(path, headers, body, "application/json");
    return client.Post(path, headers, body, "application/json");
  }

  void addFault(const std::string& body) {
    auto res = send("POST", "/_devserver/faults", body);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201) << res->body;
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<Server> server;
  const std::string info = "/api/v1/system/info";
};

TEST_F(FaultsTest, AdminCallsNeedAnAdministratorToken) {
  struct Case {
    std::string method, path, body, token;
    int status;
  } cases[] = {
      {"GET", "/_devserver/settings", "", "", 401},
      {"GET", "/_devserver/settings", "", "fv_pat_wrong", 401},
      {"GET", "/_devserver/settings", "", "fv_pat_member", 403},
      {"PUT", "/_devserver/outcome", R"({"outcome":"fail"})", "fv_pat_member", 403},
      {"PUT", "/_devserver/features", R"({"features":[]})", "fv_pat_member", 403},
      {"POST", "/_devserver/faults", R"({"kind":"reset"})", "fv_pat_member", 403},
      {"GET", "/_devserver/faults", "", "fv_pat_admin", 200},
      {"PUT", "/_devserver/outcome", R"({"outcome":"pass"})", "fv_pat_admin", 200},
      {"GET", "/_devserver/settings", "", "fv_pat_owner", 200},
  };
  for (const auto& c : cases) {
    auto res = send(c.method, c.path, c.body, c.token);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.path << " " << c.token << ": " << res->body;
  }
  auto denied = send("GET", "/_devserver/faults", "", "fv_pat_member");
  EXPECT_THAT(denied->body, HasSubstr("\"code\":\"permission.denied\""));
}

TEST_F(FaultsTest, BadFaultsAreRefused) {
  for (const char* body :
       {R"({})", R"({"kind":"flood"})", R"({"kind":"rate_limit","count":0})", R"({"kind":"error","status":404})",
        R"({"kind":"redirect","status":200})", R"({"kind":"slow","delayMs":600001})",
        R"({"kind":"reset","pathPrefix":"api"})", R"({"kind":"reset","bytes":3})", R"({"kind":"error","seconds":-1})",
        // Beyond every whole type (a cast would be undefined).
        R"({"kind":"rate_limit","count":1e300})", R"({"kind":"truncate","bytes":-1e19})"}) {
    auto res = send("POST", "/_devserver/faults", body);
    EXPECT_EQ(res->status, 422) << body;
  }
  EXPECT_EQ(send("GET", info)->status, 200);
}

TEST_F(FaultsTest, RateLimitingForTheNextRequests) {
  addFault(R"({"kind":"rate_limit","count":2,"retryAfter":7})");
  for (int i = 0; i < 2; ++i) {
    auto res = send("GET", info);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 429);
    EXPECT_EQ(res->get_header_value("Retry-After"), "7");
    EXPECT_THAT(res->body, HasSubstr("\"code\":\"rate_limit.exceeded\""));
  }
  EXPECT_EQ(send("GET", info)->status, 200);

  addFault(R"({"kind":"rate_limit","count":1,"retryAfter":30,"retryAfterFormat":"date"})");
  std::string date = send("GET", info)->get_header_value("Retry-After");
  EXPECT_EQ(date.size(), 29u) << date;  // "Sun, 06 Nov 1994 08:49:37 GMT"
  EXPECT_TRUE(date.ends_with(" GMT")) << date;
  EXPECT_EQ(httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST_F(FaultsTest, ServerErrorsForADurationAndUntilCleared) {
  addFault(R"({"kind":"error","status":502,"seconds":3600})");
  auto res = send("GET", info);
  EXPECT_EQ(res->status, 502);
  EXPECT_THAT(res->body, HasSubstr("\"status\":502"));
  // The admin API stays reachable, and lists and clears the faults.
  auto listed = json::parse(send("GET", "/_devserver/faults")->body);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->find("faults")->asArray().size(), 1u);
  EXPECT_GT(listed->find("faults")->asArray()[0].find("secondsLeft")->toDouble(), 3000);
  EXPECT_EQ(send("DELETE", "/_devserver/faults")->status, 200);
  EXPECT_EQ(send("GET", info)->status, 200);

  // A short outage ends by itself.
  addFault(R"({"kind":"error","seconds":0.2})");
  clock->advance(std::chrono::milliseconds(400));
  EXPECT_EQ(send("GET", info)->status, 200);
}

TEST_F(FaultsTest, RedirectAndScopeByPath) {
  addFault(R"({"kind":"redirect","path":"/api/v1/system/info","location":"https://elsewhere.example/info"})");
  auto res = send("GET", info);
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->get_header_value("Location"), "https://elsewhere.example/info");
  EXPECT_EQ(send("GET", "/api/v1/session")->status, 200);

  EXPECT_EQ(send("DELETE", "/_devserver/faults")->status, 200);
  addFault(R"({"kind":"error","pathPrefix":"/api/v1/projects"})");
  EXPECT_EQ(send("GET", "/api/v1/projects")->status, 503);
  EXPECT_EQ(send("GET", info)->status, 200);
  EXPECT_EQ(send("DELETE", "/_devserver/faults/1")->status, 404);
  EXPECT_EQ(send("DELETE", "/_devserver/faults/2")->status, 204);
  EXPECT_EQ(send("GET", "/api/v1/projects")->status, 200);
}

TEST_F(FaultsTest, SlowAndTruncatedBodies) {
  std::string whole = send("GET", info)->body;
  ASSERT_GT(whole.size(), 10u);

  addFault(R"({"kind":"slow","count":1,"delayMs":400})");
  auto started = std::chrono::steady_clock::now();
  auto slow = send("GET", info);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(slow);
  EXPECT_EQ(slow->body, whole);
  EXPECT_GE(took, std::chrono::milliseconds(350));

  addFault(R"({"kind":"truncate","count":1,"bytes":5})");
  RawAnswer cut = rawGet(server->port(), info);
  auto headerEnd = cut.bytes.find("\r\n\r\n");
  ASSERT_NE(headerEnd, std::string::npos) << cut.bytes;
  EXPECT_THAT(cut.bytes.substr(0, headerEnd), HasSubstr("Content-Length: " + std::to_string(whole.size())));
  EXPECT_EQ(cut.bytes.substr(headerEnd + 4), whole.substr(0, 5));
}

TEST_F(FaultsTest, ConnectionResetWithoutAnAnswer) {
  addFault(R"({"kind":"reset","count":1})");
  RawAnswer reset = rawGet(server->port(), info);
  EXPECT_EQ(reset.bytes, "");
  auto next = send("GET", info);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->status, 200);
}

}  // namespace
}  // namespace ferrovane::devserver
