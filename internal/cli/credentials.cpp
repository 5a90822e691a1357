#include "internal/cli/credentials.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/cli/errors.h"
#include "internal/cli/safe.h"
#include "internal/cli/exit_codes.h"
#include "internal/platform/http/http.h"
#include "internal/platform/text/text.h"

namespace ferrovane::cli {

std::string_view publicServiceURL() { return FERROVANE_PUBLIC_URL; }
std::string_view exampleServerURL() { return FERROVANE_EXAMPLE_URL; }

namespace {

constexpr std::string_view loginHint = "run 'ferrovane login --token-stdin' and paste an API token";

std::string lookup(const Getenv& getenv, std::string_view name) { return getenv ? getenv(name) : std::string(); }

using http::loopback;
using http::withoutUserinfo;
using text::trimSpace;

// Trimmed, without trailing slashes.
std::string_view trimURL(std::string_view text) {
  std::string_view s = trimSpace(text);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

bool unreserved(unsigned char c) { return std::isalnum(c) || std::strchr("-._~", c) != nullptr; }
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
    unsigned char bytes[16];
    if (::inet_pton(AF_INET6, std::string(address).c_str(), bytes) != 1) {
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

// --- URLs ---------------------------------------------------------------------------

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

Result<urlParts> parseURL(std::string_view text) {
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
      u.scheme = lower(rest.substr(0, i));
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

std::string canonicalURL(std::string_view text) {
  std::string_view trimmed = trimURL(text);
  auto u = parseURL(trimmed);
  if (!u || u->host.empty()) return std::string(trimmed);
  std::string out = u->scheme + "://" + lower(u->host);
  if (u->hasPort) out += ":" + u->port;
  return out + u->escapedPath();
}

Result<std::string> normalizeURL(std::string_view text, bool allowHTTP) {
  std::string_view trimmed = trimURL(text);
  auto u = parseURL(trimmed);
  // A blank inside cannot be sent, and trimming would go on changing the
  // result ("a/ /" → "a/" → "a").
  bool blank = trimmed.find(' ') != std::string_view::npos;
  if (!u || blank || (u->scheme != "http" && u->scheme != "https") || u->host.empty()) {
    return fail(newError(fmt::format("the URL must be an absolute http(s) URL, e.g. {}", exampleServerURL())));
  }
  // Even an empty "?" or "#" would swallow the API paths appended later.
  if (u->hasQuery || u->hasFragment) return fail(newError("the URL must not have a query or a fragment"));
  if (u->scheme == "http" && !allowHTTP && !loopback(u->hostname())) {
    return fail(newError(
        "use https: the API token would travel in clear text over http (set FERROVANE_ALLOW_HTTP=1 to allow it)"));
  }
  return std::string(trimmed);
}

// --- Resolution ---------------------------------------------------------------------

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!t.empty()) return std::string(t);
  }
  return {};
}

std::string serverURL(std::string_view urlFlag, const Getenv& getenv, const Config& cfg) {
  return firstNonEmpty({urlFlag, lookup(getenv, "FERROVANE_URL"), cfg.URL, publicServiceURL()});
}

bool serverFromFile(std::string_view urlFlag, const Getenv& getenv, const Config& cfg) {
  return urlFlag.empty() && lookup(getenv, "FERROVANE_URL").empty() && !cfg.URL.empty();
}

Error sameServer(std::string_view server, const Config& cfg) {
  std::string saved = firstNonEmpty({cfg.URL, publicServiceURL()});
  if (canonicalURL(saved) == canonicalURL(server)) return {};
  return makeExitError(exitNotLoggedIn,
                       fmt::format("the token in {} was saved for {}, not for {}: run 'ferrovane login --token-stdin' "
                                   "to sign in to that server, or set FERROVANE_TOKEN",
                                   cfg.path, safeLine(withoutUserinfo(saved)), safeLine(withoutUserinfo(server))));
}

Result<std::string> readStoredToken(const keychainAccess& k, const Config& cfg) {
  if (cfg.KeychainAccount.empty() && cfg.Token.empty()) return std::string();
  if (auto err = cfg.checkPrivate()) return fail(err);
  if (cfg.KeychainAccount.empty()) return cfg.Token;
  auto value = keychainGet(k, cfg.KeychainAccount);
  if (!value && value.error().is(errKeychainNotFound())) value = std::string();
  if (!value) {
    return fail(makeExitError(
        exitFailure, fmt::format("cannot read the token from the system keychain ({}): unlock the keychain and try "
                                 "again, set FERROVANE_TOKEN, or sign in again with 'ferrovane login --token-stdin "
                                 "--insecure-storage' to keep the token in the file",
                                 safeLine(value.error().text()))));
  }
  if (value->empty()) {
    return fail(makeExitError(
        exitNotLoggedIn, fmt::format("the token of {} is no longer in the system keychain: {}", cfg.path, loginHint)));
  }
  static const RE2 tokenPattern("^fv_(?:pat|sat)_[A-Za-z0-9_-]+$");
  std::string token(trimSpace(*value));
  if (!RE2::FullMatch(token, tokenPattern)) {
    return fail(
        makeExitError(exitFailure, fmt::format("the system keychain returned a value that is not an API token for {}: "
                                               "run 'ferrovane login --token-stdin' again",
                                               cfg.path)));
  }
  return token;
}

Result<serverCredentials> credentials(const credentialSources& in) {
  auto read = readConfig(in.configPath, in.getenv);
  if (!read) return fail(makeExitError(exitFailure, read.error().text()));
  const Config& cfg = read->cfg;
  std::string server = serverURL(in.url, in.getenv, cfg);
  std::string token = firstNonEmpty({in.token, lookup(in.getenv, "FERROVANE_TOKEN")});
  if (token.empty() && (!cfg.KeychainAccount.empty() || !cfg.Token.empty())) {
    if (auto err = sameServer(server, cfg)) return fail(err);
    auto stored = in.stored ? in.stored(cfg) : Result<std::string>(std::string());
    if (!stored) return fail(stored.error());
    token = std::move(*stored);
  }
  if (token.empty()) {
    if (read->noPath) {
      return fail(makeExitError(exitNotLoggedIn, fmt::format("{} (or set FERROVANE_TOKEN)", errNoConfigDir)));
    }
    return fail(makeExitError(exitNotLoggedIn, fmt::format("not logged in: {}", loginHint)));
  }
  if (serverFromFile(in.url, in.getenv, cfg)) {
    if (auto err = cfg.checkServerSource()) return fail(err);
  }
  auto url = normalizeURL(server, lookup(in.getenv, "FERROVANE_ALLOW_HTTP") == "1");
  if (!url) return fail(makeExitError(exitUsage, url.error().text()));
  return serverCredentials{std::move(*url), std::move(token)};
}

}  // namespace ferrovane::cli
