#include "internal/platform/cmdline/command.h"

#include <gtest/gtest.h>

namespace ferrovane::cmdline {
namespace {

using namespace std::chrono_literals;

// app [--url] [--token, hidden] [-o] [-y]
//   logout              (no arguments)
//   project             (group)
//     list [-l] [-a] [--tags] [--timeout]
//   secret              (hidden)
struct Tree {
  std::string url, token, output;
  bool yes = false, all = false;
  std::int64_t limit = 0;
  std::vector<std::string> tags;
  std::chrono::nanoseconds timeout{};
  Command* ran = nullptr;
  Args ranArgs;
  int preRuns = 0;
  const Context* seenContext = nullptr;
  StringWriter out;
  std::unique_ptr<Command> root;
  Command* project = nullptr;
  Command* list = nullptr;

  Tree() {
    root = std::make_unique<Command>("app", "App short", "App long text.\n");
    root->version = "1.2.3";
    root->out = &out;
    auto& global = root->persistentFlags();
    global.addString("url", 0, &url, "", "Server URL");
    global.addString("token", 0, &token, "", "API token");
    global.addString("output", 'o', &output, "table", "Output format");
    global.addBool("yes", 'y', &yes, false, "Confirm");
    EXPECT_FALSE(global.markHidden("token"));
    root->persistentPreRun = [this](Command&, const Args&) -> Error {
      ++preRuns;
      if (output != "table" && output != "json") return newError("--output must be table or json");
      return {};
    };
    const Action record = [this](Command& cmd, const Args& args) -> Error {
      ran = &cmd;
      ranArgs = args;
      seenContext = &cmd.context();
      return {};
    };

    auto logout = std::make_unique<Command>("logout", "Forget the token");
    logout->args = noArgs();
    logout->run = record;
    root->add(std::move(logout));

    auto group = std::make_unique<Command>("project", "Operations of the project domain");
    auto listCmd = std::make_unique<Command>("list", "List projects");
    listCmd->run = record;
    listCmd->flags().addInt64("limit", 'l', &limit, 0, "Most items");
    listCmd->flags().addBool("all", 'a', &all, false, "All of them");
    listCmd->flags().addStringList("tags", 0, &tags, {"a", "b"}, "Tag list");
    listCmd->flags().addDuration("timeout", 0, &timeout, 6h, "Longest wait");
    list = &group->add(std::move(listCmd));
    project = &root->add(std::move(group));

    auto secret = std::make_unique<Command>("secret", "Hidden one");
    secret->hidden = true;
    secret->run = record;
    root->add(std::move(secret));
  }

  Error run(const Args& args) { return root->execute(Context::background(), args); }
};

TEST(Command, FindsCommandAndParsesInheritedFlags) {
  const struct {
    Args args;
    const char* command;
    Args positional;
  } cases[] = {
      {{"project", "list"}, "app project list", {}},
      {{"-o", "json", "project", "list", "x"}, "app project list", {"x"}},
      {{"--url", "list", "project", "list"}, "app project list", {}},
      {{"project", "-y", "list", "-l", "3"}, "app project list", {}},
      {{"project", "list", "--", "project"}, "app project list", {"project"}},
      {{"logout"}, "app logout", {}},
      {{"secret"}, "app secret", {}},
  };
  for (const auto& c : cases) {
    Tree t;
    Error err = t.run(c.args);
    ASSERT_FALSE(err) << err.text();
    ASSERT_NE(t.ran, nullptr) << c.command;
    EXPECT_EQ(t.ran->commandPath(), c.command);
    EXPECT_EQ(t.ranArgs, c.positional) << c.command;
    EXPECT_EQ(t.preRuns, 1);
  }
}

TEST(Command, ParsedValuesAndChangedQuery) {
  Tree t;
  ASSERT_FALSE(t.run({"project", "list", "--limit=0", "-ya", "--tags", R"(x,"y,z")", "--tags", "w", "--token", "s",
                      "--timeout", "90s", "-ojson"}));
  EXPECT_EQ(t.limit, 0);
  EXPECT_TRUE(t.yes && t.all);
  EXPECT_EQ(t.tags, (std::vector<std::string>{"x", "y,z", "w"}));
  EXPECT_EQ(t.token, "s");  // hidden flags are still accepted
  EXPECT_EQ(t.timeout, 90s);
  EXPECT_EQ(t.output, "json");
  EXPECT_TRUE(t.list->flagChanged("limit"));  // set to its zero value, still changed
  EXPECT_TRUE(t.list->flagChanged("token"));
  EXPECT_FALSE(t.list->flagChanged("url"));
  EXPECT_FALSE(t.list->flagChanged("nosuch"));
  ASSERT_NE(t.list->findFlag("output"), nullptr);
  EXPECT_EQ(t.project->findFlag("limit"), nullptr);
}

TEST(Command, ContextReachesTheAction) {
  Tree t;
  const Context ctx = Context::background().withCancel();
  ASSERT_FALSE(t.root->execute(ctx, {"project", "list"}));
  EXPECT_EQ(t.seenContext, &ctx);
}

TEST(Command, Failures) {
  const struct {
    Args args;
    const char* want;
  } cases[] = {
      {{"nosuch"}, "unknown command \"nosuch\" for \"app\""},
      {{"nosuch", "--help"}, "unknown command \"nosuch\" for \"app\""},
      {{"-o", "json", "projetc"}, "unknown command \"projetc\" for \"app\"\n\nDid you mean this?\n\tproject\n"},
      {{"PROJECT"}, "unknown command \"PROJECT\" for \"app\"\n\nDid you mean this?\n\tproject\n"},
      {{"log"}, "unknown command \"log\" for \"app\"\n\nDid you mean this?\n\tlogout\n"},
      {{"secrt"}, "unknown command \"secrt\" for \"app\""},  // hidden commands are not suggested
      {{"hepl"}, "unknown command \"hepl\" for \"app\""},    // nor is help
      {{"project", "lst"}, "unknown command \"lst\" for \"app project\"\n\nDid you mean this?\n\tlist\n"},
      {{"logout", "now"}, "unknown command \"now\" for \"app logout\""},
      {{"project", "list", "--version"}, "unknown flag: --version"},
      {{"project", "--limit", "5"}, "unknown flag: --limit"},
      {{"project", "list", "--limit", "99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"-l, --limit\" flag: strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range"},
      {{"project", "list", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"project", "list", "-o"}, "flag needs an argument: 'o' in -o"},
      {{"project", "list", "-o", "xml"}, "--output must be table or json"},
  };
  for (const auto& c : cases) {
    Tree t;
    Error err = t.run(c.args);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.text(), c.want);
    EXPECT_EQ(t.ran, nullptr);
    EXPECT_EQ(t.out.str(), "");  // nothing printed on failure
  }
}

TEST(Command, FlagErrorFunctionIsInherited) {
  Tree t;
  t.root->flagErrorFunc = [](Command& cmd, Error err) {
    return errorf("{}\nRun '{} --help' for usage.", err.text(), cmd.commandPath());
  };
  EXPECT_EQ(t.run({"project", "list", "--nope"}).text(),
            "unknown flag: --nope\nRun 'app project list --help' for usage.");
  Tree u;
  u.list->flagErrorFunc = [](Command&, Error) { return newError("own"); };
  EXPECT_EQ(u.run({"project", "list", "--nope"}).text(), "own");
}

TEST(Command, ValidatorsAndOrder) {
  EXPECT_EQ(exactArgs(1)(*Tree().root, {}).text(), "accepts 1 arg(s), received 0");
  EXPECT_FALSE(exactArgs(1)(*Tree().root, {"a"}));
  EXPECT_EQ(rangeArgs(1, 2)(*Tree().root, {"a", "b", "c"}).text(), "accepts between 1 and 2 arg(s), received 3");

  // Help comes before the pre-run check and the argument check.
  Tree t;
  ASSERT_FALSE(t.run({"logout", "now", "-o", "xml", "--help"}));
  EXPECT_EQ(t.preRuns, 0);
  EXPECT_TRUE(t.out.str().starts_with("Forget the token\n\nUsage:\n  app logout [flags]\n"));
  // The argument check comes before the pre-run check.
  Tree u;
  EXPECT_TRUE(u.run({"logout", "now", "-o", "xml"}));
  EXPECT_EQ(u.preRuns, 0);
}

TEST(Command, VersionOnRootOnly) {
  for (const char* flag : {"--version", "-v"}) {
    Tree t;
    ASSERT_FALSE(t.run({flag}));
    EXPECT_EQ(t.out.str(), "app version 1.2.3\n");
    EXPECT_EQ(t.preRuns, 0);
  }
  Tree t;
  t.root->version.clear();
  EXPECT_EQ(t.run({"--version"}).text(), "unknown flag: --version");
}

const char* const kRootHelp =
    "App long text.\n"
    "\n"
    "Usage:\n"
    "  app [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  help        Help about any command\n"
    "  logout      Forget the token\n"
    "  project     Operations of the project domain\n"
    "\n"
    "Flags:\n"
    "  -h, --help            help for app\n"
    "  -o, --output string   Output format (default \"table\")\n"
    "      --url string      Server URL\n"
    "  -v, --version         version for app\n"
    "  -y, --yes             Confirm\n"
    "\n"
    "Use \"app [command] --help\" for more information about a command.\n";

const char* const kListHelp =
    "List projects\n"
    "\n"
    "Usage:\n"
    "  app project list [flags]\n"
    "\n"
    "Flags:\n"
    "  -a, --all                All of them\n"
    "  -h, --help               help for list\n"
    "  -l, --limit int          Most items\n"
    "      --tags strings       Tag list (default [a,b])\n"
    "      --timeout duration   Longest wait (default 6h0m0s)\n"
    "\n"
    "Global Flags:\n"
    "  -o, --output string   Output format (default \"table\")\n"
    "      --url string      Server URL\n"
    "  -y, --yes             Confirm\n";

const char* const kGroupHelp =
    "Operations of the project domain\n"
    "\n"
    "Usage:\n"
    "  app project [command]\n"
    "\n"
    "Available Commands:\n"
    "  list        List projects\n"
    "\n"
    "Flags:\n"
    "  -h, --help   help for project\n"
    "\n"
    "Global Flags:\n"
    "  -o, --output string   Output format (default \"table\")\n"
    "      --url string      Server URL\n"
    "  -y, --yes             Confirm\n"
    "\n"
    "Use \"app project [command] --help\" for more information about a command.\n";

TEST(Command, HelpLayout) {
  const struct {
    Args args;
    const char* want;
  } cases[] = {
      {{}, kRootHelp},
      {{"--help"}, kRootHelp},
      {{"-h", "project"}, kRootHelp},  // a flag before the words takes the next word as its value
      {{"help"}, kRootHelp},
      {{"project", "list", "--help"}, kListHelp},
      {{"help", "project", "list"}, kListHelp},
      {{"project", "list", "-h", "--nope=1"}, nullptr},  // a bad flag wins over help
      {{"project"}, kGroupHelp},
      {{"project", "-o", "xml"}, kGroupHelp},
  };
  for (const auto& c : cases) {
    Tree t;
    Error err = t.run(c.args);
    if (c.want == nullptr) {
      EXPECT_TRUE(err);
      continue;
    }
    ASSERT_FALSE(err) << err.text();
    EXPECT_EQ(t.out.str(), c.want);
    EXPECT_EQ(t.ran, nullptr);
  }
}

TEST(Command, HelpForUnknownTopic) {
  Tree t;
  ASSERT_FALSE(t.run({"help", "nosuch"}));
  const std::string rootHelp = kRootHelp;
  EXPECT_EQ(t.out.str(), "Unknown help topic [`nosuch`]\n" + rootHelp.substr(rootHelp.find("Usage:")));
}

TEST(Command, CompletionScripts) {
  const struct {
    const char* shell;
    std::vector<const char*> contains;
  } cases[] = {
      {"bash",
       {"complete -o default -F _app_complete app", "/project|/project/list",
        "/project/list) words=\"--limit --all --tags --timeout --help --url --output --yes\""}},
      {"zsh", {"#compdef app", "'list:List projects'", "'--limit:Most items'", "compdef _app app"}},
      {"fish",
       {"complete -c app -s o -l output -r -f -a '(__app_values)' -d 'Output format'",
        "-a project -d 'Operations of the project domain'", "'__app_at \"/project/list\"' -s l -l limit -r"}},
  };
  for (const auto& c : cases) {
    Tree t;
    ASSERT_FALSE(t.run({"completion", c.shell}));
    const std::string script = t.out.str();
    for (const char* part : c.contains) EXPECT_NE(script.find(part), std::string::npos) << c.shell << ": " << part;
    EXPECT_EQ(script.find("secret"), std::string::npos) << c.shell;
    EXPECT_EQ(script.find("-token"), std::string::npos) << c.shell;
  }
  Tree t;
  ASSERT_FALSE(t.run({"completion"}));
  EXPECT_TRUE(t.out.str().starts_with("Generate the autocompletion script for app for the specified shell.\n"));
  Tree u;
  ASSERT_FALSE(u.run({"completion", "fish", "--no-descriptions"}));
  EXPECT_EQ(u.out.str().find(" -d "), std::string::npos);
}

TEST(Command, CompletesFlagValues) {
  const struct {
    Args words;
    const char* want;
  } cases[] = {
      {{"-o", ""}, "table\tAligned\njson\tAs JSON\n:4\n"},
      {{"project", "list", "--output", "j"}, "json\tAs JSON\n:4\n"},
      {{"--output=t"}, "--output=table\tAligned\n:4\n"},
      // Descriptions are one line without controls; values a shell could
      // run or split are left out.
      {{"project", "list", "--limit", ""}, "10\tten items\n:0\n"},
      // A value flag without values, and places that are no flag value.
      {{"--url", ""}, ":0\n"},
      {{"project", "list", "--all", ""}, ""},
      {{"project", "list", ""}, ""},
      {{"project", "li"}, ""},
      {{"project", "list", "--", "--limit", ""}, ""},
      {{"nosuch", "--limit", ""}, ""},
      {{"project", "list", "--nosuch", ""}, ""},
      {{}, ""},
  };
  for (const auto& c : cases) {
    Tree t;
    t.root->valueCompleter = [](Command& cmd, const Flag& flag, std::string_view) -> FlagValues {
      if (flag.name == "output") return {{{"table", "Aligned"}, {"json", "As JSON"}}, true};
      if (flag.name == "limit" && cmd.name() == "list") {
        return {{{"10", "ten\titems\nmore"}, {"$(reboot)", ""}, {"a b", ""}, {"x:y", ""}}, false};
      }
      return {};
    };
    Args words = c.words;
    words.insert(words.begin(), "__complete");
    EXPECT_FALSE(t.run(words));
    EXPECT_EQ(t.out.str(), c.want) << testing::PrintToString(c.words);
  }
  // The other flags of the line are parsed first, so values may depend on them.
  Tree t;
  std::string urlSeen;
  t.root->valueCompleter = [&](Command&, const Flag&, std::string_view) -> FlagValues {
    urlSeen = t.url;
    return {};
  };
  EXPECT_FALSE(t.run({"__complete", "--url", "http://a", "project", "list", "--limit", ""}));
  EXPECT_EQ(urlSeen, "http://a");
  // Hidden from help.
  Tree u;
  ASSERT_FALSE(u.run({"--help"}));
  EXPECT_EQ(u.out.str().find("__complete"), std::string::npos);
}

// A command that can list its flags is left unbuilt by the scripts, which
// come out as when it is built.
TEST(Command, CompletionScriptsFromOutlines) {
  for (const char* shell : {"bash", "zsh", "fish"}) {
    std::string scripts[2];
    int builds = 0;
    for (const bool outlined : {false, true}) {
      Tree t;
      auto get = std::make_unique<Command>("get", "Get a project");
      get->run = [](Command&, const Args&) -> Error { return {}; };
      auto state = std::make_shared<std::pair<std::string, bool>>();
      get->buildOnDemand([state, &builds](Command& c) {
        ++builds;
        c.flags().addString("name", 'n', &state->first, "", "Project name\nsecond line");
        c.flags().addBool("archived", 0, &state->second, false, "Archived too");
      });
      if (outlined) {
        get->outlineFlags = [] {
          return std::vector<FlagOutline>{{"name", 'n', true, "Project name\nsecond line"},
                                          {"archived", 0, false, "Archived too"}};
        };
      }
      t.project->add(std::move(get));
      ASSERT_FALSE(t.run({"completion", shell}));
      scripts[outlined] = t.out.str();
      EXPECT_EQ(builds, 1) << shell << ": built only without an outline";
    }
    EXPECT_EQ(scripts[0], scripts[1]) << shell;
    EXPECT_NE(scripts[1].find("name"), std::string::npos) << shell;
  }
}

}  // namespace
}  // namespace ferrovane::cmdline
