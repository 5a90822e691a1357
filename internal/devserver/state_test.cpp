#include "internal/devserver/state.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <signal.h>
#include <sys/resource.h>

#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/devserver/server.h"
#include "internal/platform/json/json.h"

namespace ferrovane::devserver {
namespace {

using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

struct Answer {
  int status = 0;
  json::Value body;
};

class StateFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() / ("ferrovane-state-" + std::to_string(getpid()) + "-" +
                                                    ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    file = (dir / "state").string();
  }
  void TearDown() override {
    server.reset();
    std::filesystem::remove_all(dir);
  }

  Result<std::unique_ptr<Server>> start(const std::string& stateFile, std::ostream* notices = nullptr) {
    ServerOptions options;
    options.port = 0;
    options.stateFile = stateFile;
    options.notices = notices;
    options.service.tokens = {{"fv_pat_owner", "owner"}};
    options.service.seed = seed;
    options.service.speed = speed;
    return Server::Start(std::move(options));
  }
  void restart() {
    server.reset();
    auto started = start(file);
    ASSERT_TRUE(started) << started.error().text();
    server = std::move(*started);
  }

  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              const std::string& type = "application/json") {
    httplib::Client client("127.0.0.1", server->port());
    httplib::Headers headers{{"Authorization", "Bearer fv_pat_owner"}};
    auto res = method == "GET"      ? client.Get(path, headers)
               : method == "DELETE" ? client.Delete(path, headers)
               : method == "PATCH"  ? client.Patch(path, headers, body, type)
               : method == "PUT"    ? client.Put(path, headers, body, type)
                                    : client.Post(path, headers, body, type);
    if (!res) return {};
    Answer answer{res->status, {}};
    if (auto doc = json::parse(res->body)) answer.body = *doc;
    return answer;
  }
  std::string create(const std::string& name) {
    auto made = call("POST", "/api/v1/projects", R"({"name":")" + name + "\"}");
    EXPECT_EQ(made.status, 201);
    return std::string(made.body.stringAt("id"));
  }

  std::vector<std::string> names(const std::string& path) {
    std::vector<std::string> out;
    auto listed = call("GET", path);
    EXPECT_EQ(listed.status, 200) << path;
    if (const json::Value* items = listed.body.find("items"); items && items->isArray())
      for (const auto& item : items->asArray()) out.emplace_back(item.stringAt("name"));
    return out;
  }

  std::filesystem::path dir;
  std::string file;
  std::unique_ptr<Server> server;
  std::optional<std::uint64_t> seed;
  double speed = 1;
};

std::string head(const std::string& path, std::size_t bytes) {
  std::ifstream in(path, std::ios::binary);
  std::string text(bytes, '\0');
  in.read(text.data(), static_cast<std::streamsize>(bytes));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

TEST_F(StateFileTest, ObjectsRunsUploadsAndSettingsSurviveARestart) {
  restart();
  std::string demo = server->service().demoProjectId();
  std::string kept = create("kept");
  std::string gone = create("gone");
  ASSERT_EQ(call("PATCH", "/api/v1/projects/" + kept, R"({"name":"renamed"})").status, 200);
  ASSERT_EQ(call("DELETE", "/api/v1/projects/" + gone).status, 204);
  auto run = call("POST", "/api/v1/projects/" + demo + "/runs",
                  R"({"scenarioId":")" + server->service().demoScenarioId() + "\"}");
  ASSERT_EQ(run.status, 201);
  auto upload = call("POST", "/api/v1/uploads?filename=a.txt", "some bytes", "text/plain");
  ASSERT_EQ(upload.status, 201);
  ASSERT_EQ(call("PUT", "/_devserver/features", R"({"features":["feature.kept"]})").status, 200);
  ASSERT_EQ(call("PUT", "/_devserver/outcome", R"({"outcome":"fail"})").status, 200);

  restart();
  EXPECT_EQ(server->service().demoProjectId(), demo);
  EXPECT_EQ(call("GET", "/api/v1/projects/" + kept).body.stringAt("name"), "renamed");
  EXPECT_EQ(call("GET", "/api/v1/projects/" + gone).status, 404);
  EXPECT_EQ(call("GET", "/api/v1/projects/" + demo + "/runs/" + std::string(run.body.stringAt("id"))).status, 200);
  auto next = call("POST", "/api/v1/projects/" + demo + "/runs",
                   R"({"scenarioId":")" + server->service().demoScenarioId() + "\"}");
  EXPECT_EQ(next.body.find("number")->toDouble(), 2);
  json::Value saved = server->service().saveState();
  auto uploads = saved.find("objects")->find("/api/v1/uploads");
  ASSERT_TRUE(uploads && uploads->isArray());
  ASSERT_EQ(uploads->asArray().size(), 1u);
  EXPECT_EQ(uploads->asArray()[0].stringAt("id"), upload.body.stringAt("id"));
  auto settings = call("GET", "/_devserver/settings");
  EXPECT_EQ(json::write(*settings.body.find("features")).value_or(""), "[\n  \"feature.kept\"\n]");
  EXPECT_EQ(settings.body.find("outcome")->stringAt("outcome"), "fail");
}

TEST_F(StateFileTest, AJsonStateOfAnOlderServerIsImportedOnce) {
  auto old = start("");
  ASSERT_TRUE(old) << old.error().text();
  server = std::move(*old);
  std::string first = create("from json");
  std::string json = json::write(server->service().saveState()).value() + "\n";
  std::ofstream(file) << json;
  std::ostringstream notices;
  auto imported = start(file, &notices);
  ASSERT_TRUE(imported) << imported.error().text();
  server = std::move(*imported);
  EXPECT_THAT(notices.str(), HasSubstr("Notice: the JSON state file " + file + " now holds SQLite"));
  EXPECT_EQ(head(file, 16), std::string("SQLite format 3\0", 16));
  EXPECT_EQ(head(file + ".imported", json.size() + 1), json);
  EXPECT_EQ(call("GET", "/api/v1/projects/" + first).body.stringAt("name"), "from json");
  std::string second = create("after import");

  restart();  // SQLite now: nothing imported a second time
  EXPECT_EQ(call("GET", "/api/v1/projects/" + first).status, 200);
  EXPECT_EQ(call("GET", "/api/v1/projects/" + second).status, 200);
  EXPECT_FALSE(std::filesystem::exists(file + ".importing"));
}

TEST_F(StateFileTest, ASeededServerGoesOnWithItsSequenceAfterARestart) {
  seed = 7;
  restart();
  std::string first = create("first");
  restart();
  std::string second = create("second");
  EXPECT_NE(second, first);
  restart();
  EXPECT_EQ(call("GET", "/api/v1/projects/" + first).body.stringAt("name"), "first");
  EXPECT_EQ(call("GET", "/api/v1/projects/" + second).body.stringAt("name"), "second");

  // The same identifiers as a server that never stopped.
  server.reset();
  auto unbroken = start("");
  ASSERT_TRUE(unbroken) << unbroken.error().text();
  server = std::move(*unbroken);
  EXPECT_EQ(create("first"), first);
  EXPECT_EQ(create("second"), second);
}

// The state file's write-ahead log, where every commit goes, may not grow
// (as on a full disk) while `body` runs.
template <typename Body>
void withFullDisk(const std::string& stateFile, Body body) {
  ::signal(SIGXFSZ, SIG_IGN);  // a refused write fails, rather than ending the process
  std::uintmax_t size = std::filesystem::file_size(stateFile + "-wal");
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
  rlimit full = saved;
  full.rlim_cur = static_cast<rlim_t>(size);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  body();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &saved), 0);
}

TEST_F(StateFileTest, AChangeTheFileRefusesLeavesNoTraceAndReadsGoOn) {
  speed = 1000;  // runs move on between two reads
  restart();
  std::string demo = server->service().demoProjectId();
  std::string before = create("before");
  auto run = call("POST", "/api/v1/projects/" + demo + "/runs",
                  R"({"scenarioId":")" + server->service().demoScenarioId() + "\"}");
  ASSERT_EQ(run.status, 201);
  std::string runPath = "/api/v1/projects/" + demo + "/runs/" + std::string(run.body.stringAt("id"));

  withFullDisk(file, [&] {
    for (int i = 0; i < 3; ++i) {
      auto refused = call("POST", "/api/v1/projects", R"({"name":"refused"})");
      EXPECT_GE(refused.status, 500) << i;
    }
    EXPECT_EQ(call("PATCH", "/api/v1/projects/" + before, R"({"name":"renamed"})").status / 100, 5);
    EXPECT_EQ(call("DELETE", "/api/v1/projects/" + before).status / 100, 5);
    EXPECT_EQ(call("GET", "/api/v1/system/info").status, 200);
    EXPECT_THAT(names("/api/v1/projects"), UnorderedElementsAre("Demo", "before"));
    EXPECT_EQ(call("GET", "/api/v1/projects/" + before).body.stringAt("name"), "before");
    EXPECT_EQ(call("GET", runPath).status, 200);
  });

  std::string after = create("after");
  restart();
  EXPECT_THAT(names("/api/v1/projects"), UnorderedElementsAre("Demo", "before", "after"));
  EXPECT_EQ(call("GET", runPath).status, 200);
}

TEST_F(StateFileTest, TwoServersStartedAtOnceOnAJsonStateImportItOnce) {
  auto old = start("");
  ASSERT_TRUE(old) << old.error().text();
  std::string project = (*old)->service().demoProjectId();
  std::string json = json::write((*old)->service().saveState()).value() + "\n";
  old->reset();
  for (int round = 0; round < 12; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (const char* suffix : {"", "-wal", ".imported"}) std::filesystem::remove(file + suffix);
    std::ofstream(file) << json;
    Result<std::unique_ptr<Server>> first = fail(newError("not started")), second = fail(newError("not started"));
    std::thread other([&] { second = start(file); });
    first = start(file);
    other.join();
    ASSERT_NE(bool(first), bool(second)) << "one server serves the file";
    const Error& refusal = first ? second.error() : first.error();
    EXPECT_THAT(refusal.text(), HasSubstr("in use by another process"));
    first = fail(newError("stopped"));
    second = fail(newError("stopped"));
    restart();
    EXPECT_EQ(call("GET", "/api/v1/projects/" + project).status, 200);
    server.reset();
  }
}

TEST_F(StateFileTest, RefusedWhenInUseOrUnreadable) {
  restart();  // holds `file`
  struct Case {
    std::string name, content, want;
  };
  const Case cases[] = {
      {"in use", "", "state file " + file + " is in use by another process"},
      {"not a database", "plain text, not SQLite", "not a database"},
      {"broken json", R"({"objects": )", "state file "},
      {"json with a nameless object", R"({"objects":{"/api/v1/projects":[{"name":"x"}]}})", "has no id"},
  };
  for (const auto& c : cases) {
    std::string path = c.content.empty() ? file : (dir / c.name).string();
    if (!c.content.empty()) std::ofstream(path) << c.content;
    auto refused = start(path);
    ASSERT_FALSE(refused) << c.name;
    EXPECT_THAT(refused.error().text(), HasSubstr(c.want)) << c.name;
  }
}

}  // namespace
}  // namespace ferrovane::devserver
