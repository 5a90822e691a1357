// Runs a program with arguments, input and environment, and collects its
// output: for tests of the built executables.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ferrovane::testing {

struct ProcessResult {
  int exitCode = -1;  // -1: ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string input;                       // written to standard input, then closed
  bool keepInputOpen = false;              // ... or left open until the program ends
  std::map<std::string, std::string> env;  // added to (or replacing in) the environment
  std::vector<std::string> unset;          // removed from the environment
  // Sent to the process once its standard error has shown this text.
  std::optional<std::string> signalAfter;
  // Sent once its standard output has shown this text.
  std::optional<std::string> signalAfterOutput;
  // Sent once this returns true (checked about every 100 ms).
  std::function<bool()> signalWhen;
  // Sent this many milliseconds after the start (kill -9 at a chosen moment).
  std::optional<int> signalAfterMillis;
  int signalNumber = 2;
  // How often the signal is sent, and the pause between two sends.
  int signalCount = 1;
  int signalGapMillis = 10;
  int timeoutSeconds = 60;
};

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

// A program left running while a test goes on (a server); its standard
// output is read on demand, standard error is passed through. Ended with
// SIGTERM when destroyed.
class BackgroundProcess {
 public:
  BackgroundProcess(const std::string& program, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  // Standard output up to and including the first line that holds `text`;
  // empty when the program ends or `timeoutSeconds` pass first.
  std::string waitForLine(const std::string& text, int timeoutSeconds = 30);
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  std::string out_;
};

}  // namespace ferrovane::testing
