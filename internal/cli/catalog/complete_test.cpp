#include "internal/cli/catalog/complete.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "internal/cli/env_fixture_test.h"
#include "internal/cli/fakes_test.h"
#include "internal/platform/core/scratch_dir_test.h"

namespace ferrovane::cli {
namespace {

namespace fs = std::filesystem;

constexpr const char* kProjects =
    R"({"items":[{"id":"950be384-d2f6-4335-a91f-f2747a3017e0","name":"Shop\u001b[31m\tcheckout\nflow"},{"id":"p-2","name":"Blog"},)"
    R"x({"id":"$(rm -rf ~)","name":"unsafe"}],"nextCursor":null})x";
constexpr const char* kRuns =
    R"({"items":[{"id":"r-7","number":7,"status":"finished","verdict":"passed"}],"nextCursor":null})";

struct completion {
  int code;
  std::string out, err;
};

completion complete(envFixture& f, std::vector<std::string> words) {
  words.insert(words.begin(), "__complete");
  const int code = f.run(std::move(words));
  return {code, f.out.str(), f.err.str()};
}

TEST(Complete, ValuesWithoutTheServer) {
  const struct {
    std::vector<std::string> words;
    std::string want;
  } cases[] = {
      {{"-o", ""}, "table\taligned columns\njson\tthe answer as JSON\n:4\n"},
      {{"project", "list", "--output=j"}, "--output=json\tthe answer as JSON\n:4\n"},
      // An enumerated input, in the schema's order, filtered by what was typed.
      {{"run", "list", "--sort", ""}, "number\n-number\nstartedAt\n-startedAt\n:4\n"},
      {{"run", "list", "--sort", "-"}, "-number\n-startedAt\n:4\n"},
      // The hand-written commands offer what the operation behind them lists.
      {{"report", "download", "--format", ""}, "pdf\nhtml\njson\ncsv\njunit\nmarkdown\nzip\n:4\n"},
      {{"report", "download", "--format", "csv", "--table", "t"}, "timeseries\nthresholds\ntransactions\n:4\n"},
      {{"run", "wait", "--report-format", "j"}, "json\njunit\n:4\n"},
      {{"run", "start", "--wait", "--report-format=m"}, "--report-format=markdown\n:4\n"},
      // A value without known values may be a file name.
      {{"project", "create", "--input-file", ""}, ":0\n"},
      {{"report", "download", "--file", ""}, ":0\n"},
      // No flag value is being completed: nothing at all.
      {{"project", "list", "--archived", ""}, ""},
      {{"project", "li"}, ""},
      {{"nosuch", "--sort", ""}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    envFixture f;
    f.vars["FERROVANE_CONFIG"] = "/nonexistent/ferrovane/config.json";
    auto got = complete(f, c.words);
    EXPECT_EQ(got.code, 0) << testing::PrintToString(c.words);
    EXPECT_EQ(got.out, c.want) << testing::PrintToString(c.words);
    EXPECT_EQ(got.err, "") << testing::PrintToString(c.words);
  }
}

TEST(Complete, IdsFromTheServer) {
  auto server = std::make_shared<fakes::scripted>();
  server->on("GET /api/v1/projects", {{200, kProjects}});
  server->on("GET /api/v1/projects/950be384-d2f6-4335-a91f-f2747a3017e0/runs", {{200, kRuns}});
  envFixture f;
  f.useServer("http://127.0.0.1:1");
  f.env.HTTPClient = fakes::clientOf(server);
  // Descriptions are one clean line; values a shell could run are left out.
  EXPECT_EQ(complete(f, {"project", "get", "--project-id", ""}).out,
            "950be384-d2f6-4335-a91f-f2747a3017e0\tShop\uFFFD[31m checkout\uFFFDflow\np-2\tBlog\n:4\n");

  envFixture runs;
  runs.useServer("http://127.0.0.1:1");
  runs.env.HTTPClient = fakes::clientOf(server);
  // The project on the line picks the runs.
  auto got = complete(runs, {"run", "get", "--project-id=950be384-d2f6-4335-a91f-f2747a3017e0", "--run-id=r"});
  EXPECT_EQ(got.out, "--run-id=r-7\t#7 finished passed\n:4\n");
  EXPECT_EQ(got.err, "");
}

TEST(Complete, SilentOnFailure) {
  testsupport::ScratchDir scratch("ferrovane-complete");
  const std::string dir = scratch.path();
  ASSERT_FALSE(dir.empty());
  const std::string config = dir + "/config.json";
  std::ofstream(config) << R"({"url":"http://127.0.0.1:1","keychainAccount":"acct"})";

  const struct {
    const char* name;
    fakes::memoryKeychain::Mode keychain;
    fakes::reply answer;
    std::vector<std::string> words;
    int keychainCalls;
  } cases[] = {
      {"no token", fakes::memoryKeychain::Mode::Fails, {200, kProjects}, {"project", "get", "--project-id", ""}, 1},
      {"keychain hangs",
       fakes::memoryKeychain::Mode::Hangs,
       {200, kProjects},
       {"project", "get", "--project-id", ""},
       0},
      {"server silent",
       fakes::memoryKeychain::Mode::Works,
       {.silent = true},
       {"project", "get", "--project-id", ""},
       1},
      {"server refuses",
       fakes::memoryKeychain::Mode::Works,
       {401, R"({"code":"auth.invalid_token"})"},
       {"project", "get", "--project-id", ""},
       1},
      {"not JSON", fakes::memoryKeychain::Mode::Works, {200, "<html>"}, {"project", "get", "--project-id", ""}, 1},
      {"unreachable",
       fakes::memoryKeychain::Mode::Works,
       {.unreachable = true},
       {"project", "get", "--project-id", ""},
       1},
      {"runs without a project", fakes::memoryKeychain::Mode::Works, {200, kRuns}, {"run", "get", "--run-id", ""}, 0},
  };
  for (const auto& c : cases) {
    auto server = std::make_shared<fakes::scripted>(c.answer);
    auto keychain = std::make_shared<fakes::memoryKeychain>();
    keychain->entries["acct"] = "fv_pat_stored";
    keychain->get = c.keychain;
    envFixture f;
    f.vars["FERROVANE_CONFIG"] = config;
    f.env.HTTPClient = fakes::clientOf(server);
    f.env.Keychain = keychain;
    auto got = complete(f, c.words);
    EXPECT_EQ(got.code, 0) << c.name;
    EXPECT_EQ(got.out, ":4\n") << c.name;
    EXPECT_EQ(got.err, "") << c.name;
    EXPECT_LE(keychain->gets.load(), c.keychainCalls) << c.name;
  }
}

}  // namespace
}  // namespace ferrovane::cli
