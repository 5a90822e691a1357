// Interrupting the built ferrovane: the first SIGINT ends the request under
// way, later ones are swallowed until the command has finished.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/process.h"

namespace ferrovane::testing {
namespace {

using ::testing::StartsWith;

// A TCP server on a loopback port that accepts connections and never answers.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn >= 0) {
          held_.push_back(conn);
          accepted_ = true;
        }
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int conn : held_) ::close(conn);
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }
  bool accepted() const { return accepted_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> accepted_{false};
  std::vector<int> held_;  // touched by the accepting thread only, until it is joined
  std::thread thread_;
};

TEST(Interrupt, EndsTheRequestAndSwallowsTheSecondSignal) {
  SilentServer server;
  ASSERT_NE(server.port(), 0);
  std::string url = "http://127.0.0.1:" + std::to_string(server.port());

  ProcessOptions options;
  options.env = {{"FERROVANE_URL", url},
                 {"FERROVANE_TOKEN", "fv_pat_interrupted"},
                 {"FERROVANE_ALLOW_HTTP", "1"},
                 {"FERROVANE_CONFIG", "/nonexistent/ferrovane/config.json"}};
  options.unset = {"FERROVANE_NO_VERSION_CHECK"};
  options.signalWhen = [&server] { return server.accepted(); };
  options.signalNumber = SIGINT;
  options.signalCount = 2;
  options.signalGapMillis = 1;  // after the first is taken, before the process has ended
  options.timeoutSeconds = 20;

  auto start = std::chrono::steady_clock::now();
  auto r = runProcess(FERROVANE_BINARY, {"version"}, options);
  auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(r.signal, 0) << "killed by a signal";
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, StartsWith("Command line  v5.1.1 "));
  EXPECT_THAT(r.err, StartsWith("Server " + url + ": version not available ("));
  // The server check would give up after 5 s on its own.
  EXPECT_LT(elapsed, std::chrono::seconds(3)) << r.err;
}

// An interrupt during a transfer is no fault of the server: "Interrupted",
// exit 130, and nothing of a download left in the folder.
TEST(Interrupt, EndsATransferAsAnInterrupt) {
  const std::string dir = ::testing::TempDir() + "ferrovane-interrupted-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/data.csv") << "a,b\n1,2\n";
  const std::vector<std::vector<std::string>> commands = {
      {"upload", dir + "/data.csv"},
      {"report", "download", "--project-id", "6f1c1c1e-1111-4111-8111-111111111111", "--report-id",
       "6f1c1c1e-2222-4222-8222-222222222222", "--file", dir + "/report.pdf"},
  };
  for (const auto& args : commands) {
    SilentServer server;
    ASSERT_NE(server.port(), 0);
    ProcessOptions options;
    options.env = {{"FERROVANE_URL", "http://127.0.0.1:" + std::to_string(server.port())},
                   {"FERROVANE_TOKEN", "fv_pat_interrupted"},
                   {"FERROVANE_ALLOW_HTTP", "1"},
                   {"FERROVANE_NO_VERSION_CHECK", "1"},
                   {"FERROVANE_CONFIG", "/nonexistent/ferrovane/config.json"}};
    options.signalWhen = [&server] { return server.accepted(); };
    options.signalNumber = SIGINT;
    options.timeoutSeconds = 20;
    auto r = runProcess(FERROVANE_BINARY, args, options);
    EXPECT_EQ(r.exitCode, 130) << args[0] << ": " << r.err;
    EXPECT_EQ(r.err, "Interrupted\n") << args[0];
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1) << args[0];
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ferrovane::testing
