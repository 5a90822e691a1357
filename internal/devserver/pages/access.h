// Who may see the web pages: a one-time sign-in code printed at start,
// sessions kept by cookie, and the checks on what a sign-in hands over.
#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/devserver/tokens.h"

namespace ferrovane::devserver::pages {

// The cookie that carries a session.
inline constexpr std::string_view kSessionCookie = "ferrovane_session";
// Where a sign-in goes when it names no page.
inline constexpr std::string_view kDefaultPage = "/app/projects";

// `bytes` from the system's secure random source, in lower-case hexadecimal.
std::string randomSecret(std::size_t bytes);
// Whether two secrets are equal, taking the same time wherever they differ.
bool sameSecret(std::string_view a, std::string_view b);

// `next` when it is a path of this server ("/app/..."): a single leading "/",
// no scheme or host, no backslash, no control character or blank, nothing a
// browser would read as another origin. Otherwise none.
std::optional<std::string> localPath(std::string_view next);

// The value of cookie `name` in a Cookie header; empty when it has none.
std::string cookieValue(std::string_view header, std::string_view name);
// The Set-Cookie value that opens a session: HttpOnly, SameSite=Strict, the
// whole server; Secure over https.
std::string sessionCookie(std::string_view id, bool secure);

// Whether a request's Origin header names this server, reached at `host` (its
// Host header). A form posted from any other page, or without an Origin, is not.
bool sameOrigin(std::string_view origin, std::string_view host, bool https);

// The sign-in code and the open sessions. Thread-safe.
class Access {
 public:
  // `codeToken` is whom the printed code signs in.
  explicit Access(Token codeToken);

  // The code of the sign-in link; it signs in once.
  const std::string& code() const { return code_; }
  // A new session for the code's token when `code` is the code and it has
  // not been used; none otherwise.
  std::optional<std::string> redeem(std::string_view code);
  // A new session for `token`; its id.
  std::string open(const Token& token);
  // The token of the session `id`, when there is one.
  std::optional<Token> session(std::string_view id) const;

  // Sessions kept at most; opening one more ends the oldest.
  static constexpr std::size_t kMostSessions = 256;

 private:
  Token codeToken_;
  std::string code_;
  bool codeUsed_ = false;
  mutable std::mutex mutex_;
  // By the digest of their id, so that finding one compares no secret.
  std::map<std::string, Token, std::less<>> sessions_;
  std::list<std::string> order_;  // digests, oldest first
};

}  // namespace ferrovane::devserver::pages
