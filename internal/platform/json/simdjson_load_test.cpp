#include "internal/platform/json/simdjson_load.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <simdjson.h>

#include <string>

namespace ferrovane::json::detail {
namespace {

// The program holds copies of the data simdjson's inline code reads from the
// library: a copy out of step with the library would misread every document
// (character classes) or misname its errors.
TEST(SimdjsonLoad, CopiedTablesMatchTheLibrary) {
  void* library = ::dlopen(kSimdjsonLibrary, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << ::dlerror();
  auto* codes =
      static_cast<const simdjson::internal::error_code_info*>(::dlsym(library, "_ZN8simdjson8internal11error_codesE"));
  auto* structural = static_cast<const bool*>(::dlsym(library, "_ZN8simdjson8internal24structural_or_whitespaceE"));
  auto* negated =
      static_cast<const bool*>(::dlsym(library, "_ZN8simdjson8internal32structural_or_whitespace_negatedE"));
  ASSERT_NE(codes, nullptr);
  ASSERT_NE(structural, nullptr);
  ASSERT_NE(negated, nullptr);
  // The program's own, not the library's.
  ASSERT_NE(codes, simdjson::internal::error_codes);

  for (int code = 0; code < simdjson::NUM_ERROR_CODES; ++code) {
    EXPECT_EQ(simdjson::internal::error_codes[code].code, codes[code].code) << code;
    EXPECT_EQ(std::string(simdjson::error_message(simdjson::error_code(code))), codes[code].message) << code;
  }
  for (int c = 0; c < 256; ++c) {
    EXPECT_EQ(simdjson::internal::structural_or_whitespace[c], structural[c]) << c;
    EXPECT_EQ(simdjson::internal::structural_or_whitespace_negated[c], negated[c]) << c;
  }
  ::dlclose(library);
}

}  // namespace
}  // namespace ferrovane::json::detail
