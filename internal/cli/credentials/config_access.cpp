#include "internal/cli/credentials/config_access.h"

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

std::optional<std::string> configFile(std::string_view given, const Getenv& getenv) {
  if (!given.empty()) return std::string(given);
  if (getenv) {
    if (std::string fromEnv = getenv("FERROVANE_CONFIG"); !fromEnv.empty()) return fromEnv;
  }
  // An Env without Getenv has no environment at all.
  auto path = DefaultConfigPath(getenv ? getenv : Getenv([](std::string_view) { return std::string(); }));
  if (!path) return std::nullopt;
  return *path;
}

Result<std::string> configPath(std::string_view given, const Getenv& getenv) {
  if (auto path = configFile(given, getenv)) return *path;
  return fail(newError(std::string(errNoConfigDir)));
}

Result<configRead> readConfig(std::string_view given, const Getenv& getenv) {
  auto path = configFile(given, getenv);
  if (!path) return configRead{Config{}, true};
  auto cfg = loadConfig(*path);
  if (!cfg) return fail(cfg.error());
  return configRead{std::move(*cfg), false};
}

}  // namespace ferrovane::cli
