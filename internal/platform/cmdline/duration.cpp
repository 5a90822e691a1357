#include "internal/platform/cmdline/duration.h"
#include "internal/platform/text/text.h"

#include <cstdint>

namespace ferrovane::cmdline {
namespace {

constexpr std::uint64_t kMaxMagnitude = std::uint64_t{1} << 63;

// In double quotes; bytes outside printable ASCII become \xNN.
std::string quoteDurationText(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

Error invalid(std::string_view orig) { return newError("time: invalid duration " + quoteDurationText(orig)); }

std::uint64_t unitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;
  if (unit == "ms") return 1000 * 1000;
  if (unit == "s") return 1000 * 1000 * 1000;
  if (unit == "m") return 60ULL * 1000 * 1000 * 1000;
  if (unit == "h") return 3600ULL * 1000 * 1000 * 1000;
  return 0;
}

using text::isDigit;

}  // namespace

Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const std::string_view orig = text;
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return fail(invalid(orig));

  std::uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return fail(invalid(orig));

    std::uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (whole > kMaxMagnitude / 10) return fail(invalid(orig));
      whole = whole * 10 + static_cast<std::uint64_t>(s[i] - '0');
      if (whole > kMaxMagnitude) return fail(invalid(orig));
    }
    const bool hasWhole = i > 0;
    s.remove_prefix(i);

    std::uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        if (fraction > (kMaxMagnitude - 1) / 10) {
          overflow = true;
          continue;
        }
        std::uint64_t next = fraction * 10 + static_cast<std::uint64_t>(s[j] - '0');
        if (next > kMaxMagnitude) {
          overflow = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      hasFraction = j > 0;
      s.remove_prefix(j);
    }
    if (!hasWhole && !hasFraction) return fail(invalid(orig));

    std::size_t unitLen = 0;
    while (unitLen < s.size() && s[unitLen] != '.' && !isDigit(s[unitLen])) ++unitLen;
    if (unitLen == 0) return fail(newError("time: missing unit in duration " + quoteDurationText(orig)));
    const std::string_view unitText = s.substr(0, unitLen);
    s.remove_prefix(unitLen);
    const std::uint64_t unit = unitNanos(unitText);
    if (unit == 0) {
      return fail(
          newError("time: unknown unit " + quoteDurationText(unitText) + " in duration " + quoteDurationText(orig)));
    }
    if (whole > kMaxMagnitude / unit) return fail(invalid(orig));
    whole *= unit;
    if (fraction > 0) {
      // A double keeps fractions of hours nanosecond-accurate.
      whole += static_cast<std::uint64_t>(static_cast<double>(fraction) * (static_cast<double>(unit) / scale));
      if (whole > kMaxMagnitude) return fail(invalid(orig));
    }
    total += whole;
    if (total > kMaxMagnitude) return fail(invalid(orig));
  }
  if (negative) return std::chrono::nanoseconds(static_cast<std::int64_t>(0 - total));
  if (total > kMaxMagnitude - 1) return fail(invalid(orig));
  return std::chrono::nanoseconds(static_cast<std::int64_t>(total));
}

namespace {

// Writes the fraction v/10^precision backwards without trailing zeros (and
// without the point when the fraction is zero); returns v/10^precision.
std::uint64_t putFraction(std::string& reversed, std::uint64_t v, int precision) {
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = v % 10;
    print = print || digit != 0;
    if (print) reversed += static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) reversed += '.';
  return v;
}

void putInt(std::string& reversed, std::uint64_t v) {
  if (v == 0) {
    reversed += '0';
    return;
  }
  while (v > 0) {
    reversed += static_cast<char>('0' + v % 10);
    v /= 10;
  }
}

}  // namespace

std::string formatDuration(std::chrono::nanoseconds d) {
  const std::int64_t count = d.count();
  std::uint64_t u = static_cast<std::uint64_t>(count);
  const bool negative = count < 0;
  if (negative) u = 0 - u;

  std::string r;  // built backwards
  r.reserve(32);
  constexpr std::uint64_t second = 1000 * 1000 * 1000;
  if (u < second) {
    r += 's';
    int precision = 0;
    if (u == 0) return "0s";
    if (u < 1000) {
      r += 'n';
    } else if (u < 1000 * 1000) {
      precision = 3;
      r += "\xB5\xC2";  // µ, reversed bytes
    } else {
      precision = 6;
      r += 'm';
    }
    u = putFraction(r, u, precision);
    putInt(r, u);
  } else {
    r += 's';
    u = putFraction(r, u, 9);
    putInt(r, u % 60);
    u /= 60;
    if (u > 0) {
      r += 'm';
      putInt(r, u % 60);
      u /= 60;
      if (u > 0) {
        r += 'h';
        putInt(r, u);
      }
    }
  }
  if (negative) r += '-';
  return {r.rbegin(), r.rend()};
}

}  // namespace ferrovane::cmdline
