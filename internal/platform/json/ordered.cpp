#include "internal/platform/json/ordered.h"

#include "internal/platform/json/json.h"

namespace ferrovane::json {

void OrderedObject::add(std::string_view key, std::string rendered) {
  members_.emplace_back(std::string(key), std::move(rendered));
}

void OrderedObject::text(std::string_view key, std::string_view value) { add(key, quoted(value)); }

std::string OrderedObject::str() const {
  if (members_.empty()) return "{}";
  std::string out = "{\n";
  for (std::size_t i = 0; i < members_.size(); ++i) {
    out += "  " + quoted(members_[i].first) + ": " + nested(members_[i].second);
    out += i + 1 < members_.size() ? ",\n" : "\n";
  }
  return out + "}";
}

std::string OrderedObject::quoted(std::string_view text) const {
  std::string out;
  writeString(out, text, escapeHTML_);
  return out;
}

std::string OrderedObject::nested(std::string_view rendered) {
  std::string out;
  for (char c : rendered) {
    out += c;
    if (c == '\n') out += "  ";
  }
  return out;
}

}  // namespace ferrovane::json
