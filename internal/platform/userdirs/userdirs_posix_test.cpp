#include "internal/platform/userdirs/userdirs.h"

#include <map>

#include <gtest/gtest.h>

namespace ferrovane::userdirs {
namespace {

Lookup environment(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(UserDirs, ConfigDirFromTheEnvironment) {
  struct {
    std::map<std::string, std::string> vars;
    std::string dir;  // "" when it fails
    std::string error;
  } cases[] = {
      {{{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}, "/x", ""},
      {{{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}, "/h/.config", ""},
      {{{"HOME", "/h/"}}, "/h//.config", ""},
      {{}, "", "neither $XDG_CONFIG_HOME nor $HOME are defined"},
      {{{"XDG_CONFIG_HOME", "x"}, {"HOME", "/h"}}, "", "the user configuration directory \"x\" is not absolute"},
      {{{"HOME", "~"}}, "", "the user configuration directory \"~/.config\" is not absolute"},
  };
  for (const auto& c : cases) {
    auto dir = configDir(environment(c.vars));
    if (c.error.empty()) {
      ASSERT_TRUE(dir) << dir.error().text();
      EXPECT_EQ(*dir, c.dir);
    } else {
      ASSERT_FALSE(dir) << *dir;
      EXPECT_EQ(dir.error().text(), c.error);
    }
  }
}

TEST(UserDirs, JoinPutsOneSlashBetween) {
  EXPECT_EQ(join("/x", "ferrovane"), "/x/ferrovane");
  EXPECT_EQ(join(join("/x/", "ferrovane"), "config.json"), "/x//ferrovane/config.json");
}

}  // namespace
}  // namespace ferrovane::userdirs
