// The development server's saved state: a state file that loads saves back
// as one that loads to the same state, and the server answers from it without
// a 5xx.
#include <cstdint>
#include <string>

#include "internal/devserver/fuzz_service.h"

using namespace ferrovane;
using namespace ferrovane::devserver;

namespace {

void get(Service& service, const std::string& path) {
  HttpRequest request;
  request.method = "GET";
  request.path = path;
  request.authorization = "Bearer fv_dev_token";
  auto answer = service.handle(request);
  FUZZ_CHECK(answer.status < 500);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = json::parse(fuzz::text(data, size));
  if (!doc) return 0;
  static FuzzedService fuzzed(std::vector<Token>{Token{"fv_dev_token", "owner"}});
  Service& service = fuzzed.reset();
  if (!service.loadState(*doc)) return 0;
  auto saved = service.saveState();
  FUZZ_CHECK(service.loadState(saved).has_value());
  FUZZ_CHECK(service.saveState() == saved);
  // The saved form is what the server writes to its file: it must write.
  FUZZ_CHECK(json::write(saved).has_value());

  const std::string project = service.demoProjectId();
  get(service, "/api/v1/projects");
  get(service, "/api/v1/projects/" + project);
  get(service, "/api/v1/projects/" + project + "/runs");
  get(service, "/api/v1/session");
  return 0;
}
