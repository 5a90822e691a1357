#include "internal/platform/text/terminal.h"

#include <cstdint>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "internal/platform/text/sixteen_byte_scan.h"

namespace ferrovane::text {
namespace {

constexpr char32_t replacementChar = 0xFFFD;
constexpr std::string_view replacementUTF8 = "\xEF\xBF\xBD";
constexpr std::size_t npos = std::string_view::npos;

struct decoded {
  char32_t cp;
  std::size_t len;
};

bool continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Decodes the code point at s[i]; an invalid or truncated sequence yields
// U+FFFD of length 1, as do overlong forms, surrogates and values past U+10FFFF.
decoded decodeAt(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  const std::size_t left = s.size() - i;
  const unsigned char c = p[0];
  if (c < 0x80) return {c, 1};
  if (c >= 0xC2 && c <= 0xDF) {
    if (left >= 2 && continuation(p[1])) return {char32_t((c & 0x1F) << 6 | (p[1] & 0x3F)), 2};
    return {replacementChar, 1};
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3) return {replacementChar, 1};
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || !continuation(p[2])) return {replacementChar, 1};
    return {char32_t((c & 0x0F) << 12 | (p[1] & 0x3F) << 6 | (p[2] & 0x3F)), 3};
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4) return {replacementChar, 1};
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || !continuation(p[2]) || !continuation(p[3])) return {replacementChar, 1};
    return {char32_t((c & 0x07) << 18 | (p[1] & 0x3F) << 12 | (p[2] & 0x3F) << 6 | (p[3] & 0x3F)), 4};
  }
  return {replacementChar, 1};
}

bool c1Control(char32_t cp) { return cp >= 0x7F && cp <= 0x9F; }
bool controlChar(char32_t cp) { return cp < 0x20 || c1Control(cp); }

enum class scanMode {
  terminal,           // Cc and bidi controls
  terminalKeepLines,  // the same, but line feeds are fine
  json,               // DEL, C1 and bidi controls (the writer escaped the rest)
};

constexpr std::uint64_t ones = 0x0101010101010101ULL;
constexpr std::uint64_t highBits = 0x8080808080808080ULL;

// True when no byte of the word is below 0x20, is 0x7F or is 0x80 or above:
// then none of its bytes can start something that needs escaping.
bool plainASCIIWord(std::uint64_t w) {
  const std::uint64_t below20 = (w - ones * 0x20) & ~w;
  const std::uint64_t x7f = w ^ (ones * 0x7F);
  const std::uint64_t is7f = (x7f - ones) & ~x7f;
  return ((below20 | is7f | w) & highBits) == 0;
}

// True when the eight bytes from `i` exist and form a plain ASCII word.
bool plainASCIIWordAt(const unsigned char* p, std::size_t i, std::size_t n) {
  if (n - i < 8) return false;
  std::uint64_t w;
  std::memcpy(&w, p + i, 8);
  return plainASCIIWord(w);
}

// The first position from `i` on of a byte that is no printable ASCII (a
// control, DEL, or a byte of a longer sequence); `n` when there is none.
// Printable ASCII is crossed sixteen bytes at a time where the machine can.
std::size_t nextNonPrintable(const unsigned char* p, std::size_t i, std::size_t n) {
#ifdef __SSE2__
  const __m128i controlMax = _mm_set1_epi8(0x1F);
  const __m128i del = _mm_set1_epi8(0x7F);
  while (n - i >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i found = _mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, controlMax), v), _mm_cmpeq_epi8(v, del));
    const int mask = _mm_movemask_epi8(found) | _mm_movemask_epi8(v);
    if (mask != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    i += 16;
  }
#endif
  while (i < n) {
    if (plainASCIIWordAt(p, i, n)) {
      i += 8;
      continue;
    }
    if (p[i] < 0x20 || p[i] >= 0x7F) break;
    ++i;
  }
  return i;
}

// True when the byte at s[i] begins a code point that the mode treats as unsafe.
bool unsafeAt(const unsigned char* p, std::size_t i, std::size_t n, scanMode mode) {
  const unsigned char c = p[i];
  if (c < 0x80) {
    if (c == 0x7F) return true;
    return c < 0x20 && mode != scanMode::json && !(c == '\n' && mode == scanMode::terminalKeepLines);
  }
  if (c == 0xC2) return i + 1 < n && p[i + 1] >= 0x80 && p[i + 1] <= 0x9F;
  if (c == 0xE2 && i + 2 < n) {
    if (p[i + 1] == 0x80 && p[i + 2] >= 0xAA && p[i + 2] <= 0xAE) return true;
    if (p[i + 1] == 0x81 && p[i + 2] >= 0xA6 && p[i + 2] <= 0xA9) return true;
  }
  return false;
}

// Position of the first code point that the mode treats as unsafe, or npos.
// Byte patterns suffice: a lead byte never occurs inside another sequence, so
// C2 80..9F (C1), E2 80 AA..AE and E2 81 A6..A9 (bidi) are found wherever a
// decoder would find them. Sixteen bytes at a time are searched for the bytes
// that can begin one (controls, DEL, C2, E2); each found is then looked at.
std::size_t firstUnsafe(std::string_view s, scanMode mode) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
#ifdef __SSE2__
  const __m128i controlMax = _mm_set1_epi8(0x1F);
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i c2 = _mm_set1_epi8(static_cast<char>(0xC2));
  while (n - i >= 17) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    const __m128i bidiLead = generalPunctuationLeads(v, after);
    const __m128i found =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, controlMax), v), _mm_cmpeq_epi8(v, del)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, c2), bidiLead));
    const int mask = _mm_movemask_epi8(found);
    if (mask == 0) {
      i += 16;
      continue;
    }
    const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    if (unsafeAt(p, at, n, mode)) return at;
    i = at + 1;
  }
#endif
  while (i < n) {
    if (plainASCIIWordAt(p, i, n)) {
      i += 8;
      continue;
    }
    // Printable ASCII, and bytes of longer sequences other than C2 and E2,
    // are never unsafe.
    if ((p[i] >= 0x20 && p[i] < 0x7F) || (p[i] >= 0x80 && p[i] != 0xC2 && p[i] != 0xE2)) {
      ++i;
      continue;
    }
    if (unsafeAt(p, i, n, mode)) return i;
    ++i;
  }
  return npos;
}

// Appends the sanitised form of a line, copying the runs of bytes that stay
// as they are in one piece each.
void appendSanitized(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0, kept = 0;
  while (i < n) {
    const std::size_t next = nextNonPrintable(p, i, n);
    if (next != i) {
      i = next;
      continue;
    }
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7F) {
      ++i;
      continue;
    }
    const decoded d = decodeAt(s, i);
    const bool tab = d.cp == '\t';
    if (tab || controlChar(d.cp) || bidiControl(d.cp) || (d.len == 1 && c >= 0x80)) {
      out.append(s.data() + kept, i - kept);
      if (tab) {
        out.push_back(' ');
      } else {
        out.append(replacementUTF8);
      }
      kept = i + d.len;
    }
    i += d.len;
  }
  out.append(s.data() + kept, n - kept);
}

std::string sanitizeLine(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 8);
  appendSanitized(out, s);
  return out;
}

}  // namespace

std::size_t leadBytes(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t count = 0, i = 0;
  // Eight at a time: a continuation byte has its top bit set and the next clear.
  for (; n - i >= 8; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    // The marks, moved to the low bit of each byte, summed into the top byte.
    const std::uint64_t marks = (w & ~(w << 1) & highBits) >> 7;
    count += 8 - static_cast<std::size_t>((marks * ones) >> 56);
  }
  for (; i < n; ++i) count += (p[i] & 0xC0) != 0x80;
  return count;
}

namespace {

std::string escapeForJSON(std::string_view s, std::size_t from) {
  std::string out;
  out.reserve(s.size() + 16);
  out.append(s.substr(0, from));
  std::size_t i = from;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x7F) {
      out.push_back(char(c));
      ++i;
      continue;
    }
    const decoded d = decodeAt(s, i);
    if (c1Control(d.cp) || bidiControl(d.cp)) {
      static constexpr char hex[] = "0123456789abcdef";
      const char escape[6] = {'\\',           'u', hex[d.cp >> 12 & 0xF], hex[d.cp >> 8 & 0xF], hex[d.cp >> 4 & 0xF],
                              hex[d.cp & 0xF]};
      out.append(escape, sizeof escape);
    } else {
      out.append(s.substr(i, d.len));
    }
    i += d.len;
  }
  return out;
}

}  // namespace

bool bidiControl(char32_t cp) { return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069); }

bool needsSanitizing(std::string_view text) { return firstUnsafe(text, scanMode::terminal) != npos; }

std::string safeLine(std::string_view text) {
  if (!needsSanitizing(text)) return std::string(text);
  return sanitizeLine(text);
}

std::string safeLine(std::string&& text) {
  if (!needsSanitizing(text)) return std::move(text);
  return sanitizeLine(text);
}

void appendSafeLine(std::string& out, std::string_view text) {
  if (!needsSanitizing(text)) {
    out.append(text);
    return;
  }
  appendSanitized(out, text);
}

bool cleanLineWidth(std::string_view text, std::size_t& width) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t count = 0, i = 0;
  while (i < n) {
    if (plainASCIIWordAt(p, i, n)) {
      i += 8;
      count += 8;
      continue;
    }
    const unsigned char c = p[i];
    if (c >= 0x20 && c < 0x7F) {
      ++count;
    } else if (c < 0x80 || ((c == 0xC2 || c == 0xE2) && unsafeAt(p, i, n, scanMode::terminal))) {
      return false;
    } else {
      count += (c & 0xC0) != 0x80;
    }
    ++i;
  }
  width = count;
  return true;
}

std::size_t safeLineWidth(std::string_view text) {
  if (std::size_t width; cleanLineWidth(text, width)) return width;
  // Each step of the decoder gives one code point of the sanitised text;
  // eight ASCII bytes (controls included) are eight steps.
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t width = 0;
  for (std::size_t i = 0; i < n; ++width) {
    if (n - i >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p + i, 8);
      if ((w & highBits) == 0) {
        i += 8;
        width += 7;
        continue;
      }
    }
    i += p[i] < 0x80 ? 1 : decodeAt(text, i).len;
  }
  return width;
}

std::size_t appendSafeValidUntil(std::string& out, std::string_view text, char stop) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  const auto stopByte = static_cast<unsigned char>(stop);
  std::size_t i = 0, kept = 0;
  // At a byte the scan stopped on: true when it is `stop`; an unsafe
  // character there is replaced.
  auto look = [&](std::size_t at) {
    if (p[at] == stopByte) return true;
    i = at + 1;
    if (unsafeAt(p, at, n, scanMode::terminal)) {
      out.append(text.data() + kept, at - kept);
      const decoded d = decodeAt(text, at);
      if (d.cp == '\t') {
        out.push_back(' ');
      } else {
        out.append(replacementUTF8);
      }
      i = kept = at + d.len;
    }
    return false;
  };
  std::size_t end = n;
#ifdef __SSE2__
  // As firstUnsafe searches, with `stop` among the bytes looked at.
  const __m128i controlMax = _mm_set1_epi8(0x1F);
  const __m128i del = _mm_set1_epi8(0x7F);
  const __m128i c2 = _mm_set1_epi8(static_cast<char>(0xC2));
  const __m128i stops = _mm_set1_epi8(stop);
  while (n - i >= 17) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    const __m128i bidiLead = generalPunctuationLeads(v, after);
    const __m128i found = _mm_or_si128(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(v, controlMax), v), _mm_cmpeq_epi8(v, del)),
                     _mm_or_si128(_mm_cmpeq_epi8(v, c2), bidiLead)),
        _mm_cmpeq_epi8(v, stops));
    const int mask = _mm_movemask_epi8(found);
    if (mask == 0) {
      i += 16;
      continue;
    }
    const std::size_t at = i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    if (look(at)) {
      end = at;
      break;
    }
  }
#endif
  while (end == n && i < n) {
    if (plainASCIIWordAt(p, i, n) && std::memchr(p + i, stop, 8) == nullptr) {
      i += 8;
      continue;
    }
    const unsigned char c = p[i];
    if (c != stopByte && ((c >= 0x20 && c < 0x7F) || (c >= 0x80 && c != 0xC2 && c != 0xE2))) {
      ++i;
      continue;
    }
    if (look(i)) end = i;
  }
  out.append(text.data() + kept, end - kept);
  return end;
}

void appendSafeCodePoint(std::string& out, char32_t cp) {
  if (cp == '\t') {
    out.push_back(' ');
  } else if (controlChar(cp) || bidiControl(cp)) {
    out.append(replacementUTF8);
  } else if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char bytes[] = {static_cast<char>(0xC0 | cp >> 6), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 2);
  } else if (cp < 0x10000) {
    const char bytes[] = {static_cast<char>(0xE0 | cp >> 12), static_cast<char>(0x80 | (cp >> 6 & 0x3F)),
                          static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 3);
  } else {
    const char bytes[] = {static_cast<char>(0xF0 | cp >> 18), static_cast<char>(0x80 | (cp >> 12 & 0x3F)),
                          static_cast<char>(0x80 | (cp >> 6 & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(bytes, 4);
  }
}

std::string safeLines(std::string_view text) {
  if (firstUnsafe(text, scanMode::terminalKeepLines) == npos) return std::string(text);
  std::string out;
  out.reserve(text.size() + 8);
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find('\n', start);
    const std::string_view piece = text.substr(start, end == npos ? npos : end - start);
    if (needsSanitizing(piece)) {
      out.append(sanitizeLine(piece));
    } else {
      out.append(piece);
    }
    if (end == npos) break;
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

std::string jsonSafe(std::string_view json) {
  const std::size_t first = firstUnsafe(json, scanMode::json);
  if (first == npos) return std::string(json);
  return escapeForJSON(json, first);
}

std::string jsonSafe(std::string&& json) {
  const std::size_t first = firstUnsafe(json, scanMode::json);
  if (first == npos) return std::move(json);
  return escapeForJSON(json, first);
}

}  // namespace ferrovane::text
