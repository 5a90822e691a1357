#include "internal/devserver/server.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/platform/json/json.h"
#include "internal/devserver/clock.h"
#include "internal/devserver/sha256.h"

namespace ferrovane::devserver {
namespace {

std::string fixtureCatalog() {
  std::ifstream in(std::string(FERROVANE_SOURCE_DIR) + "/internal/devserver/testdata/catalog.json");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Answer {
  int status = 0;
  json::Value body;
  std::string raw;
  std::string contentType;
  std::string disposition;
};

class DevServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ServerOptions options;
    options.port = 0;
    options.catalogText = fixtureCatalog();
    options.service.tokens = {{"fv_pat_owner", "owner"}, {"fv_pat_viewer", "viewer"}, {"fv_sat_ci", "member"}};
    options.service.version = "5.2.0";
    options.service.commit = "abc123";
    options.service.speed = 2000;
    options.service.seed = 7;
    options.service.maxBodyBytes = 4096;
    auto started = Server::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    server = std::move(*started);
    project = server->service().demoProjectId();
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& token = "fv_pat_owner") {
    httplib::Client client("127.0.0.1", server->port());
    httplib::Headers headers;
    if (!token.empty()) headers.emplace("Authorization", "Bearer " + token);
    httplib::Result res(nullptr, httplib::Error::Unknown);
    if (method == "GET")
      res = client.Get(path, headers);
    else if (method == "DELETE")
      res = client.Delete(path, headers);
    else if (method == "POST")
      res = client.Post(path, headers, body, "application/json");
    else if (method == "PATCH")
      res = client.Patch(path, headers, body, "application/json");
    else if (method == "PUT")
      res = client.Put(path, headers, body, "application/json");
    Answer answer;
    if (!res) {
      ADD_FAILURE() << "request failed: " << method << " " << path;
      return answer;
    }
    answer.status = res->status;
    answer.raw = res->body;
    answer.contentType = res->get_header_value("Content-Type");
    answer.disposition = res->get_header_value("Content-Disposition");
    if (!res->body.empty() && answer.contentType.find("json") != std::string::npos) {
      auto parsed = json::parse(res->body);
      if (parsed) answer.body = *parsed;
    }
    return answer;
  }

  std::string runs() { return "/api/v1/projects/" + project + "/runs"; }

  std::string startRun(const std::string& extra = "") {
    auto a = call("POST", runs(), R"({"scenarioId":")" + server->service().demoScenarioId() + "\"" + extra + "}");
    EXPECT_EQ(a.status, 201) << a.raw;
    return std::string(a.body.stringAt("id"));
  }

  std::unique_ptr<Server> server;
  std::string project;
};

TEST_F(DevServerTest, ErrorsAreProblemDocuments) {
  struct Case {
    std::string method, path, token;
    int status;
    std::string code;
  } cases[] = {
      {"GET", "/api/v1/nothing", "fv_pat_owner", 404, "resource.not_found"},
      {"PUT", "/api/v1/projects", "fv_pat_owner", 404, "resource.not_found"},
      {"GET", "/api/v1/projects", "", 401, "auth.unauthenticated"},
      {"GET", "/api/v1/projects", "fv_pat_wrong", 401, "auth.unauthenticated"},
      {"DELETE", "/api/v1/projects/" + project, "fv_pat_viewer", 403, "permission.denied"},
      {"GET", "/api/v1/projects/5a6e8f3c-0000-4000-8000-000000000000", "fv_pat_owner", 404, "resource.not_found"},
  };
  for (const auto& c : cases) {
    auto a = call(c.method, c.path, "", c.token);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(a.contentType, "application/problem+json");
    EXPECT_EQ(a.body.stringAt("code"), c.code) << a.raw;
    EXPECT_EQ(a.body.stringAt("type"), "about:blank");
    EXPECT_EQ(a.body.find("status")->toDouble(), c.status);
  }
  auto denied = call("DELETE", "/api/v1/projects/" + project, "", "fv_pat_viewer");
  EXPECT_EQ(denied.body.find("params")->stringAt("permission"), "project.delete");
  EXPECT_EQ(denied.body.stringAt("title"), "Forbidden");
}

// Brotli at the library's quality costs more than it saves: a client that
// takes both gets gzip, one that takes only brotli gets the answer as it is.
TEST_F(DevServerTest, AnswersCompressWithGzipOnly) {
  httplib::Client client("127.0.0.1", server->port());
  client.set_decompress(false);
  const std::pair<const char*, const char*> cases[] = {{"deflate, gzip, br, zstd", "gzip"}, {"br", ""}};
  for (auto [accept, want] : cases) {
    auto res = client.Get("/api/v1/projects", {{"Authorization", "Bearer fv_pat_owner"}, {"Accept-Encoding", accept}});
    ASSERT_TRUE(res) << accept;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Encoding"), want) << accept;
  }
}

// A burst of connections waits in the kernel's queue instead of being
// dropped: the listening socket has room for more than the library's 5.
TEST_F(DevServerTest, ListensWithRoomForABurst) {
  if (std::system("command -v ss >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ss to read the listen queue";
  const std::string command = "ss -ltnH 'sport = :" + std::to_string(server->port()) + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[512] = {};
  const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  ASSERT_TRUE(read) << command;
  // State, Recv-Q, then Send-Q: for a listening socket, the room of its queue.
  std::istringstream fields(line);
  std::string state;
  long waiting = 0, room = 0;
  fields >> state >> waiting >> room;
  EXPECT_EQ(state, "LISTEN") << line;
  EXPECT_GT(room, 5) << line;
}

TEST_F(DevServerTest, PublicOperationsAndIdentity) {
  auto info = call("GET", "/api/v1/system/info", "", "");
  EXPECT_EQ(info.status, 200);
  EXPECT_EQ(info.body.stringAt("version"), "5.2.0");
  EXPECT_EQ(info.body.stringAt("commit"), "abc123");

  auto user = call("GET", "/api/v1/session");
  EXPECT_EQ(user.body.find("user")->stringAt("email"), "dev@example.com");
  EXPECT_EQ(user.body.find("organization")->stringAt("slug"), "dev");
  EXPECT_EQ(user.body.find("serviceAccount"), nullptr);

  auto account = call("GET", "/api/v1/session", "", "fv_sat_ci");
  EXPECT_EQ(account.body.find("serviceAccount")->stringAt("name"), "ci");
  EXPECT_EQ(call("GET", "/api/v1/session", "", "").status, 401);
}

TEST_F(DevServerTest, InvalidInputIsRefusedWithFieldErrors) {
  struct Case {
    std::string method, path, body;
    std::string location, pointer, code;
  } cases[] = {
      {"POST", "/api/v1/projects", "{}", "body.name", "/name", "validation.required"},
      {"POST", "/api/v1/projects", R"({"name":5})", "body.name", "/name", "validation.type"},
      {"POST", "/api/v1/projects", R"({"name":""})", "body.name", "/name", "validation.min_length"},
      {"POST", "/api/v1/projects", R"({"name":"abcdefghijklmnopqrstuvwxyz"})", "body.name", "/name",
       "validation.max_length"},
      {"POST", "/api/v1/projects", R"({"name":"a","slug":"Not Valid"})", "body.slug", "/slug", "validation.pattern"},
      {"POST", "/api/v1/projects", R"({"name":"a","contact":"nobody"})", "body.contact", "/contact",
       "validation.format"},
      {"POST", "/api/v1/projects", R"({"name":"a","retentionDays":0})", "body.retentionDays", "/retentionDays",
       "validation.minimum"},
      {"POST", "/api/v1/projects", R"({"name":"a","retentionDays":1.5})", "body.retentionDays", "/retentionDays",
       "validation.type"},
      {"POST", "/api/v1/projects", R"({"name":"a","visibility":"public"})", "body.visibility", "/visibility",
       "validation.enum"},
      {"POST", "/api/v1/projects", R"({"name":"a","owner":"x"})", "body.owner", "/owner",
       "validation.additional_property"},
      {"GET", "/api/v1/projects?limit=abc", "", "query.limit", "/limit", "validation.type"},
      {"GET", "/api/v1/projects?limit=500", "", "query.limit", "/limit", "validation.maximum"},
      {"GET", "/api/v1/projects?visibility=private&visibility=nope", "", "query.visibility", "/visibility/1",
       "validation.enum"},
      {"GET", "/api/v1/projects/not-a-uuid", "", "path.projectId", "/projectId", "validation.format"},
      {"POST", "/api/v1/projects/PROJECT/scenarios", R"({"name":"s","steps":[{"url":"https://x.test/"},{"href":"y"}]})",
       "body.steps", "/steps/1/url", "validation.required"},
  };
  for (auto c : cases) {
    if (auto at = c.path.find("PROJECT"); at != std::string::npos) c.path.replace(at, 7, project);
    auto a = call(c.method, c.path, c.body);
    ASSERT_EQ(a.status, 422) << c.path << " " << c.body << " " << a.raw;
    EXPECT_EQ(a.body.stringAt("code"), "request.invalid");
    const auto* errors = a.body.find("errors");
    ASSERT_TRUE(errors && errors->isArray() && !errors->asArray().empty()) << a.raw;
    const auto& first = errors->asArray()[0];
    EXPECT_EQ(first.stringAt("location"), c.location) << c.body << c.path;
    EXPECT_EQ(first.stringAt("pointer"), c.pointer) << c.body << c.path;
    EXPECT_EQ(first.stringAt("code"), c.code) << c.body << c.path;
    EXPECT_FALSE(first.stringAt("message").empty());
  }
  EXPECT_EQ(call("POST", "/api/v1/projects", "{\"name\":").status, 400);
  auto large = call("POST", "/api/v1/projects", R"({"name":")" + std::string(5000, 'a') + R"("})");
  EXPECT_EQ(large.status, 413);
  EXPECT_EQ(large.body.stringAt("code"), "request.too_large");
}

TEST_F(DevServerTest, ObjectsCanBeCreatedListedChangedAndDeleted) {
  auto created = call("POST", "/api/v1/projects", R"({"name":"shop","retentionDays":30})");
  ASSERT_EQ(created.status, 201) << created.raw;
  std::string id(created.body.stringAt("id"));
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(created.body.stringAt("name"), "shop");

  EXPECT_EQ(call("GET", "/api/v1/projects/" + id).body.stringAt("name"), "shop");
  auto updated = call("PATCH", "/api/v1/projects/" + id, R"({"name":"store"})");
  EXPECT_EQ(updated.status, 200);
  EXPECT_EQ(updated.body.stringAt("name"), "store");
  EXPECT_EQ(updated.body.find("retentionDays")->toDouble(), 30);

  // Three projects with the demo project: pages of two.
  call("POST", "/api/v1/projects", R"({"name":"third"})");
  auto page1 = call("GET", "/api/v1/projects?limit=2");
  ASSERT_EQ(page1.body.find("items")->asArray().size(), 2u);
  std::string cursor(page1.body.stringAt("nextCursor"));
  ASSERT_FALSE(cursor.empty());
  auto page2 = call("GET", "/api/v1/projects?limit=2&cursor=" + cursor);
  ASSERT_EQ(page2.body.find("items")->asArray().size(), 1u);
  EXPECT_EQ(page2.body.find("items")->asArray()[0].stringAt("name"), "third");
  EXPECT_EQ(page2.body.find("nextCursor"), nullptr);
  EXPECT_EQ(call("GET", "/api/v1/projects?cursor=bogus").status, 422);

  EXPECT_EQ(call("DELETE", "/api/v1/projects/" + id).status, 204);
  EXPECT_EQ(call("GET", "/api/v1/projects/" + id).status, 404);
  EXPECT_EQ(call("DELETE", "/api/v1/projects/" + id).status, 404);
}

TEST_F(DevServerTest, ProjectObjectsLiveInTheirProject) {
  auto other = call("POST", "/api/v1/projects", R"({"name":"other"})");
  std::string otherId(other.body.stringAt("id"));
  auto scenario = call("POST", "/api/v1/projects/" + project + "/scenarios", R"({"name":"checkout"})");
  ASSERT_EQ(scenario.status, 201);
  std::string sid(scenario.body.stringAt("id"));
  EXPECT_EQ(scenario.body.stringAt("projectId"), project);
  EXPECT_EQ(call("GET", "/api/v1/projects/" + project + "/scenarios/" + sid).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/projects/" + otherId + "/scenarios/" + sid).status, 404);
  auto missing = call("POST", "/api/v1/projects/5a6e8f3c-0000-4000-8000-000000000000/scenarios", R"({"name":"x"})");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body.stringAt("code"), "resource.not_found");
}

TEST_F(DevServerTest, OtherOperationsAnswerWithTheirOutputSchemaAndPlanFeatures) {
  auto heatmap = call("GET", "/api/v1/projects/" + project + "/analysis/heatmap");
  ASSERT_EQ(heatmap.status, 200) << heatmap.raw;
  ASSERT_EQ(heatmap.body.find("cells")->asArray().size(), 1u);
  EXPECT_GE(heatmap.body.find("cells")->asArray()[0].find("x")->toDouble(), 3);
  EXPECT_EQ(heatmap.body.stringAt("mode"), "p95");

  ASSERT_EQ(call("PUT", "/_devserver/features", R"({"features":[]})").status, 200);
  auto refused = call("GET", "/api/v1/projects/" + project + "/analysis/heatmap");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body.stringAt("code"), "plan.feature_unavailable");
  EXPECT_EQ(refused.body.find("params")->stringAt("feature"), "feature.analysis");
}

TEST_F(DevServerTest, StateSurvivesARestart) {
  auto created = call("POST", "/api/v1/projects", R"({"name":"kept"})");
  std::string id(created.body.stringAt("id"));
  startRun();
  json::Value saved = server->service().saveState();
  server->stop();
  SetUp();
  ASSERT_TRUE(server->service().loadState(saved));
  project = server->service().demoProjectId();
  EXPECT_EQ(call("GET", "/api/v1/projects/" + id).body.stringAt("name"), "kept");
  auto next = call("POST", runs(), R"({"scenarioId":")" + server->service().demoScenarioId() + "\"}");
  EXPECT_EQ(next.body.find("number")->toDouble(), 2);
}

// The values of `member` in a list's page, and its next cursor.
std::pair<std::vector<std::string>, std::string> listed(int port, const std::string& path, const std::string& member) {
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get(path, {{"Authorization", "Bearer fv_pat_owner"}});
  if (!res || res->status != 200) {
    ADD_FAILURE() << path << ": " << (res ? res->body : httplib::to_string(res.error()));
    return {};
  }
  auto doc = json::parse(res->body);
  std::vector<std::string> values;
  for (const auto& item : doc->find("items")->asArray()) values.push_back(json::scalarString(*item.find(member)));
  return {values, std::string(doc->stringAt("nextCursor"))};
}

TEST(ListOrder, EveryListFollowsItsSortOrTheCatalogsDefault) {
  ServerOptions options;  // the compiled-in catalog: its lists take a sort
  options.port = 0;
  options.service.tokens = {{"fv_pat_owner", "owner"}};
  auto started = Server::Start(std::move(options));
  ASSERT_TRUE(started) << started.error().text();
  auto& server = **started;
  httplib::Client client("127.0.0.1", server.port());
  httplib::Headers owner{{"Authorization", "Bearer fv_pat_owner"}};
  for (const char* name : {"b", "c", "a"})
    ASSERT_EQ(
        client.Post("/api/v1/projects", owner, fmt::format(R"({{"name":"{}"}})", name), "application/json")->status,
        201);
  std::string runs = "/api/v1/projects/" + server.service().demoProjectId() + "/runs";
  for (int i = 0; i < 3; ++i)
    ASSERT_EQ(
        client.Post(runs, owner, R"({"scenarioId":")" + server.service().demoScenarioId() + "\"}", "application/json")
            ->status,
        201);

  using Values = std::vector<std::string>;
  const struct {
    std::string path, member;
    Values want;
  } cases[] = {
      {"/api/v1/projects?sort=name", "name", {"Demo", "a", "b", "c"}},
      {"/api/v1/projects?sort=-name", "name", {"c", "b", "a", "Demo"}},
      {"/api/v1/projects?sort=createdAt", "name", {"Demo", "b", "c", "a"}},
      {"/api/v1/projects", "name", {"a", "c", "b", "Demo"}},  // -createdAt: the newest first
      {runs + "?sort=number", "number", {"1", "2", "3"}},
      {runs + "?sort=-number", "number", {"3", "2", "1"}},
      {runs, "number", {"3", "2", "1"}},  // -number
      {runs + "?scenarioId=" + server.service().demoScenarioId() + "&sort=number", "number", {"1", "2", "3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(listed(server.port(), c.path, c.member).first, c.want) << c.path;

  // Pages go on in the same order.
  auto [first, cursor] = listed(server.port(), runs + "?sort=number&limit=2", "number");
  EXPECT_EQ(first, (Values{"1", "2"}));
  EXPECT_EQ(listed(server.port(), runs + "?sort=number&limit=2&cursor=" + cursor, "number").first, Values{"3"});
}

// Uploads with the compiled-in catalog, which has upload.create and its users.
class UploadTest : public ::testing::Test {
 protected:
  void start() {
    ServerOptions options;
    options.port = 0;
    options.service.tokens = {{"fv_pat_owner", "owner"}, {"fv_pat_other", "owner"}};
    options.service.maxUploadBytes = 1024;
    options.service.clock = clock;
    auto started = Server::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    server = std::move(*started);
    project = server->service().demoProjectId();
  }
  void SetUp() override { start(); }

  httplib::Result upload(const std::string& body, const std::string& token = "fv_pat_owner", bool chunked = false) {
    httplib::Client client("127.0.0.1", server->port());
    httplib::Headers headers{{"Authorization", "Bearer " + token}};
    if (!chunked) return client.Post("/api/v1/uploads?filename=users.csv", headers, body, "text/csv");
    return client.Post(
        "/api/v1/uploads?filename=users.csv", headers,
        [body](std::size_t offset, httplib::DataSink& sink) {
          if (offset < body.size())
            sink.write(body.data() + offset, std::min<std::size_t>(100, body.size() - offset));
          else
            sink.done();
          return true;
        },
        "text/csv");
  }

  std::string uploadId(const std::string& token = "fv_pat_owner") {
    auto res = upload("name,password\nada,secret\n", token);
    EXPECT_EQ(res->status, 201) << res->body;
    return std::string(json::parse(res->body)->stringAt("id"));
  }

  httplib::Result use(const std::string& op, const std::string& id, const std::string& token = "fv_pat_owner") {
    httplib::Client client("127.0.0.1", server->port());
    httplib::Headers headers{{"Authorization", "Bearer " + token}};
    std::string base = "/api/v1/projects/" + project;
    if (op == "dataset")
      return client.Post(base + "/datasets", headers, R"({"name":"users","uploadId":")" + id + "\"}",
                         "application/json");
    return client.Post(base + "/scenarios/import", headers, R"({"format":"k6","uploadId":")" + id + "\"}",
                       "application/json");
  }

  std::string code(const httplib::Result& res) {
    return res ? std::string(json::parse(res->body)->stringAt("code")) : "";
  }

  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<Server> server;
  std::string project;
};

TEST_F(UploadTest, TheBodyIsStoredAndDescribed) {
  std::string body = "name,password\nada,secret\n";
  for (bool chunked : {false, true}) {
    auto res = upload(body, "fv_pat_owner", chunked);
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201) << res->body;
    auto doc = json::parse(res->body);
    EXPECT_EQ(doc->stringAt("filename"), "users.csv");
    EXPECT_EQ(doc->stringAt("contentType"), "text/csv");
    EXPECT_EQ(doc->find("sizeBytes")->toDouble(), static_cast<double>(body.size()));
    EXPECT_EQ(doc->stringAt("sha256"), sha256Hex(body));
    EXPECT_FALSE(doc->stringAt("expiresAt").empty());
  }
  // Waiting uploads are files of the server's own directory, gone when it stops.
  std::string dir = server->uploadDir();
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 2);
  server->stop();
  EXPECT_FALSE(std::filesystem::exists(dir));
}

TEST_F(UploadTest, TheSizeLimitHolds) {
  EXPECT_EQ(upload(std::string(1024, 'x'))->status, 201);
  for (bool chunked : {false, true}) {
    auto res = upload(std::string(1025, 'x'), "fv_pat_owner", chunked);
    ASSERT_TRUE(res) << chunked;
    EXPECT_EQ(res->status, 413) << res->body;
    EXPECT_EQ(code(res), "upload.too_large");
    EXPECT_EQ(json::parse(res->body)->find("params")->find("maxBytes")->toDouble(), 1024);
  }
  auto far = upload(std::string(100000, 'x'));
  ASSERT_TRUE(far);
  EXPECT_EQ(code(far), "upload.too_large");
  // Nothing of the refused bodies stays behind.
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(server->uploadDir()), std::filesystem::directory_iterator()),
      1);
}

TEST_F(UploadTest, AnUploadIsUsedOnceByItsOwner) {
  std::string id = uploadId();
  auto dataset = use("dataset", id);
  EXPECT_EQ(dataset->status, 201) << dataset->body;
  EXPECT_EQ(json::parse(dataset->body)->stringAt("filename"), "users.csv");
  auto again = use("scenario", id);
  EXPECT_EQ(again->status, 409);
  EXPECT_EQ(code(again), "upload.used");
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(server->uploadDir()), std::filesystem::directory_iterator()),
      0);

  auto unknown = use("dataset", "5a6e8f3c-0000-4000-8000-000000000000");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(code(unknown), "upload.not_found");
  auto others = use("scenario", uploadId("fv_pat_other"));
  EXPECT_EQ(code(others), "upload.not_found");
  auto imported = use("scenario", uploadId());
  EXPECT_EQ(imported->status, 200) << imported->body;

  // An invalid request does not use the upload up.
  std::string kept = uploadId();
  httplib::Client client("127.0.0.1", server->port());
  auto invalid = client.Post("/api/v1/projects/" + project + "/datasets", {{"Authorization", "Bearer fv_pat_owner"}},
                             R"({"name":"","uploadId":")" + kept + "\"}", "application/json");
  EXPECT_EQ(invalid->status, 422);
  EXPECT_EQ(use("dataset", kept)->status, 201);
}

TEST_F(UploadTest, AnUploadExpiresAfterADay) {
  std::string id = uploadId();
  clock->advance(std::chrono::hours(24) + std::chrono::seconds(1));
  auto res = use("dataset", id);
  EXPECT_EQ(res->status, 410);
  EXPECT_EQ(code(res), "upload.expired");
}

}  // namespace
}  // namespace ferrovane::devserver
