// What the development server's fuzz targets share: one service made once,
// put back to its state at start before each input, so that thousands of
// inputs a second get through.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "internal/devserver/service.h"
#include "internal/platform/core/fuzz.h"

namespace ferrovane::devserver {

class FuzzedService {
 public:
  explicit FuzzedService(std::vector<Token> tokens, double speed = 1) {
    auto catalog = embeddedCatalog();
    FUZZ_CHECK(catalog.has_value());
    ServiceConfig config;
    config.tokens = std::move(tokens);
    config.seed = 1;
    config.speed = speed;
    service_ = std::make_unique<Service>(*catalog, config);
    initial_ = service_->saveState();
  }

  // The service as it was at start, without faults.
  Service& reset() {
    FUZZ_CHECK(service_->loadState(initial_).has_value());
    service_->faults().clear();
    return *service_;
  }

 private:
  std::unique_ptr<Service> service_;
  json::Value initial_;
};

}  // namespace ferrovane::devserver
