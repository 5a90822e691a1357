#include "internal/cli/config_access.h"

#include <cstdlib>

#include <fmt/format.h>

namespace ferrovane::cli {

namespace {

std::string lookup(const Getenv& getenv, std::string_view name) {
  if (getenv) return getenv(name);
  const char* value = std::getenv(std::string(name).c_str());
  return value ? value : "";
}

}  // namespace

Result<std::string> DefaultConfigPath(const Getenv& getenv) {
  std::string dir = lookup(getenv, "XDG_CONFIG_HOME");
  if (dir.empty()) {
    std::string home = lookup(getenv, "HOME");
    if (home.empty()) return fail(newError("neither $XDG_CONFIG_HOME nor $HOME are defined"));
    dir = home + "/.config";
  }
  if (dir.front() != '/') {
    return fail(newError(fmt::format("the user configuration directory {} is not absolute", quoted(dir))));
  }
  return dir + "/ferrovane/config.json";
}

std::optional<std::string> configFile(const app& a) {
  if (!a.env.ConfigPath.empty()) return a.env.ConfigPath;
  if (a.env.Getenv) {
    if (std::string fromEnv = a.env.Getenv("FERROVANE_CONFIG"); !fromEnv.empty()) return fromEnv;
  }
  // An Env without Getenv has no environment at all.
  Getenv getenv = a.env.Getenv ? a.env.Getenv : Getenv([](std::string_view) { return std::string(); });
  auto path = DefaultConfigPath(getenv);
  if (!path) return std::nullopt;
  return *path;
}

Result<std::string> configPath(const app& a) {
  if (auto path = configFile(a)) return *path;
  return fail(newError(std::string(errNoConfigDir)));
}

Result<configRead> readConfig(const app& a) {
  auto path = configFile(a);
  if (!path) return configRead{Config{}, true};
  auto cfg = loadConfig(*path);
  if (!cfg) return fail(cfg.error());
  return configRead{std::move(*cfg), false};
}

}  // namespace ferrovane::cli
