// Where the configuration file lives and how commands read it.
#pragma once

#include <string>

#include "internal/cli/cli.h"
#include "internal/cli/config.h"
#include "internal/platform/core/error.h"

namespace ferrovane::cli {

// "<user configuration directory>/ferrovane/config.json": $XDG_CONFIG_HOME,
// else $HOME/.config. The variables are read through `getenv` (empty: the
// process environment).
Result<std::string> DefaultConfigPath(const Getenv& getenv = {});

// The path of the configuration file: ConfigPath of Env, FERROVANE_CONFIG,
// then DefaultConfigPath. nullopt when no path is known.
std::optional<std::string> configFile(const app& a);

// configFile, or "cannot find your configuration directory: set
// FERROVANE_CONFIG or HOME".
Result<std::string> configPath(const app& a);

inline constexpr std::string_view errNoConfigDir =
    "cannot find your configuration directory: set FERROVANE_CONFIG or HOME";

struct configRead {
  Config cfg;
  bool noPath = false;  // no path is known; `cfg` is empty
};

// The configuration record; an empty record with `noPath` when no path is
// known.
Result<configRead> readConfig(const app& a);

}  // namespace ferrovane::cli
