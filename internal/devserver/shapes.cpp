#include "internal/devserver/shapes.h"

#include "internal/devserver/schema.h"

namespace ferrovane::devserver {

namespace {

bool endsWithWord(std::string_view verb, std::string_view word) {
  return verb == word ||
         (verb.size() > word.size() && verb.ends_with(word) && verb[verb.size() - word.size() - 1] == '_');
}

bool isUUIDInput(const Operation& op, const std::string& name) {
  const json::Value* prop = propertyOf(op.inputSchema, name);
  return prop && prop->stringAt("format") == "uuid";
}

// A page of items, or an answer whose shape the catalog does not tell.
bool listsItems(const Operation& op) {
  const json::Value* props = op.outputSchema.find("properties");
  if (!props) return true;
  const json::Value* items = props ? props->find("items") : nullptr;
  return items && items->stringAt("type") == "array";
}

}  // namespace

bool isParamSegment(const std::string& s) { return s.size() > 2 && s.front() == '{' && s.back() == '}'; }

std::string joinPath(const std::vector<std::string>& segments, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < segments.size(); ++i) out += "/" + segments[i];
  return out;
}

std::string fillPath(std::string path, const std::string& projectId) {
  if (auto at = path.find("{projectId}"); at != std::string::npos) path.replace(at, 11, projectId);
  return path;
}

std::set<std::string> collectionTemplates(const Catalog& catalog) {
  std::set<std::string> itemCollections;
  for (const auto& op : catalog.operations) {
    for (std::size_t i = 1; i < op.segments.size(); ++i) {
      const auto& seg = op.segments[i];
      if (isParamSegment(seg) && isUUIDInput(op, seg.substr(1, seg.size() - 2)))
        itemCollections.insert(joinPath(op.segments, i));
    }
  }
  std::set<std::string> templates;
  for (const auto& op : catalog.operations)
    if (op.method == "POST" && itemCollections.contains(op.path)) templates.insert(op.path);
  return templates;
}

Shape shapeOf(const Operation& op, const std::set<std::string>& collections) {
  const auto& segs = op.segments;
  if (segs.empty()) return Shape::Other;
  bool onItem = isParamSegment(segs.back());
  std::string parent = joinPath(segs, segs.size() - 1);
  if (!onItem && op.method == "POST" && collections.contains(op.path)) return Shape::Create;
  if (!onItem && op.method == "POST" && segs.size() >= 2 && isParamSegment(segs[segs.size() - 2]) &&
      collections.contains(joinPath(segs, segs.size() - 2)) && endsWithWord(op.verb(), "duplicate"))
    return Shape::Duplicate;
  if (!onItem && op.method == "GET" && listsItems(op) &&
      (collections.contains(op.path) || endsWithWord(op.verb(), "list")))
    return Shape::List;
  if (onItem && collections.contains(parent)) {
    if (op.method == "GET") return Shape::Get;
    if (op.method == "PATCH" || op.method == "PUT") return Shape::Update;
    if (op.method == "DELETE") return Shape::Delete;
  }
  return Shape::Other;
}

const json::Value* propertyOf(const json::Value& schema, std::string_view name) {
  const json::Value* props = schema.find("properties");
  return props ? props->find(name) : nullptr;
}

bool fits(const json::Value& schema, const std::string& name, const json::Value& value) {
  const json::Value* prop = propertyOf(schema, name);
  if (!prop) {
    const json::Value* additional = schema.find("additionalProperties");
    return !(additional && additional->isBool() && !additional->asBool()) && !name.starts_with("_");
  }
  json::Value probe = json::Object{{"v", value}};
  json::Value wrapper = json::Object{{"type", "object"}, {"properties", json::Object{{"v", *prop}}}};
  return validate(wrapper, probe).empty();
}

json::Object conform(const json::Value& schema, const json::Object& object) {
  json::Object out;
  for (const auto& [key, value] : object)
    if (fits(schema, key, value)) out.emplace(key, value);
  return out;
}

std::string slugOf(std::string_view name) {
  std::string slug;
  for (char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
      slug += c;
    else if (c >= 'A' && c <= 'Z')
      slug += static_cast<char>(c - 'A' + 'a');
    else if (!slug.empty() && slug.back() != '-')
      slug += '-';
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  if (slug.size() < 2) slug += slug.empty() ? "item" : "-item";
  return slug.substr(0, 63);
}

}  // namespace ferrovane::devserver
