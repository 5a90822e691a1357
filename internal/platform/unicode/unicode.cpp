#include "internal/platform/unicode/unicode.h"

#include <cstdint>

// Written at build time by tools/unicode_tables from the Unicode Character
// Database (Debian's unicode-data), the same on every system.
#include "unicode_tables.h"

namespace ferrovane::unicode {

namespace {

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

const tables::Kind& kindOf(char32_t cp) {
  if (cp >= tables::end) return tables::kinds[0];
  constexpr char32_t offsetMask = (char32_t{1} << tables::blockShift) - 1;
  const char32_t block = tables::blockOf[cp >> tables::blockShift];
  return tables::kinds[tables::kindInBlock[block << tables::blockShift | (cp & offsetMask)]];
}

char32_t shifted(char32_t cp, std::int32_t delta) {
  return static_cast<char32_t>(static_cast<std::int32_t>(cp) + delta);
}

}  // namespace

Rune decodeAt(std::string_view s, std::size_t i) {
  constexpr Rune bad{0xFFFD, 1, false};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t left = s.size() - i;
  const unsigned char c = p[0];
  if (c < 0x80) return {c, 1, true};
  if (c >= 0xC2 && c <= 0xDF) {
    if (left >= 2 && continuation(p[1])) return {char32_t((c & 0x1F) << 6 | (p[1] & 0x3F)), 2, true};
    return bad;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    // Overlong forms (E0 80..9F) and surrogates (ED A0..BF) are not well formed.
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (left < 3 || p[1] < lo || p[1] > hi || !continuation(p[2])) return bad;
    return {char32_t((c & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3, true};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (left < 4 || p[1] < lo || p[1] > hi || !continuation(p[2]) || !continuation(p[3])) return bad;
    return {char32_t((c & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)), 4, true};
  }
  return bad;
}

void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | cp >> 6));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | cp >> 12));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | cp >> 18));
    out.push_back(static_cast<char>(0x80 | (cp >> 12 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp >> 6 & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool isUpper(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z';
  return (kindOf(cp).flags & tables::upperFlag) != 0;
}

char32_t toLower(char32_t cp) {
  if (cp < 0x80) return cp >= 'A' && cp <= 'Z' ? cp + ('a' - 'A') : cp;
  return shifted(cp, kindOf(cp).lowerDelta);
}

char32_t toUpper(char32_t cp) {
  if (cp < 0x80) return cp >= 'a' && cp <= 'z' ? cp - ('a' - 'A') : cp;
  return shifted(cp, kindOf(cp).upperDelta);
}

bool isPrint(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  return (kindOf(cp).flags & tables::printFlag) != 0;
}

std::string upper(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(toUpper(c)));
      ++i;
      continue;
    }
    const Rune r = decodeAt(text, i);
    append(out, toUpper(r.cp));
    i += r.len;
  }
  return out;
}

}  // namespace ferrovane::unicode
