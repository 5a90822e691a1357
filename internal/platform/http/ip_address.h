// IP address literals, read the same on every system (no socket library).
#pragma once

#include <array>
#include <optional>
#include <string_view>

namespace ferrovane::http {

// The 16 bytes of an IPv6 address in text form (RFC 4291, 2.2): eight
// groups of one to four hexadecimal digits separated by ":", one "::"
// standing for one or more groups of zeros, and optionally a dotted IPv4
// address (four decimal numbers up to 255, none with a leading zero) in
// place of the last two groups. Nothing for any other text.
std::optional<std::array<unsigned char, 16>> parseIPv6(std::string_view text);

}  // namespace ferrovane::http
