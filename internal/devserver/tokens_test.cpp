#include "internal/devserver/tokens.h"

#include <gtest/gtest.h>

namespace ferrovane::devserver {
namespace {

TEST(Tokens, PresentedAsBearer) {
  std::vector<Token> tokens{{.token = "fv_pat_a"}, {.token = "fv_sat_b", .role = "viewer"}};
  const struct {
    std::string_view authorization;
    const Token* want;
  } cases[] = {
      {"Bearer fv_pat_a", &tokens[0]},
      {"bearer fv_sat_b", &tokens[1]},
      {"BEARER fv_pat_a", nullptr},
      {"fv_pat_a", nullptr},
      {"Bearer ", nullptr},
      {"Bearer fv_pat_x", nullptr},
      {"Basic fv_pat_a", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(presentedToken(tokens, c.authorization), c.want) << c.authorization;
}

TEST(Tokens, PermissionsByRole) {
  Catalog catalog;
  catalog.permissionRoles["run.start"] = {"admin", "member"};
  catalog.permissionRoles["org.delete"] = {"admin"};
  Token owner{.token = "o"}, member{.token = "m", .role = "member"};
  Token custom{.token = "c", .role = std::string(kCustomRole), .permissions = {"org.delete"}};
  EXPECT_TRUE(tokenHas(catalog, owner, "org.delete"));
  EXPECT_TRUE(tokenHas(catalog, owner, "not.in.catalog"));
  EXPECT_TRUE(tokenHas(catalog, member, "run.start"));
  EXPECT_FALSE(tokenHas(catalog, member, "org.delete"));
  EXPECT_TRUE(tokenHas(catalog, custom, "org.delete"));
  EXPECT_FALSE(tokenHas(catalog, custom, "run.start"));
}

}  // namespace
}  // namespace ferrovane::devserver
