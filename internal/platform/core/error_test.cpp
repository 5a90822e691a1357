#include "internal/platform/core/error.h"

#include <gtest/gtest.h>

namespace ferrovane {
namespace {

struct CodedError final : ErrorValue {
  int code;
  explicit CodedError(int c) : code(c) {}
  std::string text() const override { return "coded"; }
};

TEST(Error, ChainsKeepTypedErrorsAndIdentityFindable) {
  Error inner(std::make_shared<CodedError>(7));
  Error outer = withContext("reading config", withContext("open", inner));
  EXPECT_EQ(outer.text(), "reading config: open: coded");
  ASSERT_NE(outer.as<CodedError>(), nullptr);
  EXPECT_EQ(outer.as<CodedError>()->code, 7);
  EXPECT_TRUE(outer.is(inner));
  EXPECT_FALSE(outer.is(newError("coded")));
  EXPECT_EQ(newError("plain").as<CodedError>(), nullptr);

  Error none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.text(), "");
  EXPECT_EQ(errorf("{} of {}", 1, 2).text(), "1 of 2");
}

}  // namespace
}  // namespace ferrovane
