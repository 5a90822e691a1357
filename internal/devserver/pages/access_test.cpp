#include "internal/devserver/pages/access.h"

#include <set>

#include <gtest/gtest.h>

namespace ferrovane::devserver::pages {
namespace {

TEST(PageAccess, NextMustBeAPathOfThisServer) {
  struct Case {
    const char* next;
    bool local;
  } cases[] = {
      {"/app/projects", true},
      {"/app/projects/p-1/runs/r_2?tab=chart#top", true},
      {"/", true},
      {"", false},
      {"app/projects", false},
      {"//evil.example/app", false},
      {"/\\evil.example", false},
      {"/app\\..\\x", false},
      {"https://evil.example/", false},
      {"javascript:alert(1)", false},
      {"/\t/evil.example", false},
      {"/app\n/x", false},
      {"/a b", false},
      {"/caf\xC3\xA9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(localPath(c.next).has_value(), c.local) << c.next;
  EXPECT_EQ(localPath("/app/projects?x=1").value_or(""), "/app/projects?x=1");
}

TEST(PageAccess, CodeSignsInOnce) {
  Access access(Token{"fv_pat_owner", "owner"});
  const std::string code = access.code();
  EXPECT_EQ(code.size(), 48u);
  EXPECT_FALSE(access.redeem(code.substr(0, 47) + (code.back() == 'a' ? "b" : "a")));
  EXPECT_FALSE(access.redeem(""));
  EXPECT_FALSE(access.redeem(code + "0"));
  auto session = access.redeem(code);
  ASSERT_TRUE(session);
  auto token = access.session(*session);
  ASSERT_TRUE(token);
  EXPECT_EQ(token->token, "fv_pat_owner");
  EXPECT_FALSE(access.redeem(code)) << "a used code";
  EXPECT_FALSE(access.session("not-a-session"));
  EXPECT_FALSE(access.session(""));
  // Two servers never print the same code.
  EXPECT_NE(Access(Token{}).code(), code);
}

TEST(PageAccess, SessionsKeepTheirTokenAndTheNewest) {
  Access access(Token{"fv_pat_owner", "owner"});
  std::string viewer = access.open(Token{"fv_pat_viewer", "viewer"});
  EXPECT_EQ(access.session(viewer)->role, "viewer");
  std::set<std::string> ids{viewer};
  std::string last;
  for (std::size_t i = 0; i < Access::kMostSessions; ++i) ids.insert(last = access.open(Token{"fv_pat_owner"}));
  EXPECT_EQ(ids.size(), Access::kMostSessions + 1) << "ids repeat";
  EXPECT_FALSE(access.session(viewer)) << "the oldest session ends";
  EXPECT_TRUE(access.session(last));
}

TEST(PageAccess, SecretsCompareWhole) {
  EXPECT_TRUE(sameSecret("abc", "abc"));
  EXPECT_FALSE(sameSecret("abc", "abd"));
  EXPECT_FALSE(sameSecret("abc", "ab"));
  EXPECT_FALSE(sameSecret("", "a"));
  EXPECT_EQ(randomSecret(16).size(), 32u);
  EXPECT_NE(randomSecret(16), randomSecret(16));
}

TEST(PageAccess, CookiesAndOrigins) {
  EXPECT_EQ(cookieValue("a=1; ferrovane_session=xyz; b=2", kSessionCookie), "xyz");
  EXPECT_EQ(cookieValue("ferrovane_session=xyz", kSessionCookie), "xyz");
  EXPECT_EQ(cookieValue("xferrovane_session=xyz", kSessionCookie), "");
  EXPECT_EQ(cookieValue("", kSessionCookie), "");
  EXPECT_EQ(sessionCookie("id", false), "ferrovane_session=id; Path=/; HttpOnly; SameSite=Strict");
  EXPECT_EQ(sessionCookie("id", true), "ferrovane_session=id; Path=/; HttpOnly; SameSite=Strict; Secure");

  EXPECT_TRUE(sameOrigin("http://127.0.0.1:8787", "127.0.0.1:8787", false));
  EXPECT_TRUE(sameOrigin("https://localhost:9000", "LOCALHOST:9000", true));
  EXPECT_FALSE(sameOrigin("http://127.0.0.1:8787", "127.0.0.1:8787", true));
  EXPECT_FALSE(sameOrigin("http://evil.example", "127.0.0.1:8787", false));
  EXPECT_FALSE(sameOrigin("null", "127.0.0.1:8787", false));
  EXPECT_FALSE(sameOrigin("", "127.0.0.1:8787", false));
  EXPECT_FALSE(sameOrigin("http://127.0.0.1:8787", "", false));
}

}  // namespace
}  // namespace ferrovane::devserver::pages
