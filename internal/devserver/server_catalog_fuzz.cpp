// The development server's catalog reader and its routing: every operation
// with an HTTP binding is reached by a path made from its template, with the
// path parameters decoded as they were sent.
#include <cstdint>
#include <string>

#include "internal/devserver/catalog.h"
#include "internal/platform/core/fuzz.h"
#include "internal/platform/http/url.h"

using namespace ferrovane;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto parsed = devserver::parseCatalog(fuzz::text(data, size));
  if (!parsed) return 0;
  const auto& cat = **parsed;
  FUZZ_CHECK(cat.find("system.info") && cat.find("session.current"));
  for (const auto& op : cat.operations) {
    FUZZ_CHECK(cat.find(op.name) != nullptr);
    if (op.method.empty() || op.path.empty()) continue;
    // Each parameter gets a value of its own that no template names literally.
    std::string path;
    std::map<std::string, std::string> sent;
    int n = 0;
    for (const auto& segment : op.segments) {
      path += '/';
      if (segment.size() > 2 && segment.front() == '{' && segment.back() == '}') {
        std::string value = "v/" + std::to_string(n++) + " %";
        sent[segment.substr(1, segment.size() - 2)] = value;
        path += http::escapePathSegment(value);
      } else {
        path += segment;
      }
    }
    auto route = cat.match(op.method, path);
    FUZZ_CHECK(route.op != nullptr);
    FUZZ_CHECK(route.op->method == op.method);
    FUZZ_CHECK(route.op->segments.size() == op.segments.size());
    // The route found may be another operation with literals where this one
    // has parameters; its own parameters must then hold what was sent.
    for (const auto& [name, value] : route.params) {
      if (route.op == &op) FUZZ_CHECK(sent.contains(name));
    }
    if (route.op->segments == op.segments) {
      for (const auto& [name, value] : sent) FUZZ_CHECK(route.params.contains(name) && route.params.at(name) == value);
    }
  }
  return 0;
}
