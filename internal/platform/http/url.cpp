#include "internal/platform/http/url.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>

#include "internal/platform/http/ip_address.h"
#include "internal/platform/text/text.h"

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

using text::quoted;
using text::toLower;

bool isHex(char c) { return text::hexValue(c) >= 0; }

bool subDelim(unsigned char c) { return c != 0 && std::strchr("!$&'()*+,;=", c) != nullptr; }

// Every '%' starts a two-digit escape.
Error checkEscapes(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
      return newError(fmt::format("invalid URL escape {}", quoted(s.substr(i, 3))));
    }
  }
  return {};
}

// A host that a request can use: an IPv6 address in brackets (with an
// optional zone "%25..."), or names of letters, digits, "-" and "_" (or
// non-ASCII, for international names) separated by single dots, which also
// covers IPv4 addresses. Anything else the HTTP layer refuses or cannot
// resolve, so it is refused here already.
Error checkHost(std::string_view host) {
  if (host.starts_with('[')) {
    std::string_view inner = host.substr(1, host.size() - 2);
    std::string_view address = inner.substr(0, inner.find('%'));
    std::string_view zone = inner.substr(address.size());
    if (!parseIPv6(address)) {
      return newError(fmt::format("invalid IPv6 address {}", quoted(address)));
    }
    if (zone.empty()) return {};
    if (!zone.starts_with("%25") || zone.size() == 3 ||
        !std::all_of(zone.begin() + 3, zone.end(), [](char c) { return unreserved(static_cast<unsigned char>(c)); })) {
      return newError(fmt::format("invalid zone {} in host", quoted(zone)));
    }
    return {};
  }
  if (host.empty()) return {};  // the caller decides whether it needs one
  std::string_view name = host;
  if (name.ends_with('.')) name.remove_suffix(1);  // the root of the name
  if (name.empty()) return newError(fmt::format("invalid host name {}", quoted(host)));
  std::size_t label = 0;
  for (char ch : name) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '.') {
      if (label == 0) return newError(fmt::format("empty label in host name {}", quoted(host)));
      label = 0;
      continue;
    }
    if (!std::isalnum(c) && c != '-' && c != '_' && c < 0x80) {
      return newError(fmt::format("invalid character {} in host name", quoted(std::string_view(&ch, 1))));
    }
    ++label;
  }
  if (label == 0) return newError(fmt::format("empty label in host name {}", quoted(host)));
  return {};
}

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

// --- Splitting -----------------------------------------------------------------------

std::string urlParts::hostname() const {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::string urlParts::escapedPath() const {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < path.size(); ++i) {
    auto c = static_cast<unsigned char>(path[i]);
    if (c == '%' && i + 2 < path.size() && isHex(path[i + 1]) && isHex(path[i + 2])) {
      out += path.substr(i, 3);
      i += 2;
    } else if (unreserved(c) || subDelim(c) || c == ':' || c == '@' || c == '/') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    }
  }
  return out;
}

Result<urlParts> splitURL(std::string_view text) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return fail(newError("invalid control character in URL"));
  }
  urlParts u;
  std::string_view rest = text;
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    u.hasQuery = true;
    u.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  // The scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
  if (!rest.empty() && std::isalpha(static_cast<unsigned char>(rest[0]))) {
    std::size_t i = 1;
    while (i < rest.size() &&
           (std::isalnum(static_cast<unsigned char>(rest[i])) || rest[i] == '+' || rest[i] == '-' || rest[i] == '.')) {
      ++i;
    }
    if (i < rest.size() && rest[i] == ':') {
      u.scheme = toLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
  }
  if (u.scheme.empty() && rest.find(':') < rest.find('/')) return fail(newError("missing protocol scheme"));
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find('/'));
    rest.remove_prefix(authority.size());
    u.hasAuthority = true;
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
      u.userinfo = authority.substr(0, at);
      authority = authority.substr(at + 1);
      // libcurl ends the user information at the first "@" and would read
      // another host, or none.
      if (u.userinfo.find('@') != std::string::npos) return fail(newError("invalid \"@\" in user information"));
      if (auto err = checkEscapes(u.userinfo)) return fail(err);
    }
    std::string_view portPart;
    if (authority.starts_with('[')) {
      auto close = authority.find(']');
      if (close == std::string_view::npos) return fail(newError("missing ']' in host"));
      u.host = authority.substr(0, close + 1);
      std::string_view after = authority.substr(close + 1);
      if (!after.empty()) {
        if (after[0] != ':') return fail(newError(fmt::format("invalid port {} after host", quoted(after))));
        portPart = after;
      }
    } else {
      auto colon = authority.rfind(':');
      u.host = authority.substr(0, colon);
      if (colon != std::string_view::npos) portPart = authority.substr(colon);
      if (u.host.find(':') != std::string::npos) {
        return fail(newError(fmt::format("invalid port {} after host", quoted(portPart))));
      }
    }
    if (!portPart.empty()) {
      u.hasPort = true;
      u.port = portPart.substr(1);
      // Digits only, at least one, and a number a port can be.
      long number = 0;
      bool valid = !u.port.empty() && u.port.size() <= 5;
      for (char c : u.port) {
        valid = valid && c >= '0' && c <= '9';
        if (!valid) break;
        number = number * 10 + (c - '0');
      }
      valid = valid && number <= 65535;
      if (!valid) return fail(newError(fmt::format("invalid port {} after host", quoted(portPart))));
    }
    if (auto err = checkHost(u.host)) return fail(err);
  }
  u.path = rest;
  for (std::string_view part : {std::string_view(u.path), std::string_view(u.query), std::string_view(u.fragment)}) {
    if (auto err = checkEscapes(part)) return fail(err);
  }
  return u;
}

}  // namespace ferrovane::http
