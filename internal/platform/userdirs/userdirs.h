// Where the files of the user's own belong. One implementation per system:
// userdirs_posix.cpp, userdirs_windows.cpp.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/platform/core/error.h"

namespace ferrovane::userdirs {

// Reads an environment variable: "" when it is not set.
using Lookup = std::function<std::string(std::string_view name)>;

// The directory for the user's configuration files, an absolute path.
// POSIX: $XDG_CONFIG_HOME, else $HOME/.config, read through `getenv`.
// Windows: the roaming application-data folder the system names (%APPDATA%);
// `getenv` is not asked. Fails when the system names none and when the
// directory is not absolute.
Result<std::string> configDir(const Lookup& getenv);

// `dir` and `name` joined by the system's separator.
std::string join(std::string_view dir, std::string_view name);

}  // namespace ferrovane::userdirs
