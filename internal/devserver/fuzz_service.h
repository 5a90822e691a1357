// What the development server's fuzz targets share: one service made once,
// put back to its state at start before each input, so that thousands of
// inputs a second get through.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <string_view>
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

// The text of `rest` up to its next line feed, which is taken off with it.
inline std::string_view takeLine(std::string_view& rest) {
  auto cut = rest.find('\n');
  auto out = rest.substr(0, cut);
  rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
  return out;
}

// A request target split into its path and the pairs of its query, as a
// server's request reader hands them on (no decoding).
struct FuzzedTarget {
  std::string path;
  std::multimap<std::string, std::string> query;
};
inline FuzzedTarget splitTarget(const std::string& target) {
  FuzzedTarget split;
  auto question = target.find('?');
  split.path = target.substr(0, question);
  if (question == std::string::npos) return split;
  std::string_view query = std::string_view(target).substr(question + 1);
  while (!query.empty()) {
    auto pair = query.substr(0, query.find('&'));
    query.remove_prefix(std::min(query.size(), pair.size() + 1));
    auto eq = pair.find('=');
    split.query.emplace(std::string(pair.substr(0, eq)),
                        eq == std::string_view::npos ? "" : std::string(pair.substr(eq + 1)));
  }
  return split;
}

}  // namespace ferrovane::devserver
