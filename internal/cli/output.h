// Answers printed as aligned tables or as JSON.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/json/document.h"
#include "internal/platform/json/json.h"
#include "internal/platform/core/error.h"
#include "internal/platform/core/io.h"

namespace ferrovane::cli {

// Elastic tab stops: text is written with a tab after each cell, and every
// column is padded to its widest cell (among consecutive lines that have the
// column) plus `padding` blanks. The last cell of a line is not padded.
class columnAligner {
 public:
  explicit columnAligner(Writer& out, std::size_t padding = 2) : out_(out), padding_(padding) {}
  void write(std::string_view text);
  // Writes what was buffered; the aligner starts afresh.
  Error flush();

 private:
  struct cell {
    std::string text;
    std::size_t width = 0;  // in code points
  };
  using line = std::vector<cell>;
  void endCell();
  void format(std::string& out, std::size_t line0, std::size_t line1);
  void writeLines(std::string& out, std::size_t line0, std::size_t line1);

  Writer& out_;
  std::size_t padding_;
  std::vector<line> lines_{line{}};
  std::string current_;
  std::vector<std::size_t> widths_;
};

// Display order of an object's members: "id", then "name", then byte order.
std::vector<std::string_view> orderedKeys(const json::Node& object);
// One line of text for a value (nullptr: an absent member): a view of the
// answer where it can be one, else built in `scratch`.
std::string_view cell(const json::Node* value, std::string& scratch);

// What --output asks for.
enum class outputFormat { table, json };

// The format called `name` ("table", "json"); nullopt for any other name.
std::optional<outputFormat> parseOutputFormat(std::string_view name);

// Prints the body of a successful answer as JSON or as a table.
Error render(Writer& out, std::string_view body, outputFormat format);
// The same, reading the body in place when its capacity allows.
Error render(Writer& out, const std::string& body, outputFormat format);
inline Error render(Writer& out, const char* body, outputFormat format) {
  return render(out, std::string_view(body), format);
}

}  // namespace ferrovane::cli
