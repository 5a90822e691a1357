// Command-line options of ferrovane-devserver.
#pragma once

#include <string>
#include <vector>

#include "internal/devserver/server.h"
#include "internal/platform/core/error.h"

namespace ferrovane::devserver {

struct MainOptions {
  ServerOptions server;
  std::string stateFile;  // SQLite file of objects, runs and settings
  bool help = false;
  bool quiet = false;  // no request log
};

extern const char* const kUsage;

Result<MainOptions> parseArgs(const std::vector<std::string>& args);
// A fresh personal access token: "fv_pat_" and 32 random letters and digits.
std::string generateToken();

}  // namespace ferrovane::devserver
