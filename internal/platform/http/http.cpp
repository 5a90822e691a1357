#include "internal/platform/http/http.h"

#include "internal/platform/core/memory.h"
#include "internal/platform/http/system_text.h"
#include "internal/platform/text/text.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <ctime>
#include <map>

#include <fmt/format.h>

namespace ferrovane::http {

namespace {

using text::equalFold;

// Header lines: blanks and tabs go at the front, the line's end too at the back.
std::string_view trimHeaderSpace(std::string_view s) { return text::trimRight(text::trimLeft(s, " \t"), " \t\r\n"); }

bool isTokenChar(unsigned char c) { return c > 0x20 && c < 0x7f && !std::strchr("()<>@,;:\\\"/[]?={}", c); }

bool isToken(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(static_cast<unsigned char>(c)); });
}

// The least room readBody gives a read: a piece as large as the transports
// receive at once goes straight through.
constexpr std::size_t kReadPiece = 256 * 1024;

bool hasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

}  // namespace

std::string_view headerValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (equalFold(key, name)) return value;
  }
  return {};
}

std::string withoutUserinfo(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  std::size_t start = scheme + 3;
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  auto at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, start)) + std::string(url.substr(start + at + 1));
}

bool loopback(std::string_view host) {
  if (host == "localhost") return true;
  std::string text(host);
  unsigned char addr[16];
  if (parseIPv4(text, addr)) return addr[0] == 127;
  if (!parseIPv6(text, addr)) return false;
  static constexpr unsigned char one[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(addr, one, 16) == 0) return true;
  return std::memcmp(addr, mapped, 12) == 0 && addr[12] == 127;
}

Error checkRequest(const HttpRequest& request) {
  if (!request.method.empty() && !isToken(request.method)) return errorf("invalid method \"{}\"", request.method);
  if (hasLineBreak(request.url)) return newError("invalid URL: it contains a line break");
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name)) return errorf("invalid header name \"{}\"", name);
    if (hasLineBreak(value)) return errorf("invalid value for header {}", name);
  }
  return {};
}

Result<HttpResponse> HttpClient::send(const Context& ctx, HttpRequest& request) const {
  if (Error err = checkRequest(request)) return fail(err);
  if (ctx.done()) return fail(ctx.err());
  auto t = transport ? transport : defaultTransport();
  return t->roundTrip(ctx, request, *this);
}

std::optional<std::size_t> contentLength(const HttpResponse& response) {
  const std::string_view length = response.header("Content-Length");
  std::size_t n = 0;
  const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
  if (length.empty() || ec != std::errc() || end != length.data() + length.size()) return std::nullopt;
  return n;
}

Result<std::string> readBody(HttpResponse& response, std::size_t limit, std::size_t padding) {
  std::string out;
  if (const auto announced = contentLength(response); announced && response.header("Content-Encoding").empty()) {
    out.reserve(std::min(*announced, limit) + padding);
    adviseHugePages(out.data(), out.capacity());
  }
  char probe[4096];
  while (out.size() < limit) {
    if (const std::size_t room = out.capacity() - out.size(); room > padding) {
      // Straight into the answer's room: what arrives is copied once, and the
      // transport holds nothing back for want of a larger read.
      const std::size_t want = std::min(room - padding, limit - out.size());
      Result<std::size_t> n = 0;
      out.resize_and_overwrite(out.size() + want, [&](char* data, std::size_t size) {
        const std::size_t before = size - want;
        n = response.body->read(std::span<char>(data + before, want));
        return before + (n ? *n : 0);
      });
      if (!n) return fail(n.error());
      if (*n == 0) break;
      continue;
    }
    // Full, or no room yet: a small read tells whether more comes before the
    // buffer grows (an announced length is often exact).
    auto n = response.body->read(std::span<char>(probe, std::min(sizeof probe, limit - out.size())));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    out.reserve(std::max(out.size() * 2, out.size() + kReadPiece) + padding);
    out.append(probe, *n);
  }
  return out;
}

std::optional<std::chrono::nanoseconds> parseRetryAfter(std::string_view value,
                                                        std::chrono::system_clock::time_point now) {
  value = trimHeaderSpace(value);
  if (value.empty()) return std::nullopt;
  // Cap absurd values instead of overflowing: a year is as good as forever here.
  constexpr std::int64_t kMaxSeconds = 365LL * 24 * 3600;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    std::int64_t seconds = 0;
    for (char c : value) {
      seconds = seconds * 10 + (c - '0');
      if (seconds > kMaxSeconds) {
        seconds = kMaxSeconds;
        break;
      }
    }
    return std::chrono::seconds(seconds);
  }
  // The three date forms of HTTP, in the C locale's English names.
  static constexpr const char* kForms[] = {
      "%a, %d %b %Y %H:%M:%S GMT",  // IMF-fixdate
      "%A, %d-%b-%y %H:%M:%S GMT",  // RFC 850
      "%a %b %e %H:%M:%S %Y",       // asctime
  };
  std::string text(value);
  for (const char* form : kForms) {
    std::optional<std::time_t> read = parseUTCTime(text, form);
    if (!read) continue;
    const std::time_t when = *read;
    // Compare in whole seconds before converting: the clock's nanoseconds
    // hold only the years from about 1678 to 2262.
    auto nowSeconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch());
    std::int64_t ahead = static_cast<std::int64_t>(when) - nowSeconds.count();
    if (ahead <= 0) return std::chrono::nanoseconds(0);
    if (ahead > kMaxSeconds) return std::chrono::seconds(kMaxSeconds);
    return std::chrono::seconds(ahead) - (now.time_since_epoch() - nowSeconds);
  }
  return std::nullopt;
}

namespace {

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = text::hexValue(s[i + 1]), lo = text::hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string latin1ToUTF8(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Decodes an extended value charset'language'percent-encoded (RFC 5987).
// `first` says whether the value carries the charset part (continuations
// after the first do not).
std::optional<std::string> decodeExtended(std::string_view value, std::string& charset, bool first) {
  if (first) {
    auto q1 = value.find('\'');
    if (q1 == std::string_view::npos) return std::nullopt;
    auto q2 = value.find('\'', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    charset = std::string(value.substr(0, q1));
    std::transform(charset.begin(), charset.end(), charset.begin(), [](unsigned char c) { return std::tolower(c); });
    value = value.substr(q2 + 1);
  }
  auto decoded = percentDecode(value);
  if (!decoded) return std::nullopt;
  if (charset == "utf-8" || charset == "us-ascii") return decoded;
  if (charset == "iso-8859-1") return latin1ToUTF8(*decoded);
  return std::nullopt;
}

// The parameters of a header value "type; name=value; ...", names lower-cased,
// quoted values unquoted; nullopt when the value does not parse.
std::optional<std::map<std::string, std::string>> parseParams(std::string_view v) {
  std::size_t i = 0;
  auto skipSpace = [&] {
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
  };
  auto token = [&] {
    std::size_t start = i;
    while (i < v.size() && isTokenChar(static_cast<unsigned char>(v[i]))) ++i;
    return v.substr(start, i - start);
  };
  skipSpace();
  if (token().empty()) return std::nullopt;
  std::map<std::string, std::string> params;
  for (;;) {
    skipSpace();
    if (i == v.size()) break;
    if (v[i] != ';') return std::nullopt;
    ++i;
    skipSpace();
    if (i == v.size()) break;  // a trailing ";" is tolerated
    std::string name(token());
    if (name.empty()) return std::nullopt;
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    skipSpace();
    if (i == v.size() || v[i] != '=') return std::nullopt;
    ++i;
    skipSpace();
    std::string value;
    if (i < v.size() && v[i] == '"') {
      ++i;
      bool closed = false;
      while (i < v.size()) {
        char c = v[i++];
        if (c == '"') {
          closed = true;
          break;
        }
        if (c == '\\' && i < v.size()) c = v[i++];
        value += c;
      }
      if (!closed) return std::nullopt;
    } else {
      value = std::string(token());
      if (value.empty()) return std::nullopt;
    }
    if (params.contains(name)) return std::nullopt;  // a repeated parameter is ambiguous
    params.emplace(std::move(name), std::move(value));
  }
  return params;
}

}  // namespace

std::string contentDispositionFilename(std::string_view value) {
  auto params = parseParams(value);
  if (!params) return "";
  std::string charset;
  if (auto it = params->find("filename*"); it != params->end()) {
    if (auto decoded = decodeExtended(it->second, charset, true)) return *decoded;
  }
  // Continuations: filename*0, filename*1* ... (RFC 2231).
  if (params->contains("filename*0") || params->contains("filename*0*")) {
    std::string joined;
    bool ok = true;
    for (int n = 0;; ++n) {
      std::string plain = fmt::format("filename*{}", n);
      auto encoded = params->find(plain + "*");
      auto literal = params->find(plain);
      if (encoded != params->end()) {
        auto part = decodeExtended(encoded->second, charset, n == 0);
        if (!part) {
          ok = false;
          break;
        }
        joined += *part;
      } else if (literal != params->end()) {
        joined += literal->second;
      } else {
        break;
      }
    }
    if (ok && !joined.empty()) return joined;
  }
  if (auto it = params->find("filename"); it != params->end()) return it->second;
  return "";
}

}  // namespace ferrovane::http
