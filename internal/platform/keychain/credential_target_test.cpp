#include "internal/platform/keychain/credential_target.h"

#include <gtest/gtest.h>

#include <string>
#include <unordered_set>
#include <vector>

#include "internal/platform/text/text.h"

namespace ferrovane::keychain {
namespace {

TEST(CredentialTarget, Names) {
  struct Case {
    std::string service, account, target;
  };
  const Case cases[] = {
      {"ferrovane-cli", "https://host.example (0123456789ab)", "ferrovane-cli:https://host.example (0123456789ab)"},
      {"ferrovane-cli", "https://Host.example:8443/a?b=%20", "ferrovane-cli:https://%48ost.example:8443/a?b=%2520"},
      {"ferrovane-cli", "h\xC3\xBCt \xF0\x9F\x94\x91", "ferrovane-cli:h%c3%bct %f0%9f%94%91"},
      {"a:b", "c", "a%3ab:c"},
      {"a", "b:c", "a:b:c"},
      {"", "", ":"},
      {"Svc", "x\\y_z\t\x7F", "%53vc:x%5cy_z%09%7f"},
      {std::string("s\0", 2), std::string("\0", 1), "s%00:%00"},
  };
  for (const Case& c : cases) EXPECT_EQ(credentialTarget(c.service, c.account), c.target) << c.account;
}

// Every pair of short names over the characters that could make two names
// meet, compared as Credential Manager does, without regard to case.
TEST(CredentialTarget, DistinctPairsNeverShareAName) {
  const std::string alphabet = ":%Aa\\_\xC3" "3";
  std::vector<std::string> names{""};
  for (std::size_t from = 0, length = 1; length <= 3; ++length) {
    std::size_t to = names.size();
    for (std::size_t i = from; i < to; ++i) {
      for (char c : alphabet) names.push_back(names[i] + c);
    }
    from = to;
  }
  std::unordered_set<std::string> seen;
  std::size_t pairs = 0;
  for (const std::string& service : names) {
    if (service.size() > 2) break;
    for (const std::string& account : names) {
      std::string target = credentialTarget(service, account);
      for (char c : target) {
        ASSERT_TRUE(c >= 0x20 && c < 0x7F && !(c >= 'A' && c <= 'Z')) << target;
      }
      seen.insert(text::toLower(target));
      ++pairs;
    }
  }
  EXPECT_EQ(seen.size(), pairs);
  EXPECT_GT(pairs, 40000u);
}

}  // namespace
}  // namespace ferrovane::keychain
