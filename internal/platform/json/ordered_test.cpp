#include "internal/platform/json/ordered.h"

#include <gtest/gtest.h>

namespace ferrovane::json {
namespace {

TEST(OrderedObjectTest, KeepsTheOrderAndIndentsNestedValues) {
  OrderedObject inner;
  inner.text("version", "5.1.1");
  inner.add("n", "1");
  OrderedObject doc;
  doc.text("z", "a<b");
  doc.add("inner", inner.str());
  doc.add("none", "null");
  EXPECT_EQ(doc.str(),
            "{\n  \"z\": \"a\\u003cb\",\n  \"inner\": {\n    \"version\": \"5.1.1\",\n    \"n\": 1\n  },\n"
            "  \"none\": null\n}");
  EXPECT_EQ(OrderedObject().str(), "{}");
  OrderedObject plain(false);
  plain.text("t", "a<b&c");
  EXPECT_EQ(plain.str(), "{\n  \"t\": \"a<b&c\"\n}");
}

}  // namespace
}  // namespace ferrovane::json
