// Progress as a person sees it: the progress line of transfers and the live
// view of a followed run, the built ferrovane with its standard error on a
// pseudo-terminal, against the development server; and the same commands
// with standard error on a pipe, which must see nothing of either.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <filesystem>
#include <regex>
#include <fstream>
#include <thread>

#include "internal/devserver/server.h"
#include "internal/platform/json/json.h"
#include "tests/process.h"

extern char** environ;

namespace ferrovane::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kToken = "fv_pat_progress";

struct TerminalRun {
  int exitCode = -1;
  std::string terminal;  // what standard error showed
  std::string out;
};

// Runs the program with standard error on a new pseudo-terminal (of
// `columns` columns; 0: a terminal that does not tell its size), standard
// output on a pipe and no standard input.
TerminalRun runOnTerminal(const std::vector<std::string>& args, const std::map<std::string, std::string>& vars,
                          unsigned short columns = 0) {
  TerminalRun result;
  int master = -1, slave = -1;
  winsize size{.ws_row = static_cast<unsigned short>(columns ? 24 : 0), .ws_col = columns, .ws_xpixel = 0,
               .ws_ypixel = 0};
  if (::openpty(&master, &slave, nullptr, nullptr, &size) != 0) {
    ADD_FAILURE() << "openpty: " << std::strerror(errno);
    return result;
  }
  int outPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return result;
  }
  // Everything the child needs is made before fork: the test process has threads.
  std::vector<std::string> words{FERROVANE_BINARY};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    if (!vars.contains(entry.substr(0, entry.find('=')))) envText.push_back(entry);
  }
  for (const auto& [name, value] : vars) envText.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int none = ::open("/dev/null", O_RDONLY);
    ::dup2(none, STDIN_FILENO);
    ::dup2(outPipe[1], STDOUT_FILENO);
    ::dup2(slave, STDERR_FILENO);
    ::close(master);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(slave);
  ::close(outPipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  pollfd fds[2] = {{master, POLLIN, 0}, {outPipe[0], POLLIN, 0}};
  char buffer[4096];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "ferrovane did not end within 30 s";
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      // The terminal's end reports EIO once the last writer closed it.
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      (i == 0 ? result.terminal : result.out).append(buffer, static_cast<std::size_t>(n));
    }
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

class ProgressOnATerminal : public ::testing::Test {
 protected:
  void SetUp() override {
    devserver::ServerOptions options;
    options.port = 0;
    options.service.tokens = {{kToken, "owner"}};
    options.service.speed = speed;
    options.service.maxUploadBytes = 1 << 20;
    auto started = devserver::Server::Start(std::move(options));
    ASSERT_TRUE(started) << started.error().text();
    server = std::move(*started);
    dir = fs::temp_directory_path() / ("ferrovane-progress-" + std::to_string(::getpid()));
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  std::map<std::string, std::string> vars() const {
    return {{"FERROVANE_URL", server->url()},
            {"FERROVANE_TOKEN", kToken},
            {"FERROVANE_ALLOW_HTTP", "1"},
            {"FERROVANE_NO_VERSION_CHECK", "1"},
            {"FERROVANE_CONFIG", "/nonexistent/ferrovane/config.json"}};
  }
  ProcessResult onPipe(const std::vector<std::string>& args) {
    ProcessOptions options;
    options.env = vars();
    options.timeoutSeconds = 30;
    return runProcess(FERROVANE_BINARY, args, options);
  }
  std::string file(const std::string& name, std::size_t size) {
    std::string path = (dir / name).string();
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return path;
  }

  double speed = 100000;  // runs end at once
  std::unique_ptr<devserver::Server> server;
  fs::path dir;
};

// What the terminal shows once the line was wiped: the last carriage return
// ends a run of blanks as long as the longest line drawn before it.
void expectDrawnThenWiped(const std::string& shown, const std::string& first) {
  EXPECT_THAT(shown, StartsWith("\r" + first)) << shown;
  auto wipeEnd = shown.rfind('\r');
  ASSERT_NE(wipeEnd, std::string::npos);
  auto wipeStart = shown.rfind('\r', wipeEnd - 1);
  ASSERT_NE(wipeStart, std::string::npos);
  std::string blanks = shown.substr(wipeStart + 1, wipeEnd - wipeStart - 1);
  EXPECT_EQ(blanks, std::string(blanks.size(), ' ')) << shown;
  EXPECT_GE(blanks.size(), first.size());
}

TEST_F(ProgressOnATerminal, UploadDrawsAndWipesItsLineAndAPipeSeesNothing) {
  std::string path = file("data.csv", 512 * 1024);
  auto shown = runOnTerminal({"upload", path, "-o", "json"}, vars());
  ASSERT_EQ(shown.exitCode, 0) << shown.terminal;
  EXPECT_THAT(shown.out, HasSubstr("\"id\""));
  expectDrawnThenWiped(shown.terminal, "Uploading 0 B of 512.0 KiB (0%)");
  EXPECT_TRUE(shown.terminal.ends_with("\r")) << "nothing after the wipe: " << shown.terminal;

  auto piped = onPipe({"upload", path, "-o", "json"});
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.err, "");

  // Refused by the server: the error starts on a clean line.
  std::string large = file("large.csv", 2 << 20);
  auto refused = runOnTerminal({"upload", large}, vars());
  EXPECT_NE(refused.exitCode, 0) << refused.terminal;
  auto error = refused.terminal.find("Error: ");
  ASSERT_NE(error, std::string::npos) << refused.terminal;
  expectDrawnThenWiped(refused.terminal.substr(0, error), "Uploading 0 B of 2.0 MiB (0%)");
  auto pipedRefusal = onPipe({"upload", large});
  EXPECT_NE(pipedRefusal.exitCode, 0);
  EXPECT_THAT(pipedRefusal.err, StartsWith("Error: "));
}

// In a narrow terminal every drawing keeps short of the last column, so
// none wraps and each is drawn over the one before: the rate and the total
// give way first.
TEST_F(ProgressOnATerminal, TheLineFitsANarrowTerminal) {
  std::string path = file("data.csv", 512 * 1024);
  auto shown = runOnTerminal({"upload", path, "-o", "json"}, vars(), 30);
  ASSERT_EQ(shown.exitCode, 0) << shown.terminal;
  expectDrawnThenWiped(shown.terminal, "Uploading 0 B (0%)");
  std::size_t at = 0;
  while ((at = shown.terminal.find('\r', at)) != std::string::npos) {
    const auto next = shown.terminal.find('\r', at + 1);
    const auto drawing = shown.terminal.substr(at + 1, next == std::string::npos ? next : next - at - 1);
    EXPECT_LE(drawing.size(), 29u) << shown.terminal;
    at = at + 1;
  }
}

TEST_F(ProgressOnATerminal, ReportDownloadDrawsAndWipesItsLine) {
  const std::string project = server->service().demoProjectId();
  auto run = onPipe({"run", "start", "--project-id", project, "--scenario-id", server->service().demoScenarioId(),
                     "--virtual-users", "5", "-y", "-o", "json", "--wait"});
  ASSERT_TRUE(run.exitCode == 0 || run.exitCode == 20 || run.exitCode == 22) << run.err;
  auto runDoc = json::parse(run.out);
  ASSERT_TRUE(runDoc) << run.out;
  std::string runId(runDoc->stringAt("runId"));
  ASSERT_FALSE(runId.empty()) << run.out;
  auto report = onPipe({"report", "generate", "--project-id", project, "--run-id", runId, "-o", "json"});
  ASSERT_EQ(report.exitCode, 0) << report.err;
  std::string reportId(json::parse(report.out)->stringAt("id"));

  const std::string saved = (dir / "report.json").string();
  const std::vector<std::string> args = {"report", "download", "--project-id", project,  "--report-id",
                                         reportId, "--format", "json",         "--file", saved};
  // The report may still be in the making for a moment.
  ProcessResult piped;
  for (int i = 0; i < 50; ++i) {
    piped = onPipe(args);
    if (piped.exitCode == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(piped.exitCode, 0) << piped.err;
  EXPECT_EQ(piped.err, "");

  auto shown = runOnTerminal(args, vars());
  ASSERT_EQ(shown.exitCode, 0) << shown.terminal;
  EXPECT_THAT(shown.out, StartsWith("Saved "));
  expectDrawnThenWiped(shown.terminal, "Downloading 0 B");
  EXPECT_TRUE(shown.terminal.ends_with("\r")) << shown.terminal;
}

// A run of about five seconds, read every two: the view is drawn a few times.
class LiveViewOnATerminal : public ProgressOnATerminal {
 protected:
  LiveViewOnATerminal() { speed = 5; }
  std::vector<std::string> startArgs(std::vector<std::string> extra = {}) const {
    std::vector<std::string> args{"run", "start", "--project-id", server->service().demoProjectId(), "--scenario-id",
                                  server->service().demoScenarioId(), "--virtual-users", "5", "-y", "--wait",
                                  "--poll", "2s"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  std::map<std::string, std::string> terminalVars() const {
    auto v = vars();
    v["LANG"] = "C.UTF-8";
    v["TERM"] = "xterm-256color";
    return v;
  }
};

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

const std::regex kProgressLines(
    "Run #[0-9]+ started\n(Run #[0-9]+ (queued|preparing|running 5 virtual users|stopping|finished)\n)+");

TEST_F(LiveViewOnATerminal, TheBlockIsRedrawnThenErasedAndTheSummaryFollows) {
  auto shown = runOnTerminal(startArgs(), terminalVars(), 70);
  auto piped = onPipe(startArgs());
  ASSERT_TRUE(piped.exitCode == 0 || piped.exitCode == 20 || piped.exitCode == 22) << piped.err;
  EXPECT_EQ(shown.exitCode, piped.exitCode) << shown.terminal;
  EXPECT_TRUE(std::regex_match(piped.err, kProgressLines)) << piped.err;

  // The terminal writes each line end as CR LF.
  std::string screen = std::regex_replace(shown.terminal, std::regex("\r\n"), "\n");
  // Drawn at more than one poll, each time over the last; the figures are
  // those of the server's series when it has them, else dashes.
  EXPECT_GE(count(screen, " virtual users \u00B7 "), 2) << screen;
  const std::regex erasure("\r\x1b\\[[1-5]A\x1b\\[J");
  EXPECT_GE(std::distance(std::sregex_iterator(screen.begin(), screen.end(), erasure), std::sregex_iterator()), 2)
      << screen;
  EXPECT_TRUE(std::regex_search(
      screen, std::regex(" elapsed\n[0-9]+ virtual users \u00B7 [-0-9.]+ req/s \u00B7 [-0-9.%]+ errors\np95 ")))
      << screen;
  // The last erasure comes before the last progress line; nothing of the view follows it.
  auto lastErase = screen.rfind("\x1b[J");
  ASSERT_NE(lastErase, std::string::npos);
  std::string after = screen.substr(lastErase + 3);
  EXPECT_TRUE(std::regex_match(after, std::regex("(Run #[0-9]+ [a-z0-9 ]+\n)+"))) << after;
  EXPECT_THAT(after, ::testing::EndsWith(" finished\n"));
  // Less the view, the terminal shows the lines a pipe gets; the summary follows on standard output.
  std::string lines = screen;
  for (int n = 1; n <= 5; ++n) {
    // Each block drawn is erased later: its n lines right before the erasure.
    lines = std::regex_replace(lines, std::regex("([^\n]*\n){" + std::to_string(n) + "}\r\x1b\\[" +
                                                 std::to_string(n) + "A\x1b\\[J"), "");
  }
  EXPECT_TRUE(std::regex_match(lines, kProgressLines)) << lines;
  EXPECT_THAT(shown.out, ::testing::ContainsRegex("^Run #[0-9]+ finished: "));
  const std::regex number("#[0-9]+");
  EXPECT_EQ(std::regex_replace(shown.out.substr(0, shown.out.find('\n')), number, "#N"),
            std::regex_replace(piped.out.substr(0, piped.out.find('\n')), number, "#N"));
}

TEST_F(LiveViewOnATerminal, TurnedOffItLeavesThePlainLines) {
  for (const auto& [args, extra] : {std::pair{startArgs({"--no-live-view"}), std::map<std::string, std::string>{}},
                                    std::pair{startArgs(), std::map<std::string, std::string>{
                                                               {"FERROVANE_NO_LIVE_VIEW", "1"}}}}) {
    auto env = terminalVars();
    env.insert(extra.begin(), extra.end());
    auto shown = runOnTerminal(args, env, 70);
    std::string screen = std::regex_replace(shown.terminal, std::regex("\r\n"), "\n");
    EXPECT_EQ(screen.find('\x1b'), std::string::npos) << screen;
    EXPECT_TRUE(std::regex_match(screen, kProgressLines)) << screen;
  }
}

}  // namespace
}  // namespace ferrovane::testing
