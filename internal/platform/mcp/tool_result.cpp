#include "internal/platform/mcp/tool_result.h"

namespace ferrovane::mcp {

ToolResult::ToolResult(json::Object built) {
  for (auto& [key, value] : built) changes_.emplace_hint(changes_.end(), key, std::move(value));
}

ToolResult::ToolResult(std::shared_ptr<const json::Document> document, const json::Node& result)
    : document_(std::move(document)), received_(&result) {}

bool ToolResult::contains(std::string_view key) const {
  if (auto it = changes_.find(key); it != changes_.end()) return it->second.has_value();
  return received_ && received_->find(key);
}

std::optional<json::Value> ToolResult::get(std::string_view key) const {
  if (auto it = changes_.find(key); it != changes_.end()) return it->second;
  const json::Node* member = received_ ? received_->find(key) : nullptr;
  if (!member) return std::nullopt;
  return json::toValue(*member);
}

void ToolResult::set(std::string key, json::Value value) {
  changes_.insert_or_assign(std::move(key), std::move(value));
}

void ToolResult::erase(std::string_view key) {
  if (!received_ || !received_->find(key)) {
    if (auto it = changes_.find(key); it != changes_.end()) changes_.erase(it);
    return;
  }
  changes_.insert_or_assign(std::string(key), std::nullopt);
}

json::Object ToolResult::toObject() const {
  json::Object out;
  if (received_ && received_->isObject()) out = json::toValue(*received_).asObject();
  for (const auto& [key, value] : changes_) {
    if (value) {
      out.insert_or_assign(key, *value);
    } else {
      out.erase(key);
    }
  }
  return out;
}

void ToolResult::write(json::StreamWriter& out) const {
  // The received members and the changes, both in key order, merged.
  std::span<const json::Member> members;
  if (received_ && received_->isObject()) members = received_->members();
  auto member = members.begin();
  auto change = changes_.begin();
  bool first = true;
  auto key = [&](std::string_view k) {
    out.raw(first ? "{" : ",");
    first = false;
    out.string(k);
    out.raw(":");
  };
  while (member != members.end() || change != changes_.end()) {
    const bool takeMember = change == changes_.end() || (member != members.end() && member->key() < change->first);
    if (takeMember) {
      key(member->key());
      out.node(member->value());
      ++member;
      continue;
    }
    if (member != members.end() && member->key() == change->first) ++member;  // replaced or removed
    if (change->second) {
      key(change->first);
      out.raw(json::compact(*change->second));
    }
    ++change;
  }
  out.raw(first ? "{}" : "}");
}

std::string ToolResult::text() const {
  StringWriter sink;
  json::StreamWriter out(sink, kWireOptions);
  write(out);
  (void)out.finish();  // a string takes every write
  return sink.str();
}

}  // namespace ferrovane::mcp
