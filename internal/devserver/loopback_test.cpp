#include "internal/devserver/loopback.h"

#include <gtest/gtest.h>

namespace ferrovane::devserver {
namespace {

TEST(Loopback, OnlyAddressLiteralsOfThisMachineAndLocalhostAreLocal) {
  struct Case {
    std::string_view authority;
    bool local;
  };
  const Case cases[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8787", true},
      {"127.255.255.255:1", true},
      {"127.1.2.3:", true},
      {"localhost", true},
      {"LocalHost:3000", true},
      {"[::1]", true},
      {"[::1]:8787", true},
      // Names that only look local: DNS may point them anywhere.
      {"127.0.0.1.evil.example", false},
      {"127.0.0.1.evil.example:8787", false},
      {"127.evil.example", false},
      {"localhost.evil.example", false},
      {"localhost.", false},
      {"evil.example", false},
      // Not a dotted quad of 127.0.0.0/8.
      {"127.0.0.256", false},
      {"127.0.0", false},
      {"127.0.0.1.1", false},
      {"127.0.0.0001", false},
      {"0127.0.0.1", false},
      {"128.0.0.1", false},
      {"127.0.0.-1", false},
      // Ports that are no ports, IPv6 forms other than [::1].
      {"127.0.0.1:80a", false},
      {"127.0.0.1:1234567", false},
      {"localhost:80@evil.example", false},
      {"::1", false},
      {"[::1", false},
      {"[::1]evil", false},
      {"[::2]:8787", false},
      {"[::ffff:127.0.0.1]", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(loopbackAuthority(c.authority), c.local) << c.authority;
}

TEST(Loopback, AListenAddressMayNameIPv6WithoutBrackets) {
  EXPECT_TRUE(loopbackHost("::1"));
  EXPECT_TRUE(loopbackHost("127.0.0.1"));
  EXPECT_TRUE(loopbackHost("LOCALHOST"));
  EXPECT_FALSE(loopbackHost("127.0.0.1.nip.io"));
  EXPECT_FALSE(loopbackHost("0.0.0.0"));
  EXPECT_FALSE(loopbackHost("127.0.0.1:8787"));
}

}  // namespace
}  // namespace ferrovane::devserver
