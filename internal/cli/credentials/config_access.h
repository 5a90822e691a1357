// Where the configuration file lives and how commands read it.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/cli/credentials/config.h"
#include "internal/platform/core/error.h"

namespace ferrovane::cli {

// The environment lookup of Env: "" for a variable that is not set.
using Getenv = std::function<std::string(std::string_view name)>;

// "<user configuration directory>/ferrovane/config.json" (userdirs::configDir:
// $XDG_CONFIG_HOME, else $HOME/.config; on Windows the roaming application
// data folder). The variables are read through `getenv` (empty: the process
// environment).
Result<std::string> DefaultConfigPath(const Getenv& getenv = {});

// The path of the configuration file: `given` (ConfigPath of Env),
// FERROVANE_CONFIG, then DefaultConfigPath. nullopt when no path is known.
// An empty `getenv` is an environment without any variable.
std::optional<std::string> configFile(std::string_view given, const Getenv& getenv);

// configFile, or "cannot find your configuration directory: set
// FERROVANE_CONFIG or HOME".
Result<std::string> configPath(std::string_view given, const Getenv& getenv);

inline constexpr std::string_view errNoConfigDir =
    "cannot find your configuration directory: set FERROVANE_CONFIG or HOME";

struct configRead {
  Config cfg;
  bool noPath = false;  // no path is known; `cfg` is empty
};

// The configuration record; an empty record with `noPath` when no path is
// known.
Result<configRead> readConfig(std::string_view given, const Getenv& getenv);

}  // namespace ferrovane::cli
