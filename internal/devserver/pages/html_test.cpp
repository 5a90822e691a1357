#include "internal/devserver/pages/html.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace ferrovane::devserver::pages {
namespace {

TEST(PageText, MarkupAndHiddenCharactersShowAsText) {
  struct Case {
    std::string stored, shown;
  } cases[] = {
      {"Demo", "Demo"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {R"(a"b'c&d)", "a&quot;b&#39;c&amp;d"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC", "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC"},  // letters stay
      {"abc\xE2\x80\xAE" "fdp.exe", "abc&lt;U+202E&gt;fdp.exe"},                         // right-to-left override
      {"\xE2\x81\xA6x\xE2\x81\xA9", "&lt;U+2066&gt;x&lt;U+2069&gt;"},                    // isolates
      {"a\xE2\x80\x8F" "b", "a&lt;U+200F&gt;b"},                                          // right-to-left mark
      {"line\nbreak\x1b[31m", "line&lt;U+000A&gt;break&lt;U+001B&gt;[31m"},
      {"bad \xFF byte", "bad \xEF\xBF\xBD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(text(c.stored), c.shown) << c.stored;
}

// The policy names the style by its digest: a page whose style changed
// without it would be drawn unstyled.
TEST(PageFrame, PolicyAllowsExactlyTheInlineStyle) {
  std::string page = document("Title", {{"/app/projects", "Projects"}}, "<p>body</p>");
  auto open = page.find("<style>"), close = page.find("</style>");
  ASSERT_NE(open, std::string::npos);
  std::string style = page.substr(open + 7, close - open - 7);
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(style.data()), style.size(), digest);
  unsigned char encoded[64] = {};
  EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  const std::string& policy = contentSecurityPolicy();
  EXPECT_NE(policy.find("style-src 'sha256-" + std::string(reinterpret_cast<char*>(encoded)) + "'"),
            std::string::npos)
      << policy;
  for (const char* part : {"default-src 'none'", "frame-ancestors 'none'", "form-action 'self'"})
    EXPECT_NE(policy.find(part), std::string::npos) << part;
  EXPECT_EQ(policy.find("script"), std::string::npos);
  EXPECT_EQ(policy.find("unsafe"), std::string::npos);
  // Nothing the page needs comes from elsewhere, and nothing is styled inline.
  for (const char* outside : {"http://", "https://", "<script", " style=", "src="})
    EXPECT_EQ(page.find(outside), std::string::npos) << outside;
}

TEST(PageFrame, AnswerCarriesTheProtectiveHeaders) {
  HttpResponse r = pageResponse(401, "<p>x</p>");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.contentType, "text/html; charset=utf-8");
  std::map<std::string, std::string> headers(r.headers.begin(), r.headers.end());
  EXPECT_EQ(headers["Content-Security-Policy"], contentSecurityPolicy());
  EXPECT_EQ(headers["X-Content-Type-Options"], "nosniff");
  EXPECT_EQ(headers["Cache-Control"], "no-store");
  EXPECT_EQ(headers["X-Frame-Options"], "DENY");
}

}  // namespace
}  // namespace ferrovane::devserver::pages
