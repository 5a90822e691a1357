// Reads the operation catalog with the program's own reader (so a malformed
// catalog fails the build with the message the program would print) and
// writes the read-only tables of internal/cli/catalog/catalog_tables.h as C++.
//   catalog_tables <catalog.json> <output.cpp>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "internal/cli/catalog/catalog.h"
#include "internal/cli/catalog/schema_fields.h"
#include "tools/cpp_literal.h"

namespace {

using ferrovane::cli::catalog;
using ferrovane::cli::catalogOp;

// One block of characters; equal texts are stored once.
class Strings {
 public:
  std::string ref(std::string_view s) {
    auto [it, added] = offsets_.try_emplace(std::string(s), block_.size());
    if (added) block_ += s;
    return fmt::format("{{{}, {}}}", it->second, s.size());
  }

  // The block as a string literal.
  std::string literal() const { return ferrovane::tools::cppStringLiteral(block_); }

 private:
  std::string block_;
  std::unordered_map<std::string, std::size_t> offsets_;
};

int generate(const char* input, const char* output) {
  std::ifstream in(input, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "%s: cannot be read\n", input);
    return 1;
  }
  std::ostringstream document;
  document << in.rdbuf();
  auto parsed = ferrovane::cli::parseCatalog(document.str());
  if (!parsed) {
    std::fprintf(stderr, "%s: embedded catalog: %s\n", input, parsed.error().text().c_str());
    return 1;
  }
  const catalog& cat = *parsed;
  if (cat.Operations.size() > 0xFFFF) {
    std::fprintf(stderr, "%s: more operations than the tables can index\n", input);
    return 1;
  }

  Strings strings;
  std::string ops;
  std::string fieldRows;
  std::string structuredRows;
  std::size_t fieldCount = 0;
  std::size_t structuredCount = 0;
  std::string ruleRows;
  std::string allowedRows;
  std::size_t ruleCount = 0;
  std::size_t allowedCount = 0;
  std::map<std::string, std::vector<std::size_t>, std::less<>> domains;
  // What every start reads (the domain and operation names, looked up and
  // sorted, and the summaries group commands show) comes first, together, so
  // a start touches a few pages of the block rather than one in each
  // operation's texts.
  for (const catalogOp& op : cat.Operations) {
    strings.ref(op.domain());
    strings.ref(op.Name);
  }
  for (const catalogOp& op : cat.Operations) strings.ref(op.Summary);
  for (std::size_t i = 0; i < cat.Operations.size(); ++i) {
    const catalogOp& op = cat.Operations[i];
    auto schema =
        ferrovane::json::write(ferrovane::json::Value(*op.InputSchema), {.indent = false, .escapeHTML = false});
    if (!schema) {
      std::fprintf(stderr, "%s: %s: input schema: %s\n", input, op.Name.c_str(), schema.error().text().c_str());
      return 1;
    }
    const auto flags = ferrovane::cli::fieldsOf(*op.InputSchema);
    ops += fmt::format("    {{{}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}}},\n",
                       strings.ref(op.Name), strings.ref(op.Summary), strings.ref(op.Description),
                       strings.ref(op.Scope), strings.ref(op.Effect), strings.ref(op.Permission),
                       strings.ref(op.Feature), strings.ref(op.HTTP.Method), strings.ref(op.HTTP.Path),
                       strings.ref(*schema), op.HTTP.Status, op.Tool, op.AIOnly, fieldCount, flags.fields.size(),
                       structuredCount, flags.structured.size(), ruleCount, op.PathRules.size());
    for (const auto& rule : op.PathRules) {
      ruleRows += fmt::format("    {{{}, {}, {}, {}, {}, {}}},\n", strings.ref(rule.name), strings.ref(rule.pattern),
                              rule.uuid, rule.integer, allowedCount, rule.allowed.size());
      for (const auto& text : rule.allowed) allowedRows += strings.ref(text) + ", ";
      allowedCount += rule.allowed.size();
    }
    ruleCount += op.PathRules.size();
    for (const auto& f : flags.fields) {
      fieldRows += fmt::format("    {{{}, {}, {}, {}, {}, {}}},\n", strings.ref(f.name), strings.ref(f.flag),
                               strings.ref(f.kind), strings.ref(f.item), strings.ref(f.usage), f.required);
    }
    for (const auto& name : flags.structured) structuredRows += strings.ref(name) + ", ";
    fieldCount += flags.fields.size();
    structuredCount += flags.structured.size();
    if (op.Tool && !op.AIOnly) domains[std::string(op.domain())].push_back(i);
  }

  std::string domainRows;
  std::string commandOps;
  std::size_t first = 0;
  for (const auto& [name, indexes] : domains) {
    domainRows += fmt::format("    {{{}, {}, {}}},\n", strings.ref(name), first, indexes.size());
    for (std::size_t i : indexes) commandOps += fmt::format("{}, ", i);
    first += indexes.size();
  }

  std::vector<std::size_t> byName(cat.Operations.size());
  for (std::size_t i = 0; i < byName.size(); ++i) byName[i] = i;
  std::stable_sort(byName.begin(), byName.end(),
                   [&](std::size_t a, std::size_t b) { return cat.Operations[a].Name < cat.Operations[b].Name; });
  std::string byNameRow;
  for (std::size_t i : byName) byNameRow += fmt::format("{}, ", i);

  std::string out = "// Written by tools/catalog_tables from the operation catalog; not to be edited.\n";
  out += "#include \"internal/cli/catalog/catalog_tables.h\"\n\nnamespace ferrovane::cli::tables {\n\n";
  out += fmt::format("const long long version = {};\n\n", cat.Version);
  // An empty catalog still needs one element in each array.
  out += fmt::format("const operation operations[] = {{\n{}    {{}}}};\nconst std::size_t operationCount = {};\n\n",
                     ops, cat.Operations.size());
  out += fmt::format("const domain domains[] = {{\n{}    {{}}}};\nconst std::size_t domainCount = {};\n\n", domainRows,
                     domains.size());
  out += fmt::format("const std::uint16_t commandOps[] = {{{}0}};\n\n", commandOps);
  out += fmt::format("const std::uint16_t byName[] = {{{}0}};\n\n", byNameRow);
  out += fmt::format("const flagField fields[] = {{\n{}    {{}}}};\n\n", fieldRows);
  out += fmt::format("const text structured[] = {{{}{{}}}};\n\n", structuredRows);
  out += fmt::format("const pathRule pathRules[] = {{\n{}    {{}}}};\n\n", ruleRows);
  out += fmt::format("const text allowed[] = {{{}{{}}}};\n\n", allowedRows);
  out += "const char strings[] =\n    " + strings.literal() + ";\n\n}  // namespace ferrovane::cli::tables\n";

  std::ofstream file(output, std::ios::binary | std::ios::trunc);
  file << out;
  file.close();
  if (!file) {
    std::fprintf(stderr, "%s: cannot be written\n", output);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: catalog_tables <catalog.json> <output.cpp>\n");
    return 2;
  }
  return generate(argv[1], argv[2]);
}
