// The completion scripts of the built ferrovane in real bash, zsh and fish:
// command names from the script, flag values asked of the program, which asks
// the development server.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/devserver/server.h"
#include "tests/process.h"
#include "internal/platform/core/scratch_dir_test.h"

namespace ferrovane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::UnorderedElementsAre;

// How each shell completes a line (its words, the last one being completed)
// with the script sourced, printing one candidate a line.
struct shell {
  const char* name;
  const char* program;
  std::vector<std::string> options;
  std::string (*complete)(const std::string& script, const std::vector<std::string>& words);
};

std::string joined(const std::vector<std::string>& words, const char* quote) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + std::string(quote) + w + quote;
  return out;
}

const shell shells[] = {
    // bash calls the function with COMP_WORDS and COMP_CWORD set.
    {"bash",
     "/usr/bin/bash",
     {"--norc", "--noprofile", "-c"},
     [](const std::string& script, const std::vector<std::string>& words) {
       return "source " + script + "\nCOMP_WORDS=(" + joined(words, "'") +
              ")\nCOMP_CWORD=" + std::to_string(words.size() - 1) +
              "\n_ferrovane_complete\nif (( ${#COMPREPLY[@]} )); then printf '%s\\n' \"${COMPREPLY[@]}\"; fi\n";
     }},
    // zsh's completion functions are stand-ins that print what they were given.
    {"zsh",
     "/usr/bin/zsh",
     {"-f", "-c"},
     [](const std::string& script, const std::vector<std::string>& words) {
       return "compdef() { : }\n_files() { print -r -- FILES }\n"
              "_describe() { local name=${@[-1]} e; for e in ${(P)name}; do [[ $e == ${words[CURRENT]}* ]] && print -r -- $e; done; return 0 }\n"
              "source " +
              script + "\nwords=(" + joined(words, "'") + ")\nCURRENT=" + std::to_string(words.size()) +
              "\n_ferrovane\n";
     }},
    // fish completes a command line with complete -C.
    {"fish",
     "/usr/bin/fish",
     {"--no-config", "-c"},
     [](const std::string& script, const std::vector<std::string>& words) {
       return "source " + script + "\ncomplete -C '" + joined(words, "") + "'\n";
     }},
};

// The values a shell offered, without their descriptions ("value",
// "value:description" or "value<TAB>description" a line).
std::vector<std::string> offered(const std::string& out) {
  std::vector<std::string> values;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) values.push_back(line.substr(0, line.find_first_of(":\t")));
  return values;
}

class CompletionInShells : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::ServerOptions options;
    options.port = 0;
    options.service.tokens = {{"fv_pat_shells", "owner"}};
    auto started = devserver::Server::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    server = std::move(*started);
    url = server->url();
    dir = scratch.path();
    ASSERT_FALSE(dir.empty());
  }

  ProcessOptions environment() const {
    ProcessOptions options;
    options.env = {{"FERROVANE_URL", url},
                   {"FERROVANE_TOKEN", "fv_pat_shells"},
                   {"FERROVANE_ALLOW_HTTP", "1"},
                   {"FERROVANE_CONFIG", dir + "/none/config.json"},
                   {"PATH", fs::path(FERROVANE_BINARY).parent_path().string() + ":/usr/bin:/bin"}};
    options.timeoutSeconds = 30;
    return options;
  }

  // The candidates `sh` offers for the line.
  ProcessResult complete(const shell& sh, const std::vector<std::string>& words) {
    const std::string script = dir + "/ferrovane." + sh.name;
    if (!fs::exists(script)) {
      auto written = runProcess(FERROVANE_BINARY, {"completion", sh.name}, environment());
      EXPECT_EQ(written.exitCode, 0) << written.err;
      std::ofstream(script) << written.out;
    }
    auto args = sh.options;
    args.push_back(sh.complete(script, words));
    return runProcess(sh.program, args, environment());
  }

  std::unique_ptr<devserver::Server> server;
  testsupport::ScratchDir scratch{"ferrovane-shells"};
  std::string dir, url;
};

TEST_F(CompletionInShells, CommandsAndLiveValues) {
  const std::string demo = server->service().demoProjectId();
  for (const shell& sh : shells) {
    SCOPED_TRACE(sh.name);
    ASSERT_TRUE(fs::exists(sh.program)) << sh.program << " is missing: run scripts/setup";
    const bool described = std::string(sh.name) != "bash";

    auto commands = complete(sh, {"ferrovane", "pro"});
    EXPECT_EQ(commands.exitCode, 0) << commands.err;
    EXPECT_THAT(commands.out, AllOf(HasSubstr("project"), Not(HasSubstr("login"))));

    auto projects = complete(sh, {"ferrovane", "project", "get", "--project-id", ""});
    EXPECT_EQ(projects.exitCode, 0) << projects.err;
    EXPECT_EQ(projects.err, "");
    EXPECT_THAT(projects.out, HasSubstr(described ? demo + (sh.name == std::string("zsh") ? ":" : "\t") : demo));
    EXPECT_THAT(projects.out, Not(HasSubstr("FILES")));

    // The project on the line picks the scenarios; an enumeration needs no server.
    auto scenarios = complete(sh, {"ferrovane", "scenario", "get", "--project-id", demo, "--scenario-id", ""});
    EXPECT_THAT(scenarios.out, HasSubstr(server->service().demoScenarioId()));
    auto sorts = complete(sh, {"ferrovane", "run", "list", "--sort", ""});
    EXPECT_THAT(sorts.out, AllOf(HasSubstr("-number"), HasSubstr("startedAt"), Not(HasSubstr("project"))));
    // A hand-written command's flags offer the values of the operation behind it, never file names.
    auto formats = complete(sh, {"ferrovane", "report", "download", "--format", ""});
    EXPECT_THAT(offered(formats.out), UnorderedElementsAre("pdf", "html", "json", "csv", "junit", "markdown", "zip"));
    auto tables = complete(sh, {"ferrovane", "report", "download", "--format", "csv", "--table", "t"});
    EXPECT_THAT(offered(tables.out), UnorderedElementsAre("timeseries", "thresholds", "transactions"));
  }
}

TEST_F(CompletionInShells, AnUnreachableServerOffersNothing) {
  server.reset();  // the port now refuses connections
  for (const shell& sh : shells) {
    SCOPED_TRACE(sh.name);
    auto projects = complete(sh, {"ferrovane", "project", "get", "--project-id", ""});
    EXPECT_EQ(projects.exitCode, 0) << projects.err;
    EXPECT_EQ(projects.out, "");
    EXPECT_EQ(projects.err, "");
  }
}

}  // namespace
}  // namespace ferrovane::testing
