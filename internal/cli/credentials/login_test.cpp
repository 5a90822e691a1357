#include "internal/cli/credentials/login.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "api/embedded.h"
#include "internal/cli/cli.h"
#include "internal/cli/fakes_test.h"
#include "internal/cli/credentials/keychain.h"
#include "internal/devserver/server.h"
#include "internal/platform/core/scratch_dir_test.h"

namespace ferrovane::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using fakes::memoryKeychain;

struct runResult {
  int code = -1;
  std::string out, err;
};

constexpr std::string_view kEarlierAccount = "http://earlier.test (0123456789ab)";

class LoginTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    devserver::ServerOptions options;
    options.port = 0;
    options.service.tokens = {{"fv_pat_owner", "owner"}, {"fv_sat_ci", "member"}};
    options.service.version = "5.1.1";  // as the command line: no version notice
    auto started = devserver::Server::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    server = std::move(*started).release();
  }
  static void TearDownTestSuite() {
    if (server) server->stop();
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server, nullptr);
    dir = scratch.path();
    ASSERT_FALSE(dir.empty());
    path = dir + "/ferrovane/config.json";
    url = server->url();
    vars["FERROVANE_CONFIG"] = path;
    keychain = std::make_shared<memoryKeychain>();
  }

  runResult run(std::vector<std::string> args, std::string input = {}) {
    StringReader in(std::move(input));
    StringWriter out, err;
    Env env;
    env.Stdin = &in;
    env.Stdout = &out;
    env.Stderr = &err;
    env.Getenv = [this](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    };
    env.Version = "v5.1.1";
    env.Catalog = embedded::catalog();
    env.Keychain = keychain;
    env.KeychainTimeout = 50ms;
    env.HTTPClient = http;
    if (adjust) adjust(env);
    int code = cli::Run(Context::background(), args, std::move(env));
    return {code, out.str(), err.str()};
  }

  std::string file() const {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void writeFile(const std::string& content, mode_t mode = 0600) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
  }
  void writeKeychainLogin() {
    writeFile(fileWithAccount(std::string(kEarlierAccount)));
    keychain->entries[std::string(kEarlierAccount)] = "fv_pat_earlier";
  }
  std::string fileWithToken(const std::string& token) const {
    return "{\n  \"url\": \"" + url + "\",\n  \"token\": \"" + token + "\"\n}\n";
  }
  std::string fileWithAccount(const std::string& account) const {
    return "{\n  \"url\": \"" + url + "\",\n  \"keychainAccount\": \"" + account + "\"\n}\n";
  }
  std::string confirmation() const { return "Logged in to " + url + " as dev@example.com (organization dev).\n"; }

  static devserver::Server* server;
  testsupport::ScratchDir scratch{"ferrovane-login"};
  std::string dir, path, url;
  std::map<std::string, std::string> vars;
  std::shared_ptr<memoryKeychain> keychain;
  std::shared_ptr<const HttpClient> http;
  std::function<void(Env&)> adjust;  // applied to the run environment last
};

devserver::Server* LoginTest::server = nullptr;

using Login = LoginTest;
using Logout = LoginTest;

TEST_F(Login, KeepsTheTokenInTheKeychainAndLaterCommandsFindIt) {
  vars["FERROVANE_URL"] = url;
  auto first = run({"login", "--token-stdin"}, "fv_pat_owner\r\nnot read\n");
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_EQ(first.out, confirmation());
  EXPECT_EQ(first.err, "");
  auto entries = keychain->snapshot();
  ASSERT_EQ(entries.size(), 1u);
  auto [account, secret] = *entries.begin();
  EXPECT_TRUE(RE2::FullMatch(account, RE2::QuoteMeta(url) + R"( \([0-9a-f]{12}\))")) << account;
  EXPECT_EQ(secret, "fv_pat_owner");
  EXPECT_EQ(file(), fileWithAccount(account));
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto version = run({"version"});
  EXPECT_EQ(version.code, 0) << version.err;
  EXPECT_THAT(version.out, HasSubstr("Server        5.1.1 (commit unknown) at " + url + "\n"));

  // A second login leaves only its own entry behind.
  vars["FERROVANE_TOKEN"] = "fv_pat_owner";
  auto second = run({"login"});
  ASSERT_EQ(second.code, 0) << second.err;
  entries = keychain->snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries.begin()->first, account);
  EXPECT_EQ(file(), fileWithAccount(entries.begin()->first));
}

TEST_F(Login, ATokenTypedOnAConsoleIsNotShown) {
  vars["FERROVANE_URL"] = url;
  for (bool console : {true, false}) {
    SCOPED_TRACE(console ? "console" : "pipe");
    std::vector<std::string> calls;
    adjust = [&](Env& env) {
      env.Interactive = console;
      env.HideInput = [&] {
        calls.push_back("hide");
        return std::function<void()>([&] { calls.push_back("restore"); });
      };
    };
    auto r = run({"login", "--token-stdin", "--insecure-storage"}, "fv_pat_owner\n");
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, confirmation());
    // A short prompt on the console; piped input stays silent and untouched.
    EXPECT_EQ(r.err, console ? "API token: " : "");
    const std::vector<std::string> want =
        console ? std::vector<std::string>{"hide", "restore"} : std::vector<std::string>{};
    EXPECT_EQ(calls, want);
  }

  // Echo comes back also when nothing could be read.
  std::vector<std::string> calls;
  adjust = [&](Env& env) {
    env.Interactive = true;
    env.HideInput = [&] {
      calls.push_back("hide");
      return std::function<void()>([&] { calls.push_back("restore"); });
    };
  };
  auto empty = run({"login", "--token-stdin"}, "");
  EXPECT_EQ(empty.code, 2);
  EXPECT_EQ(calls, (std::vector<std::string>{"hide", "restore"}));
}

TEST_F(Login, InsecureStorageWritesTheTokenAndForgetsTheEarlierEntry) {
  writeKeychainLogin();
  vars["FERROVANE_TOKEN"] = "fv_pat_owner";
  auto r = run({"login", "--insecure-storage"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, confirmation());
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(file(), fileWithToken("fv_pat_owner"));
  EXPECT_TRUE(keychain->snapshot().empty());
}

TEST_F(Login, RejectedTokenChangesNothing) {
  writeKeychainLogin();
  std::string before = file();
  vars["FERROVANE_TOKEN"] = "fv_pat_revoked";
  auto r = run({"login"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("Error: "));
  EXPECT_EQ(file(), before);
  EXPECT_EQ(keychain->snapshot().size(), 1u);
}

TEST_F(Login, RefusesMissingTokensAndBadURLsBeforeAnyRequest) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    std::map<std::string, std::string> env;
    bool keychainFile = false;
    int code;
    std::string err;
  };
  const std::string needsToken = "Error: login needs a token (--token-stdin or FERROVANE_TOKEN)\n";
  const Case cases[] = {
      {"empty stdin", {"login", "--token-stdin"}, "", {}, false, 2, "Error: read the token from stdin: EOF\n"},
      {"empty first line wins",
       {"login", "--token-stdin"},
       "\nfv_pat_owner\n",
       {{"FERROVANE_TOKEN", "fv_pat_owner"}},
       false,
       2,
       needsToken},
      {"blank line", {"login", "--token-stdin"}, " \t\r\n", {}, false, 2, needsToken},
      {"no source at all", {"login"}, "", {}, false, 2, needsToken},
      {"keychain reference is not read back", {"login"}, "", {}, true, 2, needsToken},
      {"bad URL",
       {"login", "--url", "ftp://example.com"},
       "",
       {{"FERROVANE_TOKEN", "fv_pat_owner"}},
       false,
       2,
       "Error: the URL must be an absolute http(s) URL, e.g. "},
      {"clear text",
       {"login", "--url", "http://192.0.2.1"},
       "",
       {{"FERROVANE_TOKEN", "fv_pat_owner"}},
       false,
       2,
       "Error: use https: the API token would travel in clear text over http (set FERROVANE_ALLOW_HTTP=1 to allow "
       "it)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(path).parent_path());
    keychain->entries.clear();
    if (c.keychainFile) writeKeychainLogin();
    std::string before = file();
    vars = {{"FERROVANE_CONFIG", path}};
    vars.insert(c.env.begin(), c.env.end());
    auto r = run(c.args, c.input);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_THAT(r.err, StartsWith(c.err));
    EXPECT_EQ(file(), before);
    EXPECT_EQ(keychain->snapshot().size(), c.keychainFile ? 1u : 0u);
  }
}

TEST_F(Login, MovesAFileTokenIntoTheKeychain) {
  writeFile(fileWithToken("fv_pat_owner"));
  auto moved = run({"login"});
  ASSERT_EQ(moved.code, 0) << moved.err;
  EXPECT_EQ(moved.out, confirmation() + "The token was moved from " + path + " to the system keychain.\n");
  auto entries = keychain->snapshot();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries.begin()->second, "fv_pat_owner");
  EXPECT_EQ(file(), fileWithAccount(entries.begin()->first));

  // With file storage the token stays where it is and nothing is moved.
  keychain->entries.clear();
  writeFile(fileWithToken("fv_pat_owner"));
  auto kept = run({"login", "--insecure-storage"});
  ASSERT_EQ(kept.code, 0) << kept.err;
  EXPECT_EQ(kept.out, confirmation());
  EXPECT_EQ(file(), fileWithToken("fv_pat_owner"));
  EXPECT_TRUE(keychain->snapshot().empty());
}

TEST_F(Login, FileTokenIsOnlyMovedForItsServerFromAPrivateFile) {
  writeFile(fileWithToken("fv_pat_owner"));
  auto other = run({"login", "--url", "https://other.test"});
  EXPECT_EQ(other.code, 3);
  EXPECT_EQ(other.err, "Error: the token in " + path + " was saved for " + url +
                           ", not for https://other.test: run 'ferrovane login --token-stdin' to sign in to that "
                           "server, or set FERROVANE_TOKEN\n");

  writeFile(fileWithToken("fv_pat_owner"), 0644);
  auto open = run({"login"});
  EXPECT_EQ(open.code, 1);
  EXPECT_THAT(open.err, HasSubstr("is open to other users"));
  EXPECT_EQ(file(), fileWithToken("fv_pat_owner"));
  EXPECT_TRUE(keychain->snapshot().empty());
}

TEST_F(Login, ConfirmationNamesServiceAccountsAndMissingOrganizations) {
  vars["FERROVANE_URL"] = url;
  auto sa = run({"--token", "fv_sat_ci", "login"});
  ASSERT_EQ(sa.code, 0) << sa.err;
  EXPECT_EQ(sa.out, "Logged in to " + url + " as service account ci (organization dev).\n");

  // A password in the URL is never shown.
  vars["FERROVANE_URL"] = "http://me:SECRET@" + url.substr(std::string_view("http://").size());
  auto hidden = run({"--token", "fv_sat_ci", "login"});
  ASSERT_EQ(hidden.code, 0) << hidden.err;
  EXPECT_EQ(hidden.out, "Logged in to " + url + " as service account ci (organization dev).\n");

  // The session check gets a fixed body, everything else 404.
  auto transport = std::make_shared<fakes::scripted>(fakes::reply{404, ""});
  transport->on("GET /api/v1/session",
                {{200, R"({"USER": {"Email": "solo@example.com"}, "organization": null, "extra": [1]})"}});
  http = fakes::clientOf(transport);
  vars["FERROVANE_URL"] = "https://canned.test/";
  vars["FERROVANE_TOKEN"] = "fv_pat_solo";
  auto solo = run({"login", "--insecure-storage"});
  ASSERT_EQ(solo.code, 0) << solo.err;
  EXPECT_EQ(solo.out, "Logged in to https://canned.test as solo@example.com (no organization).\n");
  EXPECT_EQ(solo.err, "");
  EXPECT_EQ(file(), "{\n  \"url\": \"https://canned.test\",\n  \"token\": \"fv_pat_solo\"\n}\n");
}

TEST_F(Login, UnavailableKeychainPutsTheTokenInTheFile) {
  struct Case {
    memoryKeychain::Mode set;
    std::string notices;  // a pattern
    bool earlierKept;
  };
  const Case cases[] = {
      {memoryKeychain::Mode::Fails,
       "Notice: the system keychain is not available \\(the keychain is locked\\): the token is stored in " +
           RE2::QuoteMeta(path) + ", readable by you only\\.\n",
       false},
      {memoryKeychain::Mode::Hangs,
       "Notice: the system keychain is not available \\(no answer after 50ms\\): the token is stored in " +
           RE2::QuoteMeta(path) +
           ", readable by you only; if the keychain answers later, delete its entry "
           "ferrovane-cli, " +
           RE2::QuoteMeta(url) +
           " \\([0-9a-f]{12}\\)\\.\n"
           "Notice: the earlier token stays in the system keychain \\(no answer after 50ms\\): delete the entry "
           "ferrovane-cli, " +
           RE2::QuoteMeta(std::string(kEarlierAccount)) + " there\\.\n",
       true},
  };
  vars["FERROVANE_TOKEN"] = "fv_pat_owner";
  for (const auto& c : cases) {
    writeKeychainLogin();
    keychain->set = c.set;
    auto r = run({"login"});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, confirmation());
    EXPECT_TRUE(RE2::FullMatch(r.err, c.notices)) << r.err;
    EXPECT_EQ(file(), fileWithToken("fv_pat_owner"));
    EXPECT_EQ(keychain->snapshot().count(std::string(kEarlierAccount)), c.earlierKept ? 1u : 0u);
  }
}

TEST_F(Login, NeedsAConfigurationDirectory) {
  vars = {{"FERROVANE_TOKEN", "fv_pat_owner"}};  // neither FERROVANE_CONFIG nor HOME
  for (const char* command : {"login", "logout"}) {
    auto r = run({command});
    EXPECT_EQ(r.code, 1) << command;
    EXPECT_EQ(r.err, "Error: cannot find your configuration directory: set FERROVANE_CONFIG or HOME\n");
  }
}

TEST_F(Logout, RemovesTheFileAndTheEntry) {
  struct Case {
    std::string name;
    std::string content;  // "" : no file
    bool entry = false;
    memoryKeychain::Mode del = memoryKeychain::Mode::Works;
    int code = 0;
    std::string err;
    int deletes = 0;
  };
  const std::string account(kEarlierAccount);
  const Case cases[] = {
      {"no file", "", false, memoryKeychain::Mode::Works, 0, "", 0},
      {"invalid file", "{\"url\": ", false, memoryKeychain::Mode::Works, 0, "", 0},
      {"file token", "{\"url\": \"https://a.test\", \"token\": \"fv_pat_x\"}", false, memoryKeychain::Mode::Works, 0,
       "", 0},
      {"keychain login", "{\"keychainAccount\": \"" + account + "\"}", true, memoryKeychain::Mode::Works, 0, "", 1},
      {"entry already gone", "{\"keychainAccount\": \"" + account + "\"}", false, memoryKeychain::Mode::Works, 0, "",
       1},
      {"keychain does not answer", "{\"keychainAccount\": \"" + account + "\"}", true, memoryKeychain::Mode::Hangs, 1,
       "Error: the configuration file was deleted, but the token stays in the system keychain (no answer after 50ms; "
       "delete the entry ferrovane-cli, " +
           account + " there)\n",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(fs::path(path).parent_path());
    keychain = std::make_shared<memoryKeychain>();
    keychain->del = c.del;
    if (!c.content.empty()) writeFile(c.content);
    if (c.entry) keychain->entries[account] = "fv_pat_x";
    // What a login killed before its rename left: it holds a token too.
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path + ".tmp-Ab3dE9") << fileWithToken("fv_pat_killed");
    auto r = run({"logout"});
    EXPECT_FALSE(fs::exists(path + ".tmp-Ab3dE9"));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.code == 0 ? "Logged out.\n" : "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(keychain->deletes, c.deletes);
    if (c.del == memoryKeychain::Mode::Works) {
      EXPECT_TRUE(keychain->snapshot().empty());
    }
  }
}

TEST_F(Logout, FileThatCannotBeRemovedIsAnError) {
  fs::create_directories(path + "/inside");  // a directory where the file should be
  auto r = run({"logout"});
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, StartsWith("Error: remove " + path + ": "));
  EXPECT_TRUE(fs::exists(path));
}

TEST(Session, IsReadLenientlyAndShownSafely) {
  struct Case {
    std::string body;
    std::string line;
  };
  const Case cases[] = {
      {R"({"user": {"email": "a@example.com"}, "organization": {"slug": "acme"}})",
       "a@example.com (organization acme)"},
      {R"({"User": {"EMAIL": "a@example.com"}, "Organization": {"Slug": "acme", "id": 1}, "x": null})",
       "a@example.com (organization acme)"},
      {R"({"user": {"email": "a@example.com"}, "serviceAccount": {"name": "ci"}})",
       "service account ci (no organization)"},
      {R"({"organization": {}})", " (organization )"},
      {R"({"user": {"email": 7}, "organization": "acme"})", " (no organization)"},
      {"<html>bad gateway</html>", " (no organization)"},
      {R"({"user": {"email": "a\u001b[2J@example.com"}, "organization": {"slug": "x\u202ey"}})",
       "a\uFFFD[2J@example.com (organization x\uFFFDy)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loginConfirmation("https://s.test", parseSession(c.body)),
              "Logged in to https://s.test as " + c.line + ".\n")
        << c.body;
  }
  EXPECT_EQ(loginConfirmation("https://s.test/\u202e", parseSession(R"({"user": {"email": "a@example.com"}})")),
            "Logged in to https://s.test/\uFFFD as a@example.com (no organization).\n");
}

}  // namespace
}  // namespace ferrovane::cli
