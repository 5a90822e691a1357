#include "internal/devserver/list_order.h"

#include <gtest/gtest.h>

namespace ferrovane::devserver {
namespace {

json::Value schemaWithDefault(const char* sort) {
  return json::Object{{"properties", json::Object{{"sort", json::Object{{"type", "string"}, {"default", sort}}}}}};
}

TEST(ListOrder, BySortThenDefaultThenCreation) {
  // Creation order: a 9, b 10, c with no number, d 9 (alike a).
  auto items = std::vector<json::Object>{
      {{"id", "a"}, {"number", 9}, {"name", "b"}},
      {{"id", "b"}, {"number", json::parse("10").value()}, {"name", "a"}},
      {{"id", "c"}, {"name", "c"}, {"number", nullptr}},
      {{"id", "d"}, {"number", 9}},
  };
  const struct {
    const char* sort;  // nullptr: none given
    json::Value schema;
    std::vector<std::size_t> want;
  } cases[] = {
      {"number", json::Object{}, {0, 3, 1, 2}},   // numbers by value, alike by creation, none last
      {"-number", json::Object{}, {2, 1, 3, 0}},  // the exact reverse
      {"name", json::Object{}, {1, 0, 2, 3}},
      {nullptr, schemaWithDefault("-number"), {2, 1, 3, 0}},
      {"name", schemaWithDefault("-number"), {1, 0, 2, 3}},  // what is given wins
      {nullptr, json::Object{}, {0, 1, 2, 3}},
  };
  for (const auto& c : cases) {
    json::Object input;
    if (c.sort) input["sort"] = c.sort;
    EXPECT_EQ(listOrder(c.schema, input, items), c.want) << (c.sort ? c.sort : "default");
  }
}

}  // namespace
}  // namespace ferrovane::devserver
