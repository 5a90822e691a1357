// The build's catalog generator: a catalog the program could not read fails
// the build with the message the program would print.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "internal/cli/env_fixture_test.h"
#include "tests/process.h"

namespace ferrovane::testing {
namespace {

TEST(CatalogTablesGenerator, MalformedCatalogFailsWithTheReadersMessage) {
  struct Case {
    const char* document;
    std::string message;
  };
  const Case cases[] = {
      {R"({"operations": [{"name": "a.b", "tool": true}, {"name": "c.d", "summary": 3}]})",
       "embedded catalog: operations[1].summary (c.d): expected a string"},
      {R"({"version": "1"})", "embedded catalog: version: expected a whole number"},
      {R"({"operations": [)", ""},
  };
  const std::string dir = ::testing::TempDir();
  for (const auto& c : cases) {
    const std::string input = dir + "/catalog-" + std::to_string(::getpid()) + ".json";
    const std::string output = dir + "/tables-" + std::to_string(::getpid()) + ".cpp";
    std::ofstream(input, std::ios::binary) << c.document;
    auto r = runProcess(FERROVANE_CATALOG_TABLES_BINARY, {input, output});

    cli::envFixture f(c.document);
    EXPECT_EQ(f.run({"--version"}), 1);
    const std::string printed = f.err.str();  // "Error: embedded catalog: ...\n"
    ASSERT_TRUE(printed.starts_with("Error: ")) << printed;

    EXPECT_EQ(r.exitCode, 1) << c.document;
    EXPECT_EQ(r.err, input + ": " + printed.substr(7)) << c.document;
    if (!c.message.empty()) {
      EXPECT_EQ(printed, "Error: " + c.message + "\n");
    }
    std::remove(input.c_str());
    std::remove(output.c_str());
  }
}

TEST(CatalogTablesGenerator, WritesTablesOfAGoodCatalog) {
  const std::string dir = ::testing::TempDir();
  const std::string input = dir + "/good-" + std::to_string(::getpid()) + ".json";
  const std::string output = dir + "/good-" + std::to_string(::getpid()) + ".cpp";
  std::ofstream(input, std::ios::binary)
      << R"({"version": 1, "operations": [{"name": "a.b", "tool": true, "summary": "Say \"hi\"?\n", )"
         R"("inputSchema": {"type": "object", "properties": {"n": {"type": "integer", "default": 1e2}}}}]})";
  auto r = runProcess(FERROVANE_CATALOG_TABLES_BINARY, {input, output});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  std::ifstream in(output, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("const std::size_t operationCount = 1;"), std::string::npos);
  EXPECT_NE(text.find("const std::size_t domainCount = 1;"), std::string::npos);
  // Quotes, question marks and control characters are escaped; numbers keep their text.
  EXPECT_NE(text.find(R"(Say \"hi\"\?\012)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"(\"default\":1e2)"), std::string::npos) << text;
  std::remove(input.c_str());
  std::remove(output.c_str());
}

}  // namespace
}  // namespace ferrovane::testing
