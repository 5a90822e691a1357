#include "internal/platform/http/system_text.h"

// clang-format off
#include <winsock2.h>
#include <ws2tcpip.h>
// clang-format on

#include <cctype>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace ferrovane::http {

namespace {

// Winsock's parsers need Winsock started, once per process.
bool winsockStarted() {
  static const bool started = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// A number of at most `digits` digits in [low, high], after any blanks (as
// strptime reads its numbers).
bool readNumber(const char*& p, int digits, int low, int high, int& value) {
  while (isBlank(*p)) ++p;
  if (*p < '0' || *p > '9') return false;
  value = 0;
  do {
    value = value * 10 + (*p++ - '0');
  } while (--digits > 0 && value * 10 <= high && *p >= '0' && *p <= '9');
  return value >= low && value <= high;
}

// One of `names` (full, then the first three letters), any case; its index.
bool readName(const char*& p, const char* const* names, int count, int& index) {
  for (int i = 0; i < count; ++i) {
    const std::size_t full = std::strlen(names[i]);
    for (std::size_t length : {full, std::size_t{3}}) {
      if (_strnicmp(p, names[i], length) == 0) {
        p += length;
        index = i;
        return true;
      }
    }
  }
  return false;
}

constexpr const char* kWeekdays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// Days from 1970-01-01 to the civil date (proleptic Gregorian calendar).
std::int64_t daysFromCivil(std::int64_t year, int month, int day) {
  year -= month <= 2;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const std::int64_t yearOfEra = year - era * 400;
  const std::int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const std::int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
  return era * 146097 + dayOfEra - 719468;
}

}  // namespace

bool parseIPv4(const std::string& text, unsigned char (&address)[16]) {
  return winsockStarted() && ::inet_pton(AF_INET, text.c_str(), address) == 1;
}

bool parseIPv6(const std::string& text, unsigned char (&address)[16]) {
  return winsockStarted() && ::inet_pton(AF_INET6, text.c_str(), address) == 1;
}

// The C library here has no strptime: the conversions HTTP dates use, read
// as the GNU C library reads them (a day of the month is not checked against
// its month; the calendar carries it over).
std::optional<std::time_t> parseUTCTime(const std::string& text, const char* form) {
  const char* p = text.c_str();
  int year = 1900, month = 0, day = 1, hour = 0, minute = 0, second = 0, ignored = 0;
  for (const char* f = form; *f; ++f) {
    if (isBlank(*f)) {
      while (isBlank(*p)) ++p;
      continue;
    }
    if (*f != '%') {
      if (*p++ != *f) return std::nullopt;
      continue;
    }
    bool ok = false;
    switch (*++f) {
      case 'a':
      case 'A':
        ok = readName(p, kWeekdays, 7, ignored);
        break;
      case 'b':
        ok = readName(p, kMonths, 12, month);
        break;
      case 'd':
      case 'e':
        ok = readNumber(p, 2, 1, 31, day);
        break;
      case 'H':
        ok = readNumber(p, 2, 0, 23, hour);
        break;
      case 'M':
        ok = readNumber(p, 2, 0, 59, minute);
        break;
      case 'S':
        ok = readNumber(p, 2, 0, 61, second);
        break;
      case 'y': {
        int twoDigits = 0;
        ok = readNumber(p, 2, 0, 99, twoDigits);
        year = twoDigits >= 69 ? 1900 + twoDigits : 2000 + twoDigits;
        break;
      }
      case 'Y':
        ok = readNumber(p, 4, 0, 9999, year);
        break;
      default:
        return std::nullopt;
    }
    if (!ok) return std::nullopt;
  }
  if (*p != '\0') return std::nullopt;
  const std::int64_t seconds = daysFromCivil(year, month + 1, day) * 86400 + hour * 3600 + minute * 60 + second;
  return static_cast<std::time_t>(seconds);
}

}  // namespace ferrovane::http
