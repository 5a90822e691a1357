// The operation catalog compiled into the program: its operations, as the
// command line uses them, and its reader (catalog.cpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json/json.h"
#include "internal/platform/core/error.h"
#include "internal/cli/catalog/schema_fields.h"

namespace ferrovane::cli {

struct catalogHTTP {
  std::string Method;  // empty: no HTTP binding
  std::string Path;
  int Status = 0;
};

struct catalogOp {
  std::string Name;  // domain.operation
  bool Tool = false;
  bool AIOnly = false;
  std::string Summary;
  std::string Description;
  std::string Scope;
  std::string Effect;
  std::string Permission;
  std::string Feature;
  catalogHTTP HTTP;
  // Shared by every copy of the operation; never modified. Records of the
  // compiled-in catalog leave it empty: see catalogIndex::inputSchema.
  std::shared_ptr<const json::Object> InputSchema;
  // The rules for the path's placeholders (from the input schema).
  std::vector<pathRule> PathRules;

  std::string_view domain() const { return std::string_view(Name).substr(0, Name.find('.')); }
  std::string_view operation() const {
    auto dot = Name.find('.');
    return dot == std::string::npos ? std::string_view() : std::string_view(Name).substr(dot + 1);
  }
};

struct catalog {
  long long Version = 0;
  std::vector<catalogOp> Operations;  // in document order

  // The operation named `name`, or nullptr.
  const catalogOp* find(std::string_view name) const;
};

// Reads the catalog document. `padded` says that at least 64 readable bytes
// follow `document` (then it is parsed in place).
Result<catalog> parseCatalog(std::string_view document, bool padded = false);

}  // namespace ferrovane::cli
