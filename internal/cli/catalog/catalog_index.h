// The operations as the command tree uses them: from the compiled-in tables
// (records made only for the operations a run touches) or from a catalog
// document read at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "internal/cli/catalog/catalog.h"
#include "internal/cli/catalog/schema_fields.h"

namespace ferrovane::cli {

class catalogIndex {
 public:
  // A domain that has commands, with the operations that become them.
  struct domainOps {
    std::string_view domain;
    std::span<const std::uint16_t> ops;  // in document order
  };

  // The compiled-in catalog.
  static std::shared_ptr<const catalogIndex> compiled();
  // A catalog read at run time.
  explicit catalogIndex(catalog parsed);

  // In byte order of the domain names.
  std::span<const domainOps> domains() const { return domains_; }
  std::size_t size() const;
  long long version() const;
  std::string_view name(std::size_t i) const;
  std::string_view summary(std::size_t i) const;
  // What a command's help shows of the operation, without decoding its schema.
  struct texts {
    std::string_view name, summary, description, effect, permission, feature;
  };
  texts textsOf(std::size_t i) const;
  // The flags and structured properties of its input schema (the build
  // worked them out for the compiled-in catalog).
  schemaFields fields(std::size_t i) const;
  // The whole record; from the tables it is made at the first call for the
  // operation, without its input schema. Safe from any task.
  const catalogOp& op(std::size_t i) const;
  // The operation's input schema; from the tables it is decoded at the first
  // call for the operation. Safe from any task.
  const json::Object& inputSchema(std::size_t i) const;
  // The first operation named `name` in document order, or nullptr.
  const catalogOp* find(std::string_view name) const;

 private:
  catalogIndex() = default;

  std::vector<domainOps> domains_;
  // Read at run time: every record, and the operations of each domain.
  std::unique_ptr<const catalog> parsed_;
  std::vector<std::uint16_t> commandOps_;
  // From the tables: the records made so far.
  mutable std::mutex mu_;
  mutable std::vector<std::unique_ptr<const catalogOp>> made_;
  mutable std::vector<std::unique_ptr<const json::Object>> schemas_;
};

}  // namespace ferrovane::cli
