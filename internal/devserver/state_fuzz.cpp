// The development server's saved state: a state file that loads saves back
// as one that loads to the same state, and the server answers from it without
// a 5xx.
#include <cstdint>
#include <memory>
#include <string>

#include "internal/devserver/service.h"
#include "internal/platform/core/fuzz.h"

using namespace ferrovane;
using namespace ferrovane::devserver;

namespace {

struct Fixture {
  std::unique_ptr<Service> service;
  json::Value initial;
};

Fixture& fixture() {
  static Fixture f = [] {
    auto catalog = embeddedCatalog();
    FUZZ_CHECK(catalog.has_value());
    ServiceConfig config;
    config.tokens = {{"fv_dev_token", "owner"}};
    config.seed = 1;
    Fixture made{std::make_unique<Service>(*catalog, config), {}};
    made.initial = made.service->saveState();
    return made;
  }();
  return f;
}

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
  auto& f = fixture();
  FUZZ_CHECK(f.service->loadState(f.initial).has_value());
  if (!f.service->loadState(*doc)) return 0;
  auto saved = f.service->saveState();
  FUZZ_CHECK(f.service->loadState(saved).has_value());
  FUZZ_CHECK(f.service->saveState() == saved);
  // The saved form is what the server writes to its file: it must write.
  FUZZ_CHECK(json::write(saved).has_value());

  const std::string project = f.service->demoProjectId();
  get(*f.service, "/api/v1/projects");
  get(*f.service, "/api/v1/projects/" + project);
  get(*f.service, "/api/v1/projects/" + project + "/runs");
  get(*f.service, "/api/v1/session");
  return 0;
}
