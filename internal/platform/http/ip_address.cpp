#include "internal/platform/http/ip_address.h"

#include <algorithm>

#include "internal/platform/text/text.h"

namespace ferrovane::http {

namespace {

// A dotted IPv4 address that takes all of `text`, into `out`.
bool parseIPv4(std::string_view text, unsigned char* out) {
  int octets = 0;
  bool inNumber = false;
  unsigned value = 0;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      if (inNumber && value == 0) return false;  // a leading zero
      value = value * 10 + static_cast<unsigned>(c - '0');
      if (value > 255) return false;
      if (!inNumber) {
        if (++octets > 4) return false;
        inNumber = true;
      }
      out[octets - 1] = static_cast<unsigned char>(value);
    } else if (c == '.' && inNumber) {
      if (octets == 4) return false;
      inNumber = false;
      value = 0;
    } else {
      return false;
    }
  }
  return octets == 4 && inNumber;
}

}  // namespace

std::optional<std::array<unsigned char, 16>> parseIPv6(std::string_view text) {
  std::array<unsigned char, 16> bytes{};
  std::size_t filled = 0;              // bytes written so far
  std::optional<std::size_t> zerosAt;  // where "::" stands
  if (text.empty()) return std::nullopt;
  std::size_t i = 0;
  if (text[0] == ':') {
    if (text.size() < 2 || text[1] != ':') return std::nullopt;
    i = 1;
  }
  std::size_t groupStart = i;
  int digits = 0;
  unsigned value = 0;
  while (i < text.size()) {
    char c = text[i++];
    if (int digit = text::hexValue(c); digit >= 0) {
      if (digits == 4) return std::nullopt;
      value = value << 4 | static_cast<unsigned>(digit);
      ++digits;
      continue;
    }
    if (c == ':') {
      groupStart = i;
      if (digits == 0) {
        if (zerosAt) return std::nullopt;  // a second "::", or ":::"
        zerosAt = filled;
        continue;
      }
      if (i == text.size() || filled + 2 > bytes.size()) return std::nullopt;
      bytes[filled++] = static_cast<unsigned char>(value >> 8);
      bytes[filled++] = static_cast<unsigned char>(value & 0xFF);
      digits = 0;
      value = 0;
      continue;
    }
    // The group read so far begins an IPv4 address that ends the text.
    if (c == '.' && filled + 4 <= bytes.size() && parseIPv4(text.substr(groupStart), bytes.data() + filled)) {
      filled += 4;
      digits = 0;
      break;
    }
    return std::nullopt;
  }
  if (digits > 0) {
    if (filled + 2 > bytes.size()) return std::nullopt;
    bytes[filled++] = static_cast<unsigned char>(value >> 8);
    bytes[filled++] = static_cast<unsigned char>(value & 0xFF);
  }
  if (zerosAt) {
    if (filled == bytes.size()) return std::nullopt;  // "::" must stand for at least one group
    std::size_t moved = filled - *zerosAt;
    std::copy_backward(bytes.begin() + static_cast<std::ptrdiff_t>(*zerosAt),
                       bytes.begin() + static_cast<std::ptrdiff_t>(filled), bytes.end());
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(*zerosAt), bytes.end() - static_cast<std::ptrdiff_t>(moved),
              0);
    filled = bytes.size();
  }
  if (filled != bytes.size()) return std::nullopt;
  return bytes;
}

}  // namespace ferrovane::http
