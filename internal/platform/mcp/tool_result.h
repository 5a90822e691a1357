// The result of a tool call: one the program builds, or one received from a
// server and passed on. A received result stays in the document of the
// answer it came in, so that a large one is held once, as received, and is
// written from there; its members can be read, replaced and removed without
// a value tree of the rest.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/platform/core/io.h"
#include "internal/platform/json/document.h"
#include "internal/platform/json/json.h"

namespace ferrovane::mcp {

class ToolResult {
 public:
  ToolResult() = default;
  ToolResult(json::Object built);
  // The object `result` of `document`.
  ToolResult(std::shared_ptr<const json::Document> document, const json::Node& result);

  bool contains(std::string_view key) const;
  // A member as a value, nullopt when absent. Copied out: meant for the
  // small members that are looked at (resultType, inputRequests, _meta...).
  std::optional<json::Value> get(std::string_view key) const;
  void set(std::string key, json::Value value);
  void erase(std::string_view key);

  // The whole result as values.
  json::Object toObject() const;
  // Writes the compact JSON of the result, exactly as json::write would
  // write toObject() (keys in byte order, HTML characters as they are).
  void write(json::StreamWriter& out) const;
  std::string text() const;

 private:
  std::shared_ptr<const json::Document> document_;
  const json::Node* received_ = nullptr;  // an object in document_, or none
  // Members set or removed (nullopt) since.
  std::map<std::string, std::optional<json::Value>, std::less<>> changes_;
};

// The options a result is written with on the wire.
inline constexpr json::NodeWriteOptions kWireOptions{.indent = false, .escapeHTML = false};

}  // namespace ferrovane::mcp
