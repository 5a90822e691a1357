#include "internal/platform/json/literals.h"

#include "internal/platform/json/utf8.h"
#include "internal/platform/text/terminal.h"
#include "internal/platform/text/text.h"

namespace ferrovane::json {

bool validNumber(std::string_view s) {
  using text::isDigit;
  std::size_t i = 0;
  const std::size_t n = s.size();
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < n && isDigit(s[i])) ++i;
    return i > start;
  };
  if (i < n && s[i] == '-') ++i;
  if (i == n) return false;
  if (s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

}  // namespace ferrovane::json

namespace ferrovane::json::detail {

namespace {

bool readHex4(std::string_view s, std::size_t i, char32_t& out) {
  if (i + 4 > s.size()) return false;
  out = 0;
  for (std::size_t k = 0; k < 4; ++k) {
    const int d = text::hexValue(s[i + k]);
    if (d < 0) return false;
    out = out * 16 + static_cast<char32_t>(d);
  }
  return true;
}

// The character of a \u escape whose four digits begin at body[i], with the
// low half that follows a high surrogate; a lone half is U+FFFD. Moves `i`
// past what it read; false when the digits are not four hex digits.
bool readUnicodeEscape(std::string_view body, std::size_t& i, char32_t& cp) {
  if (!readHex4(body, i, cp)) return false;
  i += 4;
  if (cp >= 0xD800 && cp < 0xDC00) {
    char32_t low;
    if (i + 1 < body.size() && body[i] == '\\' && body[i + 1] == 'u' && readHex4(body, i + 2, low) &&
        low >= 0xDC00 && low < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      i += 6;
    } else {
      cp = 0xFFFD;
    }
  } else if (cp >= 0xDC00 && cp < 0xE000) {
    cp = 0xFFFD;
  }
  return true;
}

}  // namespace

bool unescapeString(std::string_view body, std::string& out) {
  out.clear();
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    // The run up to the next escape is copied in one piece.
    std::size_t run = i;
    while (body.size() - run >= 8 && plainStringWordAt(body.data() + run)) run += 8;
    while (run < body.size() && body[run] != '\\') {
      if (static_cast<unsigned char>(body[run]) < 0x20 || body[run] == '"') return false;
      ++run;
    }
    out.append(body.data() + i, run - i);
    i = run;
    if (i == body.size()) break;
    if (i + 1 >= body.size()) return false;
    const char e = body[i + 1];
    i += 2;
    switch (e) {
      case '"':
        out += '"';
        break;
      case '\\':
        out += '\\';
        break;
      case '/':
        out += '/';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        char32_t cp;
        if (!readUnicodeEscape(body, i, cp)) return false;
        appendUTF8(out, cp);
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

void appendSafeUnescaped(std::string& out, std::string_view body) {
  std::size_t i = 0;
  for (;;) {
    i += text::appendSafeValidUntil(out, body.substr(i), '\\');
    if (i + 1 >= body.size()) return;
    const char e = body[i + 1];
    i += 2;
    char32_t cp = 0xFFFD;
    switch (e) {
      case 'b':
        cp = '\b';
        break;
      case 'f':
        cp = '\f';
        break;
      case 'n':
        cp = '\n';
        break;
      case 'r':
        cp = '\r';
        break;
      case 't':
        cp = '\t';
        break;
      case 'u':
        if (!readUnicodeEscape(body, i, cp)) return;
        break;
      default:  // '"', '\\' and '/' stand for themselves
        cp = static_cast<unsigned char>(e);
    }
    text::appendSafeCodePoint(out, cp);
  }
}

bool validStringBody(std::string_view body) {
  std::size_t i = 0;
  while (i < body.size()) {
    if (body.size() - i >= 8 && plainStringWordAt(body.data() + i)) {
      i += 8;
      continue;
    }
    const char c = body[i];
    if (c == '\\') {
      if (i + 1 >= body.size()) return false;
      const char e = body[i + 1];
      char32_t cp;
      if (e == 'u') {
        if (!readHex4(body, i + 2, cp)) return false;
        i += 6;
      } else if (e != '\0' && std::strchr("\"\\/bfnrt", e) != nullptr) {
        i += 2;
      } else {
        return false;
      }
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == '"') return false;
    ++i;
  }
  return true;
}

}  // namespace ferrovane::json::detail
