#include "internal/cli/cli.h"

#include "internal/cli/env_fixture_test.h"
#include "internal/cli/fakes_test.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ferrovane::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kCatalog = R"({"version": 1, "operations": [
  {"name": "api_token.list", "tool": true, "summary": "List API tokens", "description": "Lists tokens.",
   "scope": "org", "effect": "read", "permission": "api_token.read",
   "http": {"method": "GET", "path": "/api/v1/api-tokens", "status": 200},
   "inputSchema": {"type": "object", "additionalProperties": false}},
  {"name": "project.delete", "tool": true, "summary": "Delete a project", "description": "Deletes a project.",
   "scope": "project", "effect": "destructive", "permission": "project.delete",
   "http": {"method": "DELETE", "path": "/api/v1/projects/{projectId}", "status": 204},
   "inputSchema": {"type": "object", "additionalProperties": false,
                   "properties": {"projectId": {"type": "string", "format": "uuid"}}, "required": ["projectId"]}},
  {"name": "project.list", "tool": true, "summary": "List projects", "description": "Lists projects.",
   "scope": "org", "effect": "read",
   "http": {"method": "GET", "path": "/api/v1/projects", "status": 200},
   "inputSchema": {"type": "object", "additionalProperties": false}},
  {"name": "secret.reveal", "tool": true, "aiOnly": true, "summary": "Assistant only", "description": "x",
   "scope": "project", "effect": "read", "http": {"method": "GET", "path": "/api/v1/x", "status": 200},
   "inputSchema": {"type": "object", "additionalProperties": false}}
]})";

using fakes::clientOf;
using fakes::reply;
using fakes::scripted;

struct Harness : envFixture {
  explicit Harness(std::string input = {}) : envFixture(kCatalog, std::move(input)) {}
};

TEST(Run, WithoutArgumentsShowsHelp) {
  Harness h;
  EXPECT_EQ(h.run({}), 0);
  EXPECT_THAT(h.out.str(), StartsWith("Ferrovane command line (ferrovane). Sign in once"));
  EXPECT_THAT(h.out.str(), HasSubstr("Available Commands:"));
  EXPECT_THAT(h.out.str(), HasSubstr("api-token"));
  EXPECT_THAT(h.out.str(), Not(HasSubstr("--token string")));  // hidden
  EXPECT_THAT(h.out.str(), Not(HasSubstr("secret")));          // assistant-only domains get no group
  EXPECT_EQ(h.err.str(), "");
}

TEST(Run, VersionFlagOnRootOnly) {
  Harness h;
  EXPECT_EQ(h.run({"--version"}), 0);
  EXPECT_EQ(h.out.str(), "ferrovane version v5.1.1\n");

  Harness sub;
  EXPECT_EQ(sub.run({"logout", "--version"}), 2);
  EXPECT_EQ(sub.err.str(), "Error: unknown flag: --version\nRun 'ferrovane logout --help' for usage.\n");
  EXPECT_EQ(sub.out.str(), "");

  Harness dev;
  dev.env.Version.clear();
  EXPECT_EQ(dev.run({"-v"}), 0);
  EXPECT_EQ(dev.out.str(), "ferrovane version dev\n");
}

TEST(Run, OutputFormatIsCheckedBeforeTheActionButAfterHelp) {
  Harness h;
  EXPECT_EQ(h.run({"-o", "JSON", "version"}), 2);
  EXPECT_EQ(h.err.str(), "Error: --output must be table or json\n");
  EXPECT_EQ(h.out.str(), "");

  Harness help;
  EXPECT_EQ(help.run({"-o", "xml", "version", "--help"}), 0);
  EXPECT_THAT(help.out.str(), HasSubstr("Usage:"));
}

// Signals are taken over only for a command's action and for the server
// check after an unknown command: printing help, the version or a
// completion script starts no watching task.
TEST(Run, SignalsAreWatchedOnlyOnceAnActionRuns) {
  const struct {
    std::vector<std::string> args;
    int watched;
  } cases[] = {
      {{"--version"}, 0},
      {{"--help"}, 0},
      {{"project", "list", "--help"}, 0},
      {{"help", "project"}, 0},
      {{"completion", "bash"}, 0},
      {{"completion", "zsh", "--no-descriptions"}, 0},
      {{"project", "list", "--bogus"}, 0},
      {{"-o", "xml", "project", "list"}, 0},
      {{"project", "delete", "--project-id", "not-a-uuid"}, 1},
      {{"-o", "json", "project", "delete", "--project-id", "not-a-uuid"}, 1},
      {{"__complete", "project", "delete", "--project-id", ""}, 1},
      {{"projekt", "list"}, 1},
  };
  for (const auto& c : cases) {
    Harness h;
    h.vars["FERROVANE_CONFIG"] = "/nonexistent/ferrovane/config.json";
    int watched = 0;
    h.env.WatchSignals = [&watched] { ++watched; };
    (void)h.run(c.args);
    EXPECT_EQ(watched, c.watched) << ::testing::PrintToString(c.args);
  }
}

TEST(Run, UnknownCommandsAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const Case cases[] = {
      {{"nosuch"}, "Error: unknown command \"nosuch\" for \"ferrovane\""},
      {{"logout", "now"}, "Error: unknown command \"now\" for \"ferrovane logout\""},
      {{"project", "lst"}, "Error: unknown command \"lst\" for \"ferrovane project\""},
      {{"projet"}, "Error: unknown command \"projet\" for \"ferrovane\""},
  };
  for (const auto& c : cases) {
    Harness h;
    EXPECT_EQ(h.run(c.args), 2) << c.message;
    EXPECT_THAT(h.err.str(), StartsWith(c.message));
    EXPECT_EQ(h.out.str(), "");
  }
  Harness suggest;
  suggest.run({"projet"});
  EXPECT_THAT(suggest.err.str(), HasSubstr("\n\nDid you mean this?\n project\n"));  // the tab is printed as a blank
}

TEST(Run, GroupsShowTheirHelp) {
  Harness h;
  EXPECT_EQ(h.run({"api-token"}), 0);
  EXPECT_THAT(h.out.str(), StartsWith("Operations of the api_token domain"));
  EXPECT_THAT(h.out.str(), HasSubstr("list"));

  Harness op;
  EXPECT_EQ(op.run({"project", "delete", "--help"}), 0);
  EXPECT_THAT(op.out.str(), HasSubstr("Operation project.delete (destructive, permission project.delete).\n"
                                      "This operation is destructive: it asks for confirmation (or pass --yes)."));
}

TEST(Run, TokenFlagWarnsOnceAndIsUsed) {
  Harness h;
  auto transport = std::make_shared<scripted>(reply{200, R"({"version": "v5.1.1", "commit": "abc"})"});
  h.env.HTTPClient = clientOf(transport);
  EXPECT_EQ(h.run({"version", "--token", "fv_pat_x", "--url", "https://fv.example.com/"}), 0);
  EXPECT_EQ(h.err.str(),
            "Warning: --token shows the API token to the other programs of this computer and leaves it in your "
            "shell history: use 'ferrovane login --token-stdin' or the FERROVANE_TOKEN variable instead.\n");
  ASSERT_EQ(transport->sent.size(), 1u);
  EXPECT_EQ(transport->sent[0].url, "https://fv.example.com/api/v1/system/info");
  EXPECT_THAT(h.out.str(), HasSubstr("Server        v5.1.1 (commit abc) at https://fv.example.com\n"));
}

TEST(Run, VersionShowsTheServerURLTerminalSafe) {
  // A right-to-left override in the URL must not reach the terminal.
  const std::string url = "https://fv.example.com/a\u202Eb";
  const std::string shown =
      "https://fv.example.com/a\xEF\xBF\xBD"
      "b";
  struct Case {
    std::string name;
    int status;
    std::string out, err;
  } cases[] = {
      {"newer server", 200, "Server        v9.0.0 (commit abc) at " + shown + "\n",
       "The server runs v9.0.0 and this CLI is v5.1.1: download the matching CLI from " + shown + "/app/developer\n"},
      {"no answer", 500, "", "Server " + shown + ": version not available (HTTP 500)\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.env.HTTPClient =
        clientOf(std::make_shared<scripted>(reply{c.status, R"({"version": "v9.0.0", "commit": "abc"})"}));
    h.vars["FERROVANE_URL"] = url;
    h.vars["FERROVANE_TOKEN"] = "fv_pat_x";
    h.vars["FERROVANE_CONFIG"] = "/nonexistent/config.json";
    EXPECT_EQ(h.run({"version"}), 0) << c.name;
    EXPECT_EQ(h.out.str(), "Command line  v5.1.1 (commit unknown)\n" + c.out) << c.name;
    EXPECT_EQ(h.err.str(), c.err) << c.name;
  }
}

TEST(Run, BrokenCatalogEndsEveryCommand) {
  Harness h;
  h.env.Catalog = R"({"version": 1, "operations": [)";
  EXPECT_EQ(h.run({"--version"}), 1);
  EXPECT_THAT(h.err.str(), StartsWith("Error: embedded catalog: "));
  EXPECT_EQ(h.out.str(), "");
}

TEST(Run, WithoutGetenvNoVariableIsSet) {
  Harness h;
  h.env.Getenv = nullptr;
  EXPECT_EQ(h.run({"version"}), 0);
}

TEST(Run, CallersHttpClientKeepsItsRedirectPolicy) {
  Harness h;
  auto client = std::make_shared<HttpClient>();
  client->redirects = RedirectPolicy::Follow;
  h.env.HTTPClient = client;
  EXPECT_EQ(h.run({"version"}), 0);
  EXPECT_EQ(client->redirects, RedirectPolicy::Follow);
}

// A password in the server URL is never shown, wherever the URL is printed.
TEST(Run, UserInformationOfTheURLIsNeverShown) {
  const std::string url = "http://user:SECRET@127.0.0.1:1/base";
  struct Case {
    std::string name;
    std::shared_ptr<Transport> transport;
    std::vector<std::string> args;
    int code;
    std::string err;
  };
  // Fails every request as a network would.
  reply unreachable{.unreachable = true,
                    .failure = "Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't connect to server"};
  auto unauthorised = std::make_shared<scripted>(reply{401, R"({"code": "auth.invalid_token"})"});
  const Case cases[] = {
      {"cannot reach",
       std::make_shared<scripted>(unreachable),
       {"project", "list"},
       11,
       "Error: cannot reach http://127.0.0.1:1/base: Failed to connect to 127.0.0.1 port 1 after 0 ms: Couldn't "
       "connect to server\n"},
      {"server of a refused token",
       unauthorised,
       {"project", "list"},
       3,
       "Error: auth.invalid_token (HTTP 401)\n  server: http://127.0.0.1:1/base\n  hint: create a new API token on "
       "that server, then run `ferrovane login` (--url for a server of your own)\n"},
  };
  for (const auto& c : cases) {
    Harness h;
    h.useServer(url);
    h.env.HTTPClient = clientOf(c.transport);
    std::vector<std::string> args = c.args;
    EXPECT_EQ(h.run(args), c.code) << c.name;
    EXPECT_EQ(h.err.str(), c.err) << c.name;
  }
}

// An answer cut at the cap says so, instead of failing to parse.
TEST(Run, AnswersOverTheCapSayTheyAreTooLarge) {
  Harness h;
  h.useServer("http://127.0.0.1:1");
  h.env.HTTPClient =
      clientOf(std::make_shared<scripted>(reply{200, R"({"items": [")" + std::string(17 << 20, 'a') + R"("]})"}));
  EXPECT_EQ(h.run({"project", "list"}), 1);
  EXPECT_EQ(h.err.str(), "Error: project.list: the answer is larger than 16 MiB, too large to read\n");
  EXPECT_EQ(h.out.str(), "");
}

TEST(Run, JsonErrorsWithoutProblemStayText) {
  Harness h;
  EXPECT_EQ(h.run({"-o", "json", "nosuch"}), 2);
  EXPECT_THAT(h.err.str(), StartsWith("Error: unknown command"));
}

TEST(Run, AnInputFileThatIsADirectoryIsRefusedBeforeAnyRequest) {
  Harness h;
  h.useServer("https://fv.example.com");
  auto transport = std::make_shared<scripted>(reply{});
  h.env.HTTPClient = clientOf(transport);
  std::string dir = ::testing::TempDir();
  EXPECT_EQ(h.run({"project", "delete", "-y", "--input-file", dir}), 2);
  EXPECT_EQ(h.err.str(), "Error: read --input-file: read " + dir + ": is a directory\n");
  EXPECT_EQ(transport->requests.size(), 0u);
}

// A destructive operation asks on standard error and reads one line of
// standard input; only "y" or "yes" (any case, blanks around) go ahead.
TEST(Run, DestructiveOperationsAskForConfirmation) {
  const std::string project = "6f1c1c1e-1111-4111-8111-111111111111";
  const std::string prompt = "project.delete is a destructive operation (Delete a project). Continue? [y/N] ";
  const std::string aborted = "Error: aborted\n";
  struct Case {
    std::string name;
    bool interactive;
    std::string input;
    std::vector<std::string> extra;
    int code;
    std::string err;
    std::string left;  // what stays unread on standard input
  };
  const Case cases[] = {
      {"y", true, "y\n", {}, 0, prompt, ""},
      {"yes", true, "yes\n", {}, 0, prompt, ""},
      {"upper case", true, "YeS\n", {}, 0, prompt, ""},
      {"blanks around", true, " \t yes \r\n", {}, 0, prompt, ""},
      {"yes at the end of input", true, "y", {}, 0, prompt, ""},
      {"only the first line is read", true, "y\nno\n", {}, 0, prompt, "no\n"},
      {"no", true, "no\n", {}, 10, prompt + aborted, ""},
      {"n", true, "n\n", {}, 10, prompt + aborted, ""},
      {"a longer word", true, "yess\n", {}, 10, prompt + aborted, ""},
      {"inner blank", true, "y es\n", {}, 10, prompt + aborted, ""},
      {"end of input", true, "", {}, 10, prompt + aborted, ""},
      {"blank line", true, "\nyes\n", {}, 10, prompt + aborted, "yes\n"},
      {"blanks only", true, "  \t\r\n", {}, 10, prompt + aborted, ""},
      {"no console",
       false,
       "yes\n",
       {},
       10,
       "Error: project.delete is a destructive operation: pass --yes to confirm it\n",
       "yes\n"},
      {"--yes on a console", true, "no\n", {"--yes"}, 0, "", "no\n"},
      {"-y without a console", false, "", {"-y"}, 0, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.input);
    h.useServer("https://fv.example.com");
    h.env.Interactive = c.interactive;
    auto server = std::make_shared<scripted>();
    server->on("DELETE /api/v1/projects/" + project, {{204, ""}});
    h.env.HTTPClient = clientOf(server);
    std::vector<std::string> args{"project", "delete", "--project-id", project};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    EXPECT_EQ(h.run(args), c.code);
    EXPECT_EQ(h.err.str(), c.err);
    EXPECT_EQ(h.out.str(), "");
    // Nothing is deleted unless confirmed.
    const std::vector<std::string> deleted{"DELETE /api/v1/projects/" + project};
    EXPECT_EQ(server->requests, c.code == 0 ? deleted : std::vector<std::string>{});
    EXPECT_EQ(*readAll(h.in), c.left);
  }
}

TEST(Run, AnOutputThatCannotBeWrittenIsTheCommandLinesOwnFailure) {
  struct Full final : Writer {
    Error write(std::string_view) override { return newError("write: no space left on device"); }
  };
  Harness h;
  Full full;
  h.env.Stdout = &full;
  EXPECT_EQ(h.run({"completion", "bash"}), 1);
  EXPECT_EQ(h.err.str(), "Error: write: no space left on device\n");
}

}  // namespace
}  // namespace ferrovane::cli
