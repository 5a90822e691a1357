#include "internal/platform/core/files.h"
#include "internal/platform/core/io.h"
#include "internal/platform/core/scratch_dir_test.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace ferrovane {
namespace {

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

// A file for the owner alone keeps no group or other bits, whatever mode
// the commit is given; a usual one gets that mode.
TEST(ReplacingFile, OwnerOnlyKeepsOnlyTheOwnersBits) {
  testsupport::ScratchDir scratch("ferrovane-replacing");
  for (auto [access, expected] : {std::pair{FileAccess::ownerOnly, 0600u}, std::pair{FileAccess::usual, 0644u}}) {
    const std::string destination = scratch / "config.json";
    int code = 0;
    auto file = ReplacingFile::open(destination, ".ferrovane-write-", code, access);
    ASSERT_TRUE(file) << code;
    ASSERT_FALSE(FdWriter(file->fd()).write("{\"token\":\"secret\"}"));
    ASSERT_FALSE(file->commit(0644));
    struct stat info {};
    ASSERT_EQ(::stat(destination.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, expected);
  }
}

}  // namespace
}  // namespace ferrovane
