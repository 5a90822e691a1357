// The web pages: no request, however made, gets a 5xx answer; a redirect only
// ever leads to a path of this server; and no text of the request comes back
// as markup (a page shows it, escaped, or not at all).
//
// Input: one byte choosing the method and what the request presents (nothing,
// a session, the owner's bearer token, a wrong one), then the path (with an
// optional query) up to a line feed, the Origin up to the next one, and the
// body. "{project}" in the path stands for the id of the project made at start.
#include <cstdint>
#include <string>

#include "internal/devserver/fuzz_service.h"
#include "internal/devserver/pages/access.h"
#include "internal/devserver/pages/pages.h"

using namespace ferrovane;
using namespace ferrovane::devserver;

namespace {

struct Fuzzed {
  FuzzedService service{std::vector<Token>{{"fv_dev_token", "owner"}, {"fv_viewer", "viewer"}}, 1000};
  pages::Pages served{service.reset(), Token{"fv_dev_token", "owner"}, false};
  std::string cookie;

  Fuzzed() {
    pages::PageRequest signIn;
    signIn.method = "GET";
    std::string link = served.signInPath();
    signIn.path = link.substr(0, link.find('?'));
    signIn.query.emplace("code", link.substr(link.find('=') + 1));
    auto answer = served.serve(signIn);
    for (const auto& [name, value] : answer.headers)
      if (name == "Set-Cookie") cookie = value.substr(0, value.find(';'));
    FUZZ_CHECK(!cookie.empty());
  }
};

Fuzzed& fuzzed() {
  static Fuzzed made;
  return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Fuzzed& f = fuzzed();
  Service& service = f.service.reset();

  static constexpr const char* methods[] = {"GET", "POST", "HEAD", "PUT"};
  pages::PageRequest request;
  request.method = methods[data[0] & 3];
  switch ((data[0] >> 2) & 3) {
    case 1:
      request.cookie = f.cookie;
      break;
    case 2:
      request.authorization = "Bearer fv_dev_token";
      break;
    case 3:
      request.authorization = "Bearer wrong";
      break;
  }
  request.host = "127.0.0.1:8787";
  std::string_view rest = fuzz::text(data + 1, size - 1);
  std::string target(takeLine(rest));
  for (auto at = target.find("{project}"); at != std::string::npos; at = target.find("{project}"))
    target.replace(at, 9, service.demoProjectId());
  auto [path, query] = splitTarget(target);
  request.path = std::move(path);
  request.query = std::move(query);
  request.origin = std::string(takeLine(rest));
  request.contentType = "application/x-www-form-urlencoded";
  request.body = std::string(rest);

  auto answer = f.served.serve(request);
  FUZZ_CHECK(answer.status >= 200 && answer.status < 500);
  for (const auto& [name, value] : answer.headers)
    if (name == "Location") FUZZ_CHECK(pages::localPath(value).has_value());
  if (answer.contentType.starts_with("text/html")) {
    // The server's pages hold no script at all, so any would have come from the request.
    FUZZ_CHECK(answer.body.find("<script") == std::string::npos);
    FUZZ_CHECK(answer.body.find("<SCRIPT") == std::string::npos);
  }
  return 0;
}
