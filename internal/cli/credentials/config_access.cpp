#include "internal/cli/credentials/config_access.h"

#include "internal/platform/console/console.h"
#include "internal/platform/userdirs/userdirs.h"

namespace ferrovane::cli {

Result<std::string> DefaultConfigPath(const Getenv& getenv) {
  auto dir = userdirs::configDir(getenv ? getenv : Getenv(console::environmentValue));
  if (!dir) return fail(dir.error());
  return userdirs::join(userdirs::join(*dir, "ferrovane"), "config.json");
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
