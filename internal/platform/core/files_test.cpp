#include "internal/platform/core/files.h"
#include "internal/platform/core/io.h"
#include "internal/platform/core/scratch_dir_test.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <set>

namespace ferrovane {
namespace {

namespace fs = std::filesystem;

std::set<std::string> namesIn(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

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

TEST(ReplacingFile, TakesTheDestinationsPlaceOnlyOnceComplete) {
  testsupport::ScratchDir scratch("ferrovane-replacing");
  const std::string destination = scratch / "report.json";
  std::ofstream(destination, std::ios::binary) << "old";
  int code = 0;
  {
    auto file = ReplacingFile::open(destination, ".ferrovane-write-", code);
    ASSERT_TRUE(file) << code;
    ASSERT_FALSE(FdWriter(file->fd()).write("new, and complete"));
    EXPECT_EQ(readFile(destination).value(), "old");  // readers see the old one meanwhile
    EXPECT_FALSE(file->commit(newFileMode()));
  }
  EXPECT_EQ(readFile(destination).value(), "new, and complete");
  EXPECT_EQ(namesIn(scratch.path()), std::set<std::string>{"report.json"});
}

TEST(ReplacingFile, LeavesNothingWhenAbandonedOrWhenItFails) {
  testsupport::ScratchDir scratch("ferrovane-replacing");
  const std::string destination = scratch / "report.json";
  std::ofstream(destination, std::ios::binary) << "old";
  int code = 0;
  {
    auto file = ReplacingFile::open(destination, ".ferrovane-write-", code);
    ASSERT_TRUE(file) << code;
    ASSERT_FALSE(FdWriter(file->fd()).write("half"));
  }
  EXPECT_EQ(readFile(destination).value(), "old");
  EXPECT_EQ(namesIn(scratch.path()), std::set<std::string>{"report.json"});

  // A folder in the destination's place: the rename fails, and the file goes.
  const std::string taken = scratch / "taken";
  fs::create_directory(taken);
  std::ofstream(scratch / "taken/inside", std::ios::binary) << "x";
  auto file = ReplacingFile::open(taken, ".ferrovane-write-", code);
  ASSERT_TRUE(file) << code;
  ASSERT_FALSE(FdWriter(file->fd()).write("complete"));
  auto failure = file->commit(newFileMode());
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->step, "rename");
  EXPECT_NE(failure->code, 0);
  EXPECT_EQ(namesIn(scratch.path()), (std::set<std::string>{"report.json", "taken"}));

  // No folder to write in: nothing opened, and the reason.
  EXPECT_FALSE(ReplacingFile::open(scratch / "none/report.json", ".ferrovane-write-", code));
  EXPECT_EQ(code, ENOENT);
}

}  // namespace
}  // namespace ferrovane
