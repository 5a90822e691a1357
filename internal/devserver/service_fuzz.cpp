// The development server's request handling: no request, however malformed,
// gets a 5xx answer (that would be the server's own fault), and every JSON
// answer is a JSON document. One service serves every input, reset to its
// state at start in between, so that thousands of requests a second get through.
//
// Input: one byte choosing the method and the token, then the path (with an
// optional query) up to a line feed, the content type up to the next one,
// and the body. "{project}", "{scenario}" and "{testConfig}" in the path
// stand for the ids of the objects made at start.
#include <cstdint>
#include <string>

#include "internal/devserver/fuzz_service.h"

using namespace ferrovane;
using namespace ferrovane::devserver;

namespace {

FuzzedService& fuzzed() {
  static FuzzedService made(
      std::vector<Token>{{"fv_dev_token", "owner"}, {"fv_sat_ci", "member"}, {"fv_viewer", "viewer"}}, 1000);
  return made;
}

void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  Service& service = fuzzed().reset();

  static constexpr const char* methods[] = {"GET", "POST", "PUT", "PATCH", "DELETE", "HEAD", "OPTIONS", "get"};
  static constexpr const char* tokens[] = {"Bearer fv_dev_token", "Bearer fv_sat_ci", "bearer fv_viewer", ""};
  HttpRequest request;
  request.method = methods[data[0] & 7];
  request.authorization = tokens[(data[0] >> 3) & 3];
  if (data[0] & 0x80) request.authorization = "Bearer wrong";
  std::string_view rest = fuzz::text(data + 1, size - 1);
  std::string target(takeLine(rest));
  replaceAll(target, "{project}", service.demoProjectId());
  replaceAll(target, "{scenario}", service.demoScenarioId());
  replaceAll(target, "{testConfig}", service.demoTestConfigId());
  auto [path, query] = splitTarget(target);
  request.path = std::move(path);
  request.query = std::move(query);
  request.contentType = std::string(takeLine(rest));
  request.body = std::string(rest);

  auto answer = service.handle(request);
  if (answer.status >= 500) {
    std::fprintf(stderr, "%s %s -> %d %s\n", request.method.c_str(), request.path.c_str(), answer.status,
                 answer.body.c_str());
  }
  FUZZ_CHECK(answer.status >= 200 && answer.status < 500);
  if (answer.contentType.starts_with("application/json") || answer.contentType.starts_with("application/problem+json"))
    FUZZ_CHECK(answer.status == 204 || json::parse(answer.body).has_value());
  return 0;
}
