// Numbers no type holds, in a catalog, a saved state and a request: taken at
// the bounds of their type, never cast out of range (undefined behaviour,
// which the sanitizer build stops at).
#include <climits>

#include <gtest/gtest.h>

#include "internal/devserver/catalog.h"
#include "internal/devserver/numbers.h"
#include "internal/devserver/service.h"

namespace ferrovane::devserver {
namespace {

TEST(Numbers, WholeAndBounded) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> whole;
    std::int64_t bounded;  // within [-100, 100]
  };
  const Case cases[] = {
      {"7", 7, 7},
      {"-7.0", -7, -7},
      {"7.5", std::nullopt, 7},
      {"1e300", std::nullopt, 100},
      {"-1e300", std::nullopt, -100},
      {"9223372036854775807", std::nullopt, 100},  // 2^63 as a double
      {"-9223372036854775808", INT64_MIN, -100},
      {"\"7\"", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto v = json::parse(c.text);
    ASSERT_TRUE(v) << c.text;
    EXPECT_EQ(wholeNumber(*v), c.whole) << c.text;
    EXPECT_EQ(boundedNumber(*v, -100, 100), c.bounded) << c.text;
  }
}

TEST(Numbers, OutOfRangeInACatalogAStateAndARequest) {
  auto catalog = parseCatalog(R"({"operations":[{"name":"a.b","http":{"method":"GET","path":"/a","status":1e300}}]})");
  ASSERT_TRUE(catalog) << catalog.error().text();
  EXPECT_EQ((*catalog)->find("a.b")->status, INT_MAX);

  auto embedded = embeddedCatalog();
  ASSERT_TRUE(embedded);
  ServiceConfig config;
  config.tokens = {{"fv_pat_owner", "owner"}};
  Service service(*embedded, config);
  ASSERT_TRUE(service.loadState(*json::parse(R"({"runNumbers":{"p":1e300,"q":-1e300}})")));
  const json::Value saved = service.saveState();
  const json::Value* numbers = saved.find("runNumbers");
  ASSERT_NE(numbers, nullptr);
  EXPECT_EQ(numbers->find("p")->asInt(), INT64_MAX);
  EXPECT_EQ(numbers->find("q")->asInt(), INT64_MIN);

  for (const char* limit : {"1e300", "-1e300"}) {
    HttpRequest request;
    request.method = "GET";
    request.path = "/api/v1/projects";
    request.query.emplace("limit", limit);
    request.authorization = "Bearer fv_pat_owner";
    EXPECT_LT(service.handle(request).status, 500) << limit;
  }
}

}  // namespace
}  // namespace ferrovane::devserver
