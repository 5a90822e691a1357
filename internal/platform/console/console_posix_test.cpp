#include "internal/platform/console/console.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

namespace ferrovane::console {
namespace {

// Closes the descriptors it holds.
struct fds {
  int a = -1;
  int b = -1;
  ~fds() {
    if (a >= 0) ::close(a);
    if (b >= 0) ::close(b);
  }
};

TEST(Console, PipesAndFilesAreNoTerminals) {
  fds pipe;
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  pipe.a = ends[0];
  pipe.b = ends[1];
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  for (int fd : {pipe.a, pipe.b, ::fileno(file)}) {
    EXPECT_FALSE(isTerminal(fd)) << fd;
    EXPECT_EQ(terminalColumns(fd), 0) << fd;
    EXPECT_FALSE(hideTerminalInput(fd)) << fd;
  }
  std::fclose(file);
  EXPECT_FALSE(isTerminal(-1));
  EXPECT_FALSE(startedWithoutConsole());
  EXPECT_FALSE(prepareConsole());
}

TEST(Console, ATerminalHasItsWidthAndItsEchoTurnedOffAndBack) {
  fds pty;
  pty.a = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(pty.a, 0);
  ASSERT_EQ(::grantpt(pty.a), 0);
  ASSERT_EQ(::unlockpt(pty.a), 0);
  pty.b = ::open(::ptsname(pty.a), O_RDWR | O_NOCTTY);
  ASSERT_GE(pty.b, 0);
  winsize size{};
  size.ws_col = 57;
  size.ws_row = 20;
  ASSERT_EQ(::ioctl(pty.b, TIOCSWINSZ, &size), 0);

  EXPECT_TRUE(isTerminal(pty.b));
  EXPECT_EQ(terminalColumns(pty.b), 57);

  termios before{};
  ASSERT_EQ(::tcgetattr(pty.b, &before), 0);
  ASSERT_TRUE(before.c_lflag & ECHO);
  auto restore = hideTerminalInput(pty.b);
  ASSERT_TRUE(restore);
  termios hidden{};
  ASSERT_EQ(::tcgetattr(pty.b, &hidden), 0);
  EXPECT_FALSE(hidden.c_lflag & ECHO);
  EXPECT_TRUE(hidden.c_lflag & ECHONL);
  restore();
  termios after{};
  ASSERT_EQ(::tcgetattr(pty.b, &after), 0);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
}

TEST(Console, ArgumentsAndEnvironmentAreTheProcesss) {
  char program[] = "ferrovane";
  char word[] = "caf\u00e9";
  char empty[] = "";
  char* argv[] = {program, word, empty, nullptr};
  EXPECT_EQ(processArguments(3, argv), (std::vector<std::string>{"caf\u00e9", ""}));
  EXPECT_EQ(processArguments(1, argv), std::vector<std::string>{});
  EXPECT_EQ(processArguments(0, argv), std::vector<std::string>{});

  ASSERT_EQ(::setenv("FERROVANE_CONSOLE_TEST", "\u00e9t\u00e9 \U0001F600", 1), 0);
  EXPECT_EQ(environmentValue("FERROVANE_CONSOLE_TEST"), "\u00e9t\u00e9 \U0001F600");
  ASSERT_EQ(::unsetenv("FERROVANE_CONSOLE_TEST"), 0);
  EXPECT_EQ(environmentValue("FERROVANE_CONSOLE_TEST"), "");
}

// Waits until neither SIGINT nor SIGTERM is pending for the process, that is
// until the watching task has taken them.
bool signalsTaken() {
  for (int i = 0; i < 1000; ++i) {
    sigset_t pending;
    sigpending(&pending);
    if (!sigismember(&pending, SIGINT) && !sigismember(&pending, SIGTERM)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// In a process of its own: the watch blocks the signals for good.
TEST(ConsoleDeathTest, TheFirstInterruptCallsOnceAndLaterOnesAreSwallowed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static std::atomic<int> calls{0};
        watchInterrupts([] { ++calls; });
        watchInterrupts([] { std::_Exit(3); });  // a second watch is not started
        ::kill(::getpid(), SIGINT);
        for (int i = 0; i < 1000 && calls == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ::kill(::getpid(), SIGTERM);
        bool taken = signalsTaken();
        ::kill(::getpid(), SIGINT);
        taken = taken && signalsTaken();
        workDone();
        std::_Exit(!taken ? 4 : calls == 1 ? 0 : 10 + calls);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ferrovane::console
