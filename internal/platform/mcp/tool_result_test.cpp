#include "internal/platform/mcp/tool_result.h"

#include <gtest/gtest.h>

namespace ferrovane::mcp {
namespace {

ToolResult received(const std::string& text) {
  auto document = json::Document::read(text, {.rawStrings = true});
  EXPECT_TRUE(document.has_value()) << text;
  auto shared = std::make_shared<const json::Document>(std::move(*document));
  const json::Node& root = shared->root();
  return ToolResult(shared, root);
}

// Whatever was set and removed, a result is written as the writer writes its values.
TEST(ToolResult, WritesTheReceivedMembersWithTheChangesInKeyOrder) {
  const std::string text = R"({"m":{"k":"v"},"content":[{"type":"text","text":"a\"\u2028"}],"z":1.50,"b":null})";
  struct Case {
    std::string name;
    std::function<void(ToolResult&)> change;
    std::string want;
  };
  const Case cases[] = {
      {"unchanged", [](ToolResult&) {},
       R"({"b":null,"content":[{"text":"a\"\u2028","type":"text"}],"m":{"k":"v"},"z":1.50})"},
      {"added first, between and last",
       [](ToolResult& r) {
         r.set("a", 1);
         r.set("isError", true);
         r.set("zz", json::Object{{"y", "<&>"}});
       },
       R"({"a":1,"b":null,"content":[{"text":"a\"\u2028","type":"text"}],"isError":true,"m":{"k":"v"},"z":1.50,"zz":{"y":"<&>"}})"},
      {"replaced and removed",
       [](ToolResult& r) {
         r.set("m", "x");
         r.erase("content");
         r.erase("absent");
         r.set("q", 2);
         r.erase("q");
       },
       R"({"b":null,"m":"x","z":1.50})"},
      {"everything removed",
       [](ToolResult& r) {
         for (const char* key : {"b", "content", "m", "z"}) r.erase(key);
       },
       "{}"},
  };
  for (const auto& c : cases) {
    ToolResult result = received(text);
    c.change(result);
    EXPECT_EQ(result.text(), c.want) << c.name;
    EXPECT_EQ(json::write(result.toObject(), {.indent = false, .escapeHTML = false}).value(), c.want) << c.name;
  }

  ToolResult result = received(text);
  result.erase("z");
  EXPECT_FALSE(result.contains("z"));
  EXPECT_FALSE(result.get("z"));
  EXPECT_EQ(result.get("m"), json::Value(json::Object{{"k", "v"}}));
  EXPECT_EQ(result.get("content")->asArray()[0].stringAt("text"), "a\"\u2028");

  ToolResult built(json::Object{{"isError", true}, {"content", json::Array{}}});
  EXPECT_EQ(built.text(), R"({"content":[],"isError":true})");
  // Keys of the program's are written as the writer writes them, bad bytes too.
  built.set("k\xff\u2028", 1);
  EXPECT_EQ(built.text(), json::write(built.toObject(), {.indent = false, .escapeHTML = false}).value());
  EXPECT_EQ(ToolResult().text(), "{}");
}

}  // namespace
}  // namespace ferrovane::mcp
