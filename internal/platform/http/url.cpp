#include "internal/platform/http/url.h"

#include <cctype>

namespace ferrovane::http {

namespace {

// Byte-wise percent-encoding: bytes for which `keep` holds stay, the rest
// become %XX; `plusForBlank` writes a blank as "+".
template <class Keep>
std::string percentEncode(std::string_view text, Keep keep, bool plusForBlank) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (keep(c)) {
      out += static_cast<char>(c);
    } else if (plusForBlank && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

bool unreserved(unsigned char c) { return std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~'; }

}  // namespace

std::string escapePathSegment(std::string_view text) {
  return percentEncode(
      text,
      [](unsigned char c) {
        return unreserved(c) || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
      },
      false);
}

std::string escapeQuery(std::string_view text) { return percentEncode(text, unreserved, true); }

}  // namespace ferrovane::http
