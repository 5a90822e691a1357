// Indented JSON objects whose members keep the order they were added in, for
// documents whose layout is fixed (the configuration file, summaries, -o json
// answers of our own). json::write sorts members instead.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ferrovane::json {

class OrderedObject {
 public:
  // escapeHTML: strings are written with <, > and & escaped (json::writeString).
  explicit OrderedObject(bool escapeHTML = true) : escapeHTML_(escapeHTML) {}

  // A member whose value is already JSON text (at the outer level's indent).
  void add(std::string_view key, std::string rendered);
  // A string member.
  void text(std::string_view key, std::string_view value);

  // Two blanks of indent a level; "{}" without members. No final line break.
  std::string str() const;

  // `text` as a JSON string.
  std::string quoted(std::string_view text) const;
  // A rendered value one level deeper: strings hold no raw line breaks.
  static std::string nested(std::string_view rendered);

 private:
  bool escapeHTML_;
  std::vector<std::pair<std::string, std::string>> members_;
};

}  // namespace ferrovane::json
