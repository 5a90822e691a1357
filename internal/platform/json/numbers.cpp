#include "internal/platform/json/numbers.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace ferrovane::json::detail {

double textToDouble(std::string_view text) {
  double d = 0;
  const char* first = text.data();
  const char* last = first + text.size();
  const bool negative = first != last && *first == '-';
  // from_chars refuses a leading '+', which JSON never has.
  auto [ptr, ec] = std::from_chars(first, last, d);
  if (ec == std::errc::result_out_of_range) {
    const auto e = text.find_first_of("eE");
    const bool tiny = e != std::string_view::npos && e + 1 < text.size() && text[e + 1] == '-';
    d = tiny ? 0.0 : HUGE_VAL;
    if (negative) d = -d;
  } else if (ec != std::errc()) {
    return 0;
  }
  return d;
}

ShortestDigits shortestDigits(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(r.ptr - buf));
  ShortestDigits out;
  if (text.front() == '-') {
    out.negative = true;
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') out.digits += c;
  }
  std::string_view exponent = text.substr(e + 1);
  if (exponent.front() == '+') exponent.remove_prefix(1);
  std::from_chars(exponent.data(), exponent.data() + exponent.size(), out.exponent);
  return out;
}

void appendPlain(std::string& out, double d) {
  const ShortestDigits sd = shortestDigits(d);
  if (sd.negative) out += '-';
  const int n = static_cast<int>(sd.digits.size());
  if (sd.exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-sd.exponent - 1), '0');
    out += sd.digits;
    return;
  }
  const int whole = sd.exponent + 1;
  if (n <= whole) {
    out += sd.digits;
    out.append(static_cast<std::size_t>(whole - n), '0');
    return;
  }
  out.append(sd.digits, 0, static_cast<std::size_t>(whole));
  out += '.';
  out.append(sd.digits, static_cast<std::size_t>(whole));
}

bool appendJSONDouble(std::string& out, double d) {
  if (!std::isfinite(d)) return false;
  const double a = std::fabs(d);
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    appendPlain(out, d);
    return true;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::size_t n = static_cast<std::size_t>(r.ptr - buf);
  if (n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
  return true;
}

std::string nonFiniteText(double d) {
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "+Inf" : "-Inf";
}

}  // namespace ferrovane::json::detail
