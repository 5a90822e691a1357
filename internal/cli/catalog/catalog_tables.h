// The compiled-in catalog as read-only tables, written at build time by
// tools/catalog_tables from api/catalog/catalog.json (already checked there).
// Texts are offsets into one block of characters, so the tables need no
// relocation at start and only the pages a command reads are ever touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ferrovane::cli::tables {

struct text {
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

struct operation {
  text name, summary, description, scope, effect, permission, feature, method, path;
  text inputSchema;  // compact JSON, decoded when the operation is first used
  std::int32_t status = 0;
  bool tool = false;
  bool aiOnly = false;
  // The flags its input schema gives a command, and the structured properties.
  std::uint32_t firstField = 0, fieldCount = 0;
  std::uint32_t firstStructured = 0, structuredCount = 0;
  // The rules for its path's placeholders.
  std::uint32_t firstRule = 0, ruleCount = 0;
};

// One flag-backed property (see schema_fields.h).
struct flagField {
  text name, flag, kind, item, usage;
  bool required = false;
};

// What fills a placeholder of the path (see schema_fields.h).
struct pathRule {
  text name, pattern;
  bool uuid = false;
  bool integer = false;
  std::uint32_t firstAllowed = 0, allowedCount = 0;  // into allowed
};

// A domain that has commands, with the operations that become them.
struct domain {
  text name;
  std::uint32_t first = 0;  // into commandOps
  std::uint32_t count = 0;
};

extern const char strings[];
extern const long long version;
extern const operation operations[];  // in document order
extern const std::size_t operationCount;
extern const domain domains[];  // in byte order of their names
extern const std::size_t domainCount;
extern const std::uint16_t commandOps[];  // indexes into operations, in document order per domain
extern const std::uint16_t byName[];      // indexes into operations, sorted by name (stable)
extern const flagField fields[];
extern const text structured[];
extern const pathRule pathRules[];
extern const text allowed[];

inline std::string_view get(text t) { return {strings + t.offset, t.size}; }

}  // namespace ferrovane::cli::tables
