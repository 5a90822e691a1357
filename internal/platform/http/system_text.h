// What the client reads with the operating system's own parsers: IP address
// literals and the broken-down times of HTTP dates. One implementation per
// system (system_text_posix.cpp, system_text_windows.cpp).
#pragma once

#include <ctime>
#include <optional>
#include <string>

namespace ferrovane::http {

// The 4 bytes of a dotted-decimal IPv4 address (the first four of
// `address`); false when `text` is not one.
bool parseIPv4(const std::string& text, unsigned char (&address)[16]);
// The 16 bytes of an IPv6 address as written in a URL's host; false when
// `text` is not one.
bool parseIPv6(const std::string& text, unsigned char (&address)[16]);

// `text` read whole by the strptime-style `form` (%a %A %b %d %e %H %M %S %y
// %Y, blanks matching any run of blanks), as seconds since the epoch in UTC;
// nullopt when it does not match.
std::optional<std::time_t> parseUTCTime(const std::string& text, const char* form);

}  // namespace ferrovane::http
