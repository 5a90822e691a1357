#include "internal/platform/http/url.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace ferrovane::http {
namespace {

// The parts stay as written, also where libcurl would read the same URL
// otherwise (numeric IPv4 forms, leading zeros of a port, dot segments, a
// single slash after the scheme).
TEST(SplitURL, PartsAsWritten) {
  struct Case {
    std::string in;
    std::optional<urlParts> want;  // nullopt: refused
  };
  auto parts = [](std::string scheme, std::string userinfo, std::string host, std::optional<std::string> port,
                  std::string path, std::optional<std::string> query = {}, std::optional<std::string> fragment = {}) {
    return urlParts{.scheme = std::move(scheme),
                    .hasAuthority = !host.empty() || !userinfo.empty(),
                    .userinfo = std::move(userinfo),
                    .host = std::move(host),
                    .port = port.value_or(""),
                    .hasPort = port.has_value(),
                    .path = std::move(path),
                    .hasQuery = query.has_value(),
                    .query = query.value_or(""),
                    .hasFragment = fragment.has_value(),
                    .fragment = fragment.value_or("")};
  };
  const Case cases[] = {
      {"HTTPS://u:p@A.Test:8443/a/../b?q=1#f", parts("https", "u:p", "A.Test", "8443", "/a/../b", "q=1", "f")},
      {"https://127.1/", parts("https", "", "127.1", std::nullopt, "/")},
      {"https://a.test:00443", parts("https", "", "a.test", "00443", "")},
      {"http://[fe80::1%25eth0]:80/x", parts("http", "", "[fe80::1%25eth0]", "80", "/x")},
      {"https://a.test/?", parts("https", "", "a.test", std::nullopt, "/", "")},
      {"/relative/path", parts("", "", "", std::nullopt, "/relative/path")},
      {"https:/a.test", parts("https", "", "", std::nullopt, "/a.test")},
      {"https://a.test:", std::nullopt},
      {"https://a..test", std::nullopt},
      {"https://a%41.test", std::nullopt},
      {"https://a.test/%zz", std::nullopt},
      {"http://[::1%lo]", std::nullopt},
      {"localhost:8080", parts("localhost", "", "", std::nullopt, "8080")},
      {":8080", std::nullopt},
      {"https://u@p@a.test", std::nullopt},
      // Long or non-digit ports are refused without reading them as a number.
      {"https://a.test:99999999999999999999", std::nullopt},
      {"http://[::1]:9\xcf\xff\x97\x8btps:xar.exam\xb0le/]", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = splitURL(c.in);
    if (!c.want) {
      EXPECT_FALSE(got) << c.in;
      continue;
    }
    ASSERT_TRUE(got) << c.in << ": " << got.error().text();
    const urlParts& w = *c.want;
    EXPECT_EQ(got->scheme, w.scheme) << c.in;
    EXPECT_EQ(got->hasAuthority, w.hasAuthority) << c.in;
    EXPECT_EQ(got->userinfo, w.userinfo) << c.in;
    EXPECT_EQ(got->host, w.host) << c.in;
    EXPECT_EQ(got->hasPort, w.hasPort) << c.in;
    EXPECT_EQ(got->port, w.port) << c.in;
    EXPECT_EQ(got->path, w.path) << c.in;
    EXPECT_EQ(got->hasQuery, w.hasQuery) << c.in;
    EXPECT_EQ(got->query, w.query) << c.in;
    EXPECT_EQ(got->hasFragment, w.hasFragment) << c.in;
    EXPECT_EQ(got->fragment, w.fragment) << c.in;
  }
  EXPECT_EQ(splitURL("http://[::1]:8080")->hostname(), "::1");
  EXPECT_EQ(splitURL("https://a.test/A%2fb c/ü")->escapedPath(), "/A%2fb%20c/%C3%BC");
}

}  // namespace
}  // namespace ferrovane::http
