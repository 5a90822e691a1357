// The built ferrovane signs in to the built ferrovane-devserver, a later
// command finds the token, and logout forgets it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/platform/json/json.h"
#include "internal/cli/keychain.h"
#include "tests/process.h"

namespace ferrovane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

#ifdef FERROVANE_DEVSERVER_BINARY

constexpr const char* kToken = "fv_pat_endtoend0123456789";

class LoginBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ferrovane-login-bin-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    config = dir + "/ferrovane/config.json";
    server = std::make_unique<BackgroundProcess>(
        FERROVANE_DEVSERVER_BINARY,
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--token", kToken, "--version", "v5.1.1", "--quiet"});
    std::string line = server->waitForLine("listening on ");
    ASSERT_TRUE(RE2::PartialMatch(line, R"(listening on (http://127\.0\.0\.1:\d+))", &url)) << line;
  }
  void TearDown() override {
    server.reset();
    fs::remove_all(dir);
  }

  ProcessResult ferrovane(const std::vector<std::string>& args, const std::string& input = {}) {
    ProcessOptions options;
    options.input = input;
    options.env["FERROVANE_CONFIG"] = config;
    options.unset = {"FERROVANE_URL", "FERROVANE_TOKEN", "FERROVANE_ALLOW_HTTP", "FERROVANE_NO_VERSION_CHECK"};
    return runProcess(FERROVANE_BINARY, args, options);
  }

  std::string file() const {
    std::ifstream in(config);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // login, then version through the stored token, then logout; returns the
  // configuration file as login wrote it.
  std::string loginVersionLogout(const std::vector<std::string>& loginArgs) {
    auto login = ferrovane(loginArgs, std::string(kToken) + "\n");
    EXPECT_EQ(login.exitCode, 0) << login.err;
    EXPECT_EQ(login.out, "Logged in to " + url + " as dev@example.com (organization dev).\n");
    EXPECT_EQ(login.err, "");
    struct stat st {};
    EXPECT_EQ(::stat(config.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string written = file();

    auto version = ferrovane({"version"});
    EXPECT_EQ(version.exitCode, 0) << version.err;
    EXPECT_THAT(version.out, HasSubstr("Server        v5.1.1 (commit unknown) at " + url + "\n"));

    auto logout = ferrovane({"logout"});
    EXPECT_EQ(logout.exitCode, 0) << logout.err;
    EXPECT_EQ(logout.out, "Logged out.\n");
    EXPECT_FALSE(fs::exists(config));

    auto after = ferrovane({"version"});
    EXPECT_THAT(after.out, HasSubstr("Server        not logged in"));
    return written;
  }

  std::string dir, config, url;
  std::unique_ptr<BackgroundProcess> server;
};

TEST_F(LoginBinary, FileStorageRoundTrip) {
  std::string written = loginVersionLogout({"login", "--token-stdin", "--insecure-storage", "--url", url});
  EXPECT_EQ(written, "{\n  \"url\": \"" + url + "\",\n  \"token\": \"" + kToken + "\"\n}\n");
}

TEST_F(LoginBinary, SystemKeychainRoundTrip) {
  const char* inKeyring = std::getenv("FERROVANE_IN_KEYRING");
  if (!inKeyring || std::string(inKeyring) != "1") GTEST_SKIP() << "needs scripts/with-keyring";

  // The server comes from FERROVANE_URL at login and from the file afterwards.
  ProcessOptions options;
  options.input = std::string(kToken) + "\n";
  options.env = {{"FERROVANE_CONFIG", config}, {"FERROVANE_URL", url}};
  options.unset = {"FERROVANE_TOKEN", "FERROVANE_NO_VERSION_CHECK"};
  auto login = runProcess(FERROVANE_BINARY, {"login", "--token-stdin"}, options);
  ASSERT_EQ(login.exitCode, 0) << login.err;
  EXPECT_EQ(login.err, "") << "the keychain of the session did not answer";
  auto doc = json::parse(file());
  ASSERT_TRUE(doc && doc->isObject()) << file();
  std::string account(doc->stringAt("keychainAccount"));
  EXPECT_EQ(doc->asObject().size(), 2u) << file();
  EXPECT_EQ(doc->stringAt("url"), url);
  auto keychain = cli::SystemKeychain();
  auto secret = keychain->Get(cli::keychainService, account);
  ASSERT_TRUE(secret) << secret.error().text();
  EXPECT_EQ(*secret, kToken);

  // A second keychain login replaces the first entry; logout deletes its own.
  auto second = json::parse(loginVersionLogout({"login", "--token-stdin"}));
  ASSERT_TRUE(second && second->isObject());
  std::string secondAccount(second->stringAt("keychainAccount"));
  EXPECT_NE(secondAccount, account);
  for (const std::string& gone : {account, secondAccount}) {
    auto entry = keychain->Get(cli::keychainService, gone);
    ASSERT_FALSE(entry) << gone;
    EXPECT_TRUE(entry.error().is(cli::errKeychainNotFound())) << entry.error().text();
  }
}

#endif  // FERROVANE_DEVSERVER_BINARY

}  // namespace
}  // namespace ferrovane::testing
