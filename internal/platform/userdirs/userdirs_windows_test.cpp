#include "internal/platform/userdirs/userdirs.h"

#include <gtest/gtest.h>

#include "internal/platform/console/console.h"

namespace ferrovane::userdirs {
namespace {

TEST(WindowsUserDirs, ConfigDirIsTheRoamingApplicationDataFolder) {
  // Not read from the environment: the lookup is not asked.
  auto dir = configDir([](std::string_view name) -> std::string {
    ADD_FAILURE() << "asked for " << name;
    return "";
  });
  ASSERT_TRUE(dir) << dir.error().text();
  // Absolute: a drive and its root, or a share.
  ASSERT_GE(dir->size(), 3u);
  EXPECT_TRUE((dir->at(1) == ':' && dir->at(2) == '\\') || dir->starts_with("\\\\")) << *dir;
  // What the system names for the user's session, %APPDATA%, and the
  // roaming part of the profile (Wine: C:\users\<name>\AppData\Roaming).
  EXPECT_EQ(*dir, console::environmentValue("APPDATA"));
  EXPECT_TRUE(dir->ends_with("\\Roaming")) << *dir;
}

TEST(WindowsUserDirs, JoinPutsOneBackslashBetween) {
  EXPECT_EQ(join(join("C:\\Users\\a\\AppData\\Roaming", "ferrovane"), "config.json"),
            "C:\\Users\\a\\AppData\\Roaming\\ferrovane\\config.json");
}

}  // namespace
}  // namespace ferrovane::userdirs
