#include "internal/devserver/catalog.h"

#include <climits>
#include <mutex>

#include "api/embedded.h"
#include "internal/devserver/numbers.h"

namespace ferrovane::devserver {

std::vector<std::string> splitPath(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    if (slash > start) out.emplace_back(path.substr(start, slash - start));
    start = slash + 1;
  }
  return out;
}

std::string decodeSegment(std::string_view segment) {
  std::string out;
  for (std::size_t i = 0; i < segment.size(); ++i) {
    char c = segment[i];
    auto hex = [](char h) -> int {
      if (h >= '0' && h <= '9') return h - '0';
      if (h >= 'a' && h <= 'f') return h - 'a' + 10;
      if (h >= 'A' && h <= 'F') return h - 'A' + 10;
      return -1;
    };
    if (c == '%' && i + 2 < segment.size() && hex(segment[i + 1]) >= 0 && hex(segment[i + 2]) >= 0) {
      out += static_cast<char>(hex(segment[i + 1]) * 16 + hex(segment[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

const Operation* Catalog::find(std::string_view name) const {
  for (const auto& op : operations) {
    if (op.name == name) return &op;
  }
  return nullptr;
}

namespace {

bool isParam(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// 0 when the template does not match, else a rank: a literal segment counts more
// the earlier it stands, so /runs/preflight beats /runs/{runId}.
std::uint64_t rankMatch(const std::vector<std::string>& tmpl, const std::vector<std::string>& path) {
  if (tmpl.size() != path.size()) return 0;
  std::uint64_t rank = 1;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    rank <<= 1;
    if (isParam(tmpl[i])) continue;
    if (tmpl[i] != path[i]) return 0;
    rank |= 1;
  }
  return rank;
}

}  // namespace

Route Catalog::match(std::string_view method, std::string_view path) const {
  Route route;
  auto segments = splitPath(path);
  std::uint64_t best = 0;
  for (const auto& op : operations) {
    if (op.method.empty()) continue;
    std::uint64_t rank = rankMatch(op.segments, segments);
    if (rank == 0) continue;
    if (op.method != method) {
      route.pathKnown = true;
      continue;
    }
    if (rank > best) {
      best = rank;
      route.op = &op;
    }
  }
  if (route.op) {
    for (std::size_t i = 0; i < segments.size(); ++i) {
      const auto& t = route.op->segments[i];
      if (isParam(t)) route.params[t.substr(1, t.size() - 2)] = decodeSegment(segments[i]);
    }
  }
  return route;
}

Result<std::shared_ptr<const Catalog>> parseCatalog(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return fail(withContext("catalog", doc.error()));
  if (!doc->isObject()) return fail(newError("catalog: not a JSON object"));
  auto catalog = std::make_shared<Catalog>();
  if (const auto* ops = doc->find("operations"); ops && ops->isArray()) {
    for (const auto& item : ops->asArray()) {
      if (!item.isObject()) return fail(newError("catalog: an operation is not an object"));
      Operation op;
      op.name = item.stringAt("name");
      if (op.name.find('.') == std::string::npos) return fail(errorf("catalog: bad operation name {:?}", op.name));
      op.scope = item.stringAt("scope");
      op.effect = item.stringAt("effect");
      op.permission = item.stringAt("permission");
      op.feature = item.stringAt("feature");
      if (const auto* http = item.find("http"); http && http->isObject()) {
        op.method = http->stringAt("method");
        op.path = http->stringAt("path");
        if (const auto* status = http->find("status"); status && status->isNumber())
          op.status = static_cast<int>(boundedNumber(*status, INT_MIN, INT_MAX));
        op.fileOutput = http->stringAt("output") == "file";
        op.streamBody = http->stringAt("body") == "stream";
      }
      if (const auto* schema = item.find("inputSchema")) op.inputSchema = *schema;
      if (const auto* schema = item.find("outputSchema")) op.outputSchema = *schema;
      op.segments = splitPath(op.path);
      catalog->operations.push_back(std::move(op));
    }
  }
  if (const auto* perms = doc->find("permissions"); perms && perms->isArray()) {
    for (const auto& perm : perms->asArray()) {
      auto& roles = catalog->permissionRoles[std::string(perm.stringAt("name"))];
      if (const auto* list = perm.find("roles"); list && list->isArray()) {
        for (const auto& role : list->asArray()) {
          if (!role.isString()) continue;
          roles.insert(role.asString());
          catalog->roles.insert(role.asString());
        }
      }
    }
  }
  if (const auto* features = doc->find("features"); features && features->isArray()) {
    for (const auto& f : features->asArray())
      if (f.isString()) catalog->features.push_back(f.asString());
  }
  // The version check and login of the command line call these two by path,
  // so they are served even by a catalog that lacks them.
  auto builtin = [&](const char* name, const char* scope, const char* path) {
    if (catalog->find(name)) return;
    Operation op;
    op.name = name;
    op.scope = scope;
    op.effect = "read";
    op.method = "GET";
    op.path = path;
    op.status = 200;
    op.inputSchema = json::Object{{"type", "object"}, {"additionalProperties", false}};
    op.segments = splitPath(op.path);
    catalog->operations.push_back(std::move(op));
  };
  builtin("system.info", "public", "/api/v1/system/info");
  builtin("session.current", "user", "/api/v1/session");
  return std::shared_ptr<const Catalog>(std::move(catalog));
}

Result<std::shared_ptr<const Catalog>> embeddedCatalog() {
  static std::once_flag once;
  static Result<std::shared_ptr<const Catalog>> parsed;
  std::call_once(once, [] { parsed = parseCatalog(embedded::catalog()); });
  return parsed;
}

}  // namespace ferrovane::devserver
