#include "internal/platform/userdirs/userdirs.h"

#include <fmt/format.h>

#include "internal/platform/text/text.h"

namespace ferrovane::userdirs {

Result<std::string> configDir(const Lookup& getenv) {
  std::string dir = getenv("XDG_CONFIG_HOME");
  if (dir.empty()) {
    std::string home = getenv("HOME");
    if (home.empty()) return fail(newError("neither $XDG_CONFIG_HOME nor $HOME are defined"));
    dir = home + "/.config";
  }
  if (dir.front() != '/') {
    return fail(newError(fmt::format("the user configuration directory {} is not absolute", text::quoted(dir))));
  }
  return dir;
}

std::string join(std::string_view dir, std::string_view name) {
  std::string path(dir);
  path += '/';
  path += name;
  return path;
}

}  // namespace ferrovane::userdirs
