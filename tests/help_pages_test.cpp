// The help page of every command, the completion scripts and the texts of
// mistyped commands, as recorded in tests/testdata/help (generate.sh there
// rewrites the record from a built program). The command tree may be built in
// any way as long as these bytes stay the same.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "internal/cli/env_fixture_test.h"

namespace ferrovane::cli {
namespace {

std::string readFixture(const std::string& name) {
  std::ifstream in(std::string(FERROVANE_SOURCE_DIR) + "/tests/testdata/help/" + name, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct page {
  std::vector<std::string> words;
  std::string text;
};

// Records "=== <words> (<n> bytes)\n" followed by n bytes.
std::vector<page> readPages() {
  const std::string all = readFixture("pages.txt");
  std::vector<page> pages;
  std::size_t at = 0;
  while (at < all.size()) {
    const std::size_t end = all.find('\n', at);
    const std::string header = all.substr(at, end - at);
    EXPECT_TRUE(header.starts_with("=== ")) << "at byte " << at;
    if (!header.starts_with("=== ") || end == std::string::npos) break;
    const std::size_t open = header.rfind(" (");
    page p;
    std::istringstream words(header.substr(4, open - 4));
    for (std::string w; words >> w;) p.words.push_back(w);
    const std::size_t size = std::stoul(header.substr(open + 2));
    p.text = all.substr(end + 1, size);
    at = end + 1 + size;
    pages.push_back(std::move(p));
  }
  return pages;
}

std::string joined(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

const page* pageOf(const std::vector<page>& pages, const std::vector<std::string>& words) {
  for (const auto& p : pages) {
    if (p.words == words) return &p;
  }
  return nullptr;
}

struct outcome {
  int code;
  std::string out, err;
};

outcome run(std::vector<std::string> args) {
  envFixture f;
  f.vars["FERROVANE_CONFIG"] = "/nonexistent/ferrovane/config.json";
  int code = f.run(std::move(args));
  return {code, f.out.str(), f.err.str()};
}

TEST(HelpPages, EveryCommandPrintsItsRecordedHelp) {
  const auto pages = readPages();
  // The root, 70 groups with their operations, the fixed commands, help and completion.
  ASSERT_EQ(pages.size(), 450u);
  for (const auto& p : pages) {
    auto args = p.words;
    args.push_back("--help");
    const auto got = run(args);
    EXPECT_EQ(got.code, 0) << joined(args);
    EXPECT_EQ(got.err, "") << joined(args);
    EXPECT_EQ(got.out, p.text) << joined(args);
  }
}

TEST(HelpPages, OtherWaysToAskForHelpPrintTheSamePages) {
  const auto pages = readPages();
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> page;
  };
  const Case cases[] = {
      {{}, {}},
      {{"help"}, {}},
      {{"help", "project", "list"}, {"project", "list"}},
      {{"help", "run", "wait"}, {"run", "wait"}},
      {{"project"}, {"project"}},
      {{"-o", "json", "api-token"}, {"api-token"}},
      {{"project", "--help", "extra"}, {"project"}},
      {{"run", "start", "-h"}, {"run", "start"}},
      {{"-o", "JSON", "project", "list", "--help"}, {"project", "list"}},
      {{"completion"}, {"completion"}},
  };
  for (const auto& c : cases) {
    const page* want = pageOf(pages, c.page);
    ASSERT_NE(want, nullptr) << joined(c.page);
    const auto got = run(c.args);
    EXPECT_EQ(got.code, 0) << joined(c.args);
    EXPECT_EQ(got.err, "") << joined(c.args);
    EXPECT_EQ(got.out, want->text) << joined(c.args);
  }
}

TEST(HelpPages, CompletionScriptsAreTheRecordedOnes) {
  for (const std::string shell : {"bash", "zsh", "fish"}) {
    const std::string want = readFixture("completion." + shell);
    ASSERT_FALSE(want.empty()) << shell;
    const auto got = run({"completion", shell});
    EXPECT_EQ(got.code, 0) << shell;
    EXPECT_EQ(got.err, "") << shell;
    EXPECT_EQ(got.out, want) << shell;
  }
}

TEST(HelpPages, MistypedCommandsAndFlags) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{"projetc"}, 2, "Error: unknown command \"projetc\" for \"ferrovane\"\n\nDid you mean this?\n project\n\n"},
      {{"PROJECT"}, 2, "Error: unknown command \"PROJECT\" for \"ferrovane\"\n\nDid you mean this?\n project\n\n"},
      {{"project", "lst"},
       2,
       "Error: unknown command \"lst\" for \"ferrovane project\"\n\nDid you mean this?\n get\n list\n\n"},
      {{"run", "wiat"},
       2,
       "Error: unknown command \"wiat\" for \"ferrovane run\"\n\nDid you mean this?\n list\n wait\n\n"},
      {{"completion", "zsh2"},
       2,
       "Error: unknown command \"zsh2\" for \"ferrovane completion\"\n\nDid you mean this?\n zsh\n\n"},
      {{"report", "dl"}, 2, "Error: unknown command \"dl\" for \"ferrovane report\"\n"},
      {{"project", "list", "extra"}, 2, "Error: unknown command \"extra\" for \"ferrovane project list\"\n"},
      {{"logout", "now"}, 2, "Error: unknown command \"now\" for \"ferrovane logout\"\n"},
      {{"version", "extra"}, 2, "Error: unknown command \"extra\" for \"ferrovane version\"\n"},
      {{"project", "list", "--nosuch"},
       2,
       "Error: unknown flag: --nosuch\nRun 'ferrovane project list --help' for usage.\n"},
      {{"-o", "JSON", "project", "list"}, 2, "Error: --output must be table or json\n"},
  };
  for (const auto& c : cases) {
    const auto got = run(c.args);
    EXPECT_EQ(got.code, c.code) << joined(c.args);
    EXPECT_EQ(got.out, "") << joined(c.args);
    EXPECT_EQ(got.err, c.err) << joined(c.args);
  }

  const auto topic = run({"help", "nosuch"});
  EXPECT_EQ(topic.code, 0);
  EXPECT_THAT(topic.out, ::testing::StartsWith("Unknown help topic [`nosuch`]\nUsage:\n  ferrovane [command]\n"));
}

}  // namespace
}  // namespace ferrovane::cli
