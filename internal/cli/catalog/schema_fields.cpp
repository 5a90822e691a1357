#include "internal/cli/catalog/schema_fields.h"

#include <algorithm>

#include "internal/platform/text/text.h"
#include "internal/platform/unicode/unicode.h"

namespace ferrovane::cli {

using text::trimSpace;

std::string kebab(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (std::size_t i = 0; i < name.size();) {
    const unicode::Rune r = unicode::decodeAt(name, i);
    if (r.cp == '_' || r.cp == '.') {
      out += '-';
    } else if (unicode::isUpper(r.cp)) {
      if (i != 0) out += '-';
      unicode::append(out, unicode::toLower(r.cp));
    } else {
      unicode::append(out, r.cp);
    }
    i += r.len;
  }
  return out;
}

std::string kindOf(const json::Value* schema) {
  if (!schema || !schema->isObject()) return {};
  const json::Value* type = schema->find("type");
  if (!type) return {};
  if (type->isString()) return type->asString();
  if (type->isArray()) {
    for (const auto& t : type->asArray()) {
      if (t.isString() && t.asString() != "null") return t.asString();
    }
  }
  return {};
}

std::string usageOf(const json::Value* propertySchema, const field& f) {
  std::string usage;
  if (propertySchema && propertySchema->isObject()) {
    const auto* description = propertySchema->find("description");
    bool hasText = description && description->isString();
    usage.reserve((hasText ? description->asString().size() : 0) + 64);
    if (hasText) usage = description->asString();
    if (const auto* e = propertySchema->find("enum"); e && e->isArray()) {
      usage += " (one of: ";
      bool first = true;
      for (const auto& v : e->asArray()) {
        if (!first) usage += ", ";
        if (v.isString()) {
          usage += v.asString();
        } else {
          usage += json::defaultText(v);
        }
        first = false;
      }
      usage += ")";
    }
    if (const auto* d = propertySchema->find("default")) usage += " (default " + json::defaultText(*d) + ")";
  }
  if (f.kind == "array") usage += " (repeat the flag or separate values with commas)";
  if (f.required) usage += " (required)";
  return std::string(trimSpace(usage));
}

schemaFields fieldsOf(const json::Object& inputSchema) {
  schemaFields out;
  auto propsIt = inputSchema.find("properties");
  if (propsIt == inputSchema.end() || !propsIt->second.isObject()) return out;
  // `required` lists are short: a scan is cheaper than building a set.
  const json::Array* required = nullptr;
  if (auto r = inputSchema.find("required"); r != inputSchema.end() && r->second.isArray()) {
    required = &r->second.asArray();
  }
  auto isRequired = [required](std::string_view name) {
    return required && std::ranges::any_of(
                           *required, [name](const json::Value& v) { return v.isString() && v.asString() == name; });
  };
  out.fields.reserve(propsIt->second.asObject().size());
  // json::Object keeps its members in byte order of the names already.
  for (const auto& [name, schema] : propsIt->second.asObject()) {
    const json::Value* propertySchema = schema.isObject() ? &schema : nullptr;
    field f;
    f.name = name;
    f.flag = kebab(name);
    f.kind = kindOf(propertySchema);
    f.required = isRequired(name);
    if (f.kind == "array") {
      f.item = kindOf(propertySchema ? propertySchema->find("items") : nullptr);
      if (f.item.empty() || f.item == "array" || f.item == "object") {
        out.structured.push_back(name);
        continue;
      }
    }
    if (f.kind.empty() || f.kind == "object") {
      out.structured.push_back(name);
      continue;
    }
    if (std::ranges::find(reservedFlags, f.flag) != std::end(reservedFlags)) f.flag = "field-" + f.flag;
    f.usage = usageOf(propertySchema, f);
    out.fields.push_back(std::move(f));
  }
  return out;
}

std::vector<pathRule> pathRulesOf(const json::Object& inputSchema, std::string_view path) {
  std::vector<pathRule> rules;
  auto propsIt = inputSchema.find("properties");
  if (propsIt == inputSchema.end() || !propsIt->second.isObject() || path.find('{') == std::string_view::npos) {
    return rules;
  }
  for (const auto& [name, schema] : propsIt->second.asObject()) {
    if (!schema.isObject()) continue;
    const std::string placeholder = "{" + name + "}";
    if (path.find(placeholder) == std::string_view::npos) continue;
    pathRule rule{.name = name,
                  .uuid = schema.stringAt("format") == "uuid",
                  .integer = kindOf(&schema) == "integer",
                  .pattern = std::string(schema.stringAt("pattern"))};
    if (const json::Value* allowed = schema.find("enum"); allowed && allowed->isArray()) {
      for (const auto& element : allowed->asArray()) rule.allowed.push_back(json::defaultText(element));
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

}  // namespace ferrovane::cli
