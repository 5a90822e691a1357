#include "internal/devserver/pages/pages.h"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>

#include "internal/devserver/server.h"
#include "internal/platform/json/json.h"

namespace ferrovane::devserver::pages {
namespace {

// The pages of a server on a free port, reached over HTTP as a browser would.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.port = 0;
    options.service.tokens = {{"fv_pat_viewer", "viewer"}, {"fv_pat_owner", "owner"}, {"fv_pat_none", kCustomRole.data()}};
    options.service.tokens.back().permissions = {"project.read"};
    options.service.speed = 2000;
    auto started = Server::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    server = std::move(*started);
    project = server->service().demoProjectId();
    host = "127.0.0.1:" + std::to_string(server->port());
  }

  httplib::Result get(const std::string& path, httplib::Headers headers = {}) {
    httplib::Client client("127.0.0.1", server->port());
    return client.Get(path, headers);
  }

  httplib::Result api(const std::string& method, const std::string& path, const std::string& body = "") {
    httplib::Client client("127.0.0.1", server->port());
    httplib::Headers auth{{"Authorization", "Bearer fv_pat_owner"}};
    if (method == "POST") return client.Post(path, auth, body, "application/json");
    if (method == "PUT") return client.Put(path, auth, body, "application/json");
    return client.Get(path, auth);
  }

  // A run of the demo project, waited for until it has ended.
  std::string endedRun(const std::string& outcome = "pass") {
    api("PUT", "/_devserver/outcome", R"({"outcome":")" + outcome + "\"}");
    auto started = api("POST", "/api/v1/projects/" + project + "/runs",
                       R"({"scenarioId":")" + server->service().demoScenarioId() + "\"}");
    EXPECT_EQ(started->status, 201) << started->body;
    std::string id(json::parse(started->body)->stringAt("id"));
    for (int i = 0; i < 200; ++i) {
      auto run = api("GET", "/api/v1/projects/" + project + "/runs/" + id);
      if (json::parse(run->body)->stringAt("status") == "finished") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return id;
  }

  // The session cookie that opening the sign-in link sets.
  std::string signedIn() {
    auto res = get(server->signInLink().substr(server->url().size()));
    std::string cookie = res->get_header_value("Set-Cookie");
    return cookie.substr(0, cookie.find(';'));
  }

  std::unique_ptr<Server> server;
  std::string project, host;
};

TEST_F(PagesTest, SignInLinkOpensASessionOnceAndGoesOnToALocalPage) {
  std::string link = server->signInLink().substr(server->url().size());
  ASSERT_TRUE(link.starts_with("/auth/login?code=")) << link;
  httplib::Client client("127.0.0.1", server->port());
  EXPECT_FALSE(client.Head(link)->has_header("Set-Cookie")) << "a HEAD spends no code";
  auto first = get(link + "&next=/app/projects/" + project);
  ASSERT_EQ(first->status, 303);
  EXPECT_EQ(first->get_header_value("Location"), "/app/projects/" + project);
  std::string cookie = first->get_header_value("Set-Cookie");
  EXPECT_TRUE(RE2::FullMatch(cookie, "ferrovane_session=[0-9a-f]{64}; Path=/; HttpOnly; SameSite=Strict")) << cookie;

  auto again = get(link + "&next=/app/projects");
  EXPECT_EQ(again->status, 401);
  EXPECT_FALSE(again->has_header("Set-Cookie"));
  EXPECT_NE(again->body.find("used already"), std::string::npos);
  EXPECT_EQ(get("/auth/login?code=0123")->status, 401);

  auto page = get("/app/projects/" + project, {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Demo"), std::string::npos);
}

TEST_F(PagesTest, NextNeverLeadsToAnotherOrigin) {
  // The code is spent by the first open; the redirect of a refused next is checked through the token form.
  for (const char* next : {"//evil.example/", "https://evil.example/", "/\\evil.example", "javascript:alert(1)"}) {
    httplib::Client client("127.0.0.1", server->port());
    auto res = client.Post("/auth/login", {{"Origin", "http://" + host}},
                           std::string("token=fv_pat_owner&next=") + httplib::detail::encode_query_param(next),
                           "application/x-www-form-urlencoded");
    ASSERT_EQ(res->status, 303) << next;
    EXPECT_EQ(res->get_header_value("Location"), "/app/projects") << next;
  }
  auto res = get(server->signInLink().substr(server->url().size()) + "&next=%2F%2Fevil.example");
  EXPECT_EQ(res->get_header_value("Location"), "/app/projects");
}

TEST_F(PagesTest, TokenFormChecksTheTokenAndWhereTheFormCameFrom) {
  httplib::Client client("127.0.0.1", server->port());
  const std::string form = "application/x-www-form-urlencoded";
  auto wrong = client.Post("/auth/login", {{"Origin", "http://" + host}}, "token=fv_pat_guess&next=%2Fapp", form);
  EXPECT_EQ(wrong->status, 401);
  EXPECT_FALSE(wrong->has_header("Set-Cookie"));
  EXPECT_NE(wrong->body.find("not one this server accepts"), std::string::npos);
  for (const char* origin : {"", "http://evil.example", "null"}) {
    httplib::Headers headers;
    if (*origin) headers.emplace("Origin", origin);
    auto crossSite = client.Post("/auth/login", headers, "token=fv_pat_owner", form);
    EXPECT_EQ(crossSite->status, 403) << origin;
    EXPECT_FALSE(crossSite->has_header("Set-Cookie")) << origin;
  }
  auto right = client.Post("/auth/login", {{"Origin", "http://" + host}},
                           "token=fv_pat_viewer&next=%2Fapp%2Fprojects%2F" + project, form);
  ASSERT_EQ(right->status, 303);
  EXPECT_EQ(right->get_header_value("Location"), "/app/projects/" + project);
  std::string cookie = right->get_header_value("Set-Cookie");
  auto page = get("/app/projects/" + project, {{"Cookie", cookie.substr(0, cookie.find(';'))}});
  EXPECT_EQ(page->status, 200);
}

TEST_F(PagesTest, WithoutASessionPagesShowTheSignInFormAndNoData) {
  std::string run = endedRun();
  for (const std::string& path : std::vector<std::string>{"/app/projects", "/app/projects/" + project, "/app/projects/" + project + "/runs/" + run,
                           "/app/projects/" + project + "/runs/" + run + "/report", "/admin/users"}) {
    for (httplib::Headers headers : {httplib::Headers{}, httplib::Headers{{"Cookie", "ferrovane_session=made-up"}},
                                     httplib::Headers{{"Authorization", "Bearer fv_pat_guess"}}}) {
      auto res = get(path, headers);
      EXPECT_EQ(res->status, 401) << path;
      EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8");
      EXPECT_NE(res->body.find(R"(<form class="signin")"), std::string::npos) << path;
      EXPECT_NE(res->body.find(R"(name="next" value=")" + path + "\""), std::string::npos) << path;
      for (const char* data : {"Demo", "thresholds", "http_req_duration", project.c_str(), run.c_str()})
        EXPECT_EQ(res->body.find(std::string(">") + data), std::string::npos) << path << " shows " << data;
    }
  }
}

TEST_F(PagesTest, BearerHeaderOpensPagesWithItsRole) {
  std::string run = endedRun();
  std::string path = "/app/projects/" + project + "/runs/" + run;
  EXPECT_EQ(get(path, {{"Authorization", "Bearer fv_pat_viewer"}})->status, 200);
  // A token that may read projects but not runs sees the project, not the run.
  EXPECT_EQ(get("/app/projects/" + project + "/runs/" + run, {{"Authorization", "Bearer fv_pat_none"}})->status, 403);
  // The API keeps its own rules: no page, no session.
  auto apiWithCookie = get("/api/v1/projects", {{"Cookie", signedIn()}});
  EXPECT_EQ(apiWithCookie->status, 401);
  EXPECT_NE(apiWithCookie->get_header_value("Content-Type").find("json"), std::string::npos);
}

TEST_F(PagesTest, RunPageShowsVerdictThresholdsAndWhatTheMetricsAnswer) {
  std::string cookie = signedIn();
  for (const char* outcome : {"pass", "fail"}) {
    std::string run = endedRun(outcome);
    auto page = get("/app/projects/" + project + "/runs/" + run, {{"Cookie", cookie}});
    ASSERT_EQ(page->status, 200);
    EXPECT_LT(page->body.size(), 100u * 1024);
    EXPECT_NE(page->body.find(std::string("data-verdict=\"") + outcome + "\""), std::string::npos) << outcome;
    EXPECT_NE(page->body.find("<code>p(95)&lt;500</code>"), std::string::npos);
    EXPECT_NE(page->body.find("<code>rate&lt;0.01</code>"), std::string::npos);
    if (std::string(outcome) == "fail") {
      EXPECT_NE(page->body.find(R"(<span class="fail">fail</span>)"), std::string::npos);
    }
    EXPECT_NE(page->get_header_value("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
    int drawn = 0;
    for (const char* metric : {"http_req_duration", "http_reqs", "vus"}) {
      auto answer = api("POST", "/api/v1/projects/" + project + "/runs/" + run + "/metrics/query",
                        std::string(R"({"metric":")") + metric + "\"}");
      auto doc = json::parse(answer->body);
      const json::Value* series = doc->find("series");
      std::size_t points = 0;
      if (series && series->isArray() && !series->asArray().empty())
        if (const json::Value* list = series->asArray().front().find("points"); list && list->isArray())
          points = list->asArray().size();
      drawn += points > 0;
      if (points > 0) {
        EXPECT_NE(page->body.find(fmt::format(R"(data-metric="{}" data-points="{}")", metric, points)),
                  std::string::npos)
            << metric;
      }
    }
    if (drawn == 0) {
      EXPECT_NE(page->body.find(R"(data-state="empty")"), std::string::npos);
    }
  }
}

TEST_F(PagesTest, ReportPageOffersEveryFormatForDownload) {
  std::string cookie = signedIn();
  std::string run = endedRun();
  std::string path = "/app/projects/" + project + "/runs/" + run + "/report";
  auto none = get(path, {{"Cookie", cookie}});
  EXPECT_EQ(none->status, 200);
  EXPECT_NE(none->body.find(R"(id="no-report")"), std::string::npos);

  ASSERT_EQ(api("POST", "/api/v1/projects/" + project + "/reports", R"({"runId":")" + run + "\"}")->status, 200);
  auto page = get(path, {{"Cookie", cookie}});
  ASSERT_EQ(page->status, 200);
  std::string size, href;
  ASSERT_TRUE(RE2::PartialMatch(page->body, R"re(<td>html</td><td class="num">(\d+)</td><td><a href="([^"]+)")re", &size,
                                &href))
      << page->body;
  auto file = get(href, {{"Cookie", cookie}});
  ASSERT_EQ(file->status, 200);
  EXPECT_EQ(std::to_string(file->body.size()), size);
  EXPECT_NE(file->get_header_value("Content-Disposition").find("report-run-"), std::string::npos);
  EXPECT_EQ(get(href)->status, 401) << "a download needs a session too";
  EXPECT_EQ(get(path + "?download=exe", {{"Cookie", cookie}})->status, 404);
}

TEST_F(PagesTest, OtherRoutesSayWhatThePlatformShowsThere) {
  std::string cookie = signedIn();
  for (const std::string& path : std::vector<std::string>{"/app/projects/" + project + "/scenarios", "/admin/users", "/platform/health",
                           "/app/settings/tokens/"}) {
    auto res = get(path, {{"Cookie", cookie}});
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_NE(res->body.find(R"(id="placeholder")"), std::string::npos) << path;
  }
  auto unknown = get("/app/no/such/page", {{"Cookie", cookie}});
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->get_header_value("Content-Type"), "text/html; charset=utf-8");
  auto bad = get("/app/projects/not%20an%20id", {{"Cookie", cookie}});
  EXPECT_EQ(bad->status, 404);
  EXPECT_EQ(get("/app", {{"Cookie", cookie}})->get_header_value("Location"), "/app/projects");
}

}  // namespace
}  // namespace ferrovane::devserver::pages
