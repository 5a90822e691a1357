#include "internal/devserver/pages/access.h"

#include <cstdlib>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "internal/devserver/sha256.h"
#include "internal/platform/text/text.h"

namespace ferrovane::devserver::pages {

std::string randomSecret(std::size_t bytes) {
  std::string raw(bytes, '\0');
  // Without the system's random source there is no secret to hand out.
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) std::abort();
  std::string out;
  out.reserve(2 * bytes);
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

bool sameSecret(std::string_view a, std::string_view b) {
  // The lengths of the codes handed out are no secret; their bytes are.
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> localPath(std::string_view next) {
  if (next.size() > 2048 || next.size() < 1 || next[0] != '/') return std::nullopt;
  // "//host" and "/\host" name another origin; browsers drop tabs and line
  // ends inside a URL, so none of those may stand anywhere.
  if (next.size() > 1 && (next[1] == '/' || next[1] == '\\')) return std::nullopt;
  for (unsigned char c : next)
    if (c <= 0x20 || c >= 0x7f || c == '\\') return std::nullopt;
  return std::string(next);
}

std::string cookieValue(std::string_view header, std::string_view name) {
  while (!header.empty()) {
    std::size_t end = header.find(';');
    std::string_view pair = header.substr(0, end);
    header = end == std::string_view::npos ? std::string_view() : header.substr(end + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    std::size_t eq = pair.find('=');
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      std::string_view value = pair.substr(eq + 1);
      while (!value.empty() && value.back() == ' ') value.remove_suffix(1);
      return std::string(value);
    }
  }
  return "";
}

std::string sessionCookie(std::string_view id, bool secure) {
  return fmt::format("{}={}; Path=/; HttpOnly; SameSite=Strict{}", kSessionCookie, id, secure ? "; Secure" : "");
}

bool sameOrigin(std::string_view origin, std::string_view host, bool https) {
  if (origin.empty() || host.empty()) return false;
  return origin == fmt::format("{}://{}", https ? "https" : "http", text::toLower(host));
}

Access::Access(Token codeToken) : codeToken_(std::move(codeToken)), code_(randomSecret(24)) {}

std::optional<std::string> Access::redeem(std::string_view code) {
  {
    std::lock_guard lock(mutex_);
    if (codeUsed_ || !sameSecret(code, code_)) return std::nullopt;
    codeUsed_ = true;
  }
  return open(codeToken_);
}

std::string Access::open(const Token& token) {
  std::string id = randomSecret(32);
  std::lock_guard lock(mutex_);
  if (sessions_.size() >= kMostSessions) {
    sessions_.erase(order_.front());
    order_.pop_front();
  }
  std::string digest = sha256Hex(id);
  sessions_.emplace(digest, token);
  order_.push_back(std::move(digest));
  return id;
}

std::optional<Token> Access::session(std::string_view id) const {
  if (id.empty()) return std::nullopt;
  std::string digest = sha256Hex(id);
  std::lock_guard lock(mutex_);
  auto it = sessions_.find(digest);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

}  // namespace ferrovane::devserver::pages
