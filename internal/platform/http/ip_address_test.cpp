#include "internal/platform/http/ip_address.h"

#include <gtest/gtest.h>

#include <string>

namespace ferrovane::http {
namespace {

std::string hex(const std::array<unsigned char, 16>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

TEST(ParseIPv6, ReadsEveryTextFormIntoItsBytes) {
  struct Case {
    std::string_view text, bytes;
  };
  const Case cases[] = {
      {"::", "00000000000000000000000000000000"},
      {"::1", "00000000000000000000000000000001"},
      {"1::", "00010000000000000000000000000000"},
      {"fe80::1:2", "fe800000000000000000000000010002"},
      {"1:2:3:4:5:6:7:8", "00010002000300040005000600070008"},
      {"1:2:3:4:5:6:7::", "00010002000300040005000600070000"},
      {"::2:3:4:5:6:7:8", "00000002000300040005000600070008"},
      {"ABCD:ef01::0000", "abcdef01000000000000000000000000"},
      {"::ffff:192.0.2.1", "00000000000000000000ffffc0000201"},
      {"1:2:3:4:5:6:0.0.0.0", "00010002000300040005000600000000"},
      {"::255.255.255.255", "000000000000000000000000ffffffff"},
  };
  for (const auto& c : cases) {
    auto bytes = parseIPv6(c.text);
    ASSERT_TRUE(bytes) << c.text;
    EXPECT_EQ(hex(*bytes), c.bytes) << c.text;
  }
}

TEST(ParseIPv6, RefusesEverythingElse) {
  const std::string_view refused[] = {
      "",
      ":",
      ":::",
      "1:",
      ":1::",
      "1::2::3",
      "12345::",
      "1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7:8::",
      "1:2:3:4:5:6:7::8",
      "::1:2:3:4:5:6:7:8",
      "g::",
      "1.2.3.4",
      "::1.2.3",
      "::1.2.3.4.5",
      "::01.2.3.4",
      "::1.2.3.04",
      "::256.1.1.1",
      "::1..2.3",
      "::1.2.3.4:5",
      "::a.1.2.3",
      "1:2:3:4:5:6:7:1.2.3.4",
      "::1 ",
      " ::1",
      "::1%eth0",
      std::string_view("::\0", 3),
  };
  for (std::string_view text : refused) {
    EXPECT_FALSE(parseIPv6(text)) << text;
  }
}

}  // namespace
}  // namespace ferrovane::http
