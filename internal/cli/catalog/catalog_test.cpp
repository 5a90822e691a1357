#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "internal/cli/catalog/catalog.h"
#include "internal/platform/json/json.h"

namespace ferrovane::cli {
namespace {

// Members the command line does not read sit at every level and must be
// skipped, whatever their shape.
constexpr std::string_view kFixture = R"({
  "permissions": [{"name": "run.read", "roles": ["viewer"]}],
  "version": 1,
  "operations": [
    {
      "name": "run.get",
      "toolName": "run_get",
      "tool": true,
      "summary": "Show a run",
      "description": "Returns the run.",
      "scope": "project",
      "effect": "read",
      "permission": "run.read",
      "feature": "feature.x",
      "http": {"method": "GET", "path": "/api/v1/projects/{projectId}/runs/{runId}", "status": 200, "output": "file"},
      "outputSchema": {"type": "object", "properties": {"id": {"type": ["string", "null"]}}, "x": [1, {"y": [[]]}]},
      "inputSchema": {
        "type": "object",
        "additionalProperties": false,
        "required": ["projectId"],
        "properties": {
          "projectId": {"type": "string", "format": "uuid", "description": "Project \"id\" \u00e9"},
          "limit": {"type": "integer", "default": 50, "minimum": 1, "maximum": 1e3},
          "ratio": {"type": "number", "default": 0.01},
          "tags": {"type": "array", "items": {"type": "string"}},
          "flag": {"type": "boolean", "default": false},
          "nothing": null
        }
      },
      "emits": ["run.read"],
      "shows": {"route": "app.project.run"}
    },
    {"name": "upload.create", "tool": false, "http": {"method": "POST", "path": "/api/v1/uploads", "status": 201}},
    {"name": "ui.ask", "tool": true, "aiOnly": true, "summary": "Ask", "http": {}, "inputSchema": {"type": "object"}}
  ],
  "events": [{"type": "run.finished", "emittedBy": "run"}]
})";

TEST(ParseCatalogTest, ReadsTheUsedMembersAndSkipsTheRest) {
  auto parsed = parseCatalog(kFixture);
  ASSERT_TRUE(parsed) << parsed.error().text();
  const catalog& cat = *parsed;
  EXPECT_EQ(cat.Version, 1);
  ASSERT_EQ(cat.Operations.size(), 3u);

  const catalogOp& get = cat.Operations[0];
  EXPECT_EQ(get.Name, "run.get");
  EXPECT_EQ(get.domain(), "run");
  EXPECT_EQ(get.operation(), "get");
  EXPECT_TRUE(get.Tool);
  EXPECT_FALSE(get.AIOnly);
  EXPECT_EQ(get.Summary, "Show a run");
  EXPECT_EQ(get.Description, "Returns the run.");
  EXPECT_EQ(get.Scope, "project");
  EXPECT_EQ(get.Effect, "read");
  EXPECT_EQ(get.Permission, "run.read");
  EXPECT_EQ(get.Feature, "feature.x");
  EXPECT_EQ(get.HTTP.Method, "GET");
  EXPECT_EQ(get.HTTP.Path, "/api/v1/projects/{projectId}/runs/{runId}");
  EXPECT_EQ(get.HTTP.Status, 200);

  ASSERT_TRUE(get.InputSchema);
  const json::Object& schema = *get.InputSchema;
  EXPECT_EQ(schema.at("type").asString(), "object");
  EXPECT_FALSE(schema.at("additionalProperties").asBool());
  ASSERT_TRUE(schema.at("required").isArray());
  EXPECT_EQ(schema.at("required").asArray().at(0).asString(), "projectId");
  const json::Value& props = schema.at("properties");
  EXPECT_EQ(props.find("projectId")->stringAt("description"), "Project \"id\" \u00e9");
  // Numbers keep the text they have in the document.
  EXPECT_EQ(props.find("limit")->find("default")->numberText(), "50");
  EXPECT_EQ(props.find("limit")->find("maximum")->numberText(), "1e3");
  EXPECT_EQ(props.find("ratio")->find("default")->numberText(), "0.01");
  EXPECT_EQ(props.find("tags")->find("items")->stringAt("type"), "string");
  EXPECT_FALSE(props.find("flag")->find("default")->asBool());
  EXPECT_TRUE(props.find("nothing")->isNull());
}

TEST(ParseCatalogTest, MissingOptionalMembersAndNullsLeaveDefaults) {
  auto parsed = parseCatalog(kFixture);
  ASSERT_TRUE(parsed) << parsed.error().text();

  const catalogOp& upload = parsed->Operations[1];
  EXPECT_FALSE(upload.Tool);
  EXPECT_FALSE(upload.AIOnly);
  EXPECT_EQ(upload.Permission, "");
  EXPECT_EQ(upload.Feature, "");
  EXPECT_EQ(upload.HTTP.Status, 201);
  ASSERT_TRUE(upload.InputSchema) << "a missing schema is an empty one, never null";
  EXPECT_TRUE(upload.InputSchema->empty());

  const catalogOp& ask = parsed->Operations[2];
  EXPECT_TRUE(ask.Tool);
  EXPECT_TRUE(ask.AIOnly);
  EXPECT_EQ(ask.HTTP.Method, "") << "operations without a binding are not errors";
  EXPECT_EQ(ask.HTTP.Status, 0);

  auto nulls = parseCatalog(R"({"version": null, "operations": [{"name": "a.b", "permission": null,
    "tool": null, "http": null, "inputSchema": null}]})");
  ASSERT_TRUE(nulls) << nulls.error().text();
  EXPECT_EQ(nulls->Version, 0);
  EXPECT_EQ(nulls->Operations.at(0).Permission, "");
  EXPECT_FALSE(nulls->Operations.at(0).Tool);
  ASSERT_TRUE(nulls->Operations.at(0).InputSchema);

  auto empty = parseCatalog(R"({"operations": null})");
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_TRUE(empty->Operations.empty());
}

TEST(ParseCatalogTest, LaterVersionsAreReadTheSameWay) {
  auto parsed =
      parseCatalog(R"({"version": 2, "operations": [{"name": "run.get", "tool": true, "future": {"a": 1}}]})");
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->Version, 2);
  EXPECT_EQ(parsed->Operations.at(0).Name, "run.get");
}

TEST(ParseCatalogTest, RepeatedMembersKeepTheLastValue) {
  auto parsed = parseCatalog(R"({"operations": [{"name": "a.b", "summary": "one", "summary": "two",
    "inputSchema": {"type": "object", "type": "x"}}]})");
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->Operations.at(0).Summary, "two");
  EXPECT_EQ(parsed->Operations.at(0).InputSchema->at("type").asString(), "x");
}

// Escaped keys, an escaped surrogate without its other half and number texts
// come out as json::parse gives them; the nesting limit counts from the schema.
TEST(ParseCatalogTest, SchemasAreReadAsTheJSONLayerReadsThem) {
  const std::string nested = std::string(999, '[') + std::string(999, ']');
  const std::string schema = R"({"k\u00e9y": "\ud800x", "n": [1.50, {"d": [null, true]}], "e": "a\"b", "z": )" + nested + "}";
  auto parsed = parseCatalog(R"({"operations": [{"name": "a.b", "inputSchema": )" + schema + "}]}");
  ASSERT_TRUE(parsed) << parsed.error().text();
  auto value = json::parse(schema);
  ASSERT_TRUE(value) << value.error().text();
  EXPECT_EQ(*parsed->Operations.at(0).InputSchema, value->asObject());

  auto tooDeep = parseCatalog(R"({"operations": [{"inputSchema": {"z": [)" + nested + "]}}]}");
  ASSERT_FALSE(tooDeep);
  EXPECT_EQ(tooDeep.error().text(), "operations[0].inputSchema: nested too deeply");
}

TEST(ParseCatalogTest, PaddedDocumentsAreReadInPlace) {
  std::string buffer(kFixture);
  const std::size_t size = buffer.size();
  buffer.append(64, '\0');
  auto parsed = parseCatalog(std::string_view(buffer.data(), size), true);
  ASSERT_TRUE(parsed) << parsed.error().text();
  EXPECT_EQ(parsed->Operations.size(), 3u);
}

TEST(ParseCatalogTest, BrokenDocumentsFail) {
  struct Case {
    const char* name;
    std::string_view document;
    std::string_view message;  // part of the error text
  };
  const Case cases[] = {
      {"empty", "", ""},
      {"not JSON", "catalog", ""},
      {"truncated", R"({"version": 1, "operations": [{"name": "a.b")", ""},
      {"not an object", R"([{"name": "a.b"}])", "not a JSON object"},
      {"trailing content", R"({"version": 1} {})", "after the document"},
      {"version is text", R"({"version": "1"})", "version"},
      {"version is a fraction", R"({"version": 1.5})", "version"},
      {"operations is an object", R"({"operations": {}})", "operations"},
      {"operation is a string", R"({"operations": ["run.get"]})", "operations[0]"},
      {"name is a number", R"({"operations": [{"name": 3}]})", "operations[0].name"},
      {"tool is text", R"({"operations": [{"name": "a.b", "tool": "yes"}]})", "operations[0].tool (a.b)"},
      {"aiOnly is a number", R"({"operations": [{"aiOnly": 1}]})", "operations[0].aiOnly"},
      {"http is a list", R"({"operations": [{"http": []}]})", "operations[0].http"},
      {"status is a fraction", R"({"operations": [{"http": {"status": 200.5}}]})", "operations[0].http.status"},
      {"method is a number", R"({"operations": [{"http": {"method": 1}}]})", "operations[0].http.method"},
      {"schema is a list", R"({"operations": [{"name": "a.b"}, {"inputSchema": []}]})", "operations[1].inputSchema"},
      {"bad number in schema", R"({"operations": [{"inputSchema": {"maximum": 01}}]})", "operations[0].inputSchema"},
      {"bad literal in schema", R"({"operations": [{"inputSchema": {"x": tru}}]})", "operations[0].inputSchema"},
  };
  for (const Case& c : cases) {
    auto parsed = parseCatalog(c.document);
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_FALSE(parsed.error().text().empty()) << c.name;
    EXPECT_NE(parsed.error().text().find(c.message), std::string::npos) << c.name << ": " << parsed.error().text();
  }
}

TEST(CatalogFindTest, MatchesWholeNamesOnly) {
  auto parsed = parseCatalog(kFixture);
  ASSERT_TRUE(parsed) << parsed.error().text();
  const catalog& cat = *parsed;
  ASSERT_NE(cat.find("run.get"), nullptr);
  EXPECT_EQ(cat.find("run.get")->HTTP.Method, "GET");
  EXPECT_EQ(cat.find("run.ge"), nullptr);
  EXPECT_EQ(cat.find("run.get "), nullptr);
  EXPECT_EQ(cat.find("RUN.GET"), nullptr);
  // Lookups see every operation, tools or not, assistant-only included.
  EXPECT_NE(cat.find("upload.create"), nullptr);
  EXPECT_NE(cat.find("ui.ask"), nullptr);
  EXPECT_EQ(catalog{}.find("run.get"), nullptr);
}

}  // namespace
}  // namespace ferrovane::cli
