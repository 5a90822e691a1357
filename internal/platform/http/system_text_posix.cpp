#include "internal/platform/http/system_text.h"

#include <arpa/inet.h>

namespace ferrovane::http {

bool parseIPv4(const std::string& text, unsigned char (&address)[16]) {
  return ::inet_pton(AF_INET, text.c_str(), address) == 1;
}

bool parseIPv6(const std::string& text, unsigned char (&address)[16]) {
  return ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

std::optional<std::time_t> parseUTCTime(const std::string& text, const char* form) {
  std::tm tm{};
  const char* end = strptime(text.c_str(), form, &tm);
  if (!end || *end != '\0') return std::nullopt;
  std::time_t when = timegm(&tm);
  if (when == static_cast<std::time_t>(-1)) return std::nullopt;
  return when;
}

}  // namespace ferrovane::http
