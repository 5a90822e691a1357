#include "internal/platform/console/console.h"

#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <thread>

namespace ferrovane::console {

std::vector<std::string> processArguments(int argc, char** argv) {
  if (argc < 1) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

std::string environmentValue(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  return value ? std::string(value) : std::string();
}

bool isTerminal(int fd) { return ::isatty(fd) == 1; }

int terminalColumns(int fd) {
  winsize size{};
  return ::ioctl(fd, TIOCGWINSZ, &size) == 0 ? size.ws_col : 0;
}

std::function<void()> hideTerminalInput(int fd) {
  termios saved{};
  if (::tcgetattr(fd, &saved) != 0) return {};
  termios quiet = saved;
  // The line feed that ends the input is still shown, so the next line
  // does not begin beside the prompt.
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return {};
  return [fd, saved] { ::tcsetattr(fd, TCSANOW, &saved); };
}

// Terminals take UTF-8 and VT sequences as they are.
std::function<void()> prepareConsole() { return {}; }

bool startedWithoutConsole() { return false; }

// Blocks SIGINT and SIGTERM in this task, and so in every task started after
// it, and waits for them on a task of its own: the first one calls
// `onInterrupt`; later ones are swallowed until the process ends, so the
// program can finish its clean-up. The caller asks for it from the main task
// before starting any other, so no task started earlier misses the mask.
void watchInterrupts(std::function<void()> onInterrupt) {
  static std::once_flag started;
  std::call_once(started, [&onInterrupt] {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set, onInterrupt = std::move(onInterrupt)] {
      bool called = false;
      for (;;) {
        int sig = 0;
        if (sigwait(&set, &sig) != 0 || called) continue;
        called = true;
        if (onInterrupt) onInterrupt();
      }
    }).detach();
  });
}

// The signal task stays blocked in sigwait; ending the process ends it.
void workDone() {}

}  // namespace ferrovane::console
