// The built development server killed (SIGKILL) again and again while clients
// write: every write it answered is there after the restart.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/platform/json/json.h"
#include "tests/process.h"

namespace ferrovane::testing {
namespace {

#ifdef FERROVANE_DEVSERVER_BINARY

int portOf(const std::string& line) {
  auto colon = line.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(line.c_str() + colon + 1);
}

// Every project id the server lists, page by page.
std::set<std::string> listedProjects(int port) {
  httplib::Client client("127.0.0.1", port);
  std::set<std::string> ids;
  std::string cursor;
  do {
    auto res = client.Get("/api/v1/projects?limit=200" + (cursor.empty() ? "" : "&cursor=" + cursor),
                          {{"Authorization", "Bearer fv_pat_kill"}});
    if (!res || res->status != 200) {
      ADD_FAILURE() << "cannot list the projects: " << (res ? res->body : httplib::to_string(res.error()));
      return ids;
    }
    auto doc = json::parse(res->body);
    if (!doc || !doc->find("items")) return ids;
    for (const auto& item : doc->find("items")->asArray()) ids.insert(std::string(item.stringAt("id")));
    cursor = std::string(doc->stringAt("nextCursor"));
  } while (!cursor.empty());
  return ids;
}

TEST(DevServerKilled, KeepsEveryWriteItAnswered) {
  auto dir = std::filesystem::temp_directory_path() / ("ferrovane-kill-" + std::to_string(getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  std::string state = (dir / "state.db").string();
  std::mt19937 random(std::random_device{}());
  std::set<std::string> acknowledged;
  std::size_t lost = 0;
  const int kills = 6;
  for (int round = 0; round <= kills; ++round) {
    BackgroundProcess server(FERROVANE_DEVSERVER_BINARY,
                             {"--listen", "127.0.0.1:0", "--token", "fv_pat_kill", "--state", state, "--quiet"});
    int port = portOf(server.waitForLine("listening on"));
    ASSERT_GT(port, 0) << "round " << round;
    std::set<std::string> listed = listedProjects(port);
    for (const auto& id : acknowledged) lost += listed.contains(id) ? 0 : 1;
    ASSERT_EQ(lost, 0u) << "after kill " << round;
    if (round == kills) break;

    std::atomic<bool> stop = false;
    std::mutex mutex;
    std::vector<std::thread> writers;
    for (int w = 0; w < 3; ++w)
      writers.emplace_back([&, w] {
        httplib::Client client("127.0.0.1", port);
        client.set_connection_timeout(2);
        client.set_read_timeout(2);
        for (int n = 0; !stop; ++n) {
          std::string body = R"({"name":"w)" + std::to_string(w) + "-" + std::to_string(n) + "\"}";
          auto res =
              client.Post("/api/v1/projects", {{"Authorization", "Bearer fv_pat_kill"}}, body, "application/json");
          if (!res || res->status != 201) continue;  // not answered: nothing was promised
          auto doc = json::parse(res->body);
          std::lock_guard lock(mutex);
          if (doc) acknowledged.insert(std::string(doc->stringAt("id")));
        }
      });
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(100, 400)(random)));
    kill(server.pid(), SIGKILL);
    stop = true;
    for (auto& writer : writers) writer.join();
  }
  std::cout << "kills " << kills << ", writes acknowledged " << acknowledged.size() << ", lost " << lost << "\n";
  EXPECT_GT(acknowledged.size(), 0u);
  std::filesystem::remove_all(dir);
}

// The folders below `root`, each with its number of files.
std::map<std::string, int> folders(const std::filesystem::path& root) {
  std::map<std::string, int> out;
  for (const auto& entry : std::filesystem::directory_iterator(root))
    if (entry.is_directory())
      out[entry.path().string()] = static_cast<int>(
          std::distance(std::filesystem::directory_iterator(entry.path()), std::filesystem::directory_iterator()));
  return out;
}

TEST(DevServerKilled, ItsUploadsAreClearedByTheNextStartAndNoLiveServersAre) {
  auto root = std::filesystem::temp_directory_path() / ("ferrovane-kill-uploads-" + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  std::filesystem::create_directories(root);
  const std::map<std::string, std::string> env{{"TMPDIR", root.string()}};
  const std::vector<std::string> args{"--listen", "127.0.0.1:0", "--token", "fv_pat_kill", "--quiet"};
  auto uploadTo = [](int port) {
    httplib::Client client("127.0.0.1", port);
    auto res = client.Post("/api/v1/uploads?filename=a.csv", {{"Authorization", "Bearer fv_pat_kill"}}, "a,b\n1,2\n",
                           "text/csv");
    ASSERT_TRUE(res);
    ASSERT_EQ(res->status, 201) << res->body;
  };

  BackgroundProcess live(FERROVANE_DEVSERVER_BINARY, args, env);
  uploadTo(portOf(live.waitForLine("listening on")));
  auto liveFolders = folders(root);
  ASSERT_EQ(liveFolders.size(), 1u);
  {
    BackgroundProcess killed(FERROVANE_DEVSERVER_BINARY, args, env);
    uploadTo(portOf(killed.waitForLine("listening on")));
    kill(killed.pid(), SIGKILL);
  }
  ASSERT_EQ(folders(root).size(), 2u);  // the dead server's upload is left behind

  BackgroundProcess next(FERROVANE_DEVSERVER_BINARY, args, env);
  ASSERT_GT(portOf(next.waitForLine("listening on")), 0);
  auto after = folders(root);
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(after.count(liveFolders.begin()->first), 1u);
  EXPECT_EQ(after[liveFolders.begin()->first], 1);  // the live server's upload is untouched
  std::filesystem::remove_all(root);
}

#endif

}  // namespace
}  // namespace ferrovane::testing
