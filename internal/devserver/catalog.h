// The operations the development server serves, read from the operation catalog.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json/json.h"
#include "internal/platform/core/error.h"

namespace ferrovane::devserver {

struct Operation {
  std::string name;
  std::string scope;  // user, org, project, public
  std::string effect;
  std::string permission;
  std::string feature;
  std::string method;  // empty: no HTTP binding
  std::string path;
  int status = 0;
  bool fileOutput = false;  // the answer is a file, not JSON
  bool streamBody = false;  // the request body is raw bytes
  json::Value inputSchema;
  json::Value outputSchema;
  std::vector<std::string> segments;  // path split at "/", "{name}" for parameters

  std::string_view domain() const { return std::string_view(name).substr(0, name.find('.')); }
  std::string_view verb() const { return std::string_view(name).substr(name.find('.') + 1); }
};

struct Route {
  const Operation* op = nullptr;
  std::map<std::string, std::string> params;  // path parameters, decoded
  bool pathKnown = false;                     // some operation has this path (another method)
};

class Catalog {
 public:
  std::vector<Operation> operations;
  std::map<std::string, std::set<std::string>, std::less<>> permissionRoles;
  std::vector<std::string> features;
  std::set<std::string> roles;  // every role the permission registry names

  const Operation* find(std::string_view name) const;
  // The operation bound to method and path; literal segments win over parameters.
  Route match(std::string_view method, std::string_view path) const;
};

Result<std::shared_ptr<const Catalog>> parseCatalog(std::string_view text);
// The compiled-in catalog, parsed once per process.
Result<std::shared_ptr<const Catalog>> embeddedCatalog();

std::vector<std::string> splitPath(std::string_view path);
// Percent-decoding of one path segment.
std::string decodeSegment(std::string_view segment);

}  // namespace ferrovane::devserver
