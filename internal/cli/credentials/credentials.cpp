#include "internal/cli/credentials/credentials.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include "internal/cli/errors.h"
#include "internal/cli/safe.h"
#include "internal/cli/exit_codes.h"
#include "internal/platform/http/http.h"
#include "internal/platform/http/url.h"
#include "internal/platform/text/text.h"

namespace ferrovane::cli {

std::string_view publicServiceURL() { return FERROVANE_PUBLIC_URL; }
std::string_view exampleServerURL() { return FERROVANE_EXAMPLE_URL; }

namespace {

constexpr std::string_view loginHint = "run 'ferrovane login --token-stdin' and paste an API token";

std::string lookup(const Getenv& getenv, std::string_view name) { return getenv ? getenv(name) : std::string(); }

using http::loopback;
using http::withoutUserinfo;
using text::toLower;
using text::trimSpace;

// Trimmed, without trailing slashes.
std::string_view trimURL(std::string_view text) {
  std::string_view s = trimSpace(text);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Trimmed until nothing changes: for comparison, "x/ /" and "x" are the same.
std::string_view trimURLFully(std::string_view text) {
  std::string_view s = trimURL(text);
  for (std::string_view again = trimURL(s); again.size() != s.size(); again = trimURL(s)) s = again;
  return s;
}

}  // namespace

// --- URLs ---------------------------------------------------------------------------

std::string canonicalURL(std::string_view text) {
  std::string_view trimmed = trimURLFully(text);
  auto u = http::splitURL(trimmed);
  if (!u || u->host.empty()) return std::string(trimmed);
  std::string out = u->scheme + "://" + toLower(u->host);
  if (u->hasPort) out += ":" + u->port;
  // A dropped query can leave slashes at the end ("/p//?q"): trimmed as above.
  std::string path = u->escapedPath();
  while (!path.empty() && path.back() == '/') path.pop_back();
  return out + path;
}

Result<std::string> normalizeURL(std::string_view text, bool allowHTTP) {
  std::string_view trimmed = trimURL(text);
  auto u = http::splitURL(trimmed);
  // A blank inside cannot be sent, and trimming would go on changing the
  // result ("a/ /" → "a/" → "a").
  bool blank = trimmed.find(' ') != std::string_view::npos;
  // What the HTTP layer would refuse to send is no server URL either (say a
  // zone name longer than it takes: "[fe80::1%25<64 letters>]").
  if (!u || blank || (u->scheme != "http" && u->scheme != "https") || u->host.empty() || http::checkURL(trimmed)) {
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
