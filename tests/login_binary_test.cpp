// The built ferrovane signs in to the built ferrovane-devserver, a later
// command finds the token, and logout forgets it.
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <re2/re2.h>

#include "internal/platform/json/json.h"
#include "internal/cli/credentials/keychain.h"
#include "tests/process.h"
#include "internal/platform/core/scratch_dir_test.h"

namespace ferrovane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

#ifdef FERROVANE_DEVSERVER_BINARY

constexpr const char* kToken = "fv_pat_endtoend0123456789";

class LoginBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = scratch.path();
    ASSERT_FALSE(dir.empty());
    config = dir + "/ferrovane/config.json";
    server = std::make_unique<BackgroundProcess>(
        FERROVANE_DEVSERVER_BINARY,
        std::vector<std::string>{"--listen", "127.0.0.1:0", "--token", kToken, "--version", "v5.1.1", "--quiet"});
    std::string line = server->waitForLine("listening on ");
    ASSERT_TRUE(RE2::PartialMatch(line, R"(listening on (http://127\.0\.0\.1:\d+))", &url)) << line;
  }
  void TearDown() override {
    server.reset();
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

  testsupport::ScratchDir scratch{"ferrovane-login-bin"};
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

// What a pseudo-terminal showed while ferrovane ran on it.
struct TerminalRun {
  int exitCode = -1;  // -1: still running after the time limit (then killed)
  std::string shown;
  bool echoAfter = false;  // the terminal echoes again once the program ended
};

// Runs ferrovane with a pseudo-terminal as its controlling terminal and
// standard streams; types `typed` once the terminal shows `prompt`.
TerminalRun onTerminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& vars,
                       const std::string& prompt, const std::string& typed) {
  TerminalRun run;
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return run;
  std::vector<std::string> environment;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    if (!entry.starts_with("FERROVANE_")) environment.push_back(entry);
  }
  for (const auto& [name, value] : vars) environment.push_back(name + "=" + value);
  std::vector<char*> envp, argv{const_cast<char*>(FERROVANE_BINARY)};
  for (auto& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argsCopy = args;
  for (auto& a : argsCopy) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 1);
    ::dup2(slave, 2);
    ::close(master);
    if (slave > 2) ::close(slave);
    ::execve(FERROVANE_BINARY, argv.data(), envp.data());
    ::_exit(127);
  }
  bool typedYet = false;
  int status = 0;
  bool ended = false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    pollfd fd{master, POLLIN, 0};
    if (::poll(&fd, 1, 100) > 0) {
      char buffer[4096];
      ssize_t n = ::read(master, buffer, sizeof buffer);
      if (n > 0) run.shown.append(buffer, static_cast<std::size_t>(n));
      continue;  // drain before looking at the program again
    }
    if (ended) break;
    if (!typedYet && run.shown.find(prompt) != std::string::npos) {
      (void)!::write(master, typed.data(), typed.size());
      typedYet = true;
    }
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      ended = true;
    } else if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
  }
  if (ended && WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  termios mode{};
  run.echoAfter = ::tcgetattr(slave, &mode) == 0 && (mode.c_lflag & ECHO) != 0;
  ::close(master);
  ::close(slave);
  return run;
}

TEST_F(LoginBinary, ATokenTypedOnATerminalIsNotEchoed) {
  std::map<std::string, std::string> vars{{"FERROVANE_CONFIG", config}};
  auto typed = onTerminal({"login", "--token-stdin", "--insecure-storage", "--url", url}, vars,
                          "API token: ", std::string(kToken) + "\r");
  EXPECT_EQ(typed.exitCode, 0) << typed.shown;
  EXPECT_THAT(typed.shown, HasSubstr("API token: "));
  EXPECT_THAT(typed.shown, HasSubstr("Logged in to " + url));
  EXPECT_THAT(typed.shown, ::testing::Not(HasSubstr(kToken)));
  EXPECT_TRUE(typed.echoAfter);
  EXPECT_THAT(file(), HasSubstr(kToken));

  // An interrupt while the token is awaited ends the command, echo restored.
  fs::remove(config);
  auto interrupted =
      onTerminal({"login", "--token-stdin", "--insecure-storage", "--url", url}, vars, "API token: ", "\x03");
  EXPECT_NE(interrupted.exitCode, -1) << "still waiting: " << interrupted.shown;
  EXPECT_NE(interrupted.exitCode, 0) << interrupted.shown;
  EXPECT_TRUE(interrupted.echoAfter);
  EXPECT_FALSE(fs::exists(config));
}

#endif  // FERROVANE_DEVSERVER_BINARY

}  // namespace
}  // namespace ferrovane::testing
