#include "internal/platform/core/files.h"
#include "internal/platform/core/scratch_dir_test.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace ferrovane {
namespace {

namespace fs = std::filesystem;

TEST(ReadFile, GivesTheBytesOrAnErrorNamingThePath) {
  testsupport::ScratchDir scratch("ferrovane-files");
  const fs::path dir = scratch.path();
  std::string file = (dir / "a.json").string();
  std::ofstream(file, std::ios::binary) << std::string("{\"a\":\0}", 7);
  EXPECT_EQ(readFile(file).value(), std::string("{\"a\":\0}", 7));

  // A directory opens for reading but is no input: it must not read as empty.
  auto directory = readFile(dir.string());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().text(), "read " + dir.string() + ": is a directory");

  auto missing = readFile((dir / "none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + (dir / "none").string() + ": no such file or directory");
}

TEST(NewFileMode, FollowsTheUmask) {
  mode_t previous = ::umask(027);
  EXPECT_EQ(newFileMode(), 0640u);
  ::umask(002);
  EXPECT_EQ(newFileMode(), 0664u);
  ::umask(077);
  EXPECT_EQ(newFileMode(), 0600u);
  ::umask(previous);
  EXPECT_EQ(::umask(previous), previous);  // reading it left it as it was
}

}  // namespace
}  // namespace ferrovane
