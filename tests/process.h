// Runs a program with arguments, input and environment, and collects its
// output: for tests of the built executables.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ferrovane::testing {

struct ProcessResult {
  int exitCode = -1;   // -1: ended by a signal
  int signal = 0;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string input;                          // written to standard input, then closed
  std::map<std::string, std::string> env;     // added to (or replacing in) the environment
  std::vector<std::string> unset;             // removed from the environment
  // Sent to the process once its standard error has shown this text.
  std::optional<std::string> signalAfter;
  int signalNumber = 2;
  int timeoutSeconds = 60;
};

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const ProcessOptions& options = {});

}  // namespace ferrovane::testing
