#include "internal/platform/text/utf16.h"

#include <optional>

#include <fmt/format.h>

namespace ferrovane::text {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool isHighSurrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Walks `utf16`, handing each code point to `out`; a lone surrogate goes to
// `lone` with its offset, which says whether to go on.
template <class Out, class Lone>
void eachCodePoint(std::u16string_view utf16, Out out, Lone lone) {
  for (std::size_t i = 0; i < utf16.size(); ++i) {
    char32_t u = utf16[i];
    if (isHighSurrogate(u) && i + 1 < utf16.size() && isLowSurrogate(utf16[i + 1])) {
      out(0x10000 + ((u - 0xD800) << 10) + (char32_t(utf16[i + 1]) - 0xDC00));
      ++i;
    } else if (isHighSurrogate(u) || isLowSurrogate(u)) {
      if (!lone(i)) return;
    } else {
      out(u);
    }
  }
}

}  // namespace

Result<std::u16string> utf16FromUtf8(std::string_view utf8) {
  std::u16string out;
  out.reserve(utf8.size());
  std::size_t i = 0;
  while (i < utf8.size()) {
    const std::size_t start = i;
    const auto lead = static_cast<unsigned char>(utf8[i++]);
    if (lead < 0x80) {
      out += static_cast<char16_t>(lead);
      continue;
    }
    int more;
    char32_t c;
    char32_t least;  // below it the form is overlong
    if (lead >= 0xC2 && lead <= 0xDF) {
      more = 1, c = lead & 0x1F, least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      more = 2, c = lead & 0x0F, least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      more = 3, c = lead & 0x07, least = 0x10000;
    } else {
      return fail(errorf("not UTF-8: byte 0x{:02x} at offset {}", lead, start));
    }
    for (; more > 0; --more, ++i) {
      if (i == utf8.size()) return fail(errorf("not UTF-8: the sequence at offset {} is cut short", start));
      const auto next = static_cast<unsigned char>(utf8[i]);
      if ((next & 0xC0) != 0x80) return fail(errorf("not UTF-8: byte 0x{:02x} at offset {}", next, i));
      c = (c << 6) | (next & 0x3F);
    }
    if (c < least || c > 0x10FFFF || isHighSurrogate(c) || isLowSurrogate(c)) {
      return fail(errorf("not UTF-8: the sequence at offset {} encodes no character", start));
    }
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      c -= 0x10000;
      out += static_cast<char16_t>(0xD800 + (c >> 10));
      out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    }
  }
  return out;
}

Result<std::string> utf8FromUtf16(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  std::optional<std::size_t> lone;
  eachCodePoint(
      utf16, [&](char32_t c) { appendUtf8(out, c); },
      [&](std::size_t at) {
        lone = at;
        return false;
      });
  if (lone) return fail(errorf("not UTF-16: a lone surrogate at offset {}", *lone));
  return out;
}

std::string utf8FromUtf16Lossy(std::u16string_view utf16) {
  std::string out;
  out.reserve(utf16.size());
  eachCodePoint(
      utf16, [&](char32_t c) { appendUtf8(out, c); },
      [&](std::size_t) {
        appendUtf8(out, kReplacement);
        return true;
      });
  return out;
}

}  // namespace ferrovane::text
