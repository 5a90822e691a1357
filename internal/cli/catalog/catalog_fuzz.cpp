// The command line's catalog reader: never fails on what it accepted padded
// but not unpadded (or the reverse), and on a document without repeated
// members it reads what the generic JSON layer reads.
#include <cstdint>
#include <string>

#include "internal/cli/catalog/catalog.h"
#include "internal/platform/core/fuzz.h"

using namespace ferrovane;

namespace {

bool sameCatalog(const cli::catalog& a, const cli::catalog& b) {
  if (a.Version != b.Version || a.Operations.size() != b.Operations.size()) return false;
  for (std::size_t i = 0; i < a.Operations.size(); ++i) {
    const auto& x = a.Operations[i];
    const auto& y = b.Operations[i];
    if (x.Name != y.Name || x.Tool != y.Tool || x.AIOnly != y.AIOnly || x.Summary != y.Summary ||
        x.Description != y.Description || x.Scope != y.Scope || x.Effect != y.Effect || x.Permission != y.Permission ||
        x.Feature != y.Feature || x.HTTP.Method != y.HTTP.Method || x.HTTP.Path != y.HTTP.Path ||
        x.HTTP.Status != y.HTTP.Status || !x.InputSchema != !y.InputSchema ||
        (x.InputSchema && *x.InputSchema != *y.InputSchema))
      return false;
  }
  return true;
}

// A string member as the catalog reader keeps it: absent and null leave "".
void expectString(const json::Value& object, std::string_view key, const std::string& got) {
  const auto* v = object.find(key);
  if (v && v->isString()) FUZZ_CHECK(got == v->asString());
  if (!v || v->isNull()) FUZZ_CHECK(got.empty());
}

void check(std::string_view document) {
  auto plain = cli::parseCatalog(document);
  std::string padded(document);
  padded.append(64, '\0');
  auto inPlace = cli::parseCatalog(std::string_view(padded).substr(0, document.size()), true);
  FUZZ_CHECK(plain.has_value() == inPlace.has_value());
  if (plain) {
    FUZZ_CHECK(sameCatalog(*plain, *inPlace));
  } else {
    FUZZ_CHECK(plain.error().text() == inPlace.error().text());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto input = fuzz::text(data, size);
  check(input);

  // The same document written without repeated members (and with valid
  // UTF-8): what the catalog reader takes from it is what the document says.
  auto value = json::parse(input);
  if (!value) return 0;
  auto written = json::write(*value, {.indent = false, .escapeHTML = false});
  if (!written) return 0;
  check(*written);
  auto cat = cli::parseCatalog(*written);
  if (!cat) return 0;
  FUZZ_CHECK(value->isObject());
  const auto* ops = value->find("operations");
  std::size_t count = ops && ops->isArray() ? ops->asArray().size() : 0;
  FUZZ_CHECK(cat->Operations.size() == count);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& item = ops->asArray()[i];
    const auto& op = cat->Operations[i];
    FUZZ_CHECK(item.isObject());
    expectString(item, "name", op.Name);
    expectString(item, "summary", op.Summary);
    expectString(item, "scope", op.Scope);
    FUZZ_CHECK(op.InputSchema != nullptr);
    if (const auto* schema = item.find("inputSchema"); schema && schema->isObject())
      FUZZ_CHECK(*op.InputSchema == schema->asObject());
    if (const auto* http = item.find("http"); http && http->isObject()) {
      expectString(*http, "method", op.HTTP.Method);
      expectString(*http, "path", op.HTTP.Path);
    }
    if (!op.Name.empty()) FUZZ_CHECK(cat->find(op.Name) != nullptr && cat->find(op.Name)->Name == op.Name);
  }
  return 0;
}
