#include "internal/platform/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

namespace ferrovane::buildinfo {
namespace {

TEST(CommitOrVCS, FallsBackFromCommitToRevisionToUnknown) {
  EXPECT_EQ(commitOrVCS("abc123", "def456"), "abc123");
  EXPECT_EQ(commitOrVCS("", "def456"), "def456");
  EXPECT_EQ(commitOrVCS("", ""), "unknown");
  EXPECT_FALSE(CommitOrVCS().empty());
}

}  // namespace
}  // namespace ferrovane::buildinfo
