#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/embedded.h"
#include "internal/cli/catalog/catalog_index.h"

namespace ferrovane::cli {
namespace {

void expectSameOperation(const catalogOp& got, const catalogOp& want) {
  EXPECT_EQ(got.Name, want.Name);
  EXPECT_EQ(got.Tool, want.Tool) << want.Name;
  EXPECT_EQ(got.AIOnly, want.AIOnly) << want.Name;
  EXPECT_EQ(got.Summary, want.Summary) << want.Name;
  EXPECT_EQ(got.Description, want.Description) << want.Name;
  EXPECT_EQ(got.Scope, want.Scope) << want.Name;
  EXPECT_EQ(got.Effect, want.Effect) << want.Name;
  EXPECT_EQ(got.Permission, want.Permission) << want.Name;
  EXPECT_EQ(got.Feature, want.Feature) << want.Name;
  EXPECT_EQ(got.HTTP.Method, want.HTTP.Method) << want.Name;
  EXPECT_EQ(got.HTTP.Path, want.HTTP.Path) << want.Name;
  EXPECT_EQ(got.HTTP.Status, want.HTTP.Status) << want.Name;
  EXPECT_TRUE(got.PathRules == want.PathRules) << want.Name;
}

// The build worked out the flags with the rule the program uses for any other schema.
void expectSameFields(const schemaFields& got, const schemaFields& want, const std::string& name) {
  ASSERT_EQ(got.fields.size(), want.fields.size()) << name;
  for (std::size_t i = 0; i < want.fields.size(); ++i) {
    const field& g = got.fields[i];
    const field& w = want.fields[i];
    EXPECT_EQ(g.name, w.name) << name;
    EXPECT_EQ(g.flag, w.flag) << name;
    EXPECT_EQ(g.kind, w.kind) << name;
    EXPECT_EQ(g.item, w.item) << name;
    EXPECT_EQ(g.required, w.required) << name;
    EXPECT_EQ(g.usage, w.usage) << name;
  }
  EXPECT_EQ(got.structured, want.structured) << name;
}

std::vector<std::string> domainNames(const catalogIndex& index) {
  std::vector<std::string> names;
  for (const auto& d : index.domains()) names.emplace_back(d.domain);
  return names;
}

// The build's tables hold what the run-time reader reads from the same document.
TEST(CatalogIndexTest, CompiledTablesMatchTheReader) {
  auto parsed = parseCatalog(embedded::catalog());
  ASSERT_TRUE(parsed) << parsed.error().text();
  const catalogIndex read(*parsed);
  const auto compiled = catalogIndex::compiled();

  EXPECT_EQ(compiled->version(), parsed->Version);
  ASSERT_EQ(compiled->size(), parsed->Operations.size());
  for (std::size_t i = 0; i < parsed->Operations.size(); ++i) {
    EXPECT_EQ(compiled->name(i), parsed->Operations[i].Name);
    EXPECT_EQ(compiled->summary(i), parsed->Operations[i].Summary);
    expectSameOperation(compiled->op(i), parsed->Operations[i]);
    EXPECT_TRUE(compiled->inputSchema(i) == *parsed->Operations[i].InputSchema) << parsed->Operations[i].Name;
    EXPECT_TRUE(read.inputSchema(i) == *parsed->Operations[i].InputSchema) << parsed->Operations[i].Name;
    expectSameFields(compiled->fields(i), fieldsOf(*parsed->Operations[i].InputSchema), parsed->Operations[i].Name);
    expectSameFields(read.fields(i), fieldsOf(*parsed->Operations[i].InputSchema), parsed->Operations[i].Name);
    const auto texts = compiled->textsOf(i);
    EXPECT_EQ(texts.description, parsed->Operations[i].Description);
    EXPECT_EQ(texts.effect, parsed->Operations[i].Effect);
    EXPECT_EQ(texts.permission, parsed->Operations[i].Permission);
    EXPECT_EQ(texts.feature, parsed->Operations[i].Feature);
    const catalogOp* found = compiled->find(parsed->Operations[i].Name);
    ASSERT_NE(found, nullptr) << parsed->Operations[i].Name;
    EXPECT_EQ(found->Name, parsed->Operations[i].Name);
  }

  EXPECT_EQ(domainNames(*compiled), domainNames(read));
  ASSERT_EQ(compiled->domains().size(), 70u);
  for (std::size_t d = 0; d < read.domains().size(); ++d) {
    const auto& want = read.domains()[d].ops;
    const auto& got = compiled->domains()[d].ops;
    EXPECT_EQ(std::vector<std::uint16_t>(got.begin(), got.end()), std::vector<std::uint16_t>(want.begin(), want.end()))
        << read.domains()[d].domain;
  }
}

TEST(CatalogIndexTest, DomainsOfADocumentReadAtRunTime) {
  auto parsed = parseCatalog(R"({"operations": [
      {"name": "run_x.get", "tool": true},
      {"name": "run.list", "tool": true},
      {"name": "upload.create", "tool": false},
      {"name": "ui.ask", "tool": true, "aiOnly": true},
      {"name": "run.get", "tool": true},
      {"name": "api.b", "tool": true}]})");
  ASSERT_TRUE(parsed) << parsed.error().text();
  const catalogIndex index(std::move(*parsed));
  // Byte order of the domains; document order within one; no tool, no command.
  EXPECT_EQ(domainNames(index), (std::vector<std::string>{"api", "run", "run_x"}));
  const auto& run = index.domains()[1].ops;
  EXPECT_EQ(std::vector<std::uint16_t>(run.begin(), run.end()), (std::vector<std::uint16_t>{1, 4}));
  // Lookups see every operation and match whole names.
  EXPECT_NE(index.find("upload.create"), nullptr);
  EXPECT_NE(index.find("ui.ask"), nullptr);
  EXPECT_EQ(index.find("run.ge"), nullptr);
}

TEST(CatalogIndexTest, CompiledLookupMatchesWholeNamesOnly) {
  const auto compiled = catalogIndex::compiled();
  for (const char* name : {"run.star", "run.start ", "RUN.START", "", "zzz.zzz", "aaa"}) {
    EXPECT_EQ(compiled->find(name), nullptr) << name;
  }
  const catalogOp* start = compiled->find("run.start");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->HTTP.Path, "/api/v1/projects/{projectId}/runs");
  // The record is made once and kept.
  EXPECT_EQ(compiled->find("run.start"), start);
}

}  // namespace
}  // namespace ferrovane::cli
