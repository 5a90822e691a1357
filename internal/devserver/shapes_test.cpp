#include "internal/devserver/shapes.h"

#include <gtest/gtest.h>

namespace ferrovane::devserver {
namespace {

json::Value uuidParams(std::initializer_list<const char*> names) {
  json::Object props;
  for (const char* name : names) props[name] = json::Object{{"type", "string"}, {"format", "uuid"}};
  return json::Object{{"properties", std::move(props)}};
}

Operation makeOp(std::string name, std::string method, std::string path, json::Value input = json::Object{},
                 json::Value output = json::Object{}) {
  Operation op;
  op.name = std::move(name);
  op.method = std::move(method);
  op.path = std::move(path);
  op.segments = splitPath(op.path);
  op.inputSchema = std::move(input);
  op.outputSchema = std::move(output);
  return op;
}

TEST(Shapes, ReadFromThePathsOfTheWholeCatalog) {
  json::Value page = json::Object{{"properties", json::Object{{"items", json::Object{{"type", "array"}}}}}};
  Catalog catalog;
  catalog.operations = {
      makeOp("project.create", "POST", "/projects"),
      makeOp("project.list", "GET", "/projects", {}, page),
      makeOp("project.get", "GET", "/projects/{projectId}", uuidParams({"projectId"})),
      makeOp("project.update", "PATCH", "/projects/{projectId}", uuidParams({"projectId"})),
      makeOp("project.delete", "DELETE", "/projects/{projectId}", uuidParams({"projectId"})),
      makeOp("project.duplicate", "POST", "/projects/{projectId}/duplicate", uuidParams({"projectId"})),
      makeOp("project.archive", "POST", "/projects/{projectId}/archive", uuidParams({"projectId"})),
      makeOp("project.usage", "GET", "/projects/{projectId}/usage", uuidParams({"projectId"})),
      // A parameter that is no uuid names no item: its parent is no collection.
      makeOp("report.create", "POST", "/reports"),
      makeOp("report.formats", "GET", "/reports/{format}"),
      makeOp("audit.list", "GET", "/audit"),
  };
  auto collections = collectionTemplates(catalog);
  EXPECT_EQ(collections, (std::set<std::string>{"/projects"}));
  const Shape want[] = {Shape::Create, Shape::List,  Shape::Get,   Shape::Update, Shape::Delete, Shape::Duplicate,
                        Shape::Other,  Shape::Other, Shape::Other, Shape::Other,  Shape::List};
  for (std::size_t i = 0; i < catalog.operations.size(); ++i)
    EXPECT_EQ(shapeOf(catalog.operations[i], collections), want[i]) << catalog.operations[i].name;
}

TEST(Shapes, Paths) {
  std::vector<std::string> segments{"api", "projects", "{projectId}", "runs"};
  EXPECT_EQ(joinPath(segments, 2), "/api/projects");
  EXPECT_EQ(joinPath(segments, 9), "/api/projects/{projectId}/runs");
  EXPECT_EQ(joinPath(segments, 0), "");
  EXPECT_EQ(fillPath("/p/{projectId}/runs", "42"), "/p/42/runs");
  EXPECT_EQ(fillPath("/p", "42"), "/p");
  EXPECT_TRUE(isParamSegment("{id}"));
  EXPECT_FALSE(isParamSegment("{}"));
  EXPECT_FALSE(isParamSegment("id"));
}

TEST(Shapes, ConformKeepsOnlyWhatTheSchemaAllows) {
  json::Value closed = json::Object{{"properties", json::Object{{"name", json::Object{{"type", "string"}}}}},
                                    {"additionalProperties", false}};
  json::Value open = json::Object{{"properties", json::Object{{"name", json::Object{{"type", "string"}}}}}};
  json::Object doc{{"name", "a"}, {"extra", 1}, {"_hidden", true}};
  EXPECT_EQ(conform(closed, doc), (json::Object{{"name", "a"}}));
  EXPECT_EQ(conform(open, doc), (json::Object{{"name", "a"}, {"extra", 1}}));
  EXPECT_FALSE(fits(open, "name", json::Value(5)));
  EXPECT_EQ(propertyOf(open, "extra"), nullptr);
}

TEST(Shapes, SlugOfAName) {
  const struct {
    std::string name;
    std::string want;
  } cases[] = {
      {"Demo Shop", "demo-shop"},
      {"  Checkout -- API v2!  ", "checkout-api-v2"},
      {"A", "a-item"},
      {"", "item"},
      {"%%%", "item"},
      {"\xC3\xA9t\xC3\xA9", "t-item"},  // bytes beyond ASCII part words
      {std::string(80, 'x'), std::string(63, 'x')},
  };
  for (const auto& c : cases) EXPECT_EQ(slugOf(c.name), c.want) << c.name;
}

}  // namespace
}  // namespace ferrovane::devserver
