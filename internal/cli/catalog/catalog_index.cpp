#include "internal/cli/catalog/catalog_index.h"

#include <algorithm>
#include <map>
#include <string>

#include "internal/cli/catalog/catalog_tables.h"
#include "internal/platform/json/json.h"

namespace ferrovane::cli {

std::shared_ptr<const catalogIndex> catalogIndex::compiled() {
  std::shared_ptr<catalogIndex> index(new catalogIndex());
  index->domains_.reserve(tables::domainCount);
  for (std::size_t d = 0; d < tables::domainCount; ++d) {
    const auto& row = tables::domains[d];
    index->domains_.push_back({tables::get(row.name), {tables::commandOps + row.first, row.count}});
  }
  index->made_.resize(tables::operationCount);
  index->schemas_.resize(tables::operationCount);
  return index;
}

catalogIndex::catalogIndex(catalog parsed) : parsed_(std::make_unique<const catalog>(std::move(parsed))) {
  if (parsed_->Operations.size() > 0xFFFF) return;  // no catalog comes near; leaves no commands
  std::map<std::string_view, std::vector<std::uint16_t>> byDomain;
  for (std::size_t i = 0; i < parsed_->Operations.size(); ++i) {
    const catalogOp& operation = parsed_->Operations[i];
    if (operation.Tool && !operation.AIOnly) byDomain[operation.domain()].push_back(static_cast<std::uint16_t>(i));
  }
  for (const auto& [domain, ops] : byDomain) commandOps_.insert(commandOps_.end(), ops.begin(), ops.end());
  std::size_t first = 0;
  for (const auto& [domain, ops] : byDomain) {
    domains_.push_back({domain, std::span<const std::uint16_t>(commandOps_).subspan(first, ops.size())});
    first += ops.size();
  }
}

std::size_t catalogIndex::size() const { return parsed_ ? parsed_->Operations.size() : tables::operationCount; }

long long catalogIndex::version() const { return parsed_ ? parsed_->Version : tables::version; }

std::string_view catalogIndex::name(std::size_t i) const {
  return parsed_ ? std::string_view(parsed_->Operations[i].Name) : tables::get(tables::operations[i].name);
}

std::string_view catalogIndex::summary(std::size_t i) const {
  return parsed_ ? std::string_view(parsed_->Operations[i].Summary) : tables::get(tables::operations[i].summary);
}

catalogIndex::texts catalogIndex::textsOf(std::size_t i) const {
  if (parsed_) {
    const catalogOp& o = parsed_->Operations[i];
    return {o.Name, o.Summary, o.Description, o.Effect, o.Permission, o.Feature};
  }
  const auto& row = tables::operations[i];
  return {tables::get(row.name),   tables::get(row.summary),    tables::get(row.description),
          tables::get(row.effect), tables::get(row.permission), tables::get(row.feature)};
}

schemaFields catalogIndex::fields(std::size_t i) const {
  if (parsed_) {
    const catalogOp& o = parsed_->Operations[i];
    return o.InputSchema ? fieldsOf(*o.InputSchema) : schemaFields{};
  }
  const auto& row = tables::operations[i];
  schemaFields out;
  out.fields.reserve(row.fieldCount);
  for (std::size_t f = row.firstField; f < row.firstField + row.fieldCount; ++f) {
    const auto& ff = tables::fields[f];
    out.fields.push_back({std::string(tables::get(ff.name)), std::string(tables::get(ff.flag)),
                          std::string(tables::get(ff.kind)), std::string(tables::get(ff.item)), ff.required,
                          std::string(tables::get(ff.usage))});
  }
  for (std::size_t n = row.firstStructured; n < row.firstStructured + row.structuredCount; ++n) {
    out.structured.emplace_back(tables::get(tables::structured[n]));
  }
  return out;
}

const catalogOp& catalogIndex::op(std::size_t i) const {
  if (parsed_) return parsed_->Operations[i];
  std::lock_guard lock(mu_);
  auto& made = made_[i];
  if (!made) {
    const auto& row = tables::operations[i];
    auto record = std::make_unique<catalogOp>();
    record->Name = tables::get(row.name);
    record->Tool = row.tool;
    record->AIOnly = row.aiOnly;
    record->Summary = tables::get(row.summary);
    record->Description = tables::get(row.description);
    record->Scope = tables::get(row.scope);
    record->Effect = tables::get(row.effect);
    record->Permission = tables::get(row.permission);
    record->Feature = tables::get(row.feature);
    record->HTTP.Method = tables::get(row.method);
    record->HTTP.Path = tables::get(row.path);
    record->HTTP.Status = row.status;
    record->PathRules.reserve(row.ruleCount);
    for (std::size_t r = row.firstRule; r < row.firstRule + row.ruleCount; ++r) {
      const auto& rule = tables::pathRules[r];
      auto& added = record->PathRules.emplace_back(pathRule{.name = std::string(tables::get(rule.name)),
                                                            .uuid = rule.uuid,
                                                            .integer = rule.integer,
                                                            .pattern = std::string(tables::get(rule.pattern))});
      for (std::size_t a = rule.firstAllowed; a < rule.firstAllowed + rule.allowedCount; ++a) {
        added.allowed.emplace_back(tables::get(tables::allowed[a]));
      }
    }
    made = std::move(record);
  }
  return *made;
}

const json::Object& catalogIndex::inputSchema(std::size_t i) const {
  if (parsed_) return *parsed_->Operations[i].InputSchema;
  std::lock_guard lock(mu_);
  auto& made = schemas_[i];
  if (!made) {
    // Written by the build from a schema the catalog reader accepted.
    auto schema = json::parse(tables::get(tables::operations[i].inputSchema));
    made = std::make_unique<const json::Object>(schema && schema->isObject() ? std::move(schema->asObject())
                                                                             : json::Object());
  }
  return *made;
}

const catalogOp* catalogIndex::find(std::string_view wanted) const {
  if (parsed_) return parsed_->find(wanted);
  const std::uint16_t* end = tables::byName + tables::operationCount;
  const std::uint16_t* at = std::lower_bound(tables::byName, end, wanted, [](std::uint16_t i, std::string_view n) {
    return tables::get(tables::operations[i].name) < n;
  });
  if (at == end || tables::get(tables::operations[*at].name) != wanted) return nullptr;
  return &op(*at);
}

}  // namespace ferrovane::cli
