// A run environment of in-memory streams and variables, for tests that call
// Run the way the entry point does.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "api/embedded.h"
#include "internal/cli/cli.h"

namespace ferrovane::cli {

struct envFixture {
  StringReader in;
  StringWriter out, err;
  Env env;
  std::map<std::string, std::string> vars;

  explicit envFixture(std::string_view catalogDocument = embedded::catalog(), std::string input = {})
      : in(std::move(input)) {
    env.Stdin = &in;
    env.Stdout = &out;
    env.Stderr = &err;
    env.Version = "v5.1.1";
    env.Catalog = catalogDocument;
    env.Getenv = [this](std::string_view name) {
      auto it = vars.find(std::string(name));
      return it == vars.end() ? std::string() : it->second;
    };
  }
  envFixture(const envFixture&) = delete;
  envFixture& operator=(const envFixture&) = delete;

  // Every request goes to `url` with `token` (plain http allowed), without
  // the version check and without a configuration file.
  void useServer(const std::string& url, const std::string& token = "fv_pat_test") {
    vars["FERROVANE_URL"] = url;
    vars["FERROVANE_TOKEN"] = token;
    vars["FERROVANE_ALLOW_HTTP"] = "1";
    vars["FERROVANE_NO_VERSION_CHECK"] = "1";
    vars["FERROVANE_CONFIG"] = "/nonexistent/config.json";
  }

  int run(const Context& ctx, std::vector<std::string> args) { return Run(ctx, args, env); }
  int run(std::vector<std::string> args) { return run(Context::background(), std::move(args)); }
};

}  // namespace ferrovane::cli
