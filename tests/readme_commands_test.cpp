// The commands README.md shows, run as a reader would run them: every
// `ferrovane ...` line of its shell blocks against the development server, and
// every command its text names looked up in the built program.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/devserver/server.h"
#include "internal/platform/json/json.h"
#include "tests/process.h"
#include "internal/platform/core/scratch_dir_test.h"

namespace ferrovane::testing {
namespace {

const std::string kToken = "fv_pat_local";

std::string readme() {
  std::ifstream in(std::string(FERROVANE_SOURCE_DIR) + "/README.md", std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The `ferrovane ...` command lines of the README's sh blocks, continuation
// lines joined.
std::vector<std::string> shellCommands(const std::string& text) {
  std::vector<std::string> commands;
  static const std::regex block("```sh\n([^`]*)```");
  for (std::sregex_iterator b(text.begin(), text.end(), block), end; b != end; ++b) {
    std::string body = std::regex_replace((*b)[1].str(), std::regex("\\\\\n\\s*"), " ");
    std::istringstream lines(body);
    for (std::string line; std::getline(lines, line);)
      if (line.starts_with("ferrovane ")) commands.push_back(line);
  }
  return commands;
}

// Backticked spans of the running text (outside the code blocks).
std::vector<std::string> textSpans(const std::string& text) {
  std::string prose = std::regex_replace(text, std::regex("```[^`]*```"), "");
  std::vector<std::string> spans;
  static const std::regex span("`([^`\n]+)`");
  for (std::sregex_iterator s(prose.begin(), prose.end(), span), end; s != end; ++s) spans.push_back((*s)[1]);
  return spans;
}

class Readme : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::ServerOptions options;
    options.port = 0;
    options.service.tokens = {{kToken, "owner"}};
    options.service.version = "v5.1.1";
    options.service.speed = 1000;
    auto started = devserver::Server::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    server = std::move(*started);
    home = scratch.path();
    ASSERT_FALSE(home.empty());
  }

  json::Value call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto answer = server->service().handle(devserver::HttpRequest{.method = method,
                                                                  .path = path,
                                                                  .authorization = "Bearer " + kToken,
                                                                  .contentType = "application/json",
                                                                  .body = body});
    EXPECT_LT(answer.status, 300) << method << " " << path << " " << answer.body;
    auto parsed = json::parse(answer.body);
    return parsed ? *parsed : json::Value();
  }

  std::unique_ptr<devserver::Server> server;
  testsupport::ScratchDir scratch{"ferrovane-readme"};
  std::filesystem::path home;
};

// Ids written as P, S, R or <...> are filled in by the flag they follow; the
// shell variables of the example session are set.
TEST_F(Readme, ShellBlockCommandsRunAgainstTheDevServer) {
  const std::string project = server->service().demoProjectId(), scenario = server->service().demoScenarioId();
  const std::string runs = "/api/v1/projects/" + project + "/runs";
  std::string run(call("POST", runs, R"({"scenarioId":")" + scenario + "\"}").stringAt("id"));
  for (int i = 0; i < 200 && call("GET", runs + "/" + run).stringAt("status") != "finished"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::string report(
      call("POST", "/api/v1/projects/" + project + "/reports", R"({"runId":")" + run + "\"}").stringAt("id"));
  ASSERT_FALSE(report.empty());
  const std::map<std::string, std::string> ids = {
      {"project-id", project}, {"scenario-id", scenario}, {"run-id", run}, {"report-id", report}};

  // What a reader has at hand: a file to upload, a completion folder.
  std::ofstream(home / "users.csv") << "name,password\nada,secret\n";
  std::filesystem::create_directories(home / ".local/share/bash-completion/completions");

  // Commands that do not exit 0 when run without a terminal.
  std::map<std::string, int> otherExits = {{"ferrovane project delete ", 10}};
  ProcessOptions options;
  options.env = {{"FERROVANE_URL", server->url()},
                 {"FERROVANE_TOKEN", kToken},
                 {"FERROVANE_ALLOW_HTTP", "1"},
                 {"FERROVANE_CONFIG", (home / "config.json").string()},
                 {"HOME", home.string()},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"},
                 {"PATH", std::filesystem::path(FERROVANE_BINARY).parent_path().string() + ":/usr/bin:/bin"},
                 {"project", project},
                 {"scenario", scenario}};

  const auto commands = shellCommands(readme());
  ASSERT_FALSE(commands.empty());
  std::set<std::string> used;
  static const std::regex placeholder(R"(--([a-z-]+-id) (?:[PSR]|<[^>]*>)(?=\s|$))");
  for (const std::string& command : commands) {
    std::string filled;
    auto rest = command.cbegin();
    for (std::sregex_iterator m(command.begin(), command.end(), placeholder), end; m != end; ++m) {
      filled.append(rest, (*m)[0].first);
      ASSERT_TRUE(ids.count((*m)[1])) << "no id for --" << (*m)[1] << " in " << command;
      filled += "--" + (*m)[1].str() + " " + ids.at((*m)[1]);
      rest = (*m)[0].second;
    }
    filled.append(rest, command.cend());
    SCOPED_TRACE(filled);
    const std::string words = filled.substr(0, filled.find(" #"));
    EXPECT_EQ(words.find('<'), std::string::npos) << "a placeholder is left";
    EXPECT_EQ(words.find("..."), std::string::npos) << "a placeholder is left";

    int want = 0;
    for (const auto& [start, code] : otherExits) {
      if (!command.starts_with(start)) continue;
      want = code;
      used.insert(start);
    }
    options.input = command.find("--token-stdin") != std::string::npos ? kToken + "\n" : "";
    auto ran =
        runProcess("/bin/bash", {"--noprofile", "--norc", "-c", "cd '" + home.string() + "' && " + filled}, options);
    EXPECT_EQ(ran.exitCode, want) << ran.err;
  }
  for (const auto& [start, code] : otherExits) EXPECT_TRUE(used.count(start)) << start << "is no longer shown";
}

// A command the text names (`ferrovane run stop`, `report generate`, ...) is
// one the program has: its help is its own, not that of its group.
TEST(ReadmeText, NamesOnlyCommandsThatExist) {
  auto help = runProcess(FERROVANE_BINARY, {"--help"});
  ASSERT_EQ(help.exitCode, 0);
  std::set<std::string> topLevel;
  const auto from = help.out.find("Available Commands:\n");
  ASSERT_NE(from, std::string::npos) << help.out;
  const std::string listing = help.out.substr(from, help.out.find("\n\n", from) - from);
  static const std::regex listed(R"(\n  ([a-z][a-z-]*) )");
  for (std::sregex_iterator m(listing.begin(), listing.end(), listed), end; m != end; ++m) topLevel.insert((*m)[1]);
  ASSERT_TRUE(topLevel.count("run") && topLevel.count("upload")) << help.out;

  std::size_t checked = 0;
  static const std::regex command(R"(^(?:ferrovane )?([a-z][a-z-]*)(?: ([a-z][a-z-]*))?(?:$| ))");
  for (const auto& span : textSpans(readme())) {
    std::smatch m;
    if (!std::regex_search(span, m, command) || !topLevel.count(m[1])) continue;
    std::vector<std::string> words{m[1]};
    if (m[2].matched) words.push_back(m[2]);
    std::vector<std::string> args = words;
    args.push_back("--help");
    auto page = runProcess(FERROVANE_BINARY, args);
    std::string path = "ferrovane";
    for (const auto& w : words) path += " " + w;
    EXPECT_EQ(page.exitCode, 0) << span;
    EXPECT_NE(page.out.find("Usage:\n  " + path + " "), std::string::npos) << "`" << span << "` is no command";
    ++checked;
  }
  EXPECT_GT(checked, 5u);
}

}  // namespace
}  // namespace ferrovane::testing
