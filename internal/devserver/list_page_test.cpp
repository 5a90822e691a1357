#include "internal/devserver/list_page.h"

#include <gtest/gtest.h>

#include "internal/platform/errs/errs.h"

namespace ferrovane::devserver {
namespace {

std::vector<std::string> idsOf(const json::Object& page) {
  std::vector<std::string> ids;
  for (const auto& item : page.at("items").asArray()) ids.emplace_back(item.stringAt("id"));
  return ids;
}

TEST(ListPage, FiltersThenPagesByCursor) {
  Operation op;
  std::vector<json::Object> all{
      {{"id", "a"}, {"name", "shop api"}, {"status", "ready"}, {"projectId", "p"}},
      {{"id", "b"}, {"name", "shop web"}, {"status", "failed"}, {"projectId", "p"}},
      {{"id", "c"}, {"name", "billing"}, {"status", "ready"}, {"projectId", "p"}},
      {{"id", "d"}, {"name", "shop admin"}, {"status", "queued"}, {"projectId", "p"}, {"_hidden", 1}},
  };
  const std::map<std::string, std::string> path{{"projectId", "p"}};
  const struct {
    json::Object input;
    std::vector<std::string> want;
    std::string next;
  } cases[] = {
      {{}, {"a", "b", "c", "d"}, ""},
      {{{"limit", 2}}, {"a", "b"}, "b"},
      {{{"limit", 2}, {"cursor", "b"}}, {"c", "d"}, ""},
      {{{"search", "shop"}}, {"a", "b", "d"}, ""},
      {{{"status", json::Array{"ready", "queued"}}}, {"a", "c", "d"}, ""},
      {{{"status", "failed"}}, {"b"}, ""},
      // The path's own members and those an item lacks do not filter.
      {{{"projectId", "other"}, {"owner", "x"}}, {"a", "b", "c", "d"}, ""},
  };
  for (const auto& c : cases) {
    auto page = listPage(op, c.input, path, all);
    ASSERT_TRUE(page) << page.error().text();
    EXPECT_EQ(idsOf(*page), c.want) << json::compact(json::Value(c.input));
    EXPECT_EQ(json::Value(*page).stringAt("nextCursor"), c.next) << json::compact(json::Value(c.input));
    for (const auto& item : page->at("items").asArray()) EXPECT_EQ(item.find("_hidden"), nullptr);
  }
  auto unknown = listPage(op, {{"cursor", "zz"}}, path, all);
  ASSERT_FALSE(unknown);
  errs::Problem problem = errs::ToProblem(unknown.error());
  ASSERT_EQ(problem.errors.size(), 1u);
  EXPECT_EQ(problem.errors[0].code, "validation.cursor");
}

}  // namespace
}  // namespace ferrovane::devserver
