#include "internal/devserver/upload_folder.h"

#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

namespace ferrovane::devserver {
namespace {

namespace fs = std::filesystem;

TEST(UploadFolder, ANewOneClearsTheFoldersOfDeadServersOnly) {
  fs::path root = fs::temp_directory_path() / ("ferrovane-upload-folders-" + std::to_string(getpid()));
  fs::remove_all(root);
  fs::create_directories(root);
  auto live = UploadFolder::make(root);
  ASSERT_TRUE(live) << live.error().text();
  std::ofstream(live->path() / "upload-live") << "kept";
  // A server that died left its folder; other folders are not the server's.
  const fs::path dead = root / "ferrovane-devserver-uploads-dead01";
  const fs::path others[] = {root / "ferrovane-devserver-ab12cd", root / "unrelated"};
  for (const auto& folder : {dead, others[0], others[1]}) {
    fs::create_directories(folder);
    std::ofstream(folder / "upload-x") << "x";
  }

  auto next = UploadFolder::make(root);
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live->path() / "upload-live"));
  for (const auto& folder : others) EXPECT_TRUE(fs::exists(folder / "upload-x")) << folder;
  EXPECT_TRUE(fs::is_directory(next->path()));
  EXPECT_NE(next->path(), live->path());

  fs::path gone = live->path();
  live->remove();
  EXPECT_FALSE(fs::exists(gone));
  fs::remove_all(root);
}

}  // namespace
}  // namespace ferrovane::devserver
